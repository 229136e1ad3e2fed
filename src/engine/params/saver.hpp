#pragma once
// engine.json writes taken off the engine lock and merged (the module files' gathered
// saver): the first change of a burst waits a short moment for those that follow, then
// the newest record is written once; a crash still writes the newest record.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "engine/params/params.hpp"
#include "settings_files/saver.hpp"

namespace bnk::engine {

class ParamsSaver {
public:
    using WriteFn = settings::GatheredSaver::WriteFn;
    static constexpr platform::Nanos kGather = settings::GatheredSaver::kGather;

    // `path` is engine.json (none: no data folder); `write` saves a text there.
    ParamsSaver(std::optional<std::filesystem::path> path, WriteFn write, std::shared_ptr<platform::Clock> clock = nullptr,
                platform::Nanos gather = kGather);

    // Queues the record (taken as the newest); never blocks on the file.
    void request(const EngineParams& params);
    // Waits until every queued record is on disk.
    void flush() { saver_.flush(); }
    // Flushes and ends the writer thread.
    void stop() { saver_.stop(); }
    std::uint64_t writes() const { return saver_.writes(); }

private:
    settings::GatheredSaver saver_;
};

}  // namespace bnk::engine
