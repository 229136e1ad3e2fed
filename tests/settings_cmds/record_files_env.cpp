// The check of the files learns each file's members from the module table, which the
// running program registers as it starts; the tests that run the check alone register it
// first. The tests that start the program run in a binary without this, so that a start
// that stops registering fails them.
#include <gtest/gtest.h>

#include "lib/record_files.hpp"

namespace {

class RecordFiles : public ::testing::Environment {
public:
    void SetUp() override { bnk::lib::register_record_files(); }
};

[[maybe_unused]] ::testing::Environment* const kRecordFiles = ::testing::AddGlobalTestEnvironment(new RecordFiles);

}  // namespace
