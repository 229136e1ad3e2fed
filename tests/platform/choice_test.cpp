#include <gtest/gtest.h>

#include "platform/platform.hpp"

using bnk::platform::choose_kind;
using bnk::platform::Kind;

TEST(PlatformChoice, Table) {
    struct Case {
        std::optional<std::string_view> env;
        bool server;
        Kind kind;
        const char* reason_part;
    };
    const Case cases[] = {
        {"sim", true, Kind::Sim, "BRANNOCK_PLATFORM=sim"},
        {"linux", false, Kind::Linux, "BRANNOCK_PLATFORM=linux"},
        {std::nullopt, true, Kind::Linux, "a sound server answers"},
        {std::nullopt, false, Kind::Sim, "no sound server answers"},
        {"", false, Kind::Sim, "no sound server answers"},
        {"windows", true, Kind::Linux, "unknown BRANNOCK_PLATFORM value \"windows\""},
        {"SIM", false, Kind::Sim, "unknown BRANNOCK_PLATFORM value"},
    };
    for (const auto& c : cases) {
        int probes = 0;
        auto choice = choose_kind(c.env, [&] {
            ++probes;
            return c.server;
        });
        EXPECT_EQ(choice.kind, c.kind) << choice.reason;
        EXPECT_NE(choice.reason.find(c.reason_part), std::string::npos) << choice.reason;
        // An explicit choice never probes the machine.
        if (c.env && (*c.env == "sim" || *c.env == "linux")) {
            EXPECT_EQ(probes, 0);
        }
    }
}

TEST(PlatformChoice, MakesTheChosenKind) {
    EXPECT_EQ(bnk::platform::make_platform(Kind::Sim)->kind(), Kind::Sim);
    EXPECT_EQ(bnk::platform::make_platform(Kind::Linux)->kind(), Kind::Linux);
}
