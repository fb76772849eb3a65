// The status LEDs without their threads: the priority queues by hand, the
// LED thread one tick at a time over brightness files under a scratch
// root, and the subscriber fed the packages the host's own publishers make.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "event_publish_capture.h"
#include "leds_server.h"
#include "orvi_port.h"
#include "panel_testing.h"
#include "scratch_root.h"

using namespace publish_test;

namespace {

const char *const kFiles[LED_NUM] = {"led_sys", "led_core", "led_CAN", "led_485", "led_net"};

class LedsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *f : kFiles) {
            const std::string file = brightness(f);
            ASSERT_EQ(0, orvi_port_run_argv({"mkdir", "-p", root_.path(file.substr(0, file.rfind('/')))}));
            root_.write(file, "");
        }
        leds_reset_for_test();
    }
    void TearDown() override { leds_reset_for_test(); }

    static std::string brightness(const char *name) { return std::string("/sys/class/leds/") + name + "/brightness"; }
    std::string lit(int led) const { return root_.read(brightness(kFiles[led])); }

    // `n` ticks; the LED's value after each.
    std::string ticks(int n, int led) {
        std::string seen;
        for (int i = 0; i < n; ++i) {
            leds_sweep_for_test();
            seen += lit(led);
        }
        return seen;
    }
    void sweep(int n) {
        for (int i = 0; i < n; ++i)
            leds_sweep_for_test();
    }
    // The LED's pattern in short: "open", "close", "loop 10/10", "times 100/100 x5".
    static std::string pattern(int led) {
        const led_class_t l = leds_pattern_for_test(led);
        switch (l.control) {
            case LED_OPEN:
                return "open";
            case LED_CLOSE:
                return "close";
            case LED_BLINK_LOOP:
                return "loop " + std::to_string(l.on_period) + "/" + std::to_string(l.off_period);
            case LED_BLINK_TIMES:
                return "times " + std::to_string(l.on_period) + "/" + std::to_string(l.off_period);
            default:
                return "?";
        }
    }
    static void every_led(int state) {
        for (int led = 0; led < LED_NUM; ++led)
            ASSERT_EQ(0, led_events_queue_add(led, state));
    }

    ScratchRoot root_;
    PublishCapture capture_;
};

// ---- The priority queue itself --------------------------------------------------------

std::string order(const led_even_queue_t &q) {
    std::string s;
    for (int i = 0; i < q.event_counts; ++i) {
        if (i) s += " ";
        s += std::to_string(q.item[i].type) + "wnbd"[q.item[i].status - 1];
    }
    return s;
}

TEST(LedQueue, NewAndRepeatedStatesGoToTheHeadAndAShownHeadIsPreempted) {
    struct Case {
        const char *what;
        std::vector<int> adds;  // -N removes N; 100 marks the head shown
        const char *order;      // type and status (w wait, n shown, b pre-empted, d done)
    } cases[] = {
        {"newest first", {5, 7, 9}, "9w 7w 5w"},
        {"a shown head is pre-empted", {5, 100, 7}, "7w 5b"},
        {"a queued state moves to the head", {5, 7, 9, 5}, "5w 9w 7w"},
        {"the head added again stays shown... as waiting", {5, 100, 5}, "5w"},
        {"removing closes the gap", {5, 7, 9, -7}, "9w 5w"},
        {"removing the head", {5, 7, -7}, "5w"},
    };
    for (const Case &c : cases) {
        led_even_queue_t q;
        led_even_queue_init(&q);
        for (int a : c.adds) {
            if (a == 100)
                q.item[0].status = HANDLE_NOW;
            else if (a < 0)
                EXPECT_EQ(0, led_even_queue_rm(&q, -a)) << c.what;
            else
                EXPECT_EQ(0, led_even_queue_add(&q, a)) << c.what;
        }
        EXPECT_EQ(c.order, order(q)) << c.what;
        for (int i = q.event_counts; i < LED_QUEUE_DEPTH; ++i)
            EXPECT_EQ(HOST_EMPTY, q.item[i].type) << c.what << " slot " << i;
    }
}

TEST(LedQueue, HoldsThirtyOneStatesAndRefusesTheThirtySecond) {
    led_even_queue_t q;
    led_even_queue_init(&q);
    for (int t = 0; t < LED_QUEUE_DEPTH; ++t)
        ASSERT_EQ(0, led_even_queue_add(&q, t)) << t;
    const std::string full = order(q);
    EXPECT_EQ(-1, led_even_queue_add(&q, 31));
    EXPECT_EQ(full, order(q));
    EXPECT_EQ(-1, led_even_queue_find(&q, 31));
    // One already queued still moves to the head of a full queue.
    EXPECT_EQ(0, led_even_queue_add(&q, 0));
    EXPECT_EQ(0, led_even_queue_find(&q, 0));
    EXPECT_EQ(-1, led_even_queue_rm(&q, 40));
}

// ---- One LED's queues ------------------------------------------------------------------

TEST_F(LedsTest, AddingAStateRemovesTheStatesItTakesThePlaceOf) {
    struct Case {
        const char *what;
        std::vector<int> before;
        int add;
        std::vector<int> gone, kept;
    } cases[] = {
        {"start-up states stand alone", {HOST_STARTING, HOST_RESETING}, HOST_POWEROFF, {HOST_STARTING, HOST_RESETING},
         {HOST_POWEROFF}},
        {"pairing and unpaired exclude each other", {HOST_PAIRING}, HOST_UNPAIR, {HOST_PAIRING}, {HOST_UNPAIR}},
        {"a restore result ends its confirmation and exit",
         {HOST_RESTORE_COMFIRM, HOST_RESTORE_EXIT, HOST_RESTORING, HOST_BACKUPING},
         HOST_RESTORE_FAIL,
         {HOST_RESTORE_COMFIRM, HOST_RESTORE_EXIT, HOST_RESTORING},
         {HOST_RESTORE_FAIL, HOST_BACKUPING}},
        {"a backup starting ends its confirmation",
         {HOST_BACKUP_COMFIRM, HOST_BACKUP_EXIT, HOST_BACKUP_FAIL, HOST_RESTORE_FAIL},
         HOST_BACKUPING,
         {HOST_BACKUP_COMFIRM, HOST_BACKUP_EXIT, HOST_BACKUP_FAIL},
         {HOST_BACKUPING, HOST_RESTORE_FAIL}},
        {"a confirmation ends nothing", {HOST_BACKUPING}, HOST_BACKUP_COMFIRM, {}, {HOST_BACKUPING, HOST_BACKUP_COMFIRM}},
    };
    for (const Case &c : cases) {
        leds_reset_for_test();
        for (int s : c.before)
            ASSERT_EQ(0, led_events_queue_add(LED_CORE, s)) << c.what;
        ASSERT_EQ(0, led_events_queue_add(LED_CORE, c.add)) << c.what;
        for (int s : c.gone)
            EXPECT_EQ(-1, led_events_get(LED_CORE, s)) << c.what << ": " << s;
        for (int s : c.kept)
            EXPECT_LE(0, led_events_get(LED_CORE, s)) << c.what << ": " << s;
    }
    EXPECT_EQ(-2, led_events_queue_add(LED_NUM, HOST_NORMAL));
    EXPECT_EQ(-2, led_events_queue_add(LED_SYS, LED_HOST_STATES));
    EXPECT_EQ(-2, led_events_queue_add(-1, HOST_NORMAL));
    EXPECT_EQ(-1, led_events_queue_rm(LED_SYS, HOST_NORMAL));
    EXPECT_EQ(-1, led_events_queue_resolve(LED_SYS, HOST_NORMAL));
}

// ---- The LED thread ---------------------------------------------------------------------

TEST_F(LedsTest, EachLedShowsTheMostUrgentOfItsStatesAndReturnsToThePreviousOne) {
    host_led_starting_api();
    sweep(1);
    EXPECT_EQ("loop 10/10", pattern(LED_SYS));
    host_led_started_api();
    sweep(1);
    const std::string normal[LED_NUM] = {"open", "close", "close", "close", "open"};
    for (int led = 0; led < LED_NUM; ++led)
        EXPECT_EQ(normal[led], pattern(led)) << led;

    // Pairing on the system LED; a backup on every LED shows on the core
    // LED only and leaves the pairing blink alone.
    ASSERT_EQ(0, led_events_queue_add(LED_SYS, HOST_PAIRING));
    every_led(HOST_BACKUPING);
    sweep(1);
    const std::string backing_up[LED_NUM] = {"loop 100/100", "open", "close", "close", "close"};
    for (int led = 0; led < LED_NUM; ++led)
        EXPECT_EQ(backing_up[led], pattern(led)) << led;

    // Pairing ends: the system LED shows the backup (dark).
    ASSERT_EQ(0, led_events_queue_resolve(LED_SYS, HOST_PAIRING));
    sweep(1);
    EXPECT_EQ("close", pattern(LED_SYS));
    // The backup ends: what was shown before it comes back.
    for (int led = 0; led < LED_NUM; ++led)
        ASSERT_EQ(0, led_events_queue_rm(led, HOST_BACKUPING));
    sweep(1);
    for (int led = 0; led < LED_NUM; ++led)
        EXPECT_EQ(normal[led], pattern(led)) << led;
    EXPECT_EQ(HOST_NORMAL, led_events_shown(LED_CORE));
    EXPECT_EQ(HOST_NET_NORMAL, led_events_shown(LED_NET));
}

// Phases last their period to the tick, and every write lands at the start
// of the brightness file, which therefore always holds just the LED's value.
TEST_F(LedsTest, ABlinkLastsItsTicksAndEachWriteReplacesTheFilesValue) {
    ASSERT_EQ(0, led_events_queue_add(LED_CAN, HOST_ABNORMAL_CAN));
    const std::string seen = ticks(60, LED_CAN);
    EXPECT_EQ(std::string(10, '1') + std::string(10, '0') + std::string(10, '1') + std::string(10, '0') +
                  std::string(10, '1') + std::string(10, '0'),
              seen);
    // A steady on after it: still one character.
    ASSERT_EQ(0, led_events_queue_add(LED_CAN, HOST_CAN_NORMAL));
    ASSERT_EQ(0, led_events_queue_rm(LED_CAN, HOST_ABNORMAL_CAN));
    EXPECT_EQ(std::string(10, '1'), ticks(10, LED_CAN));
}

// A counted blink's end runs its callback with the pattern lock free: the
// restore confirmation's end starts another blink (15/15 three times) whose
// own end adds the exit state. Run under the lock, the first would wait on
// itself for ever: the sweeps run on a thread of their own, with a deadline.
TEST_F(LedsTest, ACountedBlinksCallbackRunsWithThePatternLockFree) {
    host_led_starting_api();
    host_led_started_api();
    sweep(1);
    every_led(HOST_RESTORE_COMFIRM);
    std::atomic<bool> done{false};
    std::string core;
    std::thread sweeper([&] {
        for (int i = 0; i < 1000 && led_events_get(LED_CORE, HOST_RESTORE_EXIT) < 0; ++i) {
            leds_sweep_for_test();
            core += lit(LED_CORE);
        }
        done = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done) {
        sweeper.detach();
        FAIL() << "a sweep never ended: a pattern's callback waited on the pattern lock";
    }
    sweeper.join();
    EXPECT_TRUE(leds_pattern_lock_free_for_test());
    // Fifteen quick blinks, three slower ones, the exit's fifteen quick ones,
    // then the display before them, for good.
    std::string want;
    for (int i = 0; i < 15; ++i)
        want += std::string(10, '1') + std::string(10, '0');
    for (int i = 0; i < 3; ++i)
        want += std::string(15, '1') + std::string(15, '0');
    for (int i = 0; i < 15; ++i)
        want += std::string(10, '1') + std::string(10, '0');
    want += std::string(400, '0');
    ASSERT_LT(core.size(), want.size());
    core += ticks(static_cast<int>(want.size() - core.size()), LED_CORE);
    EXPECT_EQ(want, core);
    EXPECT_EQ(-1, led_events_get(LED_CORE, HOST_RESTORE_COMFIRM));
    EXPECT_EQ(HOST_NORMAL, led_events_shown(LED_CORE));
}

// The counted displays end and give back what was shown, once each.
TEST_F(LedsTest, CountedDisplaysEndAndReturnToThePreviousDisplayOnce) {
    struct Case {
        const char *what;
        int state;
        std::string core;  // the core LED over the whole display, one character a tick
    } cases[] = {
        {"backup failed: 30 s of 100 ms blinks", HOST_BACKUP_FAIL, [] {
             std::string s;
             for (int i = 0; i < 150; ++i)
                 s += std::string(10, '1') + std::string(10, '0');
             return s;
         }()},
        {"backup confirmation: five slow blinks, then the exit's fifteen quick ones", HOST_BACKUP_COMFIRM, [] {
             std::string s;
             for (int i = 0; i < 5; ++i)
                 s += std::string(100, '1') + std::string(100, '0');
             for (int i = 0; i < 15; ++i)
                 s += std::string(10, '1') + std::string(10, '0');
             return s;
         }()},
        {"backup done: three slow blinks", HOST_BACKUP_SUCCESS, [] {
             std::string s;
             for (int i = 0; i < 3; ++i)
                 s += std::string(100, '1') + std::string(100, '0');
             return s;
         }()},
    };
    for (const Case &c : cases) {
        leds_reset_for_test();
        host_led_starting_api();
        host_led_started_api();
        ASSERT_EQ(0, led_events_queue_add(LED_SYS, HOST_PAIRING));
        sweep(2);
        every_led(c.state);
        const std::string core = ticks(static_cast<int>(c.core.size()), LED_CORE);
        EXPECT_EQ(c.core, core) << c.what;
        // Afterwards: nothing of it is left and the core LED is dark as before, for good.
        EXPECT_EQ(std::string(500, '0'), ticks(500, LED_CORE)) << c.what;
        for (int s = HOST_RESTORE_COMFIRM; s < LED_HOST_STATES; ++s) {
            if (led_host_state_priority(s) != 2) continue;
            for (int led = 0; led < LED_NUM; ++led)
                EXPECT_EQ(-1, led_events_get(led, s)) << c.what << ": state " << s << " on " << led;
        }
        EXPECT_EQ("loop 100/100", pattern(LED_SYS)) << c.what;
        EXPECT_EQ("open", pattern(LED_NET)) << c.what;
    }
}

TEST_F(LedsTest, TheFactoryKeyHoldsTheLedsUntilTheFactoryDisplayEnds) {
    host_led_starting_api();
    host_led_started_api();
    sweep(1);
    ASSERT_EQ(0, leds_factory_switch(1));
    ASSERT_EQ(0, led_events_queue_add(LED_CAN, HOST_ABNORMAL_CAN));
    sweep(1);
    for (int led = 0; led < LED_NUM; ++led)
        EXPECT_EQ("open", pattern(led)) << led;
    host_led_factory_exit_api();
    sweep(1);
    EXPECT_EQ("loop 10/10", pattern(LED_CAN));
    EXPECT_EQ("close", pattern(LED_CORE));
    EXPECT_EQ("open", pattern(LED_SYS));
}

// ---- The subscriber ------------------------------------------------------------------------

// `cols`/`dat` as the host's own publishers put them on `topic`.
std::string event_of(const char *topic, const char *cls, const char *value) {
    PublishCapture::clear();
    EXPECT_EQ(0, event_type_1_publish(topic, cls, value, 0, nullptr));
    const std::vector<sent_t> sent = PublishCapture::sent();
    PublishCapture::clear();
    return sent.empty() ? "" : sent.back().text;
}

TEST_F(LedsTest, HostAndKeyEventsQueueTheirStates) {
    struct Case {
        const char *topic, *cls, *value;
        int led;
        std::vector<int> queued, absent;
    } cases[] = {
        {"/host", "cannet", "fault", LED_CAN, {HOST_ABNORMAL_CAN}, {HOST_CAN_UNPAIR, HOST_CAN_NORMAL, HOST_CAN_IDLE}},
        {"/host", "cannet", "normal", LED_CAN, {HOST_CAN_NORMAL}, {HOST_ABNORMAL_CAN, HOST_CAN_UNPAIR, HOST_CAN_IDLE}},
        {"/host", "485net", "unpair", LED_485, {HOST_485_UNPAIR}, {HOST_ABNORMAL_485, HOST_485_NORMAL, HOST_485_IDLE}},
        {"/host", "485net", "anything", LED_485, {HOST_485_IDLE}, {HOST_ABNORMAL_485, HOST_485_NORMAL, HOST_485_UNPAIR}},
        {"/host", "net", "unconnect", LED_NET, {HOST_ABNORMAL_NET}, {}},
        {"/host", "host", "fault", LED_SYS, {HOST_ABNORMAL_SYSTEM}, {}},
        {"/host", "matching", "unmatch", LED_SYS, {HOST_UNPAIR}, {HOST_PAIRING}},
        {"/key", "key", "matching", LED_SYS, {HOST_PAIRING}, {HOST_UNPAIR}},
        {"/key", "key", "readyBackup", LED_CAN, {HOST_BACKUP_COMFIRM}, {}},
        {"/key", "key", "backup", LED_NET, {HOST_BACKUPING}, {HOST_BACKUP_COMFIRM}},
        {"/host", "backup", "fail", LED_CORE, {HOST_BACKUP_FAIL}, {HOST_BACKUPING}},
        {"/key", "key", "sdRestore", LED_CORE, {HOST_RESTORING}, {}},
        {"/host", "restore", "success", LED_485, {HOST_RESTORE_SUCCESS}, {HOST_RESTORING}},
        {"/key", "key", "reset", LED_SYS, {HOST_RESETING}, {}},
        {"/host", "reset", "done", LED_NET, {HOST_POWEROFF}, {HOST_STARTING}},
    };
    host_led_starting_api();
    for (const Case &c : cases) {
        ASSERT_EQ(0, leds_event_handle(c.topic, event_of(c.topic, c.cls, c.value).c_str())) << c.cls << c.value;
        sweep(1);
        for (int s : c.queued)
            EXPECT_LE(0, led_events_get(c.led, s)) << c.cls << "=" << c.value << ": " << s;
        for (int s : c.absent)
            EXPECT_EQ(-1, led_events_get(c.led, s)) << c.cls << "=" << c.value << ": " << s;
    }
    // Not an event of the host: refused, nothing changes.
    EXPECT_EQ(-1, leds_event_handle("/host", "{\"t\":\"pack\",\"pack\":\"nope\"}"));
    EXPECT_EQ(-1, leds_event_handle("/host", "not json"));
    EXPECT_EQ(-1, leds_event_handle("/other", event_of("/host", "net", "unconnect").c_str()));
}

}  // namespace
