/*
 * Runs the A/B comparison over one shared state behind a single lock. Operations look a block up
 * in a fixed table, keep its two slot values in the open map, write the slot to be heard through
 * the host and then publish a fresh view. A background thread repeats a pass that advances a tick,
 * notices changed settings and averages output minus input loudness into the gain of the heard
 * slot. From the two gains the level match derives one trim for the focused block's side.
 * Publishing takes the state lock itself, so callers release it first.
 */
#include "compare/mod.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <tuple>

#include <fmt/format.h>

#include "compare/snapshots.hpp"
#include "json/excerpt.hpp"
#include "platform/clock.hpp"

namespace bnk::compare {

using nlohmann::json;

namespace {

// Counted in passes, not in time: at one pass per 250 ms this is about 3 seconds. A change seen at
// tick 40 gives deadline 52, so tick 52 takes the first reading.
constexpr std::uint64_t kSettlePasses = 12;
// Readings a gain needs before it is shown or used for a trim; at the thread's pace that is about
// 2 seconds of usable signal after the deadline.
constexpr std::uint32_t kKnownAfter = 8;
constexpr float kMaxTrim = 12.0f;

// Holds each section that the single-block rows below name, so a new section has to be added in
// both places. The table copies this vector on its first use, so compare_blocks() must not be
// called from another file's static initialiser, which may run before this one.
const std::vector<std::string_view> kChainSections = {"hpf",      "denoise", "gate",    "gain",    "eq",
                                                      "tone",     "enhance", "compressor", "deesser", "limiter",
                                                      "voice",    "tune",    "harmony", "doubler", "monitorFx"};

CompareBlock sections(std::string_view id, std::string_view label, std::vector<std::string_view> keys) {
    return {BlockKind::EngineSections, 0, std::move(keys), id, label};
}

// An unknown id falls back to index 14, counted from 0, which is the "chain" row. Inserting or
// moving a row above it changes what that index means.
const CompareBlock& row_of(std::string_view id) {
    for (const auto& b : compare_blocks())
        if (b.id == id) return b;
    return compare_blocks()[14];  // callers pass ids from the table
}

// The row read to tell whether anything on a side changed; its gain can later seed slot A of a
// block on the same side.
const CompareBlock& side_block(Side side) { return row_of(side == Side::Mic ? "chain" : "speakers"); }

}  // namespace

// The array has a fixed size: a surplus row does not compile, but a missing one leaves an empty
// row at the end, so the count constant must change with the table. The views point at string
// literals and stay valid for the whole run.
const std::array<CompareBlock, kCompareBlockCount>& compare_blocks() {
    static const std::array<CompareBlock, kCompareBlockCount> table = {
        sections("hpf", "High-pass filter", {"hpf"}),
        sections("denoise", "Noise suppression", {"denoise"}),
        sections("gate", "Gate", {"gate"}),
        sections("gain", "Gain", {"gain"}),
        sections("eq", "Parametric EQ", {"eq"}),
        sections("tone", "Assistant tone and match EQ", {"tone"}),
        sections("enhance", "Exciter and bass", {"enhance"}),
        sections("compressor", "Compressor", {"compressor"}),
        sections("deesser", "De-esser", {"deesser"}),
        sections("limiter", "Limiter", {"limiter"}),
        sections("voice", "Voice preset", {"voice"}),
        sections("tune", "Live Tune", {"tune"}),
        sections("harmony", "Harmony and doubler", {"harmony", "doubler"}),
        sections("monitorFx", "Wet monitor", {"monitorFx"}),
        sections("chain", "Whole mic chain", kChainSections),
        CompareBlock{BlockKind::PluginRack, 0, {}, "pluginsMicPre", "Plug-ins before the voice"},
        CompareBlock{BlockKind::PluginRack, 1, {}, "pluginsMicPost", "Plug-ins after the chain"},
        CompareBlock{BlockKind::PluginRack, 2, {}, "pluginsSpeakers", "Speakers plugins"},
        CompareBlock{BlockKind::SpeakersChain, 0, {}, "speakers", "Speakers chain"},
        CompareBlock{BlockKind::HeadphoneCal, 0, {}, "hpcal", "Headphone calibration"},
    };
    return table;
}

// The pointer leads into the static table, so it may be kept without owning anything. The list of
// ids is built only after the search has failed.
Result<const CompareBlock*> lookup_compare_block(std::string_view id) {
    for (const auto& b : compare_blocks())
        if (b.id == id) return &b;
    std::string ids;
    for (const auto& b : compare_blocks()) {
        if (!ids.empty()) ids += ", ";
        ids += b.id;
    }
    return fail(fmt::format("No block \"{}\" (one of {})", bnk::json::excerpt(id), ids));
}

// Works in double so that the multiplication adds no float error: 0.25 becomes 2.5, then 3, then
// 0.3, and -0.25 becomes -0.3.
float round_tenth(float db) { return static_cast<float>(std::round(static_cast<double>(db) * 10.0) / 10.0); }

// ---- view ----------------------------------------------------------------------------

namespace {

// None means "not measured long enough", which is different from a measured gain of 0 dB.
std::optional<float> known(const Gain& g) {
    if (g.count < kKnownAfter) return std::nullopt;
    return round_tenth(g.db);
}

BlockState block_state_of(const CompareData& d, const CompareBlock& row, const OpenAb& ab) {
    BlockState b;
    b.id = std::string(row.id);
    b.label = std::string(row.label);
    b.side = row.side() == Side::Mic ? "mic" : "speakers";
    b.open = true;
    b.active = ab.heard;
    // Compares the stored slots. An edit made while listening reaches its slot on the next switch
    // or copy, so until then it does not show here.
    b.differs = ab.slotA != ab.slotB;
    b.gainA = known(ab.gainA);
    b.gainB = known(ab.gainB);
    // A single trim exists at a time and belongs to the focused block; other open blocks report 0.
    b.trimDb = d.focus && *d.focus == row.id ? d.appliedTrim : 0.0f;
    b.settling = d.tick < ab.deadline;
    return b;
}

}  // namespace

// Walks the table rather than the map, so the order is that of the table and not alphabetical.
// compare_pass compares two of these lists, and since gains are rounded to 0.1 dB, smaller drifts
// cause no event.
std::vector<BlockState> list_block_states(const CompareData& d) {
    std::vector<BlockState> out;
    for (const auto& row : compare_blocks())
        if (auto it = d.open.find(row.id); it != d.open.end()) out.push_back(block_state_of(d, row, it->second));
    return out;
}

CompareState read_compare_view(CompareShared& s) {
    CompareState v;
    std::lock_guard g(s.m);
    v.focus = s.data.focus;
    v.blocks = list_block_states(s.data);
    for (const auto& row : compare_blocks()) v.available.emplace_back(std::string(row.id), std::string(row.label));
    // A list that fails to load leaves the snapshots empty; the rest of the view is still
    // returned.
    if (auto list = load_snapshots()) v.snapshots = std::move(*list);
    return v;
}

// The state lock is released before the event lock is taken. The callback runs under the event
// lock, so calls to it never overlap, and it must not call back into this function: the mutex is
// not recursive.
void deliver_view(CompareShared& s) {
    CompareState v = read_compare_view(s);
    std::lock_guard g(s.event_m);
    if (s.on_state) {
        try {
            s.on_state(v);
        } catch (...) {
            // A state that cannot be sent is dropped; the next one follows.
        }
    }
}

// Call without the state lock, which the view takes again. The wake-up comes first because a
// sleeping thread would neither advance the tick nor measure the new setting.
Result<CompareState> announce_view(CompareShared& s) {
    s.wake();
    deliver_view(s);
    return read_compare_view(s);
}

// ---- level match -----------------------------------------------------------------------

void apply_level_match(CompareData& d, CompareHost& host) {
    const OpenAb* ab = nullptr;
    if (d.focus)
        if (auto it = d.open.find(*d.focus); it != d.open.end()) ab = &it->second;
    if (ab) {
        const Side side = row_of(*d.focus).side();
        float trim = 0.0f;
        // A is the reference and plays untrimmed. B is trimmed once both gains are known: with A
        // at 3.0 dB and B at 6.24 dB the trim is -3.24, rounded to -3.2.
        if (ab->gainA.count >= kKnownAfter && ab->gainB.count >= kKnownAfter && ab->heard == AbSlot::B)
            trim = round_tenth(std::clamp(ab->gainA.db - ab->gainB.db, -kMaxTrim, kMaxTrim));
        // Trims are multiples of 0.1, so 0.05 separates "same" from "changed" despite float error.
        // An empty appliedSide also differs from the side, so the first call for a focused block
        // writes both trims, even when they are zero.
        if (std::fabs(trim - d.appliedTrim) > 0.05f || d.appliedSide != side) {
            host.set_trim(Side::Mic, side == Side::Mic ? trim : 0.0f);
            host.set_trim(Side::Speakers, side == Side::Speakers ? trim : 0.0f);
            d.appliedTrim = trim;
            d.appliedSide = side;
        }
        return;
    }
    // Reached when nothing is focused or the focused block is not open. Clearing appliedSide makes
    // further calls do nothing.
    if (std::fabs(d.appliedTrim) > 0.05f || d.appliedSide) {
        host.set_trim(Side::Mic, 0.0f);
        host.set_trim(Side::Speakers, 0.0f);
        d.appliedTrim = 0.0f;
        d.appliedSide.reset();
    }
}

// ---- operations --------------------------------------------------------------------------

Status compare_open_block(CompareData& d, CompareHost& host, std::string_view id, std::optional<json> a,
                          std::optional<json> b, bool b_heard) {
    auto row = lookup_compare_block(id);
    if (!row) return fail(row.error());
    const CompareBlock& block = **row;
    auto live = host.read_block(block);
    if (!live) return fail(live.error());
    OpenAb ab;
    ab.slotA = a ? std::move(*a) : *live;
    ab.slotB = b ? std::move(*b) : ab.slotA;
    // A steady side's measurement stands for A when A is what plays now.
    if (ab.slotA == *live) {
        const Side side = block.side();
        if (auto whole = host.read_block(side_block(side))) {
            // The side's gain covers the whole side, so it fits slot A only if the side still has
            // the value it was measured with. When it does, A is known at once and B can be
            // matched after its own 8 readings.
            if (auto it = d.sides.find(side);
                it != d.sides.end() && it->second.lastValue == *whole && it->second.gain.count >= kKnownAfter)
                ab.gainA = it->second.gain;
        }
    }
    const json& heard = b_heard ? ab.slotB : ab.slotA;
    if (heard != *live) {
        host.stop_glide();
        if (auto w = host.write_block(block, heard); !w) return w;
    }
    // The reference points into ab, so it has to be used before ab is moved into the map.
    // heardVersion stays empty, which makes the next pass read the block.
    ab.lastHeard = heard;
    ab.deadline = b_heard ? d.tick + kSettlePasses : d.tick;
    ab.heard = b_heard ? AbSlot::B : AbSlot::A;
    // Replaces an A/B already open on this block, its gains included.
    d.open.insert_or_assign(std::string(block.id), std::move(ab));
    d.focus = std::string(block.id);
    apply_level_match(d, host);
    return {};
}

// Writes nothing to the block: what is heard stays as the live setting, and the other slot is
// discarded.
Result<AbSlot> compare_close_block(CompareData& d, CompareHost& host, std::string_view id) {
    auto row = lookup_compare_block(id);
    if (!row) return fail(row.error());
    auto it = d.open.find(id);
    if (it == d.open.end()) return fail(fmt::format("{} has no A/B open", (*row)->label));
    const AbSlot heard = it->second.heard;
    d.open.erase(it);
    // Uses id after the erase, so callers must not pass a view of the map's own key. Losing the
    // focus makes the level match below reset both trims to zero.
    if (d.focus && *d.focus == id) d.focus.reset();
    apply_level_match(d, host);
    return heard;
}

// Without a block name it acts on the focused one. A block that is not open gets opened, with B
// heard for both B and Toggle. Asking for the slot already heard just moves the focus.
Result<CompareState> compare_set_slot(CompareShared& s, std::optional<std::string> block, SlotRequest request) {
    {
        std::unique_lock g(s.m);
        if (!block) {
            if (!s.data.focus) return fail("No A/B open yet: press A/B on a block first");
            block = s.data.focus;
        }
        auto row = lookup_compare_block(*block);
        if (!row) return fail(row.error());
        const CompareBlock& b = **row;
        CompareHost& host = *s.host;
        auto it = s.data.open.find(b.id);
        if (it == s.data.open.end()) {
            if (auto r = compare_open_block(s.data, host, b.id, std::nullopt, std::nullopt, request != SlotRequest::A);
                !r)
                return fail(r.error());
        } else {
            OpenAb& ab = it->second;
            auto live = host.read_block(b);
            if (!live) return fail(live.error());
            const AbSlot target = request == SlotRequest::Toggle ? other_slot(ab.heard)
                                  : request == SlotRequest::A    ? AbSlot::A
                                                                 : AbSlot::B;
            if (target != ab.heard) {
                // Edits made while listening stay with the slot they were made on.
                (ab.heard == AbSlot::A ? ab.slotA : ab.slotB) = *live;
                const json value = target == AbSlot::A ? ab.slotA : ab.slotB;
                if (value != *live) {
                    host.stop_glide();
                    // After a failed write the heard slot stays marked as heard, and it already
                    // holds the live value, so no edit is lost.
                    if (auto w = host.write_block(b, value); !w) return fail(w.error());
                }
                ab.heard = target;
                ab.lastHeard = value;
                // Forces the next pass to read the block and compare it with lastHeard. The target
                // slot keeps its earlier gain and goes on averaging after the deadline.
                ab.heardVersion.reset();
                ab.deadline = s.data.tick + kSettlePasses;
            }
            s.data.focus = std::string(b.id);
            apply_level_match(s.data, host);
        }
    }
    return announce_view(s);
}

// Saves the live value into the heard slot first, so copying from that slot includes the latest
// edits, while copying onto it drops them. The gain travels with the value, since equal settings
// have equal gain; with both known, the trim becomes 0.
Result<CompareState> compare_copy_slot(CompareShared& s, std::string_view block, AbSlot from) {
    {
        std::lock_guard g(s.m);
        auto row = lookup_compare_block(block);
        if (!row) return fail(row.error());
        const CompareBlock& b = **row;
        auto it = s.data.open.find(b.id);
        if (it == s.data.open.end()) return fail(fmt::format("{} has no A/B open", b.label));
        OpenAb& ab = it->second;
        auto live = s.host->read_block(b);
        if (!live) return fail(live.error());
        (ab.heard == AbSlot::A ? ab.slotA : ab.slotB) = *live;
        const AbSlot target = other_slot(from);
        (target == AbSlot::A ? ab.slotA : ab.slotB) = from == AbSlot::A ? ab.slotA : ab.slotB;
        (target == AbSlot::A ? ab.gainA : ab.gainB) = from == AbSlot::A ? ab.gainA : ab.gainB;
        // Overwriting the silent slot changes nothing audible, so the host is written only when
        // the target is the one playing.
        if (target == ab.heard) {
            const json& value = target == AbSlot::A ? ab.slotA : ab.slotB;
            s.host->stop_glide();
            if (auto w = s.host->write_block(b, value); !w) return fail(w.error());
            ab.lastHeard = value;
            ab.heardVersion.reset();
        }
        s.data.focus = std::string(b.id);
        apply_level_match(s.data, *s.host);
    }
    return announce_view(s);
}

Result<CompareState> compare_keep_slot(CompareShared& s, std::optional<std::string> block) {
    {
        std::lock_guard g(s.m);
        if (!block) {
            if (!s.data.focus) return fail("No A/B open");
            block = s.data.focus;
        }
        if (auto r = compare_close_block(s.data, *s.host, *block); !r) return fail(r.error());
    }
    return announce_view(s);
}

// ---- measurement ---------------------------------------------------------------------------

namespace {

// Adds one reading of how much the side changes loudness. Input -30, output -24 and an applied
// trim of -2 give 8 dB: taking the trim out keeps it from feeding back into the gain it was
// derived from.
void measure(CompareHost& host, Side side, float trim_correction, Gain& gain) {
    const auto in = host.read_loudness(side == Side::Mic ? MeterSource::MicRaw : MeterSource::SpeakersIn);
    const auto out = host.read_loudness(side == Side::Mic ? MeterSource::MicOut : MeterSource::Speakers);
    // Near silence the difference says little about the processing, so the reading is skipped and
    // the count does not grow.
    if (!in || !out || *in <= -50.0f || *out <= -70.0f) return;
    const float g = *out - *in - trim_correction;
    // The first reading is taken whole, later ones move the average by a fifth of the distance:
    // 4.0 followed by 6.0 gives 4.4.
    gain.db = gain.count == 0 ? g : gain.db + 0.2f * (g - gain.db);
    ++gain.count;
}

}  // namespace

void compare_pass(CompareShared& s) {
    s.passes.fetch_add(1, std::memory_order_relaxed);
    bool changed = false;
    {
        std::lock_guard g(s.m);
        CompareData& d = s.data;
        CompareHost& host = *s.host;
        ++d.tick;
        const auto before = list_block_states(d);
        // A value is read and compared only when the host's version of it moved.
        for (Side side : {Side::Mic, Side::Speakers}) {
            const CompareBlock& row = side_block(side);
            const auto version = host.block_version(row);
            auto it = d.sides.find(side);
            // Without a version from the host, the value is read and compared on each pass.
            if (!version || it == d.sides.end() || it->second.version != version) {
                auto value = host.read_block(row);
                if (!value) {
                    // Forgetting the version makes the next pass read again, even if the host's
                    // number has not moved.
                    if (it != d.sides.end()) it->second.version.reset();
                    continue;
                }
                bool fresh = false;
                std::tie(it, fresh) = d.sides.try_emplace(side);
                SideGain& sg = it->second;
                sg.version = version;
                // A moved version with an equal value keeps the gain collected so far and goes on
                // to measure. A real change starts over and waits for the deadline.
                if (fresh || sg.lastValue != *value) {
                    sg.lastValue = std::move(*value);
                    sg.gain = {};
                    sg.deadline = d.tick + kSettlePasses;
                    continue;
                }
            }
            if (d.tick >= it->second.deadline) measure(host, side, 0.0f, it->second.gain);
        }
        if (d.focus) {
            const CompareBlock& row = row_of(*d.focus);
            const Side side = row.side();
            if (auto it = d.open.find(*d.focus); it != d.open.end()) {
                OpenAb& ab = it->second;
                // Just the slot now playing can be measured; the other keeps its last gain.
                Gain& heard = ab.heard == AbSlot::A ? ab.gainA : ab.gainB;
                const auto version = host.block_version(row);
                bool steady = version && ab.heardVersion == version;
                if (!steady) {
                    auto value = host.read_block(row);
                    ab.heardVersion = value ? version : std::nullopt;
                    // An edit makes the old readings of this slot worthless, so they are dropped.
                    // The slot itself takes the new value at the next switch or copy.
                    if (value && *value != ab.lastHeard) {
                        ab.lastHeard = std::move(*value);
                        heard = {};
                        ab.deadline = d.tick + kSettlePasses;
                    } else {
                        // An unchanged value may be measured in this same pass; a failed read may
                        // not.
                        steady = value.has_value();
                    }
                }
                if (steady && d.tick >= ab.deadline)
                    measure(host, side, side == Side::Speakers ? d.appliedTrim : 0.0f, heard);
            }
            apply_level_match(d, host);
        }
        changed = list_block_states(d) != before;
    }
    // Runs after the state lock is released, because building the view locks it again.
    if (changed) deliver_view(s);
}

// Deadlines need ticks to run out, so an A/B still settling keeps the passes coming even when no
// chain runs.
bool compare_wants_passes(CompareShared& s) {
    if (s.host->chains_running()) return true;
    std::lock_guard g(s.m);
    for (const auto& [id, ab] : s.data.open)
        if (s.data.tick < ab.deadline) return true;
    return false;
}

// The flag is set under the signal lock that the thread holds while testing it, so a wake-up just
// before the thread falls asleep is not lost.
void CompareShared::wake() {
    bool asleep = false;
    {
        std::lock_guard g(signal->m);
        signal->woken = true;
        asleep = signal->asleep;
    }
    // On its pace the thread takes the wake-up at its next pass; waking it would only
    // put it back to sleep.
    if (asleep) signal->cv.notify_all();
}

// Keeps a strong reference to the signal only; the state is locked for one pass at a time, so a
// waiting thread does not keep it alive.
void run_compare_thread(std::weak_ptr<CompareShared> weak) {
    std::shared_ptr<CompareSignal> sig;
    if (auto s = weak.lock()) sig = s->signal;
    else return;
    auto& clock = platform::clock();
    bool wanted = true;
    for (;;) {
        {
            std::unique_lock g(sig->m);
            if (!wanted) {
                sig->asleep = true;
                (void)clock.wait_until(g, sig->cv, platform::SteadyTime::max(), [&] { return sig->stop || sig->woken; });
                sig->asleep = false;
            }
            // Watches for stop alone, so a wake-up does not shorten the pace: even after a sleep,
            // the pass comes 250 ms later.
            if (clock.wait_for(g, sig->cv, std::chrono::milliseconds(250), [&] { return sig->stop; })) return;
            // A wake-up from here on brings one more pass after this one.
            sig->woken = false;
        }
        auto s = weak.lock();
        if (!s) return;
        compare_pass(*s);
        wanted = compare_wants_passes(*s);
    }
}

CompareShared::~CompareShared() {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        // The thread let go of the last reference: it ends at its next wait.
        {
            std::lock_guard g(signal->m);
            signal->stop = true;
        }
        // A thread cannot join itself, and destroying a joinable std::thread ends the program, so
        // it is detached. The loop then touches just its own reference to the signal.
        thread.detach();
        return;
    }
    stop_compare_thread(*this);
}

// Call without the state lock: a running pass needs it, and the join would wait forever. A second
// call is harmless, as the thread is no longer joinable.
void stop_compare_thread(CompareShared& s) {
    {
        std::lock_guard g(s.signal->m);
        s.signal->stop = true;
    }
    s.signal->cv.notify_all();
    if (s.thread.joinable() && s.thread.get_id() != std::this_thread::get_id()) s.thread.join();
}

}  // namespace bnk::compare
