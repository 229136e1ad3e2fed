#pragma once
// The take tools' module state: the one job queue of the process, the engine it reads
// the tempo from, and the sink through which "takes:state" reaches the front-end.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/dsp/karaoke/models.hpp"
#include "takes/download.hpp"
#include "takes/jobs.hpp"

namespace bnk::engine {
class EngineShared;
}
namespace bnk::platform {
class Desktop;
class Platform;
}
namespace bnk::shell {
class App;
}

namespace bnk::takes {

inline constexpr std::string_view kTakesLog = "brannock_lib::takes";
inline constexpr std::string_view kNotRunning = "The take tools are not running";

using EventSink = std::function<void(std::string_view event, std::string payload)>;

class TakeTools {
public:
    TakeTools(std::shared_ptr<JobQueue> queue, std::shared_ptr<engine::EngineShared> engine)
        : queue(std::move(queue)), engine(std::move(engine)) {}

    const std::shared_ptr<JobQueue> queue;
    const std::shared_ptr<engine::EngineShared> engine;  // null without a mic engine

    void set_event_sink(EventSink sink);
    // The machine's desktop (free space before jobs write), null without a mic engine.
    platform::Desktop* desktop() const;
    // Where the recogniser's downloads come from: the program's own table; tests set theirs.
    WhisperDownloadTable download_table() const;
    void set_download_table_for_tests(const WhisperDownloadTable& table);
    // The model settings a stems job splits with: karaoke's while it runs, else its defaults.
    engine::dsp::karaoke::StemModelChoice stem_choice() const;
    void set_stem_choice_source(std::function<engine::dsp::karaoke::StemModelChoice()> source);
    // Sends "takes:state" with the current jobs; nothing before the sink is set.
    void emit_state();

private:
    mutable std::mutex sink_m_;
    EventSink sink_;
    std::function<engine::dsp::karaoke::StemModelChoice()> stem_source_;
    std::shared_ptr<const WhisperDownloadTable> download_table_;
};

// The queue's change callback: holds the take tools weakly, does nothing once they
// are gone.
std::function<void()> emit_takes_state(std::weak_ptr<TakeTools> tools);

// The take tools of this process (song renders and the control API queue on them too),
// or null while they are not running.
std::shared_ptr<TakeTools> take_tools();
void publish_take_tools(std::shared_ptr<TakeTools> tools);

// Start-up: the queue and the module state, the status summary of "takes:state".
void start_module(shell::App& app, const std::shared_ptr<platform::Platform>& platform);
// The setup hook's part: the event sink.
void start_workers(shell::App& app);
// The status part "takes" of the control API; published with the other API parts.
void publish_api_parts(const std::shared_ptr<TakeTools>& tools);
// Exit: the running job is cancelled, the pending ones dropped, the worker joined.
void stop_module(shell::App& app);

}  // namespace bnk::takes
