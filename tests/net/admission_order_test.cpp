// Admission's choices in the orders a loaded machine gives: a WebSocket's handshake may
// end only after newcomers that came later were let in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "net/frame.hpp"
#include "platform/sim/sim_clock.hpp"

namespace {

using namespace std::chrono_literals;
namespace net = bnk::net;
namespace platform = bnk::platform;

struct FakeConnection final : net::Connection {
    std::atomic<bool> evicted{false};
    void stop() override {}
    void evict() override { evicted = true; }
};

struct Placed {
    std::unique_ptr<net::Slot> slot;
    std::shared_ptr<FakeConnection> connection;
};

// The server full of silent WebSockets, the last of them let in within the limits but
// its handshake still running when an idle newcomer comes in beyond the limit: when that
// handshake ends, it makes no room (nobody came in full for it); a WebSocket that came in
// full does, and the one silent longest goes.
TEST(AdmissionOrder, ALateHandshakeWithinTheLimitsMakesNoRoom) {
    auto sim = std::make_shared<platform::sim::SimClock>();
    platform::set_clock(sim);
    struct Case {
        const char* full;
        std::size_t total, per_peer;
    };
    const Case cases[] = {{"the peer's share", 16, 4}, {"the server", 4, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.full);
        auto admission = std::make_shared<net::Admission>();
        admission->limits.max_connections = c.total;
        admission->limits.max_per_peer = c.per_peer;
        const auto peer = net::SocketAddr::v4(127, 0, 0, 1, 4000);
        auto place = [&](net::Phase phase) {
            Placed p{admission->admit(admission, peer), std::make_shared<FakeConnection>()};
            if (!p.slot) return p;
            p.connection->enter(phase);
            p.slot->bind(p.connection);
            sim->advance(1ms);
            return p;
        };
        const std::size_t full = std::min(c.total, c.per_peer);
        std::vector<Placed> silent;
        for (std::size_t i = 0; i < full; ++i) {
            silent.push_back(place(net::Phase::Socket));
            ASSERT_TRUE(silent.back().slot);
        }
        Placed idle = place(net::Phase::Idle);
        ASSERT_TRUE(idle.slot);  // beyond the limit: all the others are silent sockets
        // The last silent one's handshake ends now.
        silent.back().slot->make_room();
        for (const auto& s : silent) EXPECT_FALSE(s.connection->evicted.load());
        EXPECT_FALSE(idle.connection->evicted.load());

        // A page's socket: it takes the idler's place, and once accepted the longest
        // silent one makes room.
        Placed page = place(net::Phase::Socket);
        ASSERT_TRUE(page.slot);
        EXPECT_TRUE(idle.connection->evicted.load());
        page.slot->make_room();
        EXPECT_TRUE(silent[0].connection->evicted.load());
        for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(silent[i].connection->evicted.load()) << i;
    }
    platform::set_clock(std::make_shared<platform::SystemClock>());
}

}  // namespace
