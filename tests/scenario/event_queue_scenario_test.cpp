// The host's inbound local events under a flood, on the virtual board: a
// sibling (orvictl burst, with the broker's credentials) pours 20 KB
// "/online" packages and small statuses onto the board's broker while the
// key's pairing press comes in; the flood is held at its bound and the
// press still gets through.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "board.h"

namespace {

using namespace std::chrono_literals;

const std::string kBin = "/opt/vboard/bin/";
const std::string kHome = "HOMEVB00000000A1";
const std::string kHomeKey = "homevbkey0000001";

class EventQueueScenario : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(b.provision(kHome, kHomeKey));
        ASSERT_TRUE(b.start());
        // Every topic is subscribed once the home's own are.
        ASSERT_TRUE(b.wait_for_log("[/fakeStatus/" + kHome + "/#]", 60s)) << b.logs();
    }
    Board b;
};

TEST_F(EventQueueScenario, KeyPressGetsThroughAStatusFloodHeldAtItsBound) {
    // Two floods run until the test stops them: 20 KB "/online" lists, and
    // small statuses as fast as the broker takes them, more than the host
    // can read: the broker holds a backlog for the host.
    ASSERT_EQ(0, b.sh("setsid " + kBin +
                      "orvictl burst /online --size 20480 --count 100000000 --seconds 600 > /tmp/burst.out 2>&1 "
                      "< /dev/null & echo $! > /tmp/burst.pid; setsid " +
                      kBin + "orvictl burst /jsonStatus/" + kHome +
                      "/f10000000001 --kind junk --size 512 --count 100000000 --seconds 600 > /tmp/burst2.out 2>&1 "
                      "< /dev/null & echo $! >> /tmp/burst.pid")
                     .status);
    std::string pids = b.read("/tmp/burst.pid");
    for (char &c : pids)
        if (c == '\n') c = ' ';
    // They fill the status class: what does not fit is dropped.
    ASSERT_TRUE(b.wait_for_log("local events: status queue full", 60s)) << b.read("/tmp/burst.out");

    Board::Result key = b.exec({kBin + "simsvc", "emit", "pairs", "/key", "key=matching"});
    ASSERT_EQ(0, key.status) << key.out;
    // Handled while the floods go on, not after them: a key press queued
    // behind them, at the broker or in the host, would wait for ever.
    EXPECT_TRUE(b.wait_for_log("host match status change to 3", 30s)) << "the key press was lost in the flood";
    EXPECT_EQ(0, b.sh("kill -0 " + pids).status) << "a flood ended early: " << b.read("/tmp/burst.out")
                                                 << b.read("/tmp/burst2.out");
    EXPECT_EQ(0, b.sh("kill " + pids).status);

    // Once the backlog is worked off, the status class says how many it dropped.
    EXPECT_TRUE(b.wait_for_log(
        std::regex("local events: status queue caught up .*: [0-9]+ more dropped; in all [1-9][0-9]* dropped"), 60s));
    EXPECT_EQ(std::string::npos, b.logs().find("local events: control queue full"));
}

}  // namespace
