#pragma once
// engine.json writes taken off the engine lock and merged: the first change of a burst
// waits a short moment for those that follow, then the newest record is written once.
// flush() and stop() cut the wait short, so nothing queued is lost.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/params/params.hpp"
#include "platform/clock.hpp"
#include "result.hpp"

namespace bnk::engine {

class ParamsSaver {
public:
    using SaveFn = std::function<Status(const EngineParams&)>;
    // How long the first change of a burst waits for the ones that follow.
    static constexpr platform::Nanos kGather = std::chrono::milliseconds(250);

    // `clock` times the gathering wait; without one each change is written at once.
    explicit ParamsSaver(SaveFn save, std::shared_ptr<platform::Clock> clock = nullptr, platform::Nanos gather = kGather);
    ~ParamsSaver();
    ParamsSaver(const ParamsSaver&) = delete;
    ParamsSaver& operator=(const ParamsSaver&) = delete;

    // Queues the record (taken as the newest); never blocks on the file.
    void request(const EngineParams& params);
    // Waits until every queued record is on disk.
    void flush();
    // Flushes and ends the writer thread.
    void stop();
    std::uint64_t writes() const { return writes_.load(); }

private:
    void run();
    SaveFn save_;
    std::shared_ptr<platform::Clock> clock_;
    platform::Nanos gather_;
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<EngineParams> pending_;
    std::uint64_t requested_ = 0, done_ = 0;
    int flushing_ = 0;  // callers waiting in flush(): no gathering while they wait
    bool stopping_ = false;
    std::atomic<std::uint64_t> writes_{0};
    std::thread thread_;
};

}  // namespace bnk::engine
