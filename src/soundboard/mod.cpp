/*
 * Runs the soundboard around a single mixer that changes hands: it is parked in the state, owned
 * by the standalone player's thread, or owned by the closure the engine renders through. Both
 * renderers send it home through the hand-back channel, and reclaim parks it again before the next
 * owner takes it. A play decodes through the cache, makes sure something renders, queues the
 * command and starts the emitter, which reports the playing ids and frees spent clips. The state's
 * mutexes each guard one part, and most are held briefly. Shutdown raises the stop flags and joins
 * the threads.
 */
#include "soundboard/mod.hpp"
#include "log/threads.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "platform/devices.hpp"
#include "log/log.hpp"
#include "engine/engine.hpp"
#include "engine/handover.hpp"
#include "engine/waveform.hpp"
#include "engine/stream/stream_render_runner.hpp"
#include "json/excerpt.hpp"
#include "json/writer.hpp"
#include "platform/platform.hpp"
#include "settings_files/bad_entries.hpp"
#include "settings_files/files.hpp"
#include "settings/mod.hpp"
#include "shell/app.hpp"

namespace bnk::soundboard {

namespace {

constexpr int kIdleCallbacksBeforeStop = 300;
// Six rounds with five waits of 100 ms between them: the emitter goes on for about half a second
// after the first empty round, and those rounds send an empty list.
constexpr int kEmptyRoundsBeforeEmitterEnds = 6;
constexpr auto kEmitterPeriod = std::chrono::milliseconds(100);
constexpr std::uint64_t kSoundingWindowMs = 250;

// ---- activity marks ----

// Milliseconds since the process's first soundboard state was made. The origin is set
// there, on a control thread, so the audio threads only ever read it.
std::uint64_t activity_now_ms(platform::Clock& clock) {
    // The first call fixes the origin for the whole process, whichever clock it was given.
    // make_soundboard_state makes such a call before its mixer exists.
    static const platform::SteadyTime origin = clock.steady_now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - origin).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void mark_render(platform::Clock& clock, bool active) noexcept {
    auto& a = soundboard_activity();
    // Stored only when it changes: an unchanged word is not taken from its readers' caches.
    if (a.active.load(std::memory_order_relaxed) != active) a.active.store(active, std::memory_order_relaxed);
    // The added 1 keeps 0 free to mean that nothing has rendered yet, which soundboard_sounding
    // relies on.
    a.last_render_ms.store(activity_now_ms(clock) + 1, std::memory_order_relaxed);
}

// ---- the mixer's places ----

// Everything waiting in the hand-back channel into the mixer slot (the newest stays).
// Takes the mixer slot lock.
void reclaim(SoundboardState& s) {
    // The channel is emptied before the mixer slot is locked, so the two locks are not held
    // together.
    auto back = s.hand_back->take_all();
    if (back.empty()) return;
    std::lock_guard g(s.mixer_m);
    for (auto& m : back) s.parked = std::move(m);
}

// The engine's audio loop renders through this once per block; dropping it sends the
// mixer home.
class RenderClosure final : public engine::SoundboardFeed {
public:
    // The closure shares the hand-back channel but not the state, so it can still send the mixer
    // when the state is gone. The clock is a plain pointer and must outlive the closure.
    RenderClosure(std::shared_ptr<HandBack> back, std::unique_ptr<SoundboardMixer> mixer, platform::Clock* clock)
        : back_(std::move(back)), mixer_(std::move(mixer)), clock_(clock) {}
    ~RenderClosure() override {
        if (mixer_) back_->send(std::move(mixer_));
    }
    bool render(std::span<float> block) noexcept override {
        const bool active = mixer_ ? mixer_->render(block) : false;
        if (clock_) mark_render(*clock_, active);
        return active;
    }

private:
    std::shared_ptr<HandBack> back_;
    std::unique_ptr<SoundboardMixer> mixer_;
    platform::Clock* clock_;
};

class HostingHook final : public engine::SoundboardHostingHook {
public:
    // Held weakly: the state owns a pointer to the engine this hook is installed in, and a strong
    // pointer back would close a ring.
    explicit HostingHook(std::weak_ptr<SoundboardState> state) : state_(std::move(state)) {}

    // Order matters: the standalone player must have ended before reclaim, since its thread sends
    // the mixer home on its way out. The answer is null when the state is gone or the mixer is
    // still with another owner.
    std::shared_ptr<engine::SoundboardFeed> hand_hosting_to_engine() override {
        auto s = state_.lock();
        if (!s) return nullptr;
        std::optional<StandalonePlayer> player;
        {
            std::lock_guard g(s->player_m);
            player = std::move(s->player);
            // Moving from an optional leaves it engaged, so it is reset, or later calls would take
            // the emptied player for a live one.
            s->player.reset();
        }
        if (player) {
            player->stop->store(true);
            if (player->thread.joinable()) player->thread.join();
        }
        reclaim(*s);
        std::unique_ptr<SoundboardMixer> mixer;
        {
            std::lock_guard g(s->mixer_m);
            mixer = std::move(s->parked);
        }
        if (!mixer) return nullptr;
        // Set only once a mixer is in hand. While it is true, soundboard_start_playback_thread
        // starts no player of its own.
        s->engine_hosting.store(true);
        return std::make_shared<RenderClosure>(s->hand_back, std::move(mixer), &s->clock());
    }

    void take_hosting_back() override {
        auto s = state_.lock();
        if (!s) return;
        s->engine_hosting.store(false);
        // Finds the mixer only if the engine has already dropped the closure. If not, the mixer
        // arrives in the channel later and the next reclaim picks it up.
        reclaim(*s);
    }

private:
    std::weak_ptr<SoundboardState> state_;
};

// The standalone player's source: renders the mixer at the "me" level and raises its
// own stop flag after 300 silent callbacks in a row.
class PlayerSource final : public engine::LiveRenderSource {
public:
    PlayerSource(SoundboardMixer& mixer, std::shared_ptr<std::atomic<float>> me, std::atomic<bool>& stop,
                 platform::Clock& clock)
        : mixer_(mixer), me_(std::move(me)), stop_(stop), clock_(clock) {}
    void render(std::span<float> block) noexcept override {
        const bool active = mixer_.render(block);
        mark_render(clock_, active);
        // The level is read once per block, so a change takes effect at a block's start. The
        // engine's closure applies no such level.
        const float g = me_->load(std::memory_order_relaxed);
        for (auto& x : block) x *= g;
        idle_ = active ? 0 : idle_ + 1;
        // One block with a voice playing resets the count, so only an unbroken silence ends the
        // stream; the 301st silent block raises the flag that run_render_stream was given.
        if (idle_ > kIdleCallbacksBeforeStop) stop_.store(true);
    }

private:
    SoundboardMixer& mixer_;
    std::shared_ptr<std::atomic<float>> me_;
    std::atomic<bool>& stop_;
    platform::Clock& clock_;
    int idle_ = 0;
};

void player_body(std::shared_ptr<platform::Platform> platform, std::shared_ptr<HandBack> back,
                 std::unique_ptr<SoundboardMixer> mixer, std::string device, std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<std::atomic<bool>> done, std::shared_ptr<std::atomic<float>> me) {
    Status result;
    try {
        // The source refers to the mixer, so it lives only inside this block and is gone before
        // the mixer is sent away.
        PlayerSource source(*mixer, me, *stop, platform->clock());
        result = engine::run_render_stream(platform->audio(), device, *stop, engine::LiveSource{&source});
    } catch (const std::exception& e) {
        result = fail(e.what());
    }
    // The mixer goes home on every way out.
    back->send(std::move(mixer));
    if (!result)
        log::warn(kSoundboardLog, "soundboard: standalone playback on \"{}\" failed: {}", device, result.error());
    // Set last: whoever sees it may rely on the mixer being in the channel already and on a short
    // join.
    done->store(true);
}

void emitter_body(std::weak_ptr<SoundboardState> weak, std::shared_ptr<std::atomic<bool>> running) {
    int empty_rounds = 0;
    for (;;) {
        // The strong reference lasts for the whole round, the wait included. If it turns out to be
        // the last one, the state is destroyed on this thread, which is the case finish_thread
        // detaches for.
        auto s = weak.lock();
        if (!s) break;
        std::vector<std::uint32_t> ids;
        {
            std::lock_guard g(s->control_m);
            // Popping is the whole work: each popped reference dies at once, so a clip that only
            // the mixer still held is freed here.
            while (s->control.returns && s->control.returns.try_pop()) {
            }
            ids = s->control.keys ? SoundboardMixer::playing_ids(*s->control.keys) : std::vector<std::uint32_t>{};
        }
        {
            std::lock_guard g(s->app_m);
            if (auto app = s->app.lock()) {
                std::string payload = "{\"ids\":[";
                // Ids 3 and 7 give {"ids":[3,7]}. The event goes out every round, changed or not.
                for (std::size_t i = 0; i < ids.size(); ++i) payload += (i ? "," : "") + std::to_string(ids[i]);
                payload += "]}";
                app->emit("soundboard:playing", std::move(payload));
            }
        }
        empty_rounds = ids.empty() ? empty_rounds + 1 : 0;
        if (empty_rounds >= kEmptyRoundsBeforeEmitterEnds) break;
        // Declared after the strong reference, so the lock is released before that reference can
        // destroy the mutex.
        std::unique_lock lk(s->stop_m);
        s->clock().wait_for(lk, s->stop_cv, kEmitterPeriod, [&] { return s->stopping; });
        if (s->stopping) break;
    }
    // Lets soundboard_start_emitter join this thread and start a new one at the next play.
    running->store(false);
}

}  // namespace

// ---- cache ----

Result<SharedClip> SoundCache::get_or_decode(const SoundboardState& state, std::uint32_t id) {
    {
        std::lock_guard g(m_);
        if (auto it = map_.find(id); it != map_.end()) {
            // A hit moves the id to the back of the order, the end that is evicted last.
            order_.remove(id);
            order_.push_back(id);
            return it->second;
        }
    }
    // From here to the insert the cache lock is not held across the decoding, so hits on other
    // sounds are not held up. Two threads may decode the same sound at once; the later insert
    // replaces the earlier clip.
    auto sound = SoundLibrary::get(state, id);
    if (!sound) return fail(sound.error());
    auto folder = state.library.need_folder();
    if (!folder) return fail(folder.error());
    // A name from the file is only ever a name inside the sounds folder.
    if (!is_plain_file_name(sound->file))
        return fail(fmt::format("Could not open {}: not a file in the sounds folder", bnk::json::excerpt(sound->file)));
    const std::filesystem::path file = *folder / sound->file;
    auto clip = decode_audio_file(file);
    // A sound whose file is gone shows so on its pad until the file is back (looked at
    // before the lock: the cache's readers do not wait on the disk).
    const bool gone = !clip && !settings::is_regular_data_file(file);
    {
        std::lock_guard g(m_);
        if (gone) missing_.insert(id);
        else missing_.erase(id);
    }
    if (!clip) return fail(clip.error());
    auto shared = std::make_shared<const DecodedClip>(std::move(*clip));
    // The caller keeps its own reference, so the clip stays usable even if it is evicted right
    // after.
    insert(id, shared);
    return shared;
}

std::vector<std::uint32_t> SoundCache::missing() const {
    std::lock_guard g(m_);
    return {missing_.begin(), missing_.end()};
}

void SoundCache::insert(std::uint32_t id, SharedClip clip) {
    // Computed before the lock is taken. The waveform stays when its clip is evicted and goes only
    // with remove, so a listing can still draw sounds whose samples have left memory.
    auto waveform = engine::waveform_pairs(clip->samples);
    std::lock_guard g(m_);
    waveforms_[id] = std::move(waveform);
    insert_locked(id, std::move(clip));
}

std::unordered_map<std::uint32_t, std::vector<std::int16_t>> SoundCache::waveforms() const {
    std::lock_guard g(m_);
    return waveforms_;
}

// The caller holds the cache lock. The byte count, the map and the order must change together, or
// the cap is measured against clips that are no longer there.
void SoundCache::insert_locked(std::uint32_t id, SharedClip clip) {
    if (auto it = map_.find(id); it != map_.end()) {
        bytes_ -= it->second->samples.size() * 4;
        map_.erase(it);
    }
    // Four bytes per float sample: one second at 48 kHz counts as 192,000.
    bytes_ += clip->samples.size() * 4;
    map_.emplace(id, std::move(clip));
    order_.remove(id);
    order_.push_back(id);
    // Evicts from the least recently used end but keeps the newest clip even when it alone exceeds
    // the cap. With a cap of 1,000 bytes, clips of 600, 300 and then 400 make 1,300; the 600 goes
    // and 700 remain.
    while (bytes_ > cap_ && order_.size() > 1) {
        const auto victim = order_.front();
        order_.pop_front();
        if (auto it = map_.find(victim); it != map_.end()) {
            bytes_ -= it->second->samples.size() * 4;
            map_.erase(it);
        }
    }
}

void SoundCache::remove(std::uint32_t id) {
    std::lock_guard g(m_);
    waveforms_.erase(id);
    missing_.erase(id);
    if (auto it = map_.find(id); it != map_.end()) {
        bytes_ -= it->second->samples.size() * 4;
        map_.erase(it);
    }
    order_.remove(id);
}

std::uint64_t SoundCache::bytes() const {
    std::lock_guard g(m_);
    return bytes_;
}

std::vector<std::uint32_t> SoundCache::order() const {
    std::lock_guard g(m_);
    return {order_.begin(), order_.end()};
}

bool SoundCache::contains(std::uint32_t id) const {
    std::lock_guard g(m_);
    return map_.contains(id);
}

// ---- hand-back ----

void HandBack::send(std::unique_ptr<SoundboardMixer> m) {
    std::lock_guard g(m_);
    q_.push_back(std::move(m));
}

std::vector<std::unique_ptr<SoundboardMixer>> HandBack::take_all() {
    std::lock_guard g(m_);
    // The move into the result happens while the lock is still held and leaves the queue empty for
    // the next sender.
    return std::move(q_);
}

// ---- state ----

namespace {
// A thread handle the state still holds when it goes: joined, or left to end by itself
// when the state is dropped on that very thread.
void finish_thread(std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
}
}  // namespace

// The flag is set under the lock that the emitter waits with, so the wake-up cannot fall between
// its check and its sleep. After soundboard_shutdown the player, emitter and preload threads are
// joined already and those steps do nothing.
SoundboardState::~SoundboardState() {
    {
        std::lock_guard g(stop_m);
        stopping = true;
    }
    stop_cv.notify_all();
    if (player) {
        player->stop->store(true);
        finish_thread(player->thread);
    }
    finish_thread(emitter);
    finish_thread(preload);
    if (recorder.run) {
        recorder.run->stop->store(true);
        finish_thread(recorder.run->thread);
    }
}

platform::Clock& SoundboardState::clock() const { return platform ? platform->clock() : platform::clock(); }

std::shared_ptr<SoundboardState> make_soundboard_state(Library lib, std::optional<std::filesystem::path> folder,
                                                       std::shared_ptr<engine::EngineShared> engine,
                                                       std::uint64_t cache_cap) {
    auto s = std::make_shared<SoundboardState>(cache_cap);
    (void)activity_now_ms(engine ? engine->platform().clock() : platform::clock());
    s->library.folder = std::move(folder);
    s->library.lib = std::move(lib);
    s->engine = engine;
    if (engine) {
        s->platform = engine->platform_ptr();
        s->me_volume->store(engine::engine_params_snapshot(*engine).soundboard.meVolume);
    }
    {
        // create fills the parked slot and the control side's ends in one step, so both locks are
        // held, the mixer slot's first.
        std::lock_guard g(s->mixer_m);
        std::lock_guard c(s->control_m);
        s->parked = SoundboardMixer::create(s->control);
    }
    {
        std::lock_guard g(s->self_m);
        // Lets functions that get only a reference to the state obtain a weak pointer for the
        // emitter thread.
        s->self = s;
    }
    // Installed last, because the engine may ask for the mixer as soon as the hook is there.
    if (engine) engine::set_soundboard_hook(*engine, std::make_shared<HostingHook>(s));
    return s;
}

// ---- playback ----

Status soundboard_send(SoundboardState& state, SoundboardCommand command) {
    // The ring has a single producer end, so this lock is what lets several threads send.
    std::lock_guard g(state.control_m);
    return send_command(state.control, std::move(command));
}

std::vector<std::uint32_t> soundboard_playing_ids(SoundboardState& state) {
    std::lock_guard g(state.control_m);
    return state.control.keys ? SoundboardMixer::playing_ids(*state.control.keys) : std::vector<std::uint32_t>{};
}

Result<std::string> soundboard_pick_device(SoundboardState& state) {
    if (!state.engine || !state.platform) return fail(std::string(kNoOutputDevice));
    const auto params = engine::engine_params_snapshot(*state.engine);
    // The engine's monitor device wins and is returned without being looked up in the device list.
    // Otherwise the remembered listen device, if there is one, is resolved against the current
    // list.
    if (params.monitorDevice && !params.monitorDevice->empty()) return *params.monitorDevice;
    auto list = platform::enumerate_audio_devices(state.platform->audio());
    if (!list) return fail(list.error());
    std::optional<platform::RememberedDevice> remembered;
    if (auto l = settings::current_listen_device()) remembered = platform::RememberedDevice{l->id, l->name};
    auto name = platform::resolve_listen_device(remembered, *list);
    if (!name) return fail(std::string(kNoOutputDevice));
    return *name;
}

void soundboard_start_playback_thread(SoundboardState& state) {
    // While the engine hosts the sounds it also drains the command queue, so no second renderer is
    // needed.
    if (state.engine_hosting.load()) return;
    std::lock_guard pg(state.player_m);
    if (state.player) {
        // The player lock is held to the end of the function, so two plays at once cannot both
        // start a thread. A player that is done is joined and replaced.
        if (!state.player->done->load()) return;
        if (state.player->thread.joinable()) state.player->thread.join();
        state.player.reset();
    }
    reclaim(state);
    std::unique_ptr<SoundboardMixer> mixer;
    {
        std::lock_guard g(state.mixer_m);
        mixer = std::move(state.parked);
    }
    // Another owner still has the mixer, so there is nothing to render with.
    if (!mixer) return;
    auto device = soundboard_pick_device(state);
    if (!device) {
        log::warn(kSoundboardLog, "soundboard: {}", device.error());
        // Without a device the mixer must go back to its slot, or it would be destroyed here and
        // later plays would find none.
        std::lock_guard g(state.mixer_m);
        state.parked = std::move(mixer);
        return;
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The mixer rides in a shared box so a failed spawn can still send it home.
    auto box = std::make_shared<std::unique_ptr<SoundboardMixer>>(std::move(mixer));
    try {
        std::thread t = crash::start_thread("bnk-soundboard", [platform = state.platform, back = state.hand_back, box, dev = *device, stop, done,
                       me = state.me_volume]() mutable {
            player_body(std::move(platform), std::move(back), std::move(*box), std::move(dev), std::move(stop),
                        std::move(done), std::move(me));
        });
        log::info(kSoundboardLog, "soundboard: playing on \"{}\" (chain not running)", *device);
        state.player = StandalonePlayer{*device, stop, done, std::move(t)};
    } catch (const std::system_error& e) {
        log::warn(kSoundboardLog, "soundboard: could not start playback thread: {}", e.what());
        // The thread did not start, so the box still holds the mixer; the next reclaim parks it.
        if (*box) state.hand_back->send(std::move(*box));
    }
}

void soundboard_start_emitter(SoundboardState& state) {
    std::lock_guard g(state.emitter_m);
    if (state.emitter.joinable()) {
        // The flag turns false only at the end of emitter_body, so the join below is short.
        if (state.emitter_running->load()) return;
        state.emitter.join();  // it has ended
    }
    std::shared_ptr<SoundboardState> self;
    {
        std::lock_guard s(state.self_m);
        self = state.self.lock();
    }
    if (!self) return;
    {
        std::lock_guard s(state.stop_m);
        // Once shutdown has begun no new emitter may start, since nothing would be sure to join
        // it.
        if (state.stopping) return;
    }
    // Raised before the thread starts: set afterwards, it could overwrite the false of an emitter
    // that had already ended.
    state.emitter_running->store(true);
    try {
        state.emitter = crash::start_thread("bnk-sound-emit", [weak = std::weak_ptr<SoundboardState>(self), running = state.emitter_running] {
            emitter_body(weak, running);
        });
    } catch (const std::system_error&) {
        state.emitter_running->store(false);  // sounds still play; only the events are missed
    }
}

Status soundboard_play_sound(SoundboardState& state, std::uint32_t id) {
    auto sound = SoundLibrary::get(state, id);
    if (!sound) return fail(sound.error());
    // Decoding may take long and runs on the calling thread before the control lock is taken. A
    // sound that cannot be decoded fails here, before any thread is started or command sent.
    auto clip = state.cache.get_or_decode(state, id);
    if (!clip) return fail(clip.error());
    soundboard_start_playback_thread(state);
    Status sent;
    {
        std::lock_guard g(state.control_m);
        // Spent buffers are freed here, never on the audio thread.
        while (state.control.returns && state.control.returns.try_pop()) {
        }
        SoundboardCommand c;
        c.kind = SoundboardCommand::Play;
        c.loop = sound->loop ? 1 : 0;
        c.key = sound->id;
        c.gain = sound->volume;
        c.samples = std::move(*clip);
        sent = send_command(state.control, std::move(c));
    }
    if (!sent) return sent;
    // Started only after the command is queued, so a refused play starts no emitter.
    soundboard_start_emitter(state);
    return {};
}

Result<std::optional<std::uint32_t>> soundboard_play_random(SoundboardState& state) {
    std::vector<std::uint32_t> ids;
    {
        std::lock_guard g(state.library.m);
        for (const auto& s : state.library.lib.sounds)
            if (!s.hold) ids.push_back(s.id);
    }
    // With no sound to choose from, the answer is a success without an id, which callers can tell
    // from a failure.
    if (ids.empty()) return std::optional<std::uint32_t>{};
    const auto wall = state.clock().system_now().time_since_epoch();
    const auto nanos = wall.count() < 0 ? 0 : wall.count() % 1'000'000'000;
    // The wall clock's sub-second part, in steps of 100 ns.
    const auto index = static_cast<std::size_t>((nanos / 100 * 100) % static_cast<std::int64_t>(ids.size()));
    const auto id = ids[index];
    if (auto s = soundboard_play_sound(state, id); !s) return fail(s.error());
    return std::optional<std::uint32_t>(id);
}

namespace {

// The device a listing names, and whether the engine hosts the sounds.
struct ListingDevice {
    std::optional<std::string> device;
    bool hosting = false;
};

ListingDevice listing_device(SoundboardState& state) {
    ListingDevice out;
    bool have_player = false;
    {
        std::lock_guard g(state.player_m);
        if (state.player) {
            out.device = state.player->device;
            have_player = true;
        }
    }
    if (!have_player) {
        // Asked only after the player lock is released, as it may enumerate the audio devices. An
        // error simply leaves the device absent.
        if (auto d = soundboard_pick_device(state)) out.device = *d;
    }
    out.hosting = state.engine_hosting.load();
    return out;
}

// What the listing holds after its sounds, up to the recorder: the same members for the
// list and for the control APIs' state.
template <class W>
void write_listing_cache(W& w, SoundboardState& state) {
    // The sounds whose file is gone, by id.
    w.key("missing").begin_array();
    for (const auto id : state.cache.missing()) w.u64(id);
    w.end_array();
    // By sound id; a sound not decoded yet has none.
    w.key("waveforms").begin_object();
    // JSON object keys are text, so sound 5 is written under "5".
    for (const auto& [id, pairs] : state.cache.waveforms()) engine::write_waveform(w.key(std::to_string(id)), pairs);
    w.end_object();
    w.key("playing").begin_array();
    for (auto id : soundboard_playing_ids(state)) w.u64(id);
    w.end_array();
    w.key("cacheBytes").u64(state.cache.bytes());
    w.key("cacheCapBytes").u64(kCacheCapBytes);
}

}  // namespace

std::string soundboard_list_sounds(SoundboardState& state) {
    const ListingDevice at = listing_device(state);
    json::Writer w(json::Layout::Compact, 1024);
    w.begin_object();
    {
        // The library lock covers the sounds alone. The cache, the mixer's keys and the recorder
        // are read one after another under their own locks, so the listing is not a single instant
        // of all of them.
        std::lock_guard lg(state.library.m);
        w.key("sounds").begin_array();
        for (const auto& s : state.library.lib.sounds) s.write(w);
        w.end_array();
    }
    write_listing_cache(w, state);
    w.key("recorder");
    recorder_status(state).write(w);
    w.key("standaloneDevice").opt_str(at.device);
    w.key("engineHosting").boolean(at.hosting);
    w.end_object();
    return w.take();
}

nlohmann::json soundboard_state_part(SoundboardState& state) {
    const ListingDevice at = listing_device(state);
    // Numbers as the listing's text reads back: the part is the listing without its sounds
    // and with the recorder's members (all but the take) in place of the recorder.
    json::TreeWriter w(json::F32Tree::AsText);
    w.begin_object();
    write_listing_cache(w, state);
    const RecorderStatus rec = recorder_status(state);
    w.key("recording").boolean(rec.recording);
    w.key("device").opt_str(rec.device);
    w.key("seconds").f32(rec.seconds);
    w.key("maxSecs").f32(rec.maxSecs);
    w.key("error").opt_str(rec.error);
    w.key("standaloneDevice").opt_str(at.device);
    w.key("engineHosting").boolean(at.hosting);
    w.end_object();
    return w.take();
}

Result<std::string> soundboard_remove_sound(SoundboardState& state, std::uint32_t id) {
    {
        // The registrar is copied out and called without the hotkey lock, so it may take that lock
        // itself.
        SoundHotkeyRegistrar reg;
        {
            std::lock_guard g(state.hotkeys_m);
            reg = state.register_hotkey;
        }
        if (reg) (void)reg(id, std::nullopt);
    }
    {
        SoundboardCommand c;
        // Playing voices fade out on their own reference to the clip, so dropping it from the
        // cache below does not cut them off.
        c.kind = SoundboardCommand::Stop;
        c.key = id;
        (void)soundboard_send(state, std::move(c));
    }
    std::string file;
    std::optional<std::filesystem::path> folder;
    {
        auto& L = state.library;
        std::lock_guard g(L.m);
        auto it = std::find_if(L.lib.sounds.begin(), L.lib.sounds.end(), [&](const Sound& s) { return s.id == id; });
        if (it == L.lib.sounds.end()) return fail(fmt::format("No sound with id {}", id));
        file = it->file;
        L.lib.sounds.erase(it);
        auto f = L.need_folder();
        if (!f) return fail(f.error());
        folder = *f;
        // Saved under the library lock, as save requires. The audio file is deleted only after
        // this succeeds, so the library on disk does not name a file removed here.
        if (auto s = SoundLibrary::save(*folder, L.lib); !s) return fail(s.error());
    }
    state.cache.remove(id);
    if (folder && is_plain_file_name(file)) {
        const auto path = *folder / file;
        std::error_code ec;
        // remove also answers false without an error when the file was not there, so the
        // missing-file text stands in as the reason. Either way only a warning is logged, because
        // the sound itself is already gone.
        if (!std::filesystem::remove(path, ec) || ec) {
            const std::string why = ec ? ec.message() : settings::errno_text(ENOENT);
            log::warn(kSoundboardLog, "soundboard: could not delete {}: {}", settings::path_text(path), why);
        }
    }
    return soundboard_list_sounds(state);
}

void soundboard_preload(SoundboardState& state) {
    // The ids are copied so that the library is not locked during the decoding. A sound removed
    // meanwhile fails its lookup and is counted with the failures.
    std::vector<std::uint32_t> ids;
    {
        std::lock_guard g(state.library.m);
        for (const auto& s : state.library.lib.sounds) ids.push_back(s.id);
    }
    // One warning for them all: a library of thousands of lost files names a few and
    // counts the rest.
    settings::BadEntries failed;
    for (auto id : ids) {
        {
            // Checked before each sound, so a shutdown waits for at most the one being decoded.
            std::lock_guard g(state.stop_m);
            if (state.stopping) break;
        }
        if (auto c = state.cache.get_or_decode(state, id); !c) failed.add(c.error());
    }
    if (!failed.empty())
        log::warn(kSoundboardLog, "soundboard: {} of {} sounds could not be loaded: {}", failed.count(), ids.size(),
                  failed.text("; "));
}

SoundboardActivity& soundboard_activity() {
    static SoundboardActivity a;
    return a;
}

bool soundboard_sounding(platform::Clock& clock) {
    auto& a = soundboard_activity();
    const auto stamp = a.last_render_ms.load(std::memory_order_relaxed);
    // The flag alone is not enough: a renderer that stops in mid-sound leaves it true, so the time
    // stamp must be recent as well.
    if (!a.active.load(std::memory_order_relaxed) || stamp == 0) return false;
    const auto now = activity_now_ms(clock) + 1;
    // A stamp of 1001 still counts at 1200, 199 ms later, but not at 1300. The first test keeps
    // the unsigned difference from wrapping when a block is stamped after now was read.
    return now >= stamp && now - stamp <= kSoundingWindowMs;
}

// The order counts: the stop flag first, so the emitter and the preload end and no new emitter
// starts, then the player, whose join guarantees that its mixer is in the channel for reclaim.
void soundboard_shutdown(SoundboardState& state) {
    {
        std::lock_guard g(state.stop_m);
        state.stopping = true;
    }
    state.stop_cv.notify_all();
    std::optional<StandalonePlayer> player;
    {
        std::lock_guard g(state.player_m);
        player = std::move(state.player);
        state.player.reset();
    }
    if (player) {
        player->stop->store(true);
        if (player->thread.joinable()) player->thread.join();
    }
    reclaim(state);
    {
        std::lock_guard g(state.emitter_m);
        // Joining under the emitter lock cannot deadlock, as emitter_body does not take it, and it
        // keeps a late play from replacing the handle.
        if (state.emitter.joinable()) state.emitter.join();
    }
    if (state.preload.joinable()) state.preload.join();
    recorder_shutdown(state);
}

}  // namespace bnk::soundboard
