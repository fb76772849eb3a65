// The configuration key without its threads: input events handed to the
// reader's handling, the debounce machine and the handler ticked by hand,
// the key events captured at the publishers' sink, the factory reset on a
// scratch root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "event_publish_capture.h"
#include "key_server.h"
#include "leds_server.h"
#include "orvi_port.h"
#include "panel_testing.h"
#include "scratch_root.h"

using namespace publish_test;

namespace {

struct input_event key_ev(int type, int code, int value) {
    struct input_event ev = {};
    ev.type = static_cast<unsigned short>(type);
    ev.code = static_cast<unsigned short>(code);
    ev.value = value;
    return ev;
}

uint64_t g_now_ms = 0;
uint64_t fake_now() {
    return g_now_ms;
}
// A handler that sleeps a minute away in one tick has gone into the reset
// and reboot (the reboot's stand-in returns, so it would retry for ever):
// the tick gives up and fails instead of hanging.
struct handler_never_returned {};
uint64_t g_tick_started_ms = 0;
void fake_sleep(unsigned ms) {
    g_now_ms += ms;
    if (g_now_ms - g_tick_started_ms > 60u * 1000u) throw handler_never_returned{};
}

int g_testing = 0;
int test_running() {
    return g_testing;
}
void no_op() {}
const key_factory_peers_t kPeers = {test_running, no_op, no_op};

class KeyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        key_class_init(&k_);
        key_reset_for_test();
        leds_reset_for_test();
        g_now_ms = 1000;
        g_tick_started_ms = g_now_ms;
        g_testing = 0;
        key_server_set_clock(fake_now, fake_sleep);
        key_server_set_factory_peers(&kPeers);
        k_.released_seen.store(true);
    }
    void TearDown() override {
        key_server_set_clock(nullptr, nullptr);
        key_server_set_factory_peers(nullptr);
        key_reset_for_test();
        leds_reset_for_test();
    }
    // One 10 ms tick of the key monitor at `level`.
    void tick(int level) {
        if (rebooted_) return;
        k_.eleLevel.store(level);
        key_state_machine(&k_);
        g_tick_started_ms = g_now_ms;
        try {
            configuration_key_handler(&k_);
        } catch (const handler_never_returned &) {
            ADD_FAILURE() << "the key's handler never returned: it reset the host and rebooted";
            rebooted_ = true;
        }
        g_now_ms += KEY_TICK_MS;
    }
    // A run of ticks: 'H' pressed, 'L' released, one character a tick.
    void levels(const std::string &run) {
        for (char c : run)
            tick(c == 'H' ? KEY_LEVEL_HIGH : KEY_LEVEL_LOW);
    }
    // `n` presses of 100 ms with 100 ms between, then the 2 s that end the gesture.
    void presses(int n) {
        for (int i = 0; i < n; ++i)
            levels(std::string(10, 'H') + std::string(10, 'L'));
        levels(std::string(KEY_COUNT_RESET_TICKS, 'L'));
    }
    // The "/key" and "/host" events published since the last call, "topic class=value".
    static std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const sent_t &s : PublishCapture::sent()) {
            cJSON *j = cJSON_Parse(open_pack(s, kRandomKey).c_str());
            const cJSON *plain = cJSON_GetObjectItem(j, "plaintext");
            const cJSON *c = cJSON_GetArrayItem(cJSON_GetObjectItem(plain, "cols"), 0);
            const cJSON *d = cJSON_GetArrayItem(cJSON_GetObjectItem(plain, "dat"), 0);
            out.push_back(s.topic + " " + (cJSON_IsString(c) ? c->valuestring : "?") + "=" +
                          (cJSON_IsString(d) ? d->valuestring : "?"));
            cJSON_Delete(j);
        }
        PublishCapture::clear();
        return out;
    }

    ScratchRoot root_;
    PublishCapture capture_;
    key_class_t k_;
    bool rebooted_ = false;  // the ticks after it do nothing
};

TEST_F(KeyTest, TheReaderTakesTheKeysEventsOnly) {
    struct Case {
        struct input_event ev;
        int level;
        bool released_seen;
    } cases[] = {
        {key_ev(EV_KEY, KEY_CODE, 2), KEY_LEVEL_HIGH, false},       // repeated: held since before start
        {key_ev(EV_SYN, 0, 0), KEY_LEVEL_HIGH, false},              // synchronisation: skipped
        {key_ev(EV_KEY, KEY_CODE + 1, 0), KEY_LEVEL_HIGH, false},   // another key
        {key_ev(EV_MSC, KEY_CODE, 0), KEY_LEVEL_HIGH, false},       // not a key event
        {key_ev(EV_KEY, KEY_CODE, 0), KEY_LEVEL_LOW, true},
        {key_ev(EV_KEY, KEY_CODE, 1), KEY_LEVEL_HIGH, true},
    };
    key_class_init(&k_);
    int i = 0;
    for (const Case &c : cases) {
        key_input_event(&k_, c.ev);
        EXPECT_EQ(c.level, k_.eleLevel.load()) << i;
        EXPECT_EQ(c.released_seen, k_.released_seen.load()) << i;
        ++i;
    }
    // A press is a change from released: the first press after start counts.
    key_class_init(&k_);
    key_input_event(&k_, key_ev(EV_KEY, KEY_CODE, 1));
    EXPECT_TRUE(k_.released_seen.load());
}

// Events come whole whatever pieces the device hands over; its end ends the reader.
TEST_F(KeyTest, TheReaderJoinsEventsCutIntoPieces) {
    key_class_init(&k_);
    int p[2];
    ASSERT_EQ(0, pipe(p));
    const struct input_event evs[] = {key_ev(EV_KEY, KEY_CODE, 1), key_ev(EV_SYN, 0, 0),
                                      key_ev(EV_KEY, KEY_CODE, 0), key_ev(EV_SYN, 0, 0),
                                      key_ev(EV_KEY, KEY_CODE, 1)};
    const char *bytes = reinterpret_cast<const char *>(evs);
    const size_t total = sizeof evs;
    // Odd pieces, none of them a whole event.
    for (size_t at = 0; at < total; at += 7)
        ASSERT_LT(0, write(p[1], bytes + at, std::min<size_t>(7, total - at)));
    close(p[1]);
    key_read_events_for_test(&k_, p[0]);
    close(p[0]);
    EXPECT_EQ(KEY_LEVEL_HIGH, k_.eleLevel.load());
    EXPECT_TRUE(k_.released_seen.load());
}

TEST_F(KeyTest, DebounceCountsPressesOfFiftyMillisecondsAndMore) {
    struct Case {
        const char *what;
        std::string run;
        key_state_t state;
        int count;
    } cases[] = {
        {"nothing", "LLLL", KEY_IDLE, 0},
        {"40 ms: a bounce", "HHHH" + std::string(20, 'L'), KEY_IDLE, 0},
        {"chatter", "HLHHLHHHLHHHHL" + std::string(20, 'L'), KEY_IDLE, 0},
        {"60 ms", "HHHHHH" + std::string(20, 'L'), KEY_IDLE, 1},
        {"pressed, not yet released", std::string(30, 'H'), KEY_PRESS, 0},
        {"a bounce on release is one press", std::string(30, 'H') + "LHH" + std::string(20, 'L'), KEY_IDLE, 1},
        {"two presses", std::string(10, 'H') + std::string(10, 'L') + std::string(10, 'H') + std::string(20, 'L'),
         KEY_IDLE, 2},
        {"2 s later the count is forgotten", std::string(10, 'H') + std::string(KEY_COUNT_RESET_TICKS + 5, 'L'),
         KEY_IDLE, 0},
    };
    for (const Case &c : cases) {
        key_class_init(&k_);
        k_.released_seen.store(true);
        for (char ch : c.run) {
            k_.eleLevel.store(ch == 'H' ? KEY_LEVEL_HIGH : KEY_LEVEL_LOW);
            key_state_machine(&k_);
        }
        EXPECT_EQ(c.state, k_.state) << c.what;
        EXPECT_EQ(c.count, k_.touch_continue_count) << c.what;
    }
}

// A key pressed since before the daemon started counts for nothing until
// it has been released: stuck, it can never reset the host.
TEST_F(KeyTest, AKeyHeldSinceStartCountsOnlyAfterARelease) {
    key_class_init(&k_);  // no release seen
    testing::internal::CaptureStdout();
    levels(std::string(KEY_HOLD_RESET_TICKS + 200, 'H'));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(KEY_IDLE, k_.state);
    EXPECT_EQ(std::string::npos, log.find("factory reset")) << log;
    EXPECT_TRUE(events().empty());
    // Released and pressed again, it is a key like any other.
    key_input_event(&k_, key_ev(EV_KEY, KEY_CODE, 0));
    levels("LL");
    levels("HHHHHH");
    EXPECT_EQ(KEY_PRESS, k_.state);
}

TEST_F(KeyTest, GesturesPublishTheirKeyEvents) {
    struct Case {
        const char *what;
        int presses;
        bool ready_backup;  // a backup confirmation waits
        bool in_progress;   // a backup runs (shown on the LEDs)
        std::vector<std::string> published;
        bool ready_after;
    } cases[] = {
        {"one press", 1, false, false, {}, false},
        {"two presses ask to confirm a backup", 2, false, false, {"/key key=readyBackup"}, true},
        {"a press confirms it", 1, true, false, {"/key key=backup"}, false},
        {"two presses confirm it too", 2, true, false, {"/key key=backup"}, false},
        {"not while a backup runs", 2, false, true, {}, false},
        {"three presses", 3, false, false, {}, false},
        {"five presses pair", 5, false, false, {"/key key=matching"}, false},
        {"seventeen presses pair", 17, false, false, {"/key key=matching"}, false},
        {"eighteen do nothing off the production line", 18, false, false, {}, false},
    };
    for (const Case &c : cases) {
        key_class_init(&k_);
        k_.released_seen.store(true);
        key_reset_for_test();
        leds_reset_for_test();
        if (c.ready_backup) enter_ready_backup_state();
        if (c.in_progress) led_events_queue_add(LED_SYS, HOST_BACKUPING);
        events();
        presses(c.presses);
        EXPECT_EQ(c.published, events()) << c.what;
        EXPECT_EQ(c.ready_after, key_ready_backup()) << c.what;
        EXPECT_EQ(0, k_.touch_continue_count) << c.what;
    }
}

// A press ends a failed backup's display at once.
TEST_F(KeyTest, APressWithdrawsAFailureDisplay) {
    for (int led = 0; led < LED_NUM; ++led)
        led_events_queue_add(led, HOST_BACKUP_FAIL);
    events();
    levels(std::string(10, 'H') + "LL");
    EXPECT_EQ((std::vector<std::string>{"/host backup=interrupt", "/host restore=interrupt"}), events());
    EXPECT_EQ(0, k_.touch_continue_count);
}

// While a factory test runs the key only lights and darkens the LEDs, but a
// test that never ended does not take the key from the owner for ever.
TEST_F(KeyTest, DuringAFactoryTestTheKeyOnlyLightsTheLeds) {
    g_testing = 1;
    levels(std::string(10, 'H'));
    for (int led = 0; led < LED_NUM; ++led)
        EXPECT_EQ(LED_OPEN, leds_pattern_for_test(led).control) << led;
    levels("LL");
    for (int led = 0; led < LED_NUM; ++led)
        EXPECT_EQ(LED_CLOSE, leds_pattern_for_test(led).control) << led;
    events();
    presses(6);
    EXPECT_TRUE(events().empty());

    g_now_ms += KEY_FACTORY_TEST_MAX_MS;
    presses(6);
    EXPECT_EQ((std::vector<std::string>{"/key key=matching"}), events());
}

// The reset removes the home's data wherever it lives, links not followed,
// and leaves the rest.
TEST_F(KeyTest, FactoryResetRemovesTheHomesDataAndNothingElse) {
    const char *gone[] = {
        "/data/domivault/host.db",
        "/data/domivault/data/tovra_info.db",
        "/data/domivault/data/tovra_scene_info.db",
        "/data/domivault/data/tovra_info.db-journal",
        "/data/domivault/data/database/tovra_info.db",
        "/data/domivault/deviceStatus/02aabb000001/status",
        "/data/domivault/sqlite3.tmp",
        "/data/domivault/data/config_buffer",
    };
    const char *kept[] = {
        "/data/domivault/outside.txt",
        "/data/domivault/data/MACFile.config",
        "/data/domivault/data/system_oper.log",
        "/data/domivault/data/mid_config.json",
    };
    for (const char *dir : {"/data/domivault/deviceStatus/02aabb000001", "/data/domivault/data/database"})
        ASSERT_EQ(0, orvi_port_run_argv({"mkdir", "-p", root_.path(dir)}));
    for (const char *f : gone)
        root_.write(f, "old home");
    for (const char *f : kept)
        root_.write(f, "kept");
    ASSERT_EQ(0, symlink(root_.path("/data/domivault/outside.txt").c_str(),
                         root_.path("/data/domivault/deviceStatus/link").c_str()));
    factory_reset();
    for (const char *f : gone)
        EXPECT_FALSE(root_.exists(f)) << f;
    EXPECT_FALSE(root_.exists("/data/domivault/deviceStatus"));
    for (const char *f : kept)
        EXPECT_EQ("kept", root_.read(f)) << f;
    EXPECT_EQ((std::vector<std::string>{"/key key=reset"}), events());
    EXPECT_EQ(0, led_events_get(LED_CAN, HOST_RESETING));
}

}  // namespace
