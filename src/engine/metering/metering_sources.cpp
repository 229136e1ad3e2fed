// The app-source hand-over to the audio thread and the meter history rows.
#include <nlohmann/json.hpp>

#include "engine/engine_shared.hpp"
#include "engine/metering/metering.hpp"
#include "json/writer.hpp"

namespace bnk::engine {

AppSourceChannel make_app_source_channel() {
    auto q = rt::make_spsc_ring<AppSourceMessage>(kAppSourceQueue);
    // Every message hands back at most one replaced source; the audio thread takes a
    // message only when the return ring has room, so it never has to drop one.
    auto r = rt::make_spsc_ring<rt::SampleReader>(kAppSourceQueue);
    AppSourceChannel ch;
    ch.sender.queue = std::move(q.producer);
    ch.sender.returned = std::move(r.consumer);
    ch.receiver.queue = std::move(q.consumer);
    ch.receiver.returned = std::move(r.producer);
    return ch;
}

Status metering_add_app_source(AppSourceSender& sender, std::uint64_t slot, std::optional<rt::SampleReader> source) {
    // Sources the audio thread replaced are released here, on the caller's thread.
    if (sender.returned) {
        rt::SampleReader old;
        while (sender.returned.try_pop(old)) old = {};
    }
    // The ring re-reads the consumer's position once before it reports full.
    if (!sender.queue || !sender.queue.try_push(AppSourceMessage{slot, std::move(source)})) {
        return fail(std::string(kAppSourceBusy));  // `source` is released with this frame
    }
    return {};
}

Status engine_add_app_source(EngineShared& engine, std::uint64_t slot, std::optional<rt::SampleReader> source) {
    std::lock_guard g(engine.app_source_m);
    return metering_add_app_source(engine.app_sources, slot, std::move(source));
}

Result<nlohmann::json> serialize_history_rows(const std::vector<HistoryRow>& rows) {
    try {
        json::TreeWriter w;
        w.begin_array();
        for (const auto& r : rows) {
            w.begin_object();
            w.key("t").i64(r.t);
            w.key("lufsShort").f32(r.lufsShort);
            w.key("lufsIntegrated").f32(r.lufsIntegrated);
            w.key("noiseFloorDb").f32(r.noiseFloorDb);
            w.key("gainDb").f32(r.gainDb);
            w.key("speech").f32(r.speech);
            w.key("spectralTilt").f32(r.spectralTilt);
            w.key("sibilance").f32(r.sibilance);
            w.key("peakIn").f32(r.peakIn);
            w.end_object();
        }
        w.end_array();
        return w.take();
    } catch (const std::exception& e) {
        return fail(std::string("could not serialise the result: ") + e.what());
    }
}

}  // namespace bnk::engine
