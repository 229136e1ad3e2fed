#pragma once
// Listening to a capture endpoint outside the mic chain (set-up meters, the chain test,
// the soundboard's recorder): every packet becomes mono float samples handed to a sink.
#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/audio.hpp"
#include "result.hpp"

namespace bnk::engine {

class CaptureSink {
public:
    virtual ~CaptureSink() = default;
    // One packet of mono samples; `stop` is the runner's stop flag.
    virtual void on_packet(std::span<const float> samples, std::atomic<bool>& stop) = 0;
};

// Two peak slots ("empty" or a value), read and cleared by their owner.
struct LevelRecord {
    std::mutex m;
    std::array<std::optional<float>, 2> peaks;
};

class LevelSink final : public CaptureSink {
public:
    LevelSink(std::shared_ptr<LevelRecord> record, std::size_t slot) : record_(std::move(record)), slot_(slot) {}
    void on_packet(std::span<const float> samples, std::atomic<bool>& stop) override;

private:
    std::shared_ptr<LevelRecord> record_;
    std::size_t slot_;
};

struct SharedSamples {
    std::mutex m;
    std::vector<float> samples;
};

class AppendSink final : public CaptureSink {
public:
    explicit AppendSink(std::shared_ptr<SharedSamples> buffer) : buffer_(std::move(buffer)) {}
    void on_packet(std::span<const float> samples, std::atomic<bool>& stop) override;

private:
    std::shared_ptr<SharedSamples> buffer_;
};

// Appends until the buffer holds `target` samples, then raises the stop flag.
class AppendUpToSink final : public CaptureSink {
public:
    AppendUpToSink(std::shared_ptr<SharedSamples> buffer, std::size_t target)
        : buffer_(std::move(buffer)), target_(target) {}
    void on_packet(std::span<const float> samples, std::atomic<bool>& stop) override;

private:
    std::shared_ptr<SharedSamples> buffer_;
    std::size_t target_;
};

// Runs on the calling thread until `stop` is set. Errors while running are dropped;
// only opening failures end it early.
Status run_capture_stream(platform::AudioSystem& audio, std::string_view endpoint, std::atomic<bool>& stop,
                          CaptureSink& sink);

}  // namespace bnk::engine
