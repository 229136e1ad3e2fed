#pragma once
// The rack audio thread: takes each new block from the mapping, runs it through the
// installed slots and writes it back, keeping heartbeat, counters and timings current.
// Per block it allocates nothing, takes no lock and logs nothing.
#include "plugins/host/rack.hpp"

#include <array>

namespace bnk::plugins::host {

class RackAudioThread {
public:
    // Allocates everything the thread needs; call on the creating thread.
    RackAudioThread(std::shared_ptr<AudioLink> link, std::shared_ptr<PluginAudioMapping> mapping);
    ~RackAudioThread();
    RackAudioThread(const RackAudioThread&) = delete;
    RackAudioThread& operator=(const RackAudioThread&) = delete;

    // The thread body: runs until Quit.
    void run();

    // One pass's parts, also driven directly by tests.
    // Carries out pending commands; false once Quit was handled.
    bool handle_commands();
    void write_heartbeat();
    // Takes and processes the newest block when there is one.
    void process_pending();

    // Called after a block was copied in, before the freshness check (tests only).
    void (*after_copy)(void* arg) = nullptr;
    void* after_copy_arg = nullptr;

private:
    void run_slot(AudioSlot& slot);
    void run_bypass(AudioSlot& slot);
    // Waiting parameter changes into every installed plug-in, between blocks.
    void flush_all() noexcept;
    void discard(SlotList* list);

    std::shared_ptr<AudioLink> link_;
    std::shared_ptr<PluginAudioMapping> mapping_;
    unsigned channels_ = 1;
    std::array<std::vector<float>, 2> buffers_;
    SlotList* installed_ = nullptr;
    std::uint64_t last_ = 0;
};

}  // namespace bnk::plugins::host
