#include "plugins/app.hpp"

#include "crash/log.hpp"
#include "engine/dsp/rack_node.hpp"
#include "engine/engine_shared.hpp"
#include "engine/output/mod.hpp"
#include "engine/output/source.hpp"
#include "json/writer.hpp"
#include "plugins/mod.hpp"
#include "plugins/rt.hpp"
#include "settings/paths.hpp"
#include "shell/app.hpp"

#include <nlohmann/json.hpp>

namespace bnk::plugins {

namespace fs = std::filesystem;

namespace {

// The mic chain's view of a rack node: one mono block.
class MicNode final : public engine::dsp::MicRackNode {
public:
    explicit MicNode(std::unique_ptr<PluginRackNode> node) : node_(std::move(node)) {}
    void process(std::span<float> block) noexcept override { node_->process(&block, 1); }

private:
    std::unique_ptr<PluginRackNode> node_;
};

// The speakers chain's view: left and right.
class SpeakersNode final : public engine::output::SpeakersRackNode {
public:
    explicit SpeakersNode(std::unique_ptr<PluginRackNode> node) : node_(std::move(node)) {}
    void process(std::span<float> left, std::span<float> right, std::uint32_t channels) noexcept override {
        std::span<float> slices[2] = {left, right};
        node_->process(slices, std::min<std::uint32_t>(channels, 2));
    }

private:
    std::unique_ptr<PluginRackNode> node_;
};

fs::path running_executable() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

}  // namespace

void start_module(shell::App& app) {
    auto folder = settings::app_data_dir();
    if (!folder) {
        log::warn(kPluginsLog, "plugins: {}; plugin hosting is off this session", folder.error());
        return;
    }
    auto m = init_plugin_racks(*folder, plugin_host_path(running_executable()), kDefaultBackoffMs);
    if (!m) {
        log::warn(kPluginsLog, "plugins: {}; plugin hosting is off this session", m.error());
        return;
    }
    publish_plugin_manager(*m);
    // The engine and the speakers chain make their rack nodes at each start.
    if (auto mic = app.try_state<engine::EngineShared>()) {
        std::lock_guard g(mic->neighbours_m);
        mic->neighbours.rack_node = [](std::size_t rack) -> std::unique_ptr<engine::dsp::MicRackNode> {
            auto node = PluginRackNode::create(rack);
            if (!node) return nullptr;
            return std::make_unique<MicNode>(std::move(node));
        };
    }
    if (auto speakers = app.try_state<engine::output::OutputEngine>()) {
        std::lock_guard g(speakers->hooks_m);
        speakers->neighbours.rack_node = []() -> std::unique_ptr<engine::output::SpeakersRackNode> {
            auto node = PluginRackNode::create(2);
            if (!node) return nullptr;
            return std::make_unique<SpeakersNode>(std::move(node));
        };
    }
}

void ready_module(shell::App& app) {
    auto m = plugin_manager();
    if (!m) return;
    std::weak_ptr<shell::App> weak_app = app.shared_from_this();
    {
        std::lock_guard g(m->event_hook_m);
        m->event_hook = [weak_app](std::string_view event, const nlohmann::json& payload) {
            if (auto a = weak_app.lock()) a->emit(event, json::dump(payload, json::Layout::Compact));
        };
    }
    std::weak_ptr<engine::EngineShared> weak_mic = app.try_state<engine::EngineShared>();
    std::weak_ptr<engine::output::OutputEngine> weak_speakers = app.try_state<engine::output::OutputEngine>();
    {
        std::lock_guard g(m->latency_hook_m);
        m->latency_hook = [weak_mic, weak_speakers] {
            auto mic = weak_mic.lock();
            if (auto speakers = weak_speakers.lock()) engine::output::republish_after_rack_latency(*speakers, mic.get());
        };
    }
}

void stop_module() {
    if (auto m = plugin_manager()) shutdown_plugin_hosts(*m);
}

}  // namespace bnk::plugins
