#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/credentials.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"

namespace {

using namespace bnk::platform;

struct Store {
    std::shared_ptr<SimCredentialBackend> backend = std::make_shared<SimCredentialBackend>();
    Credentials credentials{backend};
};

std::optional<std::string> read_ok(Credentials& c, std::string_view name) {
    auto r = c.read(name);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::nullopt;
}

TEST(Credentials, StoresReplacesAndRemovesEachNameApart) {
    Store s;
    EXPECT_EQ(read_ok(s.credentials, "anthropic"), std::nullopt);
    ASSERT_TRUE(s.credentials.write("anthropic", "sk-ant-first"));
    ASSERT_TRUE(s.credentials.write("obs-websocket", "hunter2"));
    ASSERT_TRUE(s.credentials.write("anthropic", "sk-ant-second"));
    EXPECT_EQ(read_ok(s.credentials, "anthropic"), "sk-ant-second");
    EXPECT_EQ(read_ok(s.credentials, "obs-websocket"), "hunter2");
    EXPECT_EQ(s.backend->stored("anthropic"), "sk-ant-second");
    EXPECT_FALSE(s.credentials.kept_for_run("anthropic"));

    ASSERT_TRUE(s.credentials.remove("anthropic"));
    EXPECT_EQ(read_ok(s.credentials, "anthropic"), std::nullopt);
    EXPECT_EQ(read_ok(s.credentials, "obs-websocket"), "hunter2");
    // A name that holds nothing counts as removed.
    EXPECT_TRUE(s.credentials.remove("anthropic"));
    EXPECT_TRUE(s.credentials.remove("lights.hue"));
    EXPECT_EQ(*s.credentials.names(), std::vector<std::string>{"obs-websocket"});
    // An empty secret is a secret like any other; removal is the callers' choice.
    ASSERT_TRUE(s.credentials.write("lights.hue", ""));
    EXPECT_EQ(read_ok(s.credentials, "lights.hue"), "");
}

TEST(Credentials, UnreachableStoreKeepsTheSecretForTheRunOnly) {
    Store s;
    ASSERT_TRUE(s.credentials.write("obs-websocket", "from-an-earlier-run"));
    s.backend->set_unavailable("no session bus answers");

    // Nothing reachable: reads answer "not stored", never an error.
    EXPECT_EQ(read_ok(s.credentials, "anthropic"), std::nullopt);
    EXPECT_EQ(read_ok(s.credentials, "obs-websocket"), std::nullopt);

    auto w = s.credentials.write("anthropic", "sk-ant-run");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().unavailable);
    EXPECT_EQ(w.error().message,
              "no session bus answers. The secret is kept for this run only and will be asked for again after a restart.");
    EXPECT_EQ(read_ok(s.credentials, "anthropic"), "sk-ant-run");
    EXPECT_TRUE(s.credentials.kept_for_run("anthropic"));
    EXPECT_EQ(s.backend->stored("anthropic"), std::nullopt);
    EXPECT_EQ(*s.credentials.names(), std::vector<std::string>{"anthropic"});

    // Removing while unreachable drops the run's copy but still says the store is
    // unreachable: it may hold an older secret.
    ASSERT_TRUE(s.credentials.write("obs-websocket", "run-copy").error().unavailable);
    auto r = s.credentials.remove("obs-websocket");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().unavailable);
    EXPECT_FALSE(s.credentials.kept_for_run("obs-websocket"));

    // The store comes back: the next write lands there and the run's copy goes.
    s.backend->set_unavailable(std::nullopt);
    ASSERT_TRUE(s.credentials.write("anthropic", "sk-ant-kept"));
    EXPECT_FALSE(s.credentials.kept_for_run("anthropic"));
    EXPECT_EQ(s.backend->stored("anthropic"), "sk-ant-kept");
    EXPECT_EQ(read_ok(s.credentials, "obs-websocket"), "from-an-earlier-run");
}

TEST(Credentials, StoreFailuresAreAnsweredAndKeepNothing) {
    struct Case {
        const char* what;
        void (SimCredentialBackend::*script)(std::optional<std::string>);
        int op;  // 0 read, 1 write, 2 remove
    };
    const Case cases[] = {
        {"read", &SimCredentialBackend::set_read_error, 0},
        {"write", &SimCredentialBackend::set_write_error, 1},
        {"remove", &SimCredentialBackend::set_remove_error, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Store s;
        ASSERT_TRUE(s.credentials.write("anthropic", "sk-ant-old"));
        (s.backend.get()->*c.script)("the keyring said no");
        CredentialError e;
        if (c.op == 0) e = s.credentials.read("anthropic").error();
        if (c.op == 1) e = s.credentials.write("anthropic", "sk-ant-new").error();
        if (c.op == 2) e = s.credentials.remove("anthropic").error();
        EXPECT_FALSE(e.unavailable);
        EXPECT_EQ(e.message, "the keyring said no");
        EXPECT_FALSE(s.credentials.kept_for_run("anthropic"));
        EXPECT_EQ(s.backend->stored("anthropic"), "sk-ant-old");
    }
}

TEST(Credentials, NamesMustBePlainText) {
    Store s;
    for (std::string_view bad : {std::string_view(""), std::string_view("two words"), std::string_view("tab\there"),
                                 std::string_view("\x7f"), std::string_view(std::string(65, 'a'))}) {
        SCOPED_TRACE(std::string(bad));
        EXPECT_FALSE(s.credentials.write(bad, "x"));
        EXPECT_FALSE(s.credentials.read(bad));
        EXPECT_FALSE(s.credentials.remove(bad));
    }
    EXPECT_EQ(s.backend->writes(), 0);
    EXPECT_TRUE(s.credentials.write(std::string(64, 'a'), "x"));
}

TEST(Credentials, EachPlatformHasOneStore) {
    auto sim = std::make_shared<sim::SimPlatform>(true);
    ASSERT_NE(sim_credentials(*sim), nullptr);
    EXPECT_EQ(&sim->credentials(), sim->credentials_ptr().get());
    ASSERT_TRUE(sim->credentials().write("anthropic", "sk-ant-x"));
    EXPECT_EQ(sim_credentials(*sim)->stored("anthropic"), "sk-ant-x");
    // Another machine keeps its own secrets.
    auto other = std::make_shared<sim::SimPlatform>(true);
    EXPECT_EQ(*other->credentials().read("anthropic"), std::nullopt);
    EXPECT_EQ(sim->credentials().store_name(), "the system keyring");
}

}  // namespace
