#pragma once
// The A/B compare: two versions (slots A and B) of one block of the processing (a stage
// of the mic chain, the whole chain, a plug-in rack, the speakers chain, the headphone
// calibration), one of them heard at a time. The thread `bnk-compare` measures how much
// each slot changes the loudness of its side and, while B is heard on the focused block,
// trims B to A's loudness.
//
// Lock order: the state lock, then whatever the host takes (the engine, the speakers
// chain, the plug-in manager, a meter row). The host never calls back into the A/B.
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "compare/records.hpp"
#include "result.hpp"

namespace bnk::shell {
class App;
}

namespace bnk::compare {

enum class BlockKind : std::uint8_t { EngineSections, PluginRack, SpeakersChain, HeadphoneCal };
enum class Side : std::uint8_t { Mic, Speakers };

struct CompareBlock {
    BlockKind kind = BlockKind::EngineSections;
    int rack = 0;
    std::vector<std::string_view> sections;
    std::string_view id;
    std::string_view label;

    Side side() const {
        return kind == BlockKind::SpeakersChain || kind == BlockKind::HeadphoneCal ||
                       (kind == BlockKind::PluginRack && rack == 2)
                   ? Side::Speakers
                   : Side::Mic;
    }
};

inline constexpr std::size_t kCompareBlockCount = 20;
// The block table, in the order of every list the module produces.
const std::array<CompareBlock, kCompareBlockCount>& compare_blocks();

// The row, or "No block "{}" (one of {})".
Result<const CompareBlock*> lookup_compare_block(std::string_view id);

// Meter sources the A/B reads.
enum class MeterSource : std::uint8_t { MicRaw = 0, MicOut = 1, Speakers = 2, Recorder = 3, SpeakersIn = 4 };

// How the A/B reaches the program: the blocks' settings, the meters and the trims.
class CompareHost {
public:
    virtual ~CompareHost() = default;
    virtual Result<nlohmann::json> read_block(const CompareBlock& block) = 0;
    virtual Status write_block(const CompareBlock& block, const nlohmann::json& value) = 0;
    // Short-term loudness (LUFS) of a meter row; none when stale, silent or never fed.
    virtual std::optional<float> read_loudness(MeterSource source) = 0;
    virtual void set_trim(Side side, float db) = 0;
    // A running effects glide stops before the A/B writes, so it cannot overwrite the
    // user's later choice. Nothing by default.
    virtual void stop_glide() {}
    // Whether the mic chain or the speakers chain runs: only then do the meters move.
    virtual bool chains_running() { return true; }
    // A number that stays the same while the block's value does, so that a pass need not
    // read and compare the value again; none where the host cannot tell.
    virtual std::optional<std::uint64_t> block_version(const CompareBlock&) { return std::nullopt; }
};

// Counts the changes of a record it is shown: the count moves whenever the record no
// longer equals the one seen last. Equal records give equal values, so a count that did
// not move stands for a value that did not change.
template <class T>
class ChangeCount {
public:
    std::uint64_t see(const T& now) {
        if (!last_ || !(*last_ == now)) {
            last_ = now;
            ++count_;
        }
        return count_;
    }

private:
    std::optional<T> last_;
    std::uint64_t count_ = 0;
};

struct Gain {
    float db = 0.0f;
    std::uint32_t count = 0;
};

struct OpenAb {
    nlohmann::json slotA, slotB;
    nlohmann::json lastHeard;
    // The host's version of the block when `lastHeard` was last read (none: read again).
    std::optional<std::uint64_t> heardVersion;
    Gain gainA, gainB;
    std::uint64_t deadline = 0;
    AbSlot heard = AbSlot::A;
};

struct SideGain {
    nlohmann::json lastValue;
    std::optional<std::uint64_t> version;  // of `lastValue`, as the host gave it
    Gain gain;
    std::uint64_t deadline = 0;
};

// What the state lock guards.
struct CompareData {
    std::map<std::string, OpenAb, std::less<>> open;
    std::map<Side, SideGain> sides;
    std::optional<std::string> focus;
    std::uint64_t tick = 0;
    float appliedTrim = 0.0f;
    std::optional<Side> appliedSide;
};

// The measurement thread's wake-up, shared with the thread so that a sleeping thread
// holds no reference to the state.
struct CompareSignal {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    bool woken = false;
    bool asleep = false;  // the thread waits for a wake-up, not on its 250 ms pace
};

class CompareShared {
public:
    explicit CompareShared(std::shared_ptr<CompareHost> host) : host(std::move(host)) {}
    // Ends a thread still running (its own last reference lets it go).
    ~CompareShared();
    CompareShared(const CompareShared&) = delete;
    CompareShared& operator=(const CompareShared&) = delete;

    const std::shared_ptr<CompareHost> host;
    std::mutex m;  // the state lock
    CompareData data;

    std::mutex event_m;  // the event lock
    std::function<void(const CompareState&)> on_state;

    // snapshots.json changes one at a time, so neither of two saves is lost.
    std::mutex file_m;

    // The measurement thread: a pass every 250 ms while a chain runs or an A/B settles;
    // otherwise it sleeps until woken (an operation, a chain starting or stopping, a
    // setting changing) or stopped.
    const std::shared_ptr<CompareSignal> signal = std::make_shared<CompareSignal>();
    void wake();
    std::thread thread;
    // Passes run by the thread; stays flat while it sleeps.
    std::atomic<std::uint64_t> passes{0};
};

// ---- operations -------------------------------------------------------------------

CompareState read_compare_view(CompareShared& s);
// Builds the view and hands it to the state-event callback.
void deliver_view(CompareShared& s);
// What a successful operation ends with: the view to the callback, then a fresh view.
Result<CompareState> announce_view(CompareShared& s);

enum class SlotRequest : std::uint8_t { A, B, Toggle };
Result<CompareState> compare_set_slot(CompareShared& s, std::optional<std::string> block, SlotRequest request);
Result<CompareState> compare_copy_slot(CompareShared& s, std::string_view block, AbSlot from);
Result<CompareState> compare_keep_slot(CompareShared& s, std::optional<std::string> block);

// State lock held by the caller, who emits afterwards.
Status compare_open_block(CompareData& d, CompareHost& host, std::string_view id, std::optional<nlohmann::json> a,
                          std::optional<nlohmann::json> b, bool b_heard);
Result<AbSlot> compare_close_block(CompareData& d, CompareHost& host, std::string_view id);
void apply_level_match(CompareData& d, CompareHost& host);
std::vector<BlockState> list_block_states(const CompareData& d);

// One measurement pass (the thread's body runs one every 250 ms while passes are wanted).
void compare_pass(CompareShared& s);
// Whether the next pass can change anything: a chain runs, or an open A/B still settles.
bool compare_wants_passes(CompareShared& s);
// Body of `bnk-compare`; ends when the object is gone or asked to stop.
void run_compare_thread(std::weak_ptr<CompareShared> weak);

// Rounds to 0.1 dB, halves away from zero.
float round_tenth(float db);

// The effects glide (a snapshot load with a crossfade) lent by the module that runs it:
// `start` glides the chain to a snapshot's chain over the milliseconds given, `stop`
// ends a running glide. Empty until that module starts.
struct GlideHooks {
    std::function<void(const nlohmann::json& chain, std::uint32_t ms)> start;
    std::function<void()> stop;
};
void set_glide_hooks(GlideHooks hooks);
GlideHooks glide_hooks();

// Ends `bnk-compare` and waits for it.
void stop_compare_thread(CompareShared& s);

// ---- the module in the application ---------------------------------------------------

// The host over the engine, the speakers chain, the plug-in racks and the meter bank.
std::shared_ptr<CompareHost> make_app_compare_host(shell::App& app);

// Setup: the state with its "compare:state" sender, registered with the application
// once (until then the commands answer "A/B is not running"), and `bnk-compare`.
void start_module(shell::App& app);
// Exit: the thread ends; the state stays registered.
void stop_module(shell::App& app);

}  // namespace bnk::compare
