#include "plugins/host/rack.hpp"
#include "plugins/host/editor.hpp"

#include "platform/clock.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace bnk::plugins::host {

AudioSlot::AudioSlot(std::unique_ptr<PluginProcessor> proc, std::shared_ptr<SlotCells> c, std::uint32_t k,
                     std::uint64_t plugin_inputs, std::uint64_t plugin_outputs, unsigned rack_channels, bool left)
    : processor(std::move(proc)), cells(std::move(c)), key(k), left_only(left) {
    auto count = [](std::uint64_t n) { return static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, 8)); };
    inputs.assign(count(plugin_inputs), std::vector<float>(layout::kFrames, 0.0f));
    outputs.assign(count(plugin_outputs), std::vector<float>(layout::kFrames, 0.0f));
    for (auto& v : inputs) input_ptrs.push_back(v.data());
    for (auto& v : outputs) output_ptrs.push_back(v.data());
    lines.resize(rack_channels);
    for (auto& l : lines) l.samples.assign(kBypassLineLength, 0.0f);
}

AudioSlot::~AudioSlot() {
    if (processing && processor) processor->stop_processing();
}

AudioLink::AudioLink() { sem_init(&ready_, 0, 0); }
AudioLink::~AudioLink() { sem_destroy(&ready_); }

bool AudioLink::answer(const AudioReturn& r) {
    if (!returns_.push(r)) return false;
    sem_post(&ready_);
    return true;
}

bool AudioLink::receive(AudioReturn& out, std::chrono::milliseconds timeout) {
    if (returns_.pop(out)) return true;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    long long ns = ts.tv_nsec + static_cast<long long>(timeout.count()) * 1000000LL;
    ts.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    for (;;) {
        if (returns_.pop(out)) return true;
        if (sem_clockwait(&ready_, CLOCK_MONOTONIC, &ts) != 0) {
            if (errno == EINTR) continue;
            return returns_.pop(out);
        }
    }
}

HostRack::HostRack(std::shared_ptr<AudioLink> link, std::shared_ptr<PluginAudioMapping> mapping, unsigned channels,
                   EmitLine emit)
    : link_(std::move(link)), mapping_(std::move(mapping)), channels_(channels), emit_(std::move(emit)) {}

HostRack::~HostRack() {
    mapping_.reset();
    slots.clear();
    link_.reset();
    held.clear();
}

namespace {
void take_list(SlotList* list, std::vector<std::unique_ptr<AudioSlot>>& into) {
    if (!list) return;
    for (auto& s : *list) into.push_back(std::move(s));
    delete list;
}
}  // namespace

bool HostRack::wait_for_answer(std::uint64_t token, std::chrono::milliseconds timeout) {
    auto& clock = platform::clock();
    auto deadline = clock.steady_now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.steady_now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        AudioReturn r;
        if (!link_->receive(r, left)) return false;
        if (r.token == 0) {
            delete r.list;
            continue;
        }
        // An earlier answer that arrived late still carries real slots: keep them.
        take_list(r.list, held);
        if (r.token == token) return true;
    }
}

Status HostRack::take_back_rack() {
    std::uint64_t token = next_token_++;
    link_->send({AudioCommand::Kind::TakeBack, token, nullptr});
    mapping_->signal();
    if (!wait_for_answer(token, take_back_timeout)) {
        return fail("the audio thread did not hand the plugins back (a plugin is stuck in its processing)");
    }
    return {};
}

void HostRack::hand_back_rack() {
    std::vector<std::unique_ptr<AudioSlot>> pool = std::move(held);
    held.clear();
    auto* list = new SlotList();
    for (const auto& hs : slots) {
        // The pair shares its cells, which tells them apart even when keys repeat.
        auto it = std::find_if(pool.begin(), pool.end(), [&](const auto& a) { return a && a->cells == hs->cells; });
        if (it != pool.end()) list->push_back(std::move(*it));
    }
    pool.clear();  // unclaimed slots: stopped (when started) and destroyed
    sum_latency();
    if (!link_->send({AudioCommand::Kind::Install, 0, list})) delete list;
    mapping_->signal();
}

void HostRack::sum_latency() {
    std::uint64_t sum = 0;
    bool slot_changed = false;
    nlohmann::json each = nlohmann::json::array();
    for (const auto& hs : slots) {
        std::uint32_t l = hs->unit->latency();
        if (hs->cells->latency.exchange(l, std::memory_order_relaxed) != l) slot_changed = true;
        each.push_back({{"key", hs->key}, {"latency", l}});
        sum += l;
    }
    // Saturated: a total past the field is far past what any rack can make up for.
    const auto total = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 0xFFFFFFFFu));
    std::uint32_t previous = mapping_->u32(layout::kTotalLatencyOff).exchange(total);
    // Each slot's own figure goes along, so the main program's per-slot latency follows
    // a plug-in whose latency changed even when the total stayed.
    if (previous != total || slot_changed)
        emit_(nlohmann::json{{"event", "latency"}, {"total", total}, {"slots", std::move(each)}});
}

void HostRack::collect_returns() {
    bool late = false;
    AudioReturn r;
    while (link_->try_receive(r)) {
        if (r.token == 0) {
            delete r.list;
            continue;
        }
        take_list(r.list, held);
        late = true;
    }
    // The audio thread gave the rack up after its take-back had been given up on:
    // put it back so the rack does not stay inactive.
    if (late) hand_back_rack();
}

HostSlot* HostRack::find(std::uint32_t key) {
    for (auto& s : slots) {
        if (s->key == key) return s.get();
    }
    return nullptr;
}

void HostRack::await_params(std::optional<std::uint32_t> key) {
    // The audio thread passes at least every 20 ms; this leaves room for a loaded machine,
    // and a stuck thread costs it once per read, well inside the exit's wait for states.
    constexpr auto kLimit = std::chrono::milliseconds(500);
    auto& clock = platform::clock();
    const auto deadline = clock.steady_now() + kLimit;
    for (;;) {
        bool settled = true;
        for (const auto& s : slots) {
            if (!key || s->key == *key) settled = settled && s->unit->params_settled();
        }
        if (settled || clock.steady_now() >= deadline) return;
        clock.sleep_for(std::chrono::milliseconds(1));
    }
}

Result<std::vector<std::uint8_t>> HostRack::slot_save_state(std::uint32_t key) {
    HostSlot* s = find(key);
    if (!s) return fail("no plugin in slot " + std::to_string(key));
    await_params(key);
    mark(key);
    auto r = s->unit->save_state();
    unmark();
    return r;
}

Result<ParamInfo> HostRack::slot_set_param(std::uint32_t key, std::uint32_t id, double value) {
    HostSlot* s = find(key);
    if (!s) return fail("no plugin in slot " + std::to_string(key));
    mark(key);
    auto r = s->unit->set_param(id, value);
    unmark();
    return r;
}

bool HostRack::quit_audio(std::chrono::milliseconds timeout) {
    std::uint64_t token = next_token_++;
    link_->send({AudioCommand::Kind::Quit, token, nullptr});
    mapping_->signal();
    bool back = wait_for_answer(token, timeout);
    if (back) held.clear();
    return back;
}

void HostRack::drop_host_slot(std::unique_ptr<HostSlot> slot) {
    if (!slot) return;
    close_editor_window(*this, *slot);
    slot.reset();
}

void HostRack::drop_held(const std::shared_ptr<SlotCells>& cells) {
    std::erase_if(held, [&](const auto& a) { return a && a->cells == cells; });
}

std::string describe_adaptation(unsigned rack_channels, const HostSlot& slot) {
    std::uint64_t i = std::min<std::uint64_t>(slot.inputs, 2);
    std::uint64_t o = std::min<std::uint64_t>(slot.outputs, 2);
    if (i == 0 || o == 0) return "direct";
    std::string side = slot.fold == "left" ? "left" : "sum";
    if (rack_channels <= 1) {
        if (o == 2) return "dup in, " + side + " out";
        return i == 1 ? "direct" : "dup in";
    }
    if (i == 1) return o == 1 ? "downmix in, dup out" : "downmix in";
    return o == 1 ? "dup out" : "direct";
}

}  // namespace bnk::plugins::host
