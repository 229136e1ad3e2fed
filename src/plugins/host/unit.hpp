#pragma once
// The two faces of one loaded plug-in: PluginUnit for the command side (the host's
// main thread) and PluginProcessor for the rack audio thread, whatever its kind.
#include "plugins/host/protocol.hpp"
#include "result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace bnk::plugins::host {

struct UnitEvent {
    enum class Kind : std::uint32_t { Param = 0, LatencyChanged = 1, Restart = 2, StateDirty = 3, EditorClosed = 4, EditorResize = 5 };
    Kind kind = Kind::Param;
    std::uint32_t id = 0;  // Param: parameter id
    double value = 0.0;    // Param: normalised value
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class PluginUnit {
public:
    virtual ~PluginUnit() = default;
    virtual std::vector<ParamInfo> params() = 0;
    virtual Result<ParamInfo> set_param(std::uint32_t id, double value) = 0;
    virtual Result<std::vector<std::uint8_t>> save_state() = 0;
    // False while parameter changes it was given wait for the audio thread.
    virtual bool params_settled() const { return true; }
    virtual Status load_state(std::span<const std::uint8_t> bytes) = 0;
    virtual std::uint32_t latency() = 0;
    virtual bool has_editor() = 0;
    virtual Result<std::pair<std::uint32_t, std::uint32_t>> open_editor(void* parent) = 0;
    virtual void close_editor() = 0;
    virtual void resize_editor(std::uint32_t width, std::uint32_t height) = 0;
    virtual void take_events(std::vector<UnitEvent>& out) = 0;
    virtual Status activate() = 0;
};

class PluginProcessor {
public:
    virtual ~PluginProcessor() = default;
    virtual void start_processing() = 0;
    virtual void stop_processing() = 0;
    // Every vector holds `frames` floats; every output vector is written in full.
    virtual void process(const float* const* inputs, std::size_t n_inputs, float* const* outputs,
                         std::size_t n_outputs, std::uint32_t frames) = 0;
    // Hands waiting parameter changes to the plug-in outside the audio path, for a slot that
    // is bypassed or a rack that gets no blocks; otherwise they would wait for its next
    // processed block, and a state saved meanwhile would miss them.
    virtual void flush_params() noexcept {}
};

struct LoadedPlugin {
    std::string name;
    std::string vendor;
    std::unique_ptr<PluginUnit> unit;
    std::unique_ptr<PluginProcessor> processor;
    std::uint64_t inputs = 0;
    std::uint64_t outputs = 0;
};

}  // namespace bnk::plugins::host
