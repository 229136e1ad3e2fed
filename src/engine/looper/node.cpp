/*
 * Moves commands and owned objects between the port and the real-time node over two
 * single-producer, single-consumer rings. attach() primes a fresh command ring from the stored
 * settings and parked objects; the node applies them in poll_commands() and then works block by
 * block in process_block(). Objects it replaces, and those it still holds when destroyed, come
 * back over the return ring, where drain_looper_returns() drops or parks them. While no node holds
 * the command ring, send() acts on the parked objects directly.
 */
#include "engine/looper/node.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/instrument/conv.hpp"
#include "engine/instrument/nam.hpp"

namespace bnk::engine::looper {

namespace {

LoopCommand player_command(const LooperCommand& cmd) {
    LoopCommand c;
    using K = LooperCommand::Kind;
    switch (cmd.kind) {
        case K::Config:
            c.kind = LoopCommandKind::Settings;
            c.settings = cmd.config;
            break;
        case K::TrackOp:
            c.kind = LoopCommandKind::TrackOp;
            c.op = cmd.op;
            c.track = cmd.track;
            break;
        case K::StopAll: c.kind = LoopCommandKind::StopAll; break;
        case K::PlayAll: c.kind = LoopCommandKind::RestartAll; break;
        case K::UndoAll: c.kind = LoopCommandKind::UndoLatest; break;
        case K::RedoAll: c.kind = LoopCommandKind::RedoLatest; break;
        // Only ClearAll may arrive here: both callers check is_player_command() first, and a kind
        // added there without a case above would turn into a ClearAll.
        default: c.kind = LoopCommandKind::ClearAll; break;
    }
    return c;
}

bool is_player_command(LooperCommand::Kind k) {
    using K = LooperCommand::Kind;
    return k == K::Config || k == K::TrackOp || k == K::StopAll || k == K::PlayAll || k == K::UndoAll ||
           k == K::RedoAll || k == K::ClearAll;
}

// Puts the holder's object into the chain and the object it replaces into the holder
// that brought that one (every object came in a holder); answers that holder, to hand
// back, or the given one when it holds the wrong kind.
template <class H, class T, class Replace>
std::unique_ptr<LooperObject> swap_in(std::unique_ptr<LooperObject>& slot, std::unique_ptr<LooperObject> holder,
                                      std::unique_ptr<T> H::*member, Replace replace) noexcept {
    auto* next = dynamic_cast<H*>(holder.get());
    // A null holder fails the cast too and comes back as null, which retire() ignores.
    if (!next) return holder;
    auto old = replace(std::move(next->*member));
    auto old_holder = std::move(slot);
    slot = std::move(holder);
    // With holder A in the slot and its model a playing, installing B with model b leaves b in the
    // chain, the emptied B in the slot, and A carrying a again on its way out. The static_cast
    // holds because a slot only receives holders that passed the dynamic_cast above.
    if (old_holder) static_cast<H&>(*old_holder).*member = std::move(old);
    return old_holder;
}

std::uint64_t steady_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

// The holders' constructors and destructors are defined here because the header only
// forward-declares AmpModel and Convolver, and a unique_ptr needs the complete type to delete its
// object.
AmpModelObject::AmpModelObject() = default;
AmpModelObject::~AmpModelObject() = default;
CabinetObject::CabinetObject() = default;
CabinetObject::~CabinetObject() = default;

// ---- meters ----------------------------------------------------------------------------

void LooperMeters::publish_pair(std::uint64_t frames, std::uint64_t us) noexcept {
    // A sequence lock for a single writer: the count is odd while the pair is being written and
    // even once it is whole, for example 4, 5, 6. The fence makes a reader that sees a new value
    // also see the odd count when it checks again.
    const std::uint32_t s = pair_seq.load(std::memory_order_relaxed);
    pair_seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    pair_frames.store(frames, std::memory_order_relaxed);
    pair_us.store(us, std::memory_order_relaxed);
    pair_seq.store(s + 2, std::memory_order_release);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> LooperMeters::capture_pair() const noexcept {
    // Bounded, so a reader that keeps meeting writes gives up with no pair instead of spinning on.
    for (int tries = 0; tries < 100; ++tries) {
        const std::uint32_t a = pair_seq.load(std::memory_order_acquire);
        if (a & 1) continue;
        const std::uint64_t f = pair_frames.load(std::memory_order_relaxed);
        const std::uint64_t t = pair_us.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        // A changed count means a write came in between, and the two values may belong to
        // different blocks.
        if (pair_seq.load(std::memory_order_relaxed) != a) continue;
        if (t == 0) return std::nullopt;
        return std::make_pair(f, t);
    }
    return std::nullopt;
}

// ---- port ------------------------------------------------------------------------------

LooperPort::LooperPort() = default;

bool LooperPort::engine_attached() {
    drain_looper_returns();
    return commands_ && !commands_.sole_owner();
}

void LooperPort::drain_looper_returns() {
    if (returns_) {
        while (auto r = returns_.try_pop()) {
            if (!r->park) continue;  // replaced objects are dropped here, off the audio thread
            switch (r->kind) {
                case ObjectKind::Player: parked_player_ = std::move(r->player); break;
                case ObjectKind::Instrument: parked_instrument_ = std::move(r->object); break;
                case ObjectKind::AmpModel: parked_amp_ = std::move(r->object); break;
                case ObjectKind::Cabinet: parked_cab_ = std::move(r->object); break;
            }
        }
    }
    // Sole ownership means the node's end is gone. Letting go of the producer makes send() turn to
    // the parked objects; returns_ stays, so late returns can still be collected.
    if (commands_ && commands_.sole_owner()) commands_ = {};
}

void LooperPort::apply_parked(LooperCommand& cmd) {
    using K = LooperCommand::Kind;
    if (is_player_command(cmd.kind)) {
        // Without a parked player a track operation is lost, while a Config survives in
        // last_config_ for the next attach().
        if (parked_player_) parked_player_->handle_command(player_command(cmd));
        return;
    }
    switch (cmd.kind) {
        case K::InstallLooper: parked_player_ = std::move(cmd.player); break;
        case K::InstallInstrument: parked_instrument_ = std::move(cmd.object); break;
        case K::SetAmpModel: parked_amp_ = std::move(cmd.object); break;
        case K::SetCab: parked_cab_ = std::move(cmd.object); break;
        default: break;  // kept as the last ones only
    }
}

Status LooperPort::send(LooperCommand cmd) {
    using K = LooperCommand::Kind;
    auto keep = [](const LooperCommand& c) { return keep_copy(c); };
    // Kept before delivery is tried, so the next attach() replays the latest settings even if
    // nothing is running or the ring refuses this command.
    if (cmd.kind == K::Config) last_config_ = keep(cmd);
    else if (cmd.kind == K::InstrumentParams) last_instrument_ = keep(cmd);
    else if (cmd.kind == K::Routing) last_routing_ = keep(cmd);
    drain_looper_returns();
    if (commands_ && !commands_.sole_owner()) {
        if (!commands_.try_push(std::move(cmd))) return fail(std::string(kBusy));  // its object drops with it
        return {};
    }
    apply_parked(cmd);
    return {};
}

std::unique_ptr<EngineLooper> LooperPort::attach() {
    // Must come before returns_ is replaced below, or objects still lying in the old ring would
    // miss being parked for this run.
    drain_looper_returns();
    auto commands = rt::make_spsc_ring<LooperCommand>(kCommandSlots);
    auto returns = rt::make_spsc_ring<LooperReturn>(kReturnSlots);
    // At most seven commands are queued here, against kCommandSlots of 128, so the push result is
    // not checked.
    auto queue = [&](LooperCommand c) { (void)commands.producer.try_push(std::move(c)); };
    using K = LooperCommand::Kind;
    if (last_routing_) queue(keep_copy(*last_routing_));
    if (last_instrument_) queue(keep_copy(*last_instrument_));
    if (parked_player_) {
        LooperCommand c;
        c.kind = K::InstallLooper;
        c.player = std::move(parked_player_);
        queue(std::move(c));
    }
    // Queued after InstallLooper because the node ignores player commands while it has no player.
    if (last_config_) queue(keep_copy(*last_config_));
    auto park = [&](K kind, std::unique_ptr<LooperObject>& obj) {
        if (!obj) return;
        LooperCommand c;
        c.kind = kind;
        c.object = std::move(obj);
        queue(std::move(c));
    };
    park(K::InstallInstrument, parked_instrument_);
    park(K::SetAmpModel, parked_amp_);
    park(K::SetCab, parked_cab_);
    commands_ = std::move(commands.producer);
    returns_ = std::move(returns.consumer);
    meters_->running.store(true);
    return std::make_unique<EngineLooper>(std::move(commands.consumer), std::move(returns.producer), meters_);
}

// The unique_ptr members make a command move-only, so this copies just the plain settings. op and
// track keep their defaults, as send() keeps only Config, InstrumentParams and Routing.
LooperCommand LooperPort::keep_copy(const LooperCommand& c) {
    LooperCommand k;
    k.kind = c.kind;
    k.config = c.config;
    k.instrument = c.instrument;
    k.routing = c.routing;
    return k;
}

void LooperPort::detach() {
    drain_looper_returns();
    commands_ = {};
    drain_looper_returns();
    meters_->running.store(false);
}

// ---- node ------------------------------------------------------------------------------

EngineLooper::EngineLooper(rt::SpscConsumer<LooperCommand> commands, rt::SpscProducer<LooperReturn> returns,
                           std::shared_ptr<LooperMeters> meters)
    : commands_(std::move(commands)),
      returns_(std::move(returns)),
      meters_(std::move(meters)),
      chain_(std::make_unique<engine::instrument::InstrumentChain>()) {}

EngineLooper::~EngineLooper() {
    // Applies what is still queued, so objects in a node that never ran a block are handed back as
    // well. parking_ is still false here: anything these last commands replace is dropped, and
    // only the final objects are parked.
    poll_commands();
    parking_ = true;
    retire(ObjectKind::Player, std::move(player_), nullptr);
    retire(ObjectKind::Instrument, nullptr, std::move(instrument_input_));
    // The playing model and convolver go back in their holders, to be sent to the next run.
    if (amp_) static_cast<AmpModelObject&>(*amp_).model = chain_->replace_model(nullptr);
    if (cab_) static_cast<CabinetObject&>(*cab_).convolver = chain_->replace_convolver(nullptr);
    retire(ObjectKind::AmpModel, nullptr, std::move(amp_));
    retire(ObjectKind::Cabinet, nullptr, std::move(cab_));
    meters_->running.store(false);
}

void EngineLooper::retire(ObjectKind kind, std::unique_ptr<LoopPlayer> player,
                          std::unique_ptr<LooperObject> object) noexcept {
    // A first install has nothing to replace; returning here saves a slot in the return ring.
    if (!player && !object) return;
    LooperReturn r;
    r.kind = kind;
    r.player = std::move(player);
    r.object = std::move(object);
    r.park = parking_;
    // Only a full return ring frees on this thread.
    (void)returns_.try_push(std::move(r));
}

void EngineLooper::apply(LooperCommand& cmd) noexcept {
    using K = LooperCommand::Kind;
    if (is_player_command(cmd.kind)) {
        if (!player_) return;
        const LoopCommand c = player_command(cmd);
        player_->handle_command(c);
        // Lets process_block() call force_mute() again if the looper is still off after the new
        // settings.
        if (cmd.kind == K::Config) forced_mute_ = false;
        return;
    }
    switch (cmd.kind) {
        case K::InstallLooper: {
            // The old player is moved aside first, since assigning over it would free it on this
            // thread.
            auto old = std::move(player_);
            player_ = std::move(cmd.player);
            retire(ObjectKind::Player, std::move(old), nullptr);
            break;
        }
        case K::InstallInstrument: {
            auto old = std::move(instrument_input_);
            instrument_input_ = std::move(cmd.object);
            retire(ObjectKind::Instrument, nullptr, std::move(old));
            break;
        }
        case K::SetAmpModel:
            // The result is either the outgoing holder or a rejected one of the wrong type; both
            // leave by the return ring.
            retire(ObjectKind::AmpModel, nullptr,
                   swap_in(amp_, std::move(cmd.object), &AmpModelObject::model,
                           [this](auto m) { return chain_->replace_model(std::move(m)); }));
            break;
        case K::SetCab:
            retire(ObjectKind::Cabinet, nullptr,
                   swap_in(cab_, std::move(cmd.object), &CabinetObject::convolver,
                           [this](auto c) { return chain_->replace_convolver(std::move(c)); }));
            break;
        case K::InstrumentParams:
            if (!(cmd.instrument == instrument_params_)) instrument_params_ = cmd.instrument;
            break;
        case K::Routing: routing_ = cmd.routing; break;
        default: break;
    }
}

void EngineLooper::poll_commands() noexcept {
    if (!commands_) return;
    LooperCommand cmd;
    while (commands_.try_pop(cmd)) apply(cmd);
}

// Only input 1 reads the voice before effects, and a switched-off looper is fed silence whatever
// the input.
bool EngineLooper::wants_pre_fx() const noexcept { return routing_.looper_enabled && player_ && routing_.input == 1; }

void EngineLooper::process_block(std::span<const float> voice, std::span<const float> pre_fx,
                                 std::uint32_t voice_latency, std::uint32_t pre_fx_latency, float tempo,
                                 std::uint64_t now_us) noexcept {
    const std::size_t n = kBlock;
    // Cleared before the early returns below, so the mixes skip blocks left over from an earlier
    // call.
    ran_ = false;
    click_present_ = false;
    instrument_produced_ = false;
    // 1. The instrument feed.
    auto* inst = dynamic_cast<InstrumentInputNode*>(instrument_input_.get());
    if (routing_.instrument_on && inst) {
        const auto t0 = steady_us();
        // The chain runs even when pull() reports no audio, starting from silence, not the last
        // block; only the live meter tells the difference.
        instrument_.fill(0.0f);
        const bool got = inst->pull(std::span<float>(instrument_.data(), n));
        auto& fig = meters_->instrument;
        chain_->apply(instrument_params_);
        engine::instrument::run_instrument_block(*chain_, instrument_.data(), n, fig);
        instrument_produced_ = true;
        fig.live.store(got, std::memory_order_relaxed);
        fig.targetFill.store(inst->latency(), std::memory_order_relaxed);
        fig.costUs.store(static_cast<std::uint32_t>(steady_us() - t0), std::memory_order_relaxed);
    } else {
        meters_->instrument.live.store(false, std::memory_order_relaxed);
    }
    // 2-3. Nothing to run.
    if (!player_) {
        meters_->cost_us.store(0, std::memory_order_relaxed);
        return;
    }
    // A looper that is off but not idle carries on, so its tracks can finish fading out.
    if (!routing_.looper_enabled && player_->idle()) {
        meters_->cost_us.store(0, std::memory_order_relaxed);
        return;
    }
    const auto t0 = steady_us();
    // Stamped before process() runs, so the pair matches the block's first sample with its capture
    // time.
    meters_->publish_pair(player_->clock(), now_us);
    // 4. What is recorded, and its path latency.
    std::uint32_t latency = voice_latency;
    auto copy = [&](std::span<const float> s) {
        // A span shorter than a block is padded with silence, and an empty one gives a silent
        // block.
        const std::size_t k = std::min(s.size(), n);
        std::copy_n(s.data(), k, in_.data());
        std::fill(in_.begin() + static_cast<std::ptrdiff_t>(k), in_.end(), 0.0f);
    };
    switch (routing_.input) {
        case 1:
            copy(pre_fx.empty() ? voice : pre_fx);
            latency = pre_fx_latency;
            break;
        case 2:
            if (instrument_produced_) in_ = instrument_;
            else in_.fill(0.0f);
            latency = inst ? inst->latency() : 0;
            break;
        case 3:
            copy(voice);
            if (instrument_produced_)
                for (std::size_t i = 0; i < n; ++i) in_[i] += instrument_[i];
            break;
        default: copy(voice); break;
    }
    if (!routing_.looper_enabled) in_.fill(0.0f);
    // 5. Compensation.
    const std::uint64_t comp = std::min<std::uint64_t>(latency + routing_.compensation, kMaxCompensation);
    if (comp != player_->compensation()) player_->set_compensation(comp);
    // 6. A switched-off looper fades its tracks out.
    if (!routing_.looper_enabled && !forced_mute_) {
        player_->force_mute();
        forced_mute_ = true;
    }
    // 7. Tempo.
    if (std::isnormal(tempo) && tempo > 0.0f) player_->set_tempo(tempo);
    // 8-9. The player.
    out_.fill(0.0f);
    click_.fill(0.0f);
    player_->process(in_.data(), out_.data(), click_.data(), n);
    ran_ = true;
    // One non-zero sample is enough; a silent click block leaves the flag false and the monitor
    // mix skips it.
    for (float c : click_)
        if (c != 0.0f) {
            click_present_ = true;
            break;
        }
    // Read after process(), so this is the clock at the block's end, while the capture pair holds
    // its start.
    meters_->clock.store(player_->clock(), std::memory_order_relaxed);
    meters_->compensation.store(static_cast<std::uint32_t>(player_->compensation()), std::memory_order_relaxed);
    meters_->cost_us.store(static_cast<std::uint32_t>(steady_us() - t0), std::memory_order_relaxed);
}

}  // namespace bnk::engine::looper
