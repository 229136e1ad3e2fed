/*
 * Provides the built-in test plug-ins, whose behaviour is chosen by name and an optional number
 * after a colon. load_internal_plugin parses that text into a ProcessorSetup and builds a unit and
 * a processor around one shared gain. The unit answers parameter and state calls, while the
 * processor turns input blocks into output and can also delay, sleep or end the process on a
 * chosen block. The gain is the one value both halves touch, so it is atomic; everything else
 * belongs to one half.
 */
#include "plugins/host/internal_plugins.hpp"

#include "platform/clock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

namespace bnk::plugins::host {

// Returns nullopt for an empty text, a lone "+", any character that is not a digit, and a value
// past 64 bits. Nothing is trimmed, so " 5" is refused too.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a last digit
        // of 5 is accepted, giving exactly UINT64_MAX, while a 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

void fail_fast() {
    // No core file: the end is deliberate and the caller only watches the exit status.
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    // abort raises SIGABRT and runs no destructors or atexit handlers, so the parent sees an end
    // by signal rather than an exit code.
    std::abort();
}

namespace {

constexpr std::uint64_t kMaxInternalParams = 4096;

struct SharedGain {
    std::atomic<double> value{0.5};
};

// The control half of a test plug-in. Id 0 is the shared gain and reaches the processor; higher
// ids live in extra_ and change no audio.
class InternalUnit final : public PluginUnit {
public:
    // Parameters after the gain ("Param 1" ...) only hold their values, for panels with
    // many parameters; they live on the host's main thread like every unit call.
    InternalUnit(std::shared_ptr<SharedGain> gain, std::uint32_t latency, std::size_t params = 1)
        : gain_(std::move(gain)), latency_(latency), extra_(params - 1, 0.5) {}

    std::vector<ParamInfo> params() override {
        std::vector<ParamInfo> out;
        out.reserve(extra_.size() + 1);
        for (std::uint32_t id = 0; id <= extra_.size(); ++id) out.push_back(info(id));
        return out;
    }

    // An unknown id fails without changing anything, while an out-of-range value is clamped. The
    // answer is read back after the store, so setting the gain to 1.7 reports value 1.0 and text
    // "2.00".
    Result<ParamInfo> set_param(std::uint32_t id, double value) override {
        if (id > extra_.size()) return fail(fmt::format("no parameter {}", id));
        value = std::clamp(value, 0.0, 1.0);
        if (id == 0) gain_->value.store(value);
        else extra_[id - 1] = value;
        return info(id);
    }

    // Eight little-endian bytes per parameter, the gain first.
    Result<std::vector<std::uint8_t>> save_state() override {
        std::vector<std::uint8_t> out;
        out.reserve(8 * (extra_.size() + 1));
        for (std::uint32_t id = 0; id <= extra_.size(); ++id) {
            // The exact bit pattern is saved, so a value survives a save and load without
            // rounding. Shifting out the low byte first fixes the order whatever the machine's
            // own.
            auto bits = std::bit_cast<std::uint64_t>(value(id));
            for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        }
        return out;
    }

    Status load_state(std::span<const std::uint8_t> bytes) override {
        const std::size_t want = 8 * (extra_.size() + 1);
        // The size is checked before any store, so a refused state leaves every parameter as it
        // was. With three parameters exactly 24 bytes are accepted.
        if (bytes.size() != want) return fail(fmt::format("state is not {} bytes", want));
        for (std::size_t id = 0; id <= extra_.size(); ++id) {
            std::uint64_t bits = 0;
            for (std::size_t i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(bytes[8 * id + i]) << (8 * i);
            const double v = std::bit_cast<double>(bits);
            if (id == 0) gain_->value.store(v);
            else extra_[id - 1] = v;
        }
        return {};
    }

    std::uint32_t latency() override { return latency_; }
    bool has_editor() override { return false; }
    Result<std::pair<std::uint32_t, std::uint32_t>> open_editor(void*) override {
        return fail("this plugin has no window of its own");
    }
    void close_editor() override {}
    void resize_editor(std::uint32_t, std::uint32_t) override {}
    void take_events(std::vector<UnitEvent>&) override {}
    Status activate() override { return {}; }

private:
    double value(std::uint32_t id) const { return id == 0 ? gain_->value.load() : extra_[id - 1]; }

    // Builds the description from the current value. The gain's text shows the factor applied to
    // the audio, so 0.25 reads "0.50"; other parameters show the plain value, "0.250".
    ParamInfo info(std::uint32_t id) const {
        ParamInfo p;
        p.id = id;
        p.name = id == 0 ? std::string("Gain") : fmt::format("Param {}", id);
        p.units = id == 0 ? "x" : "";
        p.value = value(id);
        p.text = id == 0 ? fmt::format("{:.2f}", 2.0 * p.value) : fmt::format("{:.3f}", p.value);
        p.steps = 0;
        p.default_value = 0.5;
        p.automatable = true;
        p.read_only = false;
        return p;
    }

    std::shared_ptr<SharedGain> gain_;
    std::uint32_t latency_;
    // Parameter id is at index id - 1. The constructor sizes this with params - 1, so params must
    // be at least 1 or the unsigned subtraction wraps.
    std::vector<double> extra_;
};

struct ProcessorSetup {
    bool abort_mode = false;
    std::uint64_t abort_block = 1;
    std::size_t delay = 0;
    std::uint64_t sleep_ms = 0;
    bool stereo = false;
};

// The audio half. The setup is fixed at construction, so only the gain can change while blocks are
// processed.
class InternalProcessor final : public PluginProcessor {
public:
    InternalProcessor(std::shared_ptr<SharedGain> gain, const ProcessorSetup& s)
        : gain_(std::move(gain)), setup_(s), line_(s.delay, 0.0f) {}

    void start_processing() override {}
    void stop_processing() override {}

    void process(const float* const* in, std::size_t, float* const* out, std::size_t, std::uint32_t frames) override {
        // Counted before the comparison, so block numbers start at 1: "abort:3" processes two
        // blocks and ends the process on the third, before writing its output.
        ++counter_;
        if (setup_.abort_mode && counter_ == setup_.abort_block) fail_fast();
        if (setup_.sleep_ms > 0) platform::clock().sleep_for(std::chrono::milliseconds(setup_.sleep_ms));
        // Read once, so the gain stays constant within a block. Relaxed order is enough because no
        // other data is published through this value.
        float g = static_cast<float>(2.0 * gain_->value.load(std::memory_order_relaxed));
        // Stereo needs two input and two output channels. The second gets half the gain, which
        // keeps the two distinguishable in the output.
        if (setup_.stereo) {
            for (std::uint32_t i = 0; i < frames; ++i) {
                out[0][i] = in[0][i] * g;
                out[1][i] = in[1][i] * g * 0.5f;
            }
            return;
        }
        const std::size_t m = line_.size();
        if (m > 0) {
            for (std::uint32_t i = 0; i < frames; ++i) {
                // The old sample is taken out before the new one goes into the same place, so each
                // sample reappears exactly m samples later. The line starts as zeros, so
                // "delay:256" first gives 256 samples of silence. Position and content carry over
                // between blocks, and a gain change is heard only after the delay.
                float y = line_[pos_];
                line_[pos_] = in[0][i] * g;
                out[0][i] = y;
                pos_ = (pos_ + 1) % m;
            }
            return;
        }
        for (std::uint32_t i = 0; i < frames; ++i) out[0][i] = in[0][i] * g;
    }

private:
    std::shared_ptr<SharedGain> gain_;
    ProcessorSetup setup_;
    std::vector<float> line_;
    std::size_t pos_ = 0;
    std::uint64_t counter_ = 0;
};

}  // namespace

// Fails when the switch is off or the name is unknown. Two names never come back to the caller:
// "hangload" sleeps for ever and "abortload" ends the process.
Result<LoadedPlugin> load_internal_plugin(std::string_view uid) {
    const char* env = std::getenv(kInternalEnv);
    if (env == nullptr || std::strcmp(env, "1") != 0) return fail("internal test plugins are off in this host");

    std::string_view name = uid;
    std::optional<std::string_view> arg;
    if (auto colon = uid.find(':'); colon != std::string_view::npos) {
        name = uid.substr(0, colon);
        arg = uid.substr(colon + 1);
    }
    std::uint64_t number = 0;
    bool has_number = false;
    // A missing or unreadable number is not an error: "delay", "delay:" and "delay:x" all fall
    // back to 256.
    if (arg) {
        if (auto n = parse_unsigned(*arg)) {
            number = *n;
            has_number = true;
        }
    }
    auto number_or = [&](std::uint64_t fallback) { return has_number ? number : fallback; };

    ProcessorSetup setup;
    std::uint64_t channels = 1;
    std::size_t params = 1;
    if (name == "gain") {
    } else if (name == "params") {
        // The lower bound keeps the gain present: "params:0" gives one parameter, and
        // "params:9999" gives 4096.
        params = static_cast<std::size_t>(std::clamp<std::uint64_t>(number_or(300), 1, kMaxInternalParams));
    } else if (name == "stereo") {
        setup.stereo = true;
        channels = 2;
    } else if (name == "delay") {
        // The line is capped at 48000 samples, one second at 48 kHz. "delay:0" leaves it empty,
        // and the processor then takes its direct path.
        setup.delay = static_cast<std::size_t>(std::min<std::uint64_t>(number_or(256), 48000));
    } else if (name == "hang") {
        setup.sleep_ms = number_or(50);
    } else if (name == "abort") {
        setup.abort_mode = true;
        // Block numbers start at 1, so "abort:0" is raised to 1 and acts on the first block.
        setup.abort_block = std::max<std::uint64_t>(number_or(1), 1);
    } else if (name == "hangload") {
        for (;;) platform::clock().sleep_for(std::chrono::seconds(1));
    } else if (name == "abortload") {
        fail_fast();
    } else {
        return fail(fmt::format("no internal plugin \"{}\"", name));
    }

    auto gain = std::make_shared<SharedGain>();
    LoadedPlugin p;
    p.name = "Test " + std::string(name);
    p.vendor = "Brannock";
    // The unit reports the delay length as its latency, the same number that sizes the processor's
    // line, so the two must be changed together.
    p.unit = std::make_unique<InternalUnit>(gain, static_cast<std::uint32_t>(setup.delay), params);
    p.processor = std::make_unique<InternalProcessor>(gain, setup);
    p.inputs = channels;
    p.outputs = channels;
    return p;
}

}  // namespace bnk::plugins::host
