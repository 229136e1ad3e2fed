/*
 * Moves the simulated machine's audio forward: streams and sessions are mixed per endpoint, and
 * the mix goes on to cables, loopbacks and recordings. Time comes either from advance, which steps
 * the clock from one due moment to the next, or from drive_real_time, which follows it on a
 * thread. Both run the same order: render streams are read, finalize closes each mix, loopbacks
 * deliver it, and captures come last so that a cable's microphone hears what was just played. The
 * step functions take no lock themselves; these two drivers hold m around them.
 */
#include "platform/sim/sim_machine.hpp"

#include <cmath>

#include "platform/sim/sim_channels.hpp"
#include "platform/sim/sim_clock.hpp"

namespace bnk::platform::sim {

std::shared_ptr<Ep> SimAudio::Impl::find(std::string_view id) const {
    for (auto& e : endpoints)
        if (e->setup.id == id && e->present) return e;
    return nullptr;
}

void SimAudio::Impl::invalidate_streams(const Ep* ep) {
    for (auto* s : streams) {
        if (s->ep.get() != ep) continue;
        s->invalid.store(true);
        // Takes the stream out of the ticks and out of next_due_time, so advance no longer stops
        // at its periods.
        s->running = false;
        if (!s->event) continue;
        // A loopback's thread wakes to the loss (as Pulse wakes it), and the machine
        // waits until it has taken it in, as after a time-out; a microphone's or a
        // render thread finds it at its next read or period.
        if (wakes_on_loss(s->kind)) s->event->signal();
        else s->event->release_pending();
    }
}

// Repairs the six defaults, two flows by three roles, after endpoints change. A default whose
// endpoint is still present and active is left alone, and the changes are appended to out for the
// caller to report.
void SimAudio::Impl::fix_defaults(std::vector<DeviceNotification>& out) {
    for (auto flow : {Flow::Render, Flow::Capture}) {
        for (auto role : {Role::Console, Role::Multimedia, Role::Communications}) {
            auto it = defaults.find({flow, role});
            const bool ok = it != defaults.end() && [&] {
                auto e = find(it->second);
                return e && e->state == EndpointState::Active;
            }();
            if (ok) continue;
            std::string next;
            for (auto& e : endpoints)
                if (e->present && e->setup.flow == flow && e->state == EndpointState::Active) {
                    // The first active endpoint in list order wins, so the outcome is the same on
                    // each run.
                    next = e->setup.id;
                    break;
                }
            // Copied now because the erase below would leave the iterator pointing at nothing.
            const std::string before = it != defaults.end() ? it->second : std::string{};
            if (next.empty()) {
                if (it != defaults.end()) defaults.erase(it);
            } else {
                defaults[{flow, role}] = next;
            }
            // Losing the last endpoint of a flow is reported with an empty id. A role that had no
            // default and still has none reports nothing.
            if (before != next) {
                DeviceNotification n;
                n.kind = DeviceNotification::Kind::DefaultChanged;
                n.id = next;
                n.flow = flow;
                n.role = role;
                out.push_back(n);
            }
        }
    }
}

std::optional<std::string> SimAudio::Impl::default_id(Flow flow, Role role) const {
    auto it = defaults.find({flow, role});
    if (it == defaults.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<Ep> SimAudio::Impl::endpoint_for_process(std::uint32_t pid, Flow flow) {
    auto it = persisted.find({pid, flow, Role::Console});
    if (it != persisted.end()) {
        // A persisted choice that is missing or inactive is passed over but not deleted, so it
        // applies again once its endpoint is back.
        if (auto e = find(endpoint_id_of_interface_path(it->second, flow)); e && e->state == EndpointState::Active)
            return e;
    }
    if (auto d = default_id(flow, Role::Console)) return find(*d);
    return nullptr;
}

void SimAudio::Impl::move_following_sessions(std::uint32_t pid, Flow flow) {
    auto target = endpoint_for_process(pid, flow);
    for (auto& e : endpoints) {
        // Skipping the target keeps the loop below from growing the very list it walks.
        if (e.get() == target.get()) continue;
        for (auto it = e->sessions.begin(); it != e->sessions.end();) {
            // Without a target the sessions stay where they are. Otherwise the session is added to
            // the target before it is erased here, and erase supplies the next valid iterator.
            if ((*it)->pid == pid && (*it)->follows_default && (*it)->flow == flow && target) {
                target->sessions.push_back(*it);
                it = e->sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
}

bool SimAudio::Impl::in_tree(std::uint32_t pid, std::uint32_t root) const {
    // The bound ends the walk when parent links form a ring, such as two processes naming each
    // other. A process counts as part of its own tree.
    for (int steps = 0; steps < 64; ++steps) {
        if (pid == root) return true;
        auto it = std::find_if(processes.begin(), processes.end(), [&](const Proc& p) { return p.pid == pid; });
        if (it == processes.end() || it->parent == 0 || it->parent == pid) return false;
        pid = it->parent;
    }
    return false;
}

// Takes one period from the stream's ring and adds it to the endpoint's pending mix. The device
// does not wait for a slow writer: done_frames moves by a whole period even if the ring held less,
// and the shortfall stays silent and is counted as underruns.
void SimAudio::Impl::tick_render(StreamCore& s) {
    auto& ep = *s.ep;
    const std::uint32_t dc = ep.ch();
    const std::uint64_t avail = s.wpos.load(std::memory_order_acquire) - s.rpos.load(std::memory_order_relaxed);
    const std::uint32_t take = static_cast<std::uint32_t>(std::min<std::uint64_t>(avail, s.period));
    const std::uint64_t begin = s.done_frames;
    const std::uint64_t end = begin + s.period;
    // Device frames this period covers.
    const std::uint64_t d0 = s.dev_offset + (s.rate == ep.rate() ? begin : begin * ep.rate() / s.rate);
    // Both ends are worked out from the running total, so rounding does not pile up. With no
    // offset, a 44100 Hz stream of period 441 on a 48000 Hz endpoint covers device frames 480 to
    // 960 in its second period.
    const std::uint64_t d1 = s.dev_offset + (s.rate == ep.rate() ? end : end * ep.rate() / s.rate);
    // pending starts at device frame finalized. It is extended with silence so that several
    // streams can add into the same frames in any order.
    if (d1 > ep.finalized) {
        const std::size_t need = static_cast<std::size_t>(d1 - ep.finalized) * dc;
        if (ep.pending.size() < need) ep.pending.resize(need, 0.0f);
    }
    s.scratch.resize(s.ch);
    for (std::uint64_t d = d0; d < d1; ++d) {
        // This frame has already left the mix, and the subtraction for dst below would wrap.
        if (d < ep.finalized) continue;
        const std::uint64_t sf = (s.rate == ep.rate() ? d - s.dev_offset : (d - s.dev_offset) * s.rate / ep.rate());
        const std::uint64_t rel = sf - begin;
        // Beyond what the ring held there is nothing to add, so the frame keeps what other streams
        // put there.
        if (rel >= take) continue;
        const std::uint64_t frame = s.rpos.load(std::memory_order_relaxed) + rel;
        const std::byte* src = s.ring.data() + (frame % s.ring_frames) * s.bpf;
        for (std::uint32_t c = 0; c < s.ch; ++c) s.scratch[c] = load_sample(src + c * s.layout.bytes, s.layout);
        float* dst = &ep.pending[static_cast<std::size_t>(d - ep.finalized) * dc];
        for (std::uint32_t c = 0; c < dc; ++c) dst[c] += map_channel(s.scratch.data(), s.ch, c);
    }
    if (take < s.period) ep.underruns += s.period - take;
    // Moved only after the samples have been read, because the writer may reuse the space as soon
    // as it sees the new position.
    s.rpos.fetch_add(take, std::memory_order_release);
    s.done_frames = end;
    if (s.event) s.event->signal();
}

void SimAudio::Impl::push_packet(StreamCore& s, const float* frames_f, std::uint32_t n, std::uint32_t flags) {
    // A packet that exceeds the buffer or finds no free slot is dropped whole, and the next one
    // that gets through carries the discontinuity flag.
    if (s.queued.load() + n > s.buffer || s.shead.load() - s.stail.load() >= s.slots.size()) {
        s.next_flags |= packet_flags::DataDiscontinuity;
        return;
    }
    auto& slot = s.slots[s.shead.load() % s.slots.size()];
    // Slot storage only grows, so it may be larger than the packet; slot.frames says how much of
    // it is valid.
    if (slot.data.size() < static_cast<std::size_t>(n) * s.bpf) slot.data.resize(static_cast<std::size_t>(n) * s.bpf);
    for (std::uint32_t i = 0; i < n; ++i)
        for (std::uint32_t c = 0; c < s.ch; ++c)
            store_sample(slot.data.data() + i * s.bpf + c * s.layout.bytes, s.layout, frames_f[i * s.ch + c]);
    slot.frames = n;
    slot.flags = flags | s.next_flags;
    slot.pos = s.device_pos;
    s.next_flags = 0;
    s.device_pos += n;
    s.queued.fetch_add(n);
    // Published last, so a reader that sees the new head also finds the slot filled.
    s.shead.fetch_add(1, std::memory_order_release);
}

// Hands the scripted flags to the next flag_count packets: a count of 2 marks two packets, and
// those after them get 0.
std::uint32_t SimAudio::Impl::take_flags(StreamCore& s) {
    if (s.flag_count == 0) return 0;
    --s.flag_count;
    return s.flag_bits;
}

void SimAudio::Impl::fill_from_cable(const Ep& from, const Ep& to, std::vector<float>& out, std::uint32_t rate,
                            std::uint64_t pos) {
    const std::uint32_t fc = from.ch(), dc = to.ch();
    const std::uint64_t have = from.cable_tail.size() / fc;
    const std::size_t frames = out.size() / dc;
    for (std::size_t i = 0; i < frames; ++i) {
        // The two sides are matched by time, not by frame number. With equal origins, frame 480 at
        // 48000 Hz is 10 ms, which is frame 441 of a 44100 Hz feed.
        const std::int64_t at = to.origin + ns_for(pos + i, rate) - from.origin;
        if (at < 0) continue;
        const std::uint64_t rf = frames_in(at, from.rate());
        // Audio outside the kept tail leaves out untouched, so the caller must pass a silent
        // buffer.
        if (rf < from.cable_base || rf >= from.cable_base + have) continue;
        const float* src = &from.cable_tail[(rf - from.cable_base) * fc];
        for (std::uint32_t c = 0; c < dc; ++c) out[i * dc + c] = map_channel(src, fc, c);
    }
}

void SimAudio::Impl::tick_capture(StreamCore& s, std::int64_t t) {
    auto& ep = *s.ep;
    std::uint64_t avail = frames_in(t - s.start_ns, s.rate);
    // Models a device clock that runs slightly fast or slow: 100 ppm adds about 48 frames to every
    // 480000.
    if (ep.setup.clock_ppm != 0.0)
        avail = static_cast<std::uint64_t>(static_cast<double>(avail) * (1.0 + ep.setup.clock_ppm * 1e-6));
    if (ep.setup.jitter_packets > 0) {
        // Holds back between 0 and jitter_packets packets, picked from the tick number so that a
        // run repeats exactly. Nothing is lost: done_frames stays behind, and a later tick
        // delivers the held packets together.
        const std::uint64_t hold = ((s.ticks * 2654435761ull) >> 13) % (ep.setup.jitter_packets + 1);
        const std::uint64_t back = hold * s.packet;
        avail = avail > back ? avail - back : 0;
    }
    const std::uint32_t dc = ep.ch();
    bool any = false;
    // Only whole packets go out. With 1000 frames available and a packet of 480, two are sent and
    // 40 frames wait for a later tick.
    while (s.done_frames + s.packet <= avail) {
        std::vector<float>& dev = ep.scratch;
        // Starts from silence, which is what gets recorded when there is neither a source nor a
        // cable, or where the cable has a gap.
        dev.assign(static_cast<std::size_t>(s.packet) * dc, 0.0f);
        if (ep.source) ep.source->fill(dev, dc, s.rate, s.dev_offset + s.done_frames);
        else if (auto from = ep.cable_from.lock()) fill_from_cable(*from, ep, dev, s.rate, s.dev_offset + s.done_frames);
        s.scratch.resize(static_cast<std::size_t>(s.packet) * s.ch);
        for (std::uint32_t i = 0; i < s.packet; ++i)
            for (std::uint32_t c = 0; c < s.ch; ++c)
                s.scratch[i * s.ch + c] = map_channel(&dev[i * dc], dc, c);
        push_packet(s, s.scratch.data(), s.packet, take_flags(s));
        s.done_frames += s.packet;
        any = true;
    }
    // One signal covers all packets of this tick, so the reader has to drain the queue on each
    // wake.
    if (any && s.event) s.event->signal();
}

void SimAudio::Impl::tick_loopback(StreamCore& s) {
    bool any = false;
    std::size_t off = 0;
    const std::size_t have = s.feed.size() / s.ch;
    while (have - off > 0) {
        // Cuts the feed into packets of at most one period; the last may be shorter. With a period
        // of 480, 1000 frames become 480, 480 and 40.
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(have - off, s.period));
        push_packet(s, &s.feed[off * s.ch], n, take_flags(s));
        off += n;
        any = true;
    }
    s.feed.erase(s.feed.begin(), s.feed.begin() + static_cast<std::ptrdiff_t>(off * s.ch));
    s.done_frames += off;
    if (any && s.event) s.event->signal();
}

// Gives each running loopback of this endpoint the finished mix, after the endpoint's volume and
// mute, so a muted endpoint is recorded as silence. Frames are copied one for one, with only the
// channels mapped.
void SimAudio::Impl::feed_loopbacks(const Ep& ep, const float* mix, std::size_t frames) {
    const std::uint32_t dc = ep.ch();
    for (auto* s : streams) {
        if (!s->running || s->kind != StreamKind::Loopback || s->ep.get() != &ep) continue;
        const std::size_t base = s->feed.size();
        s->feed.resize(base + frames * s->ch);
        for (std::size_t i = 0; i < frames; ++i)
            for (std::uint32_t c = 0; c < s->ch; ++c) s->feed[base + i * s->ch + c] = map_channel(&mix[i * dc], dc, c);
    }
}

void SimAudio::Impl::feed_process_loopbacks(const Ep& ep, std::uint32_t pid, const std::vector<float>& audio, std::size_t frames) {
    const std::uint32_t dc = ep.ch();
    for (auto* s : streams) {
        if (!s->running || s->kind != StreamKind::ProcessLoopback) continue;
        // With include_tree set the stream takes the target process and its descendants; without
        // it, everything except them.
        if (in_tree(pid, s->target_pid) != s->include_tree) continue;
        const std::int64_t at_ns = ep.origin + ns_for(ep.finalized, ep.rate()) - s->start_ns;
        // A block that began before the stream gets a negative start, so its early frames are
        // skipped below. Starting 10 ms early at 48000 Hz gives -481, and the frame with i = 481
        // is the first one kept.
        std::int64_t first = at_ns >= 0 ? static_cast<std::int64_t>(frames_in(at_ns, s->rate))
                                        : -static_cast<std::int64_t>(frames_in(-at_ns, s->rate)) - 1;
        for (std::size_t i = 0; i < frames; ++i) {
            const std::int64_t idx = first + static_cast<std::int64_t>(i) - static_cast<std::int64_t>(s->acc_base);
            // Frames before acc_base have already been delivered or skipped, so nothing can be
            // added to them.
            if (idx < 0) continue;
            const auto need = static_cast<std::size_t>(idx + 1) * s->ch;
            if (s->acc.size() < need) s->acc.resize(need, 0.0f);
            // Added rather than assigned, since several sessions on several endpoints may overlap
            // in time.
            for (std::uint32_t c = 0; c < s->ch; ++c)
                s->acc[static_cast<std::size_t>(idx) * s->ch + c] += map_channel(&audio[i * dc], dc, c);
            s->acc_fed = std::max(s->acc_fed, s->acc_base + static_cast<std::uint64_t>(idx) + 1);
        }
    }
}

bool SimAudio::Impl::process_playing(const StreamCore& s) const {
    for (auto& e : endpoints)
        for (auto& r : e->sessions)
            if (r->state == SessionState::Active && r->source && r->flow == Flow::Render &&
                in_tree(r->pid, s.target_pid) == s.include_tree)
                return true;
    return false;
}

void SimAudio::Impl::skip_process_audio(StreamCore& s, std::uint64_t upto) {
    if (upto <= s.acc_base) return;
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(upto - s.acc_base) * s.ch, s.acc.size());
    s.acc.erase(s.acc.begin(), s.acc.begin() + static_cast<std::ptrdiff_t>(n));
    // The base moves the full distance even if less audio was stored, so later audio still lands
    // at its right time. From base 1000 to 1480 with 300 samples held, all 300 go and the base
    // becomes 1480.
    s.acc_base = upto;
}

void SimAudio::Impl::tick_process_loopback(StreamCore& s, std::int64_t t) {
    const std::uint64_t now_frames = frames_in(t - s.start_ns, s.rate);
    const bool live = !loopback_needs_playback || process_playing(s);
    // While something plays, the gap up to now is filled with silence. Otherwise only audio
    // already fed is delivered: with now at 4800, the base at 4320 and acc_fed at 4500, 180 frames
    // go out and the skip below drops the rest. The inner max keeps the result from falling behind
    // the base.
    const std::uint64_t upto = live ? now_frames : std::min(now_frames, std::max(s.acc_fed, s.acc_base));
    if (upto > s.acc_base) {
        const auto n = static_cast<std::size_t>(upto - s.acc_base);
        if (s.acc.size() < n * s.ch) s.acc.resize(n * s.ch, 0.0f);
        s.feed.insert(s.feed.end(), s.acc.begin(), s.acc.begin() + static_cast<std::ptrdiff_t>(n * s.ch));
        s.acc.erase(s.acc.begin(), s.acc.begin() + static_cast<std::ptrdiff_t>(n * s.ch));
        s.acc_base = upto;
    }
    skip_process_audio(s, now_frames);
    tick_loopback(s);
}

bool SimAudio::Impl::playing(const Ep& ep) const {
    for (auto* s : streams)
        if (s->running && s->kind == StreamKind::Render && s->ep.get() == &ep) return true;
    for (auto& r : ep.sessions)
        if (r->state == SessionState::Active && r->source && r->flow == Flow::Render) return true;
    return false;
}

// Closes the endpoint's mix up to the point that time and all its running render streams have
// reached, adds the sessions, applies volume and passes the result on.
void SimAudio::Impl::finalize(Ep& ep, std::int64_t t) {
    if (ep.setup.flow != Flow::Render) return;
    std::uint64_t upto = frames_in(t - ep.origin, ep.rate());
    for (auto* s : streams) {
        if (s->ep.get() != &ep || !s->running || s->kind != StreamKind::Render) continue;
        const std::uint64_t d = s->dev_offset + (s->rate == ep.rate() ? s->done_frames : s->done_frames * ep.rate() / s->rate);
        // The slowest render stream sets the limit, since it can still add to later frames. If
        // time allows 1440 frames and one stream has done 960, the last 480 stay pending.
        upto = std::min(upto, d);
    }
    if (upto <= ep.finalized) return;
    const std::uint32_t dc = ep.ch();
    const auto frames = static_cast<std::size_t>(upto - ep.finalized);
    // With only sessions playing, no stream has extended pending, so it is filled up with silence
    // here.
    if (ep.pending.size() < frames * dc) ep.pending.resize(frames * dc, 0.0f);
    std::vector<float>& sess = ep.session_mix;
    sess.resize(frames * dc);
    for (auto& r : ep.sessions) {
        if (r->state != SessionState::Active || !r->source || r->flow != Flow::Render) continue;
        std::fill(sess.begin(), sess.end(), 0.0f);
        r->source->fill(sess, dc, ep.rate(), r->pos);
        r->pos += frames;
        const float g = r->mute ? 0.0f : r->volume;
        float pk = 0.0f;
        for (auto& v : sess) {
            v *= g;
            pk = std::max(pk, std::fabs(v));
        }
        r->peak = pk;
        for (std::size_t i = 0; i < frames * dc; ++i) ep.pending[i] += sess[i];
        // Process loopbacks hear the session after its own volume but before the endpoint's. This
        // has to come before finalized moves, because the block's time is worked out from it.
        feed_process_loopbacks(ep, r->pid, sess, frames);
    }
    const float g = ep.mute ? 0.0f : ep.volume;
    float pk = 0.0f;
    for (std::size_t i = 0; i < frames * dc; ++i) {
        ep.pending[i] *= g;
        pk = std::max(pk, std::fabs(ep.pending[i]));
    }
    ep.peak = pk;
    ep.recording.append(ep.pending.data(), frames * dc);
    if (ep.feeds_cable) {
        // After skip_idle_time has moved finalized, the old tail no longer joins up with the new
        // block. It is dropped, or its samples would be read at the wrong times.
        if (ep.cable_base + ep.cable_tail.size() / dc != ep.finalized) {
            ep.cable_tail.clear();
            ep.cable_base = ep.finalized;
        }
        ep.cable_tail.insert(ep.cable_tail.end(), ep.pending.begin(),
                             ep.pending.begin() + static_cast<std::ptrdiff_t>(frames * dc));
        const std::size_t keep = static_cast<std::size_t>(ep.rate()) * dc;
        // Trimmed to one second only once it exceeds two, so the costly erase at the front is
        // rare. At 48000 Hz stereo that means cutting to 96000 samples once there are more than
        // 192000.
        if (ep.cable_tail.size() > 2 * keep) {
            const std::size_t drop = ep.cable_tail.size() - keep;
            ep.cable_tail.erase(ep.cable_tail.begin(), ep.cable_tail.begin() + static_cast<std::ptrdiff_t>(drop));
            ep.cable_base += drop / dc;
        }
    }
    if (!keep_all_rendered) {
        const std::size_t keep = static_cast<std::size_t>(ep.rate()) * dc * kRenderedRingSeconds;
        ep.recording.keep_last(keep);
    }
    // When loopbacks need playback, an idle endpoint sends them nothing at all, not even silence.
    if (!loopback_needs_playback || playing(ep)) feed_loopbacks(ep, ep.pending.data(), frames);
    ep.pending.erase(ep.pending.begin(), ep.pending.begin() + static_cast<std::ptrdiff_t>(frames * dc));
    // Has to move together with the erase above, so that pending still begins at frame finalized.
    ep.finalized = upto;
}

void SimAudio::Impl::run_capture_due(std::int64_t t) {
    for (auto* s : streams)
        if (s->running && s->kind == StreamKind::Capture)
            while (s->running && s->next_due <= t) {
                // Passes the moment the period was due rather than t, so a late call gives each
                // tick the amount it would have had on time.
                tick_capture(*s, s->next_due);
                ++s->ticks;
                // Counted from the start of the stream rather than added to the last due time, so
                // rounding does not build up.
                s->next_due = s->start_ns + ns_for((s->ticks + 1) * s->period, s->rate);
            }
}

void SimAudio::Impl::run_due(std::int64_t t, bool one_period) {
    for (auto* s : streams)
        if (s->running && s->kind == StreamKind::Render)
            while (s->running && s->next_due <= t) {
                tick_render(*s);
                ++s->ticks;
                s->next_due = s->start_ns + ns_for((s->ticks + 1) * s->period, s->rate);
                // The stream may still be due afterwards. finalize then stops at the frames it has
                // done, and the rest of the mix waits for the next call.
                if (one_period) break;
            }
    for (auto& e : endpoints)
        if (e->present) finalize(*e, t);
    for (auto* s : streams)
        if (s->running && s->kind != StreamKind::Render && s->kind != StreamKind::Capture)
            while (s->running && s->next_due <= t) {
                if (s->kind == StreamKind::ProcessLoopback) tick_process_loopback(*s, s->next_due);
                else tick_loopback(*s);
                ++s->ticks;
                s->next_due = s->start_ns + ns_for((s->ticks + 1) * s->period, s->rate);
            }
}

bool SimAudio::Impl::render_behind(std::int64_t t) const {
    return std::any_of(streams.begin(), streams.end(),
                       [&](const StreamCore* s) { return s->running && s->kind == StreamKind::Render && s->next_due <= t; });
}

bool SimAudio::Impl::behind_threads_waiting(std::int64_t t) const {
    return std::all_of(streams.begin(), streams.end(), [&](const StreamCore* s) {
        // A stream without an event has no thread to wait for here, so it does not hold the driver
        // up.
        return !s->running || s->kind != StreamKind::Render || s->next_due > t || !s->event || s->event->idle(t);
    });
}

std::optional<std::int64_t> SimAudio::Impl::next_due_time() const {
    std::optional<std::int64_t> best;
    for (auto* s : streams)
        if (s->running && (!best || s->next_due < *best)) best = s->next_due;
    return best;
}

void SimAudio::Impl::advance(Nanos d) {
    // Keeps two callers from stepping the clock at once. m cannot serve for this, as it is
    // released between the parts of each step.
    std::lock_guard drive(drive_m);
    auto* sc = hub->sim;
    const std::int64_t target = now() + d.count();
    while (true) {
        std::int64_t step_to = target;
        {
            std::lock_guard g(m);
            // A due moment that has already passed becomes now, so the step never goes backwards.
            // Advancing 25 ms with a 10 ms stream just started stops at 10, 20 and 25.
            if (auto due = next_due_time(); due && *due < step_to) step_to = std::max(*due, now());
        }
        // Stops at the nearest time-out too, so a waiting thread wakes at its own deadline and not
        // at the end of the whole advance.
        if (auto dl = hub->earliest_deadline(); dl && *dl < step_to) step_to = *dl;
        if (sc && step_to > now()) sc->advance(Nanos{step_to - now()});
        {
            std::lock_guard g(m);
            run_due(now());
        }
        hub->wake_expired();
        // Called without m: a woken thread that needs the machine lock could not get back to its
        // wait while it was held here.
        hub->settle();
        {
            std::lock_guard g(m);
            // Captures run once the threads woken by playback have settled. The second settle lets
            // the recording threads finish before the clock moves again.
            run_capture_due(now());
        }
        hub->settle();
        if (now() >= target) break;
    }
}

bool SimAudio::Impl::session_active() const {
    for (auto& e : endpoints)
        for (auto& r : e->sessions)
            if (r->state == SessionState::Active && r->source) return true;
    return false;
}

bool SimAudio::Impl::busy() const {
    for (auto* s : streams) {
        if (!s->running) continue;
        // Loopbacks that need playback do not keep the driver awake by themselves, as they would
        // have nothing to deliver.
        if (s->kind == StreamKind::Render || s->kind == StreamKind::Capture || !loopback_needs_playback)
            return true;
    }
    return session_active();
}

std::int64_t SimAudio::Impl::next_wake(std::int64_t t) const {
    std::optional<std::int64_t> due = next_due_time();
    // A session has no period of its own, so while one plays the driver wakes at least every
    // kSessionPaceNs to mix it.
    if (session_active()) due = std::min(due.value_or(t + kSessionPaceNs), t + kSessionPaceNs);
    return due.value_or(t + kSessionPaceNs);
}

// Jumps over the time the driver slept, as if silence had been played. Without it the next
// finalize would mix the whole gap in one go.
void SimAudio::Impl::skip_idle_time(std::int64_t t) {
    for (auto& e : endpoints) {
        if (e->setup.flow != Flow::Render) continue;
        e->finalized = std::max(e->finalized, frames_in(t - e->origin, e->rate()));
        e->pending.clear();
    }
    for (auto* s : streams) {
        if (!s->running || (s->kind != StreamKind::Loopback && s->kind != StreamKind::ProcessLoopback)) continue;
        if (s->next_due > t) continue;
        const std::uint64_t at = frames_in(t - s->start_ns, s->rate);
        if (s->kind == StreamKind::ProcessLoopback) skip_process_audio(*s, at);
        // Puts the stream back on its own period grid: 1005 ms after the start, at 48000 Hz with a
        // period of 480, ticks becomes 100 and the next period is due at 1010 ms.
        s->ticks = at / std::max<std::uint32_t>(s->period, 1);
        s->next_due = s->start_ns + ns_for((s->ticks + 1) * s->period, s->rate);
    }
}

// Needs m held, since the driver reads both flags under it. One flag cuts a timed wait short and
// the other ends the idle sleep; idle time is skipped only if the driver really slept.
void SimAudio::Impl::wake_driver() {
    driver_kicked = true;
    if (driver_sleeping) {
        driver_sleeping = false;
        skip_idle_time(now());
    }
    idle_cv.notify_all();
}

void SimAudio::Impl::drive_real_time() {
    std::unique_lock g(m);
    while (driver_run.load()) {
        if (!busy()) {
            driver_sleeping = true;
            // The wait releases m, so other threads can change the machine meanwhile. A chance
            // wake finds driver_sleeping still set and goes back to sleep.
            idle_cv.wait(g, [&] { return !driver_run.load() || !driver_sleeping; });
            driver_sleeping = false;
            continue;
        }
        const std::int64_t t = now();
        const std::int64_t wake = next_wake(t);
        if (wake > t) {
            driver_kicked = false;
            idle_cv.wait_for(g, std::chrono::nanoseconds(wake - t),
                             [&] { return !driver_run.load() || driver_kicked; });
            // Something changed during the wait, so the next wake time is worked out afresh before
            // any period is served.
            if (driver_kicked) continue;
        }
        // A driver woken late (a busy machine) must not take two periods of a render
        // stream at once: its thread was never woken for the first, so the second would
        // find the ring short and the device would run dry without the thread being late.
        // Each period due is served on its own, with a moment for the thread between.
        const std::int64_t at = now();
        run_due(at, true);
        run_capture_due(at);
        // The wait is bounded: a thread that does not come back in 10 ms is late itself.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
        // Cleared before the short wait so that a kick arriving during it ends it at once.
        driver_kicked = false;
        while (driver_run.load() && !driver_kicked && render_behind(at) && !behind_threads_waiting(at) &&
               std::chrono::steady_clock::now() < bound)
            idle_cv.wait_for(g, std::chrono::microseconds(100));
    }
}

}  // namespace bnk::platform::sim
