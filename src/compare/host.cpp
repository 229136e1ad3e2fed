// The A/B's host in the running program: the mic engine's parameters, the speakers
// chain, the plug-in racks and the meter bank.
#include <nlohmann/json.hpp>

#include "compare/mod.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/metering/metering.hpp"
#include "engine/output/chain.hpp"
#include "engine/output/compare.hpp"
#include "engine/output/control.hpp"
#include "engine/output/hpcal.hpp"
#include "engine/output/mod.hpp"
#include "plugins/config.hpp"
#include "plugins/mod.hpp"
#include "shell/app.hpp"

namespace bnk::compare {

using nlohmann::json;

namespace {

constexpr std::string_view kNoPlugins = "Plugins are not available";

// Holds the engines weakly, so the compare does not keep them alive. Every call locks afresh and
// copes with a missing engine, and the plug-in manager is fetched anew at each use.
class AppCompareHost final : public CompareHost {
public:
    AppCompareHost(std::weak_ptr<engine::EngineShared> mic, std::weak_ptr<engine::output::OutputEngine> speakers)
        : mic_(std::move(mic)), speakers_(std::move(speakers)) {}

    // Gives the block's live settings as JSON, in a shape that depends on its kind. Exceptions
    // from the lookups and conversions become a failed result, so callers have one kind of error
    // to handle.
    Result<json> read_block(const CompareBlock& block) override {
        try {
            switch (block.kind) {
                case BlockKind::EngineSections: {
                    auto mic = mic_.lock();
                    if (!mic) return fail("The mic engine is not available");
                    // The whole parameter record is snapshotted and written out, then cut down to
                    // the block's sections, so a stored slot does not carry settings that belong
                    // to other blocks.
                    return engine::output::pick_json_keys(engine::engine_params_snapshot(*mic).to_value(), block.sections);
                }
                case BlockKind::PluginRack: {
                    auto m = plugins::plugin_manager();
                    if (!m) return fail(std::string(kNoPlugins));
                    plugins::Rack rack;
                    {
                        // The lock covers just the copy; the slots are turned into JSON after it
                        // is released. A rack number out of range, even a negative one cast to a
                        // huge index, makes at() throw, and the catch below reports it.
                        std::lock_guard g(m->config_m);
                        rack = m->config.racks.at(static_cast<std::size_t>(block.rack));
                    }
                    return json{{"slots", plugins::slot_list_to_value(rack.slots)}, {"bypass", rack.bypass}};
                }
                case BlockKind::SpeakersChain: {
                    auto s = speakers_.lock();
                    if (!s) return fail("The speakers chain is not available");
                    return engine::output::output_params_snapshot(*s).chain.to_value();
                }
                case BlockKind::HeadphoneCal: {
                    auto s = speakers_.lock();
                    if (!s) return fail("The speakers chain is not available");
                    return engine::output::hp_cal_settings_to_value(engine::output::output_params_snapshot(*s).hpcal);
                }
            }
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        // Reached when the kind matches none of the cases.
        return fail("unknown block");
    }

    // Describes the block as a target, gathers whichever parts of the program are present now, and
    // leaves the writing to apply_compare_snapshot.
    Status write_block(const CompareBlock& block, const json& value) override {
        using Target = engine::output::CompareTarget;
        Target target;
        switch (block.kind) {
            case BlockKind::EngineSections:
                target.kind = Target::Kind::MicSections;
                // Names the same sections that read_block picked, so a write is aimed at what was
                // read.
                for (auto s : block.sections) target.sections.emplace_back(s);
                break;
            case BlockKind::PluginRack:
                target.kind = Target::Kind::Rack;
                target.rack = block.rack;
                break;
            case BlockKind::SpeakersChain: target.kind = Target::Kind::Speakers; break;
            case BlockKind::HeadphoneCal: target.kind = Target::Kind::HeadphoneCalibration; break;
        }
        engine::output::CompareHost host;
        host.speakers = speakers_.lock();
        // The callback is set only while the engine exists, and its captured shared pointer keeps
        // the engine alive until the local host is destroyed.
        if (auto mic = mic_.lock()) {
            host.mic_set_paths = [mic](std::vector<std::pair<std::string, json>> pairs) -> Status {
                auto r = engine::engine_set_path(*mic, pairs);
                if (!r) return fail(r.error());
                return {};
            };
        }
        if (auto m = plugins::plugin_manager()) {
            host.replace_rack_slots = [m](int rack, const json& slots, std::optional<bool> bypass) -> Status {
                // The list is decoded in full first, so a malformed one returns its error before
                // the rack is touched.
                auto list = plugins::slot_list_from_value(slots);
                if (!list) return fail(list.error());
                return plugins::replace_rack_slots(*m, static_cast<std::size_t>(rack), *list, bypass);
            };
        }
        return engine::output::apply_compare_snapshot(host, target, value);
    }

    std::optional<float> read_loudness(MeterSource source) override {
        // The cast relies on MeterSource and MeterPoint having the same numeric values; reordering
        // one alone would read the wrong meter.
        return engine::MeterBank::instance().short_term_live(static_cast<engine::MeterPoint>(source));
    }

    void set_trim(Side side, float db) override {
        // Each side needs only its own chain: the mic is trimmed without a speakers chain.
        auto speakers = speakers_.lock();
        auto mic = mic_.lock();
        engine::output::set_compare_trim(speakers.get(), mic.get(),
                                         side == Side::Mic ? engine::Chain::Mic : engine::Chain::Speakers, db);
    }

    void stop_glide() override {
        // Works on a copy of the hooks, so the stop hook runs without their lock held. With no
        // hook installed this does nothing.
        if (auto hooks = glide_hooks(); hooks.stop) hooks.stop();
    }

    // The live record compared with the one seen last, under its own lock: no copy and no
    // value tree while nothing changed, and no setter can be missed.
    std::optional<std::uint64_t> block_version(const CompareBlock& block) override {
        // Taken before the lock of the record being compared, in every case below. Code that
        // already holds one of those locks must not call this, or the two orders could deadlock.
        std::lock_guard memo(seen_m_);
        switch (block.kind) {
            case BlockKind::EngineSections: {
                auto mic = mic_.lock();
                if (!mic) return std::nullopt;
                std::lock_guard g(mic->lock);
                // Compares all the mic parameters, not just the block's sections, so a change
                // elsewhere in the record also counts. A new version therefore means the block may
                // have changed, not that it has.
                return mic_seen_.see(mic->core.params);
            }
            case BlockKind::PluginRack: {
                auto m = plugins::plugin_manager();
                // racks_seen_ has three entries and is indexed without a check, so a rack outside
                // 0 to 2 must be turned away here.
                if (!m || block.rack < 0 || block.rack > 2) return std::nullopt;
                std::lock_guard g(m->config_m);
                return racks_seen_[static_cast<std::size_t>(block.rack)].see(
                    m->config.racks.at(static_cast<std::size_t>(block.rack)));
            }
            // Both kinds share one counter over the whole output record, so a headphone
            // calibration change also counts for the speakers chain, and the reverse.
            case BlockKind::SpeakersChain:
            case BlockKind::HeadphoneCal: {
                auto s = speakers_.lock();
                if (!s) return std::nullopt;
                std::lock_guard g(s->lock);
                return speakers_seen_.see(s->params);
            }
        }
        return std::nullopt;
    }

    // True when either chain runs. The mic's lock is released before the speakers' lock is taken,
    // so the two are never held together here.
    bool chains_running() override {
        if (auto mic = mic_.lock()) {
            std::lock_guard g(mic->lock);
            if (mic->core.running) return true;
        }
        auto speakers = speakers_.lock();
        if (!speakers) return false;
        std::lock_guard g(speakers->lock);
        return speakers->running;
    }

private:
    std::weak_ptr<engine::EngineShared> mic_;
    std::weak_ptr<engine::output::OutputEngine> speakers_;
    // Guards the change counters below, which are updated by every block_version call.
    std::mutex seen_m_;
    ChangeCount<engine::EngineParams> mic_seen_;
    ChangeCount<engine::output::OutputParams> speakers_seen_;
    // One counter for each rack, so an edit to rack 1 does not count as a change to racks 0 and 2.
    std::array<ChangeCount<plugins::Rack>, 3> racks_seen_;
};

}  // namespace

// The engines are looked up once, here. One that the application does not yet hold stays missing
// for this host's whole life, so they must be registered before the compare module starts.
std::shared_ptr<CompareHost> make_app_compare_host(shell::App& app) {
    return std::make_shared<AppCompareHost>(app.try_state<engine::EngineShared>(),
                                            app.try_state<engine::output::OutputEngine>());
}

}  // namespace bnk::compare
