#pragma once
// With BNK_BUSY_LOOPS set in the environment ("all", or a count), a test binary that
// includes this runs every test under busy loops (see BusyLoops).
#include <gtest/gtest.h>

#include "platform_pulse/busy_loops.hpp"

namespace bnk::test {

class BusyLoopsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (const auto n = busy_loops_wanted()) {
            loops_ = std::make_unique<BusyLoops>(*n);
            std::printf("under %zu busy loops\n", loops_->size());
        }
    }
    void TearDown() override { loops_.reset(); }

private:
    std::unique_ptr<BusyLoops> loops_;
};

inline ::testing::Environment* const kBusyLoopsEnvironment =
    ::testing::AddGlobalTestEnvironment(new BusyLoopsEnvironment);

}  // namespace bnk::test
