/*
 * Lets a caller open a stream on the simulated machine and exchange audio with it. Initialising
 * checks the request against the endpoint's setup, then builds one stream core and adds it to the
 * machine's stream list; from then on the client, its render or capture service and the machine
 * all work on that core. Audio passes through a frame ring or packet slots whose positions are
 * atomic counters, so the services take no machine lock, while opening, starting, stopping and
 * destroying a stream do. A client must be initialised before it is started or asked for a
 * service, and an event-callback stream needs its event before it starts.
 */
#include <algorithm>
#include <cstring>

#include "platform/sim/sim_machine.hpp"

namespace bnk::platform::sim {

namespace {

// Writes client audio into the core's ring. wpos and rpos count frames since the stream began and
// are reduced modulo ring_frames only to find a place, so wpos - rpos is the fill level and a full
// ring cannot be mistaken for an empty one. What get_buffer() hands out stays unpublished until
// release_buffer() moves wpos.
class SimRender final : public RenderService {
public:
    explicit SimRender(std::shared_ptr<StreamCore> s) : s_(std::move(s)) {}
    AudioResult<std::span<std::byte>> get_buffer(std::uint32_t frames) override {
        auto& s = *s_;
        if (s.invalid.load()) return audio_fail(audio_code::DeviceInvalidated, "The audio device has been invalidated");
        const std::uint64_t used = s.wpos.load(std::memory_order_relaxed) - s.rpos.load(std::memory_order_acquire);
        // Since used never exceeds ring_frames while this check holds, the unsigned subtraction
        // cannot wrap.
        if (frames > s.ring_frames - used)
            return audio_fail(audio_code::BufferTooLarge, "The requested buffer is larger than the free space");
        s.got_frames = frames;
        const std::uint64_t at = s.wpos.load(std::memory_order_relaxed) % s.ring_frames;
        // A caller needs one contiguous span, but free space may run past the ring's end. With a
        // ring of 960 frames and wpos at 1800, the write starts at 840: 120 frames fit in place,
        // while 480 would end at 1320 and so go through wrap_scratch, which release_buffer()
        // copies back in two stretches.
        if (at + frames <= s.ring_frames) {
            s.wrapped_get = false;
            return std::span<std::byte>(s.ring.data() + at * s.bpf, static_cast<std::size_t>(frames) * s.bpf);
        }
        s.wrapped_get = true;
        return std::span<std::byte>(s.wrap_scratch.data(), static_cast<std::size_t>(frames) * s.bpf);
    }
    AudioStatus release_buffer(std::uint32_t frames, std::uint32_t flags) override {
        auto& s = *s_;
        if (s.invalid.load()) return audio_fail(audio_code::DeviceInvalidated, "The audio device has been invalidated");
        // Fewer frames than were taken may be released; the rest is dropped. A refusal leaves
        // got_frames as it was, so the caller can still release a valid count.
        if (frames > s.got_frames) return audio_fail(audio_code::InvalidSize, "Released more frames than were taken");
        const std::uint64_t w = s.wpos.load(std::memory_order_relaxed);
        // The silent flag overrides whatever the caller wrote, and is needed even for an untouched
        // buffer, because the ring still holds samples from an earlier lap. Without the flag, a
        // span that did not wrap already lies in the ring and needs no copy.
        if (flags & packet_flags::Silent) {
            for (std::uint32_t i = 0; i < frames; ++i)
                std::memset(s.ring.data() + ((w + i) % s.ring_frames) * s.bpf, 0, s.bpf);
        } else if (s.wrapped_get) {
            for (std::uint32_t i = 0; i < frames; ++i)
                std::memcpy(s.ring.data() + ((w + i) % s.ring_frames) * s.bpf, s.wrap_scratch.data() + i * s.bpf, s.bpf);
        }
        // Ends the hold, so a second release of one or more frames fails until get_buffer() is
        // called again.
        s.got_frames = 0;
        // The release store comes after the samples are in place, so a reader that loads wpos with
        // acquire sees the finished frames and never a half-written one.
        s.wpos.store(w + frames, std::memory_order_release);
        return {};
    }

private:
    std::shared_ptr<StreamCore> s_;
};

// Reads packets from the core's slots. shead and stail only count up and are equal when nothing
// waits; the slot in use is the count modulo the number of slots. get_buffer() does not move
// stail, so calling it again before release_buffer() gives the same packet.
class SimCapture final : public CaptureService {
public:
    explicit SimCapture(std::shared_ptr<StreamCore> s) : s_(std::move(s)) {}
    AudioResult<std::uint32_t> next_packet_size() override {
        auto& s = *s_;
        if (s.invalid.load()) return audio_fail(audio_code::DeviceInvalidated, "The audio device has been invalidated");
        // An empty queue is an ordinary answer of 0 here, whereas get_buffer() reports it as an
        // error, so a reader loops on this call until it returns 0.
        if (s.shead.load(std::memory_order_acquire) == s.stail.load()) return 0u;
        return s.slots[s.stail.load() % s.slots.size()].frames;
    }
    AudioResult<CapturePacket> get_buffer() override {
        auto& s = *s_;
        if (s.invalid.load()) return audio_fail(audio_code::DeviceInvalidated, "The audio device has been invalidated");
        if (s.shead.load(std::memory_order_acquire) == s.stail.load())
            return audio_fail(0x08890001, "The capture buffer is empty");
        const auto& slot = s.slots[s.stail.load() % s.slots.size()];
        // The span points straight into the slot, not at a copy, so it must not be used after
        // release_buffer() gives the slot back. Its length comes from the packet's own frame
        // count, as the slot's storage may be larger.
        return CapturePacket{std::span<const std::byte>(slot.data.data(), static_cast<std::size_t>(slot.frames) * s.bpf),
                             slot.frames, slot.flags, slot.pos};
    }
    AudioStatus release_buffer(std::uint32_t frames) override {
        auto& s = *s_;
        // There is no check for invalidation here, so a packet taken just before the endpoint went
        // away can still be given back.
        if (s.shead.load(std::memory_order_acquire) == s.stail.load())
            return audio_fail(audio_code::OutOfOrder, "No packet is held");
        const auto& slot = s.slots[s.stail.load() % s.slots.size()];
        if (frames != 0 && frames != slot.frames) return audio_fail(audio_code::InvalidSize, "A packet is released whole");
        // The frame count is read from the slot before stail moves on, because after that the slot
        // may be filled again. queued is what current_padding() reports for streams that are not
        // render streams.
        s.queued.fetch_sub(slot.frames);
        s.stail.fetch_add(1, std::memory_order_release);
        return {};
    }
    bool event_on_loss() const override { return wakes_on_loss(s_->kind); }

private:
    std::shared_ptr<StreamCore> s_;
};

// Valid bits are not compared: 24 valid bits in a 32-bit container match plain 32-bit integer
// samples.
bool same_format(const WaveFormat& a, const WaveFormat& b) {
    return a.channels == b.channels && a.sample_rate == b.sample_rate && a.bits == b.bits &&
           a.is_float() == b.is_float();
}

// The exclusive format bit an accepted format answers to (or -1).
int exclusive_format_bit(const WaveFormat& f) {
    // Only an extensible format states its valid bits separately; for a plain one the container
    // size counts. Integer samples with all 32 bits valid therefore match none of the four cases
    // and give -1.
    const auto valid = f.is_extensible() ? f.valid_bits : f.bits;
    if (f.is_float() && f.bits == 32) return 0;
    if (!f.is_float() && f.bits == 32 && valid == 24) return 1;
    if (!f.is_float() && f.bits == 24) return 2;
    if (!f.is_float() && f.bits == 16) return 3;
    return -1;
}

// One client holds at most one stream. core_ is empty until an initialise call succeeds and is not
// replaced afterwards, so its presence is the test for "initialised", and a failed attempt can be
// repeated on the same client.
class SimClient final : public AudioClient {
public:
    SimClient(ImplPtr impl, std::shared_ptr<Ep> ep, bool low_latency, std::uint32_t target_pid = 0,
              bool include_tree = true, bool process_loopback = false)
        : impl_(std::move(impl)), ep_(std::move(ep)), low_latency_(low_latency), target_pid_(target_pid),
          include_tree_(include_tree), process_loopback_(process_loopback) {}

    ~SimClient() override {
        // Without a core nothing was registered with the machine, so there is nothing to undo.
        if (!core_) return;
        std::lock_guard g(impl_->m);
        core_->running = false;
        if (core_->event) core_->event->stream_stopped();
        // The stream list and own_exclusive hold raw pointers to the core, so both must be cleared
        // under the machine lock before the client lets go of it. A service object may keep the
        // core's memory alive longer, but the stream is then no longer in the list.
        std::erase(impl_->streams, core_.get());
        if (ep_ && ep_->own_exclusive == core_.get()) ep_->own_exclusive = nullptr;
    }

    AudioStatus set_client_properties(const ClientProperties& p) override {
        if (auto e = gone()) return *e;
        if ((p.options & ClientProperties::kOptionRaw) && ep_ && !ep_->setup.raw_capture)
            return audio_fail(audio_code::InvalidArg, "The device does not offer raw capture");
        return {};
    }
    AudioResult<WaveFormat> mix_format() override {
        if (process_loopback_) return audio_fail(audio_code::NotImplemented, "The process loopback has no mix format");
        // gone() reads ep_ without a null check for ordinary clients; the process loopback case
        // has already returned above.
        if (auto e = gone()) return *e;
        return ep_->setup.mix_format;
    }
    AudioResult<DevicePeriods> device_period() override {
        if (auto e = gone()) return *e;
        if (process_loopback_) return DevicePeriods{};
        return ep_->setup.periods;
    }
    AudioStatus is_format_supported(ShareMode mode, const WaveFormat& f) override {
        if (auto e = gone()) return *e;
        if (process_loopback_) {
            // A process loopback has no device format: it takes any rate and channel
            // count, in shared mode only.
            if (mode == ShareMode::Exclusive)
                return audio_fail(audio_code::UnsupportedFormat, "The format is not supported in exclusive mode");
            if (f.channels == 0 || f.sample_rate == 0 || f.bits == 0)
                return audio_fail(audio_code::UnsupportedFormat, "The format is not supported in shared mode");
            return {};
        }
        if (mode == ShareMode::Shared) {
            // Shared mode reports only an exact match, even on an endpoint that converts. Whether
            // a different format can be converted is decided in initialize(), where the caller's
            // flags are known.
            if (same_format(f, ep_->setup.mix_format)) return {};
            return audio_fail(audio_code::UnsupportedFormat, "The format is not supported in shared mode");
        }
        const int bit = exclusive_format_bit(f);
        // A negative bit must be ruled out before the shift, which would otherwise be undefined.
        // With exclusive_formats at 0x9, bits 0 and 3 are set: float32 and int16 pass, while 24
        // valid bits in 32 (bit 1) are refused.
        if (bit < 0 || f.sample_rate != 48000 ||
            !((ep_->setup.exclusive_formats >> bit) & 1u) || f.channels != ep_->setup.mix_format.channels)
            return audio_fail(audio_code::UnsupportedFormat, "The format is not supported in exclusive mode");
        return {};
    }
    AudioResult<EnginePeriods> shared_engine_period(const WaveFormat&) override {
        if (auto e = gone()) return *e;
        if (!low_latency_ || process_loopback_) return audio_fail(audio_code::NoInterface, "No such interface supported");
        return ep_->setup.engine_periods;
    }

    AudioStatus initialize(ShareMode mode, std::uint32_t flags, std::int64_t buffer_hns, std::int64_t periodicity_hns,
                           const WaveFormat& f) override {
        if (core_) return audio_fail(audio_code::AlreadyInitialized, "The audio client is already initialised");
        if (auto e = gone()) return *e;
        // Zero values are refused up front because the rate and the frame size derived from them
        // are used in later divisions and buffer sizes.
        if (f.channels == 0 || f.sample_rate == 0 || f.bits == 0)
            return audio_fail(audio_code::UnsupportedFormat, "The format is not supported");
        std::lock_guard g(impl_->m);
        // Has to come before ep_ is dereferenced, since a process loopback may have no endpoint.
        // Its period is fixed at 10 ms: at 48 kHz that is 480 frames, and the buffer is at least
        // 960 however little was asked for.
        if (process_loopback_) {
            const auto period = static_cast<std::uint32_t>(hns_to_frames(100000, f.sample_rate));
            const auto buffer = static_cast<std::uint32_t>(std::max<std::int64_t>(hns_to_frames(buffer_hns, f.sample_rate), 2 * period));
            return make_core(StreamKind::ProcessLoopback, mode, flags, f, period, buffer);
        }
        auto& ep = *ep_;
        // An exclusive stream opened through this machine blocks both modes, while held_exclusive,
        // the hold of another application, blocks only exclusive opens.
        if (ep.own_exclusive != nullptr || (mode == ShareMode::Exclusive && ep.held_exclusive))
            return audio_fail(audio_code::DeviceInUse, "The device is already in use");
        const std::uint32_t rate = f.sample_rate;
        if (mode == ShareMode::Exclusive) {
            if (!ep.setup.exclusive_allowed)
                return audio_fail(audio_code::ExclusiveModeNotAllowed, "Exclusive mode is not allowed on this device");
            // Called with the machine lock held, which works because neither is_format_supported()
            // nor gone() takes it.
            if (!is_format_supported(ShareMode::Exclusive, f))
                return audio_fail(audio_code::UnsupportedFormat, "The format is not supported in exclusive mode");
            if ((flags & stream_flags::EventCallback) && buffer_hns != periodicity_hns)
                return audio_fail(audio_code::InvalidDevicePeriod, "The buffer duration must equal the period");
            if (periodicity_hns < ep.setup.periods.minimum_hns)
                return audio_fail(audio_code::InvalidDevicePeriod, "The period is below the device's minimum");
            const auto frames = static_cast<std::uint32_t>(hns_to_frames(periodicity_hns, rate));
            const auto align = ep.setup.exclusive_alignment_frames;
            // A misaligned period is rounded up and remembered for buffer_size(), so the caller
            // can ask for the size and try again. With an alignment of 128, 480 frames give (480 +
            // 127) / 128 = 4 blocks, thus a proposal of 512.
            if (align > 0 && frames % align != 0) {
                proposed_ = ((frames + align - 1) / align) * align;
                return audio_fail(audio_code::BufferSizeNotAligned, "The buffer size is not aligned");
            }
            auto st = make_core(ep.setup.flow == Flow::Capture ? StreamKind::Capture : StreamKind::Render, mode, flags,
                                f, frames, frames);
            // Taken only once the core exists. stop() does not give the endpoint back; destroying
            // the client does.
            if (st) ep.own_exclusive = core_.get();
            return st;
        }
        const bool loopback = (flags & stream_flags::Loopback) != 0;
        if (loopback && ep.setup.flow != Flow::Render)
            return audio_fail(audio_code::WrongEndpointType, "Loopback needs a render endpoint");
        // Conversion needs both sides: the caller must ask for it with the flag and the endpoint
        // must offer it.
        if (!same_format(f, ep.setup.mix_format)) {
            const bool asks_convert = (flags & stream_flags::AutoConvertPcm) != 0;
            if (!asks_convert || !ep.setup.converts)
                return audio_fail(audio_code::UnsupportedFormat, "The format is not supported in shared mode");
        }
        // Period and buffer are counted in frames at the stream's own rate, not the endpoint's: a
        // 10 ms period is 160 frames for a 16 kHz client of a 48 kHz endpoint. The periodicity
        // argument plays no part in shared mode.
        const auto dev_period = static_cast<std::uint32_t>(hns_to_frames(ep.setup.periods.default_hns, rate));
        std::uint32_t buffer = static_cast<std::uint32_t>(hns_to_frames(buffer_hns, rate));
        buffer = std::max(buffer, 2 * dev_period);
        // A scripted size replaces the computed one outright, even below two periods; make_core()
        // still raises it to one period.
        if (ep.setup.shared_buffer_frames) buffer = ep.setup.shared_buffer_frames;
        const auto kind = loopback ? StreamKind::Loopback
                                   : (ep.setup.flow == Flow::Capture ? StreamKind::Capture : StreamKind::Render);
        return make_core(kind, mode, flags, f, dev_period, buffer);
    }

    AudioStatus initialize_shared_stream(std::uint32_t flags, std::uint32_t period_frames,
                                         const WaveFormat& f) override {
        if (core_) return audio_fail(audio_code::AlreadyInitialized, "The audio client is already initialised");
        if (auto e = gone()) return *e;
        if (!low_latency_) return audio_fail(audio_code::NoInterface, "No such interface supported");
        std::lock_guard g(impl_->m);
        auto& ep = *ep_;
        if (ep.own_exclusive) return audio_fail(audio_code::DeviceInUse, "The device is already in use");
        // No conversion on this path, whatever the flags say: the format must match the mix
        // format.
        if (!same_format(f, ep.setup.mix_format))
            return audio_fail(audio_code::UnsupportedFormat, "The format is not supported in shared mode");
        const auto& p = ep.setup.engine_periods;
        // The period must lie in the engine's range and be a multiple of the fundamental one; a
        // fundamental of 0 lifts the second rule. With a range of 128 to 480 and a fundamental of
        // 32, 160 passes and 144 is refused.
        if (period_frames < p.minimum_frames || period_frames > p.maximum_frames ||
            (p.fundamental_frames && period_frames % p.fundamental_frames != 0))
            return audio_fail(audio_code::InvalidDevicePeriod, "The period is not one the engine offers");
        const std::uint32_t buffer = ep.setup.low_latency_buffer_frames ? ep.setup.low_latency_buffer_frames : 4 * period_frames;
        return make_core(ep.setup.flow == Flow::Capture ? StreamKind::Capture : StreamKind::Render, ShareMode::Shared,
                         flags, f, period_frames, buffer);
    }

    AudioResult<std::uint32_t> buffer_size() override {
        if (!core_) {
            // Before initialisation the only size to report is the one proposed after an alignment
            // failure.
            if (proposed_) return proposed_;
            return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        }
        return core_->buffer;
    }
    AudioResult<std::uint32_t> current_padding() override {
        if (!core_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        if (core_->invalid.load()) return audio_fail(audio_code::DeviceInvalidated, "The audio device has been invalidated");
        // For a render stream this is what was written but not yet played; for the others, the
        // frames in packets not yet released.
        if (core_->kind == StreamKind::Render)
            return static_cast<std::uint32_t>(core_->wpos.load() - core_->rpos.load());
        return core_->queued.load();
    }
    AudioStatus set_event_handle(std::shared_ptr<AudioEvent> event) override {
        if (!core_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        // The cast yields null both for a null event and for one of another type, so both are
        // refused here.
        auto ev = std::dynamic_pointer_cast<SimEvent>(event);
        if (!ev) return audio_fail(audio_code::InvalidArg, "The event does not belong to this machine");
        std::lock_guard g(impl_->m);
        core_->event = std::move(ev);
        return {};
    }
    AudioStatus start() override {
        if (!core_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        std::lock_guard g(impl_->m);
        auto& s = *core_;
        if (s.invalid.load()) return audio_fail(audio_code::DeviceInvalidated, "The audio device has been invalidated");
        if (s.running) return audio_fail(audio_code::NotStopped, "The stream is already running");
        if ((s.flags & stream_flags::EventCallback) && !s.event)
            return audio_fail(audio_code::EventHandleNotSet, "No event handle was set");
        impl_->wake_driver();
        // Like an audio engine that serves every stream on one cycle, a stream's periods
        // fall on its period's grid, whenever Start came: how long a start took in real
        // time must not shift one stream's periods against another's.
        const std::int64_t grid = std::max<std::int64_t>(ns_for(std::max<std::uint32_t>(s.period, 1), s.rate), 1);
        // Rounds up to the next grid point and leaves a time already on the grid alone. With 480
        // frames at 48 kHz the grid is 10 ms: a start at 23 ms counts from 30 ms, one at exactly
        // 30 ms stays there.
        const auto t = (impl_->now() + grid - 1) / grid * grid;
        if (!s.started_once) {
            s.started_once = true;
            s.start_ns = t;
            if (s.ep) {
                const auto ep_rate = s.ep->rate();
                if (s.kind == StreamKind::Render) {
                    // The stream's place on the endpoint's timeline, in endpoint frames. It may
                    // not fall before finalized, or the stream would write into device time that
                    // is already settled.
                    s.dev_offset = std::max(frames_in(t - s.ep->origin, ep_rate), s.ep->finalized);
                } else if (s.kind == StreamKind::Capture) {
                    // A capture stream's offset is counted at the stream's rate instead, and has
                    // no finalized limit.
                    s.dev_offset = frames_in(t - s.ep->origin, s.rate);
                }
            }
        } else {
            // A restart continues the stream's own timeline from now.
            s.start_ns = t - ns_for(s.done_frames, s.rate);
        }
        // Works for first starts and restarts alike. A 48 kHz stream with a period of 480 and 960
        // frames done, restarted at t = 100 ms, gets start_ns = 80 ms and ticks = 2, so its next
        // period is due at 80 + 30 = 110 ms, one period after the restart.
        s.ticks = s.done_frames / std::max<std::uint32_t>(s.period, 1);
        s.next_due = s.start_ns + ns_for((s.ticks + 1) * s.period, s.rate);
        s.running = true;
        if (s.event) s.event->expect_server();
        return {};
    }
    AudioStatus stop() override {
        if (!core_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        std::lock_guard g(impl_->m);
        // Position, queued audio and the endpoint hold are left alone, so a later start() carries
        // on from here. Stopping a stream that is not running succeeds too.
        core_->running = false;
        if (core_->event) core_->event->stream_stopped();
        return {};
    }
    AudioResult<std::shared_ptr<RenderService>> render_service() override {
        if (!core_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        if (core_->kind != StreamKind::Render)
            return audio_fail(audio_code::WrongEndpointType, "A render service needs a render stream");
        // Each call makes a new service on the same core. The taken-frame count lives in the core,
        // so two services of one client share a single hold.
        return std::static_pointer_cast<RenderService>(std::make_shared<SimRender>(core_));
    }
    AudioResult<std::shared_ptr<CaptureService>> capture_service() override {
        if (!core_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        if (core_->kind == StreamKind::Render)
            return audio_fail(audio_code::WrongEndpointType, "A capture service needs a capture stream");
        return std::static_pointer_cast<CaptureService>(std::make_shared<SimCapture>(core_));
    }

private:
    // started_once tells a first start, which fixes the stream's place on the device timeline,
    // from a restart, which must keep it.
    struct Core : StreamCore {
        bool started_once = false;
    };

    // Yields the error to pass on, or nothing while the endpoint is usable. Process loopback
    // leaves first because ep_ may be null there.
    std::optional<std::unexpected<AudioError>> gone() const {
        if (process_loopback_) return std::nullopt;
        if (!ep_->present || ep_->state != EndpointState::Active)
            return audio_fail(audio_code::DeviceInvalidated, "The audio device has been invalidated");
        if (core_ && core_->invalid.load())
            return audio_fail(audio_code::DeviceInvalidated, "The audio device has been invalidated");
        return std::nullopt;
    }

    // Machine lock held.
    AudioStatus make_core(StreamKind kind, ShareMode mode, std::uint32_t flags, const WaveFormat& f,
                          std::uint32_t period, std::uint32_t buffer) {
        auto c = std::make_shared<Core>();
        c->kind = kind;
        c->ep = ep_;
        c->target_pid = target_pid_;
        c->include_tree = include_tree_;
        c->mode = mode;
        c->flags = flags;
        c->fmt = f;
        c->layout = layout_of(f);
        // Bytes per frame over all channels: stereo with 32-bit samples gives 2 × 4 = 8.
        c->bpf = f.channels * (f.bits / 8);
        c->rate = f.sample_rate;
        c->ch = f.channels;
        // At least 1, as the period serves as a divisor; the buffer in turn holds at least one
        // period.
        c->period = std::max<std::uint32_t>(period, 1);
        c->buffer = std::max<std::uint32_t>(buffer, c->period);
        if (kind == StreamKind::Render) {
            // Exclusive streams are double-buffered: the client may queue a whole buffer
            // while the device still plays the previous one.
            c->ring_frames = mode == ShareMode::Exclusive ? 2 * c->buffer : c->buffer;
            c->ring.assign(static_cast<std::size_t>(c->ring_frames) * c->bpf, std::byte{0});
            // As large as the whole ring, because a single get_buffer() may take all of it at an
            // offset that wraps.
            c->wrap_scratch.assign(static_cast<std::size_t>(c->ring_frames) * c->bpf, std::byte{0});
        } else {
            std::uint32_t packet = c->period;
            // The scripted packet size applies only when the stream runs at the endpoint's own
            // rate; a converted stream keeps packets of one period.
            if (kind == StreamKind::Capture && ep_ && ep_->setup.packet_frames && c->rate == ep_->rate())
                packet = ep_->setup.packet_frames;
            c->packet = packet;
            const std::uint32_t largest = std::max(packet, c->period);
            // The smaller of packet and period gives the most packets a buffer can split into, and
            // four more are kept spare. A buffer of 960 with packets of 128 and a period of 480
            // gets 7 + 4 = 11 slots, each with room for the larger size, 480 frames.
            const std::size_t count = c->buffer / std::max<std::uint32_t>(std::min(packet, c->period), 1) + 4;
            c->slots.resize(count);
            for (auto& s : c->slots) s.data.assign(static_cast<std::size_t>(largest) * c->bpf, std::byte{0});
            c->feed.reserve(static_cast<std::size_t>(c->buffer) * c->ch * 2);
        }
        core_ = c;
        // The list does not own the core; core_ does, and the destructor removes this entry.
        impl_->streams.push_back(c.get());
        return {};
    }

    ImplPtr impl_;
    std::shared_ptr<Ep> ep_;
    bool low_latency_;
    std::uint32_t target_pid_;
    bool include_tree_;
    bool process_loopback_;
    std::shared_ptr<Core> core_;
    // 0 means no proposal; set only by an exclusive open that failed on alignment.
    std::uint32_t proposed_ = 0;
};

}  // namespace

// The way in for the rest of the machine, since the client class is local to this file. The client
// shares ownership of ep, so the endpoint object outlives its removal for as long as a client
// refers to it.
std::unique_ptr<AudioClient> make_client(ImplPtr impl, std::shared_ptr<Ep> ep, bool low_latency,
                                         std::uint32_t target_pid, bool include_tree, bool process_loopback) {
    return std::make_unique<SimClient>(std::move(impl), std::move(ep), low_latency, target_pid, include_tree,
                                       process_loopback);
}

}  // namespace bnk::platform::sim
