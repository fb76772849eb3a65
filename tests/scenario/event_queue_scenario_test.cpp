// The host's inbound local events under a flood, on the virtual board: a
// sibling (orvictl burst, with the broker's credentials) pours 20 KB
// "/online" packages onto the board's broker while the key's pairing press
// comes in; the flood is held at its bound and the press still gets through.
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
        ASSERT_TRUE(b.wait_for_log("[host/info/request]", 60s)) << b.logs();
    }
    Board b;
};

TEST_F(EventQueueScenario, KeyPressGetsThroughAStatusFloodHeldAtItsBound) {
    // The flood runs until the test stops it.
    ASSERT_EQ(0, b.sh("setsid " + kBin +
                      "orvictl burst /online --size 20480 --count 100000000 --seconds 600 > /tmp/burst.out 2>&1 "
                      "< /dev/null & echo $! > /tmp/burst.pid")
                     .status);
    const std::string burst_pid = b.read("/tmp/burst.pid");
    // It fills the status class: what does not fit is dropped.
    ASSERT_TRUE(b.wait_for_log("local events: status queue full", 60s)) << b.read("/tmp/burst.out");

    Board::Result key = b.exec({kBin + "simsvc", "emit", "pairs", "/key", "key=matching"});
    ASSERT_EQ(0, key.status) << key.out;
    // Handled while the flood still holds its backlog at the bound, not
    // after it: a key press queued behind the flood would wait for ever.
    EXPECT_TRUE(b.wait_for_log("host match status change to 3", 30s)) << "the key press was lost in the flood";
    EXPECT_EQ(0, b.sh("kill -0 " + burst_pid).status) << "the flood ended early: " << b.read("/tmp/burst.out");
    EXPECT_EQ(0, b.sh("kill " + burst_pid).status);

    // Once the backlog is worked off, the status class says how many it dropped.
    EXPECT_TRUE(b.wait_for_log(
        std::regex("local events: status queue caught up .*: [0-9]+ more dropped; in all [1-9][0-9]* dropped"), 60s));
    EXPECT_EQ(std::string::npos, b.logs().find("local events: control queue full"));
}

}  // namespace
