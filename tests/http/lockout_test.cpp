// Idle connections cannot lock a token holder out of the control API: held
// connections that never carried an admitted request are the first to go,
// one address holds at most its share, and a silent socket is dropped soon.
#include "api_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace marvok::test::http {
namespace {

using namespace std::chrono_literals;

sim::http::Options with_token()
{
    sim::http::Options options;
    options.token = token;
    return options;
}

// Holds `count` idle connections spread over `sources`, then asks as the
// token holder from an address of its own: it must be answered within a
// second, every round.
void token_holder_gets_in(const std::vector<std::string>& sources, int count)
{
    Api api(with_token());
    for (int round = 0; round < 3; ++round) {
        std::vector<Socket> idle;
        for (int i = 0; i < count; ++i)
            idle.emplace_back(sources[static_cast<std::size_t>(i) % sources.size()], api.address(), api.port());
        std::this_thread::sleep_for(100ms);  // let the server take them all in
        const auto start = std::chrono::steady_clock::now();
        Socket holder(random_loopback().text, api.address(), api.port());
        ASSERT_TRUE(holder.connected());
        ASSERT_TRUE(holder.send(request(api, "GET", "/api/plant")));
        const auto answer = holder.receive(1s);
        EXPECT_EQ(status_of(answer.bytes), 200) << "round " << round << ": " << answer.bytes;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "round " << round;
    }
}

// 100 idle connections from one address, over the cap of 64.
TEST(HttpLockout, IdleConnectionsFromOneAddressDoNotKeepATokenHolderOut)
{
    token_holder_gets_in({random_loopback().text}, 100);
}

// 100 idle connections from four addresses, none over its own share.
TEST(HttpLockout, IdleConnectionsFromSeveralAddressesDoNotKeepATokenHolderOut)
{
    token_holder_gets_in({random_loopback().text, random_loopback().text, random_loopback().text,
                          random_loopback().text},
                         100);
}

// Admitted connections are kept: a newcomer that would need one of them to
// go is the one refused, and the held ones still answer.
TEST(HttpLockout, AdmittedConnectionsAreNotClosedForNewcomers)
{
    sim::http::Options options = with_token();
    options.max_connections = 4;
    Api api(options);
    std::vector<Socket> held;
    for (int i = 0; i < 4; ++i) {
        held.emplace_back(random_loopback().text, api.address(), api.port());
        ASSERT_TRUE(held.back().send(request(api, "GET", "/api/plant")));
        ASSERT_EQ(status_of(held.back().receive(2s).bytes), 200);
    }
    Socket newcomer(random_loopback().text, api.address(), api.port());
    EXPECT_TRUE(newcomer.receive(2s).closed);  // no room: closed unanswered
    for (auto& socket : held) {
        ASSERT_TRUE(socket.send(request(api, "GET", "/api/plant")));
        EXPECT_EQ(status_of(socket.receive(2s).bytes), 200);
    }
}

// A connection that sends nothing is closed after the first request's
// two seconds, well before the five a whole request may take.
TEST(HttpLockout, ASilentConnectionIsClosedSoon)
{
    Api api(with_token());
    Socket silent(random_loopback().text, api.address(), api.port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.receive(4s).closed);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GT(took, 1500ms);
    EXPECT_LT(took, 3500ms);
}

}  // namespace
}  // namespace marvok::test::http
