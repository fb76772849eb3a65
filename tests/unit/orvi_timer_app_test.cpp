// The schedule store on a store of the test's own with a clock the test
// sets: next runs in the UTC+8 frame, the operations' return codes, the due
// check (what runs, when, and what never runs twice or a month late), the
// schedule list's read-back, the change notices, the model's capacity, the
// clock's synchronisation report and the scheduled restart's next time.
// Commands to bus devices are captured at the publishers' sink, events at
// the event loop's recorder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "event_publish_capture.h"
#include "orvi_event_post.h"
#include "orvi_field.h"
#include "orvi_json.h"
#include "orvi_mid_config.h"
#include "orvi_product.h"
#include "orvi_testing.h"
#include "orvi_timer_service.h"
#include "orvi_timer_store.h"
#include "posted_events.h"
#include "product_subdev.h"
#include "scratch_root.h"

using namespace publish_test;

namespace {

// The default action given to add(): switch power on. Its printed form is what most read-back
// entries compare against.
const char kPowOn[] = R"({"opt":["Pow"],"p":[1]})";
// MAC of the device that most store tests register as a CAN device of model 70101.
const char kCan[] = "02aa00000001";
// Every registered device gets this key, and commands() opens each captured pack with it. A device
// registered with another key would make its commands unreadable here.
const char kKey[] = "devicekey0000001";

// The time the store sees. SetUp points list_.clock at fake_clock, so each assignment to g_now
// moves the store's clock.
time_t g_now = 0;
time_t fake_clock() {
    return g_now;
}

// Wall-clock epoch seconds of a time of the UTC+8 frame, "YYYY-MM-DD HH:MM:SS".
time_t at(const char *frame_text) {
    // Zero-initialised, so fields sscanf leaves unset (tm_isdst, tm_wday) stay 0. sscanf fills the
    // calendar numbers as written and they are adjusted below.
    struct tm t {};
    sscanf(frame_text, "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
           &t.tm_sec);
    // struct tm counts years from 1900 and months from 0, so "2026-03-02" becomes tm_year 126 and
    // tm_mon 2.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // timegm reads the fields as UTC whatever TZ says. Subtracting TIMER_FRAME_OFFSET turns a
    // frame time into real epoch seconds. Callers that need frame seconds add the offset back.
    return timegm(&t) - TIMER_FRAME_OFFSET;
}

// "YYYY-MM-DD HH:MM" of a broken-down frame time.
std::string minute_text(const struct tm &t) {
    // "YYYY-MM-DD HH:MM" needs 16 characters plus the terminator, so 32 leaves room.
    char b[32];
    // Seconds are dropped, so the tests compare next runs to the minute only.
    strftime(b, sizeof b, "%Y-%m-%d %H:%M", &t);
    return b;
}

// The schedules' frame is broken down as local time: the tests run in UTC,
// as the board does, whatever the machine's zone.
class FrameZone {
  public:
    // had_ keeps apart an unset TZ and one set to any value, so the destructor can restore exactly
    // what it found.
    FrameZone() {
        const char *tz = getenv("TZ");
        had_ = tz != nullptr;
        if (tz) saved_ = tz;
        // "UTC0" is the POSIX form of UTC with no offset. tzset makes later local-time conversions
        // in the process use it.
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    // Restores or removes TZ, then calls tzset again so conversions after the test use the
    // machine's own zone.
    ~FrameZone() {
        if (had_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    bool had_ = false;
    std::string saved_;
};

// Each case gives a frame time, a day mask and a minute, and the next run expected to the minute.
// An after_today of true skips the current day's run, so MONDAY at 07:30 on a Monday 07:30 goes to
// the following Monday, 2026-03-09.
TEST(TimerNextRun, EdgeCasesOfTheFrame) {
    FrameZone zone;
    struct Case {
        const char *what;
        const char *now;
        int pday, hour, min;
        bool after_today;
        // An empty string marks a mask the function must refuse with -1. The mask of 128 is the
        // only such case here.
        const char *next;  // "" when refused
    } cases[] = {
        {"Monday only, set after its time on a Monday", "2026-03-02 08:00:00", MONDAY, 7, 30, false,
         "2026-03-09 07:30"},
        {"Monday only, set before its time on a Monday", "2026-03-02 07:00:00", MONDAY, 7, 30, false,
         "2026-03-02 07:30"},
        {"in its own minute", "2026-03-02 07:30:40", MONDAY, 7, 30, false, "2026-03-02 07:30"},
        {"once, its minute passed today", "2026-03-02 08:00:00", SINGLE, 7, 30, false, "2026-03-03 07:30"},
        {"once, its minute still to come", "2026-03-02 07:00:00", SINGLE, 7, 30, false, "2026-03-02 07:30"},
        {"every day, after it ran", "2026-03-02 07:30:00", EVERYDAY, 7, 30, true, "2026-03-03 07:30"},
        {"Monday only, after it ran", "2026-03-02 07:30:00", MONDAY, 7, 30, true, "2026-03-09 07:30"},
        {"weekend days, from a Wednesday", "2026-03-04 12:00:00", SATURDAY | SUNDAY, 9, 0, false,
         "2026-03-07 09:00"},
        {"an earlier hour with a later minute has passed", "2026-03-02 08:10:00", MONDAY | TUESDAY, 7, 50,
         false, "2026-03-03 07:50"},
        {"across the year's end", "2026-12-31 23:59:30", EVERYDAY, 0, 0, false, "2027-01-01 00:00"},
        {"a mask of 128", "2026-03-02 07:00:00", 128, 7, 30, false, ""},
    };
    // Cases are independent: each builds its own date and output, and nothing carries over between
    // them.
    for (const Case &c : cases) {
        orvi_date_t d;
        d.pday = c.pday;
        d.hour = c.hour;
        d.min = c.min;
        // Zeroed so that a refused case leaves a defined struct. It is only read when a run was
        // found.
        struct tm next {};
        // at() returns real epoch seconds. Adding TIMER_FRAME_OFFSET back gives frame seconds,
        // which the function breaks down as UTC under FrameZone. For "in its own minute", 07:30:40
        // still yields 07:30 that day, so the running minute counts as not yet passed.
        const time_t s = timer_next_run(at(c.now) + TIMER_FRAME_OFFSET, d, c.after_today, &next);
        // A refusal is checked only through the -1 return; next is ignored then.
        if (c.next[0] == '\0') {
            EXPECT_EQ(-1, s) << c.what;
        } else {
            EXPECT_EQ(c.next, minute_text(next)) << c.what;
        }
    }
}

TEST(TimerSwitchName, FirstSwOptionOfTheCommand) {
    // "Sw" followed by 70 'x' characters inside the opt array. The function reports no name for
    // it, so a switch name has a length limit.
    const std::string too_long = std::string(R"({"opt":["Sw)") + std::string(70, 'x') + R"("],"p":[1]})";
    struct Case {
        const char *cmd;
        const char *name;  // "" when there is none
    } cases[] = {
        {R"({"opt":["Sw1","Pow"],"p":[1,1]})", "Sw1\""},
        {R"({"opt":["Pow","Sw2"],"p":[1,0]})", "Sw2\""},
        {R"({"opt":["Pow"],"p":[1]})", ""},
        {R"({"opt":"Sw1","p":[1]})", ""},
        {R"({"p":[1]})", ""},
        {"not json", ""},
        {too_long.c_str(), ""},
    };
    // The name returned includes the closing quote, so "Sw1" yields Sw1" and a return of 4. The
    // first "Sw" option in the opt array wins, wherever it sits, for example Sw2 after Pow.
    for (const Case &c : cases) {
        std::string name;
        const int n = timer_node_switch_name_get(c.cmd, &name);
        // The return is the name's length. A command without an opt array (opt a plain string, opt
        // missing, or not JSON) expects 0.
        EXPECT_EQ(static_cast<int>(strlen(c.name)), n) << c.cmd;
        // The name's text is only compared when one was found.
        if (n > 0) {
            EXPECT_EQ(c.name, name) << c.cmd;
        }
    }
}

// The due check keeps to the wall clock's 20-second marks, so a schedule
// runs just after its minute starts, whenever the thread last woke and
// however the clock was stepped.
TEST(TimerCheckPace, EachCheckLandsJustAfterTheNextTwentySecondMark) {
    // 1767225600 is divisible by 60, so t0 falls on a 20-second mark as well as a minute.
    const int64_t t0 = int64_t{1767225600} * 1000;  // a whole minute
    struct Case {
        const char *what;
        int64_t wall_ms;
        unsigned delay_ms;
    } cases[] = {
        {"right on a mark", t0, 20000 + TIMER_CHECK_LAG_MS},
        {"just after a mark", t0 + TIMER_CHECK_LAG_MS, 20000},
        {"mid-period", t0 + 7500, 12500 + TIMER_CHECK_LAG_MS},
        {"just before the next mark", t0 + 19999, 1 + TIMER_CHECK_LAG_MS},
        {"a second before a minute", t0 + 59000, 1000 + TIMER_CHECK_LAG_MS},
        {"before the epoch (a clock never set)", -2500, 2500 + TIMER_CHECK_LAG_MS},
    };
    for (const Case &c : cases) {
        // The delay runs to the next 20-second mark plus TIMER_CHECK_LAG_MS. A time exactly on a
        // mark waits a whole period, so a check never fires at 0. A time just TIMER_CHECK_LAG_MS
        // after a mark waits exactly 20000 ms. At -2500 ms the delay is 2500 plus the lag, so
        // times before the epoch round to the mark above them.
        const unsigned d = timer_check_delay_ms(c.wall_ms);
        EXPECT_EQ(c.delay_ms, d) << c.what;
        // For every case, wall time plus delay lands TIMER_CHECK_LAG_MS after a mark of the
        // TIMER_CHECK_PERIOD_MS grid.
        EXPECT_EQ(TIMER_CHECK_LAG_MS, (c.wall_ms + d) % TIMER_CHECK_PERIOD_MS) << c.what;
    }
}

// While it waits for its mark the thread looks at the wall clock at least
// once a TIMER_CHECK_SLICE_MS, so a clock stepped during the wait (the
// first calibration, a test board's step) is followed within a slice.
TEST(TimerCheckPace, ASteppedClockIsFollowedWithinASlice) {
    // A planned check time: a whole minute plus the lag, as the pacing above produces.
    const int64_t mark = int64_t{1767225600} * 1000 + TIMER_CHECK_LAG_MS;
    struct Case {
        const char *what;
        int64_t now_ms;
        unsigned slice_ms;
        int64_t mark_after;
    } cases[] = {
        {"a whole period to go", mark - 20000, TIMER_CHECK_SLICE_MS, mark},
        {"less than a slice to go", mark - 300, 300, mark},
        {"on the mark", mark, 0, mark},
        {"stepped forward past the mark", mark + 3600 * 1000, 0, mark},
        {"stepped back an hour", mark - 3600 * 1000 - 7000, TIMER_CHECK_SLICE_MS, mark - 3600 * 1000},
        {"stepped back to just before an earlier mark", mark - 40000 - 250, 250, mark - 40000},
    };
    // The function returns how long to sleep before looking at the clock again, capped at
    // TIMER_CHECK_SLICE_MS, and 0 when the mark has been reached or passed. A clock stepped
    // forward keeps the mark and answers 0, so the check runs now. A clock stepped back moves the
    // mark to the first mark of the same grid after now. For example, 40250 ms before the mark
    // gives a new mark 40000 ms earlier and a 250 ms sleep.
    for (const Case &c : cases) {
        // Each case starts from the same mark, since the function may rewrite it.
        int64_t m = mark;
        EXPECT_EQ(c.slice_ms, timer_check_slice_ms(c.now_ms, &m)) << c.what;
        EXPECT_EQ(c.mark_after, m) << c.what;
    }
}

// Either "System clock synchronized: yes" or "NTP synchronized: yes" counts, whatever spaces lead
// the line. "yesterday" does not match, so the value must be the whole word. "NTP service: active"
// alone, and empty output, do not count.
TEST(TimerClockSync, WhatCountsAsASynchronisedClock) {
    struct Case {
        const char *status;
        bool synced;
    } cases[] = {
        {"               Local time: Mon 2026-03-02 07:00:00 UTC\nSystem clock synchronized: yes\n", true},
        {"System clock synchronized: no\n              NTP service: active\n", false},
        {"      NTP synchronized: yes\n", true},
        {"System clock synchronized: yesterday\n", false},
        {"              NTP service: active\n", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.synced, timer_clock_sync_reported(c.status)) << c.status;
}

// Each test gets a fresh schedule list with the fake clock, an empty device registry, a scratch
// model configuration, the event recorder running and outbound publications captured.
class TimerStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The read-back adds with the capacity of each device's model.
        root_.write("/data/domivault/data/mid_config.json",
                    R"({"70101":{"type_value":1},"80401":{"type_value":4}})");
        // The model configuration is read only at init, so the file must be written first.
        ASSERT_EQ(0, orvi_mid_config_init());
        // Clears devices registered by earlier tests. The store looks devices up by MAC when it
        // runs or reads back a schedule.
        product_registry_reset_for_test();
        timer_app_list_init(&list_);
        // Set after init, so the list reads time from g_now and not the real clock.
        list_.clock = fake_clock;
        // Schedules added later get next runs computed from 06:00. A schedule for 06:00 on a
        // Monday therefore shows 06:00 that same day.
        g_now = at("2026-03-02 06:00:00");  // a Monday
        // Posted events are recorded from here on. posted_events_take() hands them over and
        // empties the record.
        ASSERT_EQ(0, posted_events_start());
    }
    void TearDown() override {
        // The recorder is stopped before the registry is cleared.
        posted_events_stop();
        product_registry_reset_for_test();
    }

    // All devices share kKey, so commands() can open any capture. The returned pointer is ignored
    // by the tests.
    static orvi_subdev_ptr device(const char *mac, dev_type_t type, const char *mid) {
        orvi_subdev_list_t d;
        orvi_field_set(d.mac, mac);
        orvi_field_set(d.mid, mid);
        orvi_field_set(d.key, kKey);
        d.dev_type = type;
        return product_add_subdev_to_host(&d);
    }
    // Creates the node and adds it in one step. multi selects per-switch storage and max is the
    // capacity passed for this device. Defaults are a single-switch device with room for 5
    // schedules, enabled.
    int add(const char *mac, int32_t id, int pday, int hour, int min, const char *cmd = kPowOn, int multi = 0,
            int max = 5, int enable = 1) {
        return timer_node_Add_impl(&list_, timer_node_create_impl(id, pday, hour, min, enable, cmd), mac,
                                   multi, max);
    }
    // The next run of a schedule as "YYYY-MM-DD HH:MM", "" when there is none.
    std::string next_of(const char *mac, int32_t id, const char *sw = nullptr) {
        // The lookup and the formatting happen under the list's lock, and only the resulting text
        // leaves it.
        timer_app_list_lock(&list_);
        dev_timer_t *dev = timer_dev_timer_get(&list_, mac);
        // A multi-switch device keeps a separate set of schedules per switch name. The same id can
        // exist under "Sw1\"" and "Sw2\"", so the switch must be named to find the right one.
        timer_node_t *n = sw ? timer_dev_timer_multiNode_node_get(timer_dev_timer_multiNode_get(dev, sw), id)
                             : timer_dev_timer_node_get(dev, id);
        const std::string text = n ? minute_text(n->date_active_next) : "";
        timer_app_list_unlock(&list_);
        return text;
    }
    // The list document's entries as "mac/timeid/enable/action".
    std::vector<std::string> entries(const std::string &doc) {
        std::vector<std::string> out;
        // json_ptr frees the parsed document when the function returns. Each action is printed
        // back to compact JSON so it can be compared as text.
        orvi_json::json_ptr j(cJSON_Parse(doc.c_str()));
        const cJSON *e;
        cJSON_ArrayForEach(e, cJSON_GetObjectItem(j.get(), "list")) {
            out.push_back(std::string(cJSON_GetObjectItem(e, "mac")->valuestring) + "/" +
                          std::to_string(cJSON_GetObjectItem(e, "timeid")->valueint) + "/" +
                          std::to_string(cJSON_GetObjectItem(e, "enable")->valueint) + "/" +
                          orvi_json::print(cJSON_GetObjectItem(e, "action")));
        }
        return out;
    }
    // Reads the store through the same list document it publishes, so order and content are what a
    // listener would get.
    std::vector<std::string> stored() { return entries(timer_app_list_get_Timedat_impl(&list_)); }
    static std::vector<posted_event_t> posted(orvi_event_loop_t event) {
        // Takes every recorded event and keeps only the asked kind. The others are dropped from
        // the record for good.
        std::vector<posted_event_t> out;
        for (const posted_event_t &e : posted_events_take())
            if (e.event == event) out.push_back(e);
        return out;
    }
    // The commands the due check sent to bus devices, opened.
    static std::vector<std::string> commands() {
        std::vector<std::string> out;
        // rfind with position 0 is a prefix test. Only device requests are kept, and each pack is
        // opened with the shared key.
        for (const sent_t &s : PublishCapture::sent())
            if (s.topic.rfind("/jsonRequest/", 0) == 0) out.push_back(s.topic + " " + open_pack(s, kKey));
        return out;
    }

    // Members are built in this order and destroyed in reverse. The scratch root outlives the
    // capture and the zone.
    ScratchRoot root_;
    PublishCapture capture_;
    FrameZone zone_;
    timer_app_list_t list_;
};

// Steps run in order against one store, so each answer depends on those before it. For example,
// the sixth add is refused with -3 until the delete of id 5 makes room. -2 is a duplicate id. -1
// covers zero or negative capacity, a multi-switch flag on a non-central-control device, and a
// multi-switch add without a switch name.
TEST_F(TimerStoreTest, AddModifyAndDeleteAnswerAsTheStoreReports) {
    device(kCan, DEV_TYPE_CAN, "70101");
    const char *multi = "02cc00000001";
    device(multi, DEV_TYPE_CENTCTRL, "70201");
    const char *sw1 = R"({"opt":["Sw1"],"p":[1]})";
    const char *sw2 = R"({"opt":["Sw2"],"p":[1]})";
    // A schedule without a command is not created.
    EXPECT_EQ(nullptr, timer_node_create_impl(1, 127, 8, 0, 1, nullptr));
    // Nor is one with a mask of 128, while 127 passes the mask check above.
    EXPECT_EQ(nullptr, timer_node_create_impl(1, 128, 8, 0, 1, kPowOn));
    struct Step {
        const char *what;
        std::function<int()> run;
        int expect;
    } steps[] = {
        {"first of five", [&] { return add(kCan, 1, EVERYDAY, 7, 30); }, 0},
        {"second", [&] { return add(kCan, 2, EVERYDAY, 7, 31); }, 0},
        {"third", [&] { return add(kCan, 3, EVERYDAY, 7, 32); }, 0},
        {"fourth", [&] { return add(kCan, 4, EVERYDAY, 7, 33); }, 0},
        {"fifth", [&] { return add(kCan, 5, EVERYDAY, 7, 34); }, 0},
        {"sixth of a five-schedule model", [&] { return add(kCan, 6, EVERYDAY, 7, 35); }, -3},
        {"an id that exists", [&] { return add(kCan, 3, MONDAY, 9, 0); }, -2},
        {"no capacity", [&] { return add("02aa00000009", 1, EVERYDAY, 7, 30, kPowOn, 0, 0); }, -1},
        {"a model without schedules", [&] { return add("02aa00000009", 1, EVERYDAY, 7, 30, kPowOn, 0, -1); },
         -1},
        {"multi-switch flag of another device kind", [&] { return add(kCan, 7, EVERYDAY, 7, 30, sw1, 1); },
         -1},
        {"multi-switch without a switch", [&] { return add(multi, 1, EVERYDAY, 7, 30, kPowOn, 1); }, -1},
        {"switch 1, first", [&] { return add(multi, 1, EVERYDAY, 8, 0, sw1, 1); }, 0},
        {"switch 1, second", [&] { return add(multi, 2, EVERYDAY, 8, 1, sw1, 1); }, 0},
        {"switch 2 holds its own ids", [&] { return add(multi, 1, EVERYDAY, 9, 0, sw2, 1); }, 0},
        {"switch 2, an id only it has", [&] { return add(multi, 8, EVERYDAY, 9, 8, sw2, 1); }, 0},
        {"modify an existing schedule",
         [&] { return timer_node_Modify_impl(&list_, kCan, 2, MONDAY, 6, 45, 1, kPowOn, 0); }, 0},
        {"modify a missing one",
         [&] { return timer_node_Modify_impl(&list_, kCan, 9, MONDAY, 6, 45, 1, kPowOn, 0); }, -1},
        {"modify by the switch of the new command",
         [&] { return timer_node_Modify_impl(&list_, multi, 1, MONDAY, 6, 0, 1, sw2, 1); }, 0},
        {"modify on a switch without that schedule",
         [&] { return timer_node_Modify_impl(&list_, multi, 8, MONDAY, 6, 0, 1, sw1, 1); }, -1},
        {"delete an existing schedule", [&] { return timer_app_delete_impl(&list_, kCan, 5, 0); }, 0},
        {"room made by the delete", [&] { return add(kCan, 6, EVERYDAY, 7, 35); }, 0},
        {"delete a missing id", [&] { return timer_app_delete_impl(&list_, kCan, 42, 0); }, 0},
        {"delete on a device without schedules",
         [&] { return timer_app_delete_impl(&list_, "02aa00000009", 1, 0); }, 0},
        {"delete an id one switch holds", [&] { return timer_app_delete_impl(&list_, multi, 8, 1); }, 0},
        {"delete an id two switches hold", [&] { return timer_app_delete_impl(&list_, multi, 1, 1); }, -1},
    };
    // A failing step names itself through its description.
    for (const Step &s : steps)
        EXPECT_EQ(s.expect, s.run()) << s.what;
    // The modify moved schedule 2 to Mondays at 06:45, which is still ahead of the 06:00 clock.
    EXPECT_EQ("2026-03-02 06:45", next_of(kCan, 2));
    // Neither switch lost its schedule 1 to the ambiguous delete.
    EXPECT_EQ("2026-03-02 08:00", next_of(multi, 1, "Sw1\""));
    // The modify with an Sw2 command changed switch 2's schedule 1 to 06:00 Mondays. At the 06:00
    // clock that is the current minute, so it is due today.
    EXPECT_EQ("2026-03-02 06:00", next_of(multi, 1, "Sw2\""));
    // Entries come device by device and id by id within a device. Switch 1's entries come before
    // switch 2's, and switch 2's id 8 is gone after its delete.
    EXPECT_EQ((std::vector<std::string>{"02aa00000001/1/1/{\"opt\":[\"Pow\"],\"p\":[1]}",
                                        "02aa00000001/2/1/{\"opt\":[\"Pow\"],\"p\":[1]}",
                                        "02aa00000001/3/1/{\"opt\":[\"Pow\"],\"p\":[1]}",
                                        "02aa00000001/4/1/{\"opt\":[\"Pow\"],\"p\":[1]}",
                                        "02aa00000001/6/1/{\"opt\":[\"Pow\"],\"p\":[1]}",
                                        "02cc00000001/1/1/{\"opt\":[\"Sw1\"],\"p\":[1]}",
                                        "02cc00000001/2/1/{\"opt\":[\"Sw1\"],\"p\":[1]}",
                                        "02cc00000001/1/1/{\"opt\":[\"Sw2\"],\"p\":[1]}"}),
              stored());
}

// Five schedules at 07:30 on a Monday: every day, Monday only, Tuesday only, once at 07:31, and
// one disabled. Each pass counts the schedules it ran. The passes at 07:30:20 and 07:30:40 run
// nothing, so a minute runs each schedule once. The disabled and Tuesday schedules never run.
TEST_F(TimerStoreTest, DueCheckRunsEachScheduleOnceInItsMinute) {
    device(kCan, DEV_TYPE_CAN, "70101");
    // Marks the retained list as read, so the store's publications are posted rather than held.
    timer_app_list_reload_done(&list_);
    ASSERT_EQ(0, add(kCan, 1, EVERYDAY, 7, 30));
    ASSERT_EQ(0, add(kCan, 2, MONDAY, 7, 30, R"({"opt":["Lum"],"p":[20]})"));
    ASSERT_EQ(0, add(kCan, 3, TUESDAY, 7, 30, R"({"opt":["Lum"],"p":[90]})"));
    ASSERT_EQ(0, add(kCan, 4, SINGLE, 7, 31, R"({"opt":["Pow"],"p":[0]})"));
    ASSERT_EQ(0, add(kCan, 5, EVERYDAY, 7, 30, kPowOn, 0, 5, 0));
    // Drops the events the adds posted, so only the due checks' events are counted below.
    posted_events_take();
    struct Pass {
        const char *clock;
        int runs;
    } passes[] = {
        {"2026-03-02 07:29:50", 0}, {"2026-03-02 07:30:00", 2}, {"2026-03-02 07:30:20", 0},
        {"2026-03-02 07:30:40", 0}, {"2026-03-02 07:31:10", 1}, {"2026-03-02 07:31:30", 0},
    };
    for (const Pass &p : passes)
        EXPECT_EQ(p.runs, timer_app_check(&list_, at(p.clock))) << p.clock;
    // Commands go to /jsonRequest/ followed by the home MAC and the device MAC.
    const std::string to = std::string("/jsonRequest/") + kHomeMac + "/" + kCan + " ";
    EXPECT_EQ(
        (std::vector<std::string>{
            to +
                R"({"t":"cmd","opt":["Pow"],"p":[1],"mac":"02aa00000001","sub":"02aa00000001","mid":"70101"})",
            to +
                R"({"t":"cmd","opt":["Lum"],"p":[20],"mac":"02aa00000001","sub":"02aa00000001","mid":"70101"})",
            to +
                R"({"t":"cmd","opt":["Pow"],"p":[0],"mac":"02aa00000001","sub":"02aa00000001","mid":"70101"})"}),
        commands());
    // The one-time schedule has no next run to check, since it was disabled instead of
    // rescheduled.
    EXPECT_EQ("2026-03-03 07:30", next_of(kCan, 1));
    EXPECT_EQ("2026-03-09 07:30", next_of(kCan, 2));
    EXPECT_EQ("2026-03-03 07:30", next_of(kCan, 3));
    // Three events: the list after the 07:30 pass, then the disabled one-time schedule's
    // UpdateTiming broadcast (mday 0, enable 0), then the list after the 07:31 pass.
    const std::vector<posted_event_t> ev = posted_events_take();
    // The one-time schedule is announced disabled, and the list goes out
    // after each pass that ran something.
    ASSERT_EQ(3u, ev.size());
    EXPECT_EQ(ORVI_EVENT_TIMER_INFO, ev[0].event);
    EXPECT_EQ(ORVI_EVENT_TIMER_BROADCAST, ev[1].event);
    EXPECT_EQ(R"({"t":"UpdateTiming","mac":"02aa00000001","timeid":4,"mday":0,"hour":7,"min":31,"enable":0,)"
              R"("action":{"opt":["Pow"],"p":[0]}})",
              ev[1].text);
    EXPECT_EQ(ORVI_EVENT_TIMER_INFO, ev[2].event);
    // Index 3 is id 4, after ids 1 to 3, now with enable 0.
    EXPECT_EQ("02aa00000001/4/0/{\"opt\":[\"Pow\"],\"p\":[0]}", entries(ev[2].text)[3]);
    // Disabled, it does not run the next day.
    EXPECT_EQ(0, timer_app_check(&list_, at("2026-03-03 07:31:00")));
}

// The host comes back after the minute passed: nothing runs and both schedules move to their next
// real run. A later check runs only a schedule whose stored next run is the current minute. At
// 2026-04-09 07:30 the Monday schedule, whose next run was 2026-03-09 07:30, does not run,
// although the day of the month and the minute match.
TEST_F(TimerStoreTest, MissedMinuteMovesToTheNextRealRunNeverAMonthLate) {
    device(kCan, DEV_TYPE_CAN, "70101");
    ASSERT_EQ(0, add(kCan, 1, MONDAY, 7, 30));
    ASSERT_EQ(0, add(kCan, 2, EVERYDAY, 7, 30, R"({"opt":["Lum"],"p":[50]})"));
    struct Pass {
        const char *what;
        const char *clock;
        int runs;
        const char *next1, *next2;
    } passes[] = {
        {"the host was down across 07:30", "2026-03-02 07:35:00", 0, "2026-03-09 07:30", "2026-03-03 07:30"},
        {"the next real run", "2026-03-03 07:30:05", 1, "2026-03-09 07:30", "2026-03-04 07:30"},
        {"the clock set back into the minute that ran", "2026-03-03 07:30:01", 0, "2026-03-09 07:30",
         "2026-03-04 07:30"},
        {"a month on, same day of the month and minute", "2026-04-09 07:30:00", 1, "2026-04-13 07:30",
         "2026-04-10 07:30"},
        {"the clock set back by weeks", "2026-03-20 07:00:00", 0, "2026-03-23 07:30", "2026-03-20 07:30"},
    };
    for (const Pass &p : passes) {
        // Each pass is checked on its run count and on both next runs afterwards.
        EXPECT_EQ(p.runs, timer_app_check(&list_, at(p.clock))) << p.what;
        // When the clock was set back weeks, to 2026-03-20 07:00, both next runs were recomputed
        // from that time: the coming Monday 03-23 and 07:30 the same day.
        EXPECT_EQ(p.next1, next_of(kCan, 1)) << p.what;
        EXPECT_EQ(p.next2, next_of(kCan, 2)) << p.what;
    }
    // Only the every-day schedule ran: once on the 3rd, once when the clock
    // reached the 9th of April (its schedule of the 4th was missed).
    EXPECT_EQ(2u, commands().size());
}

TEST_F(TimerStoreTest, CommandReachesTheDeviceAsTheControlPathWantsIt) {
    timer_app_list_reload_done(&list_);
    // A device whose MAC is 14 characters long, with model 80401.
    device("02b10000001401", DEV_TYPE_TOVRA, "80401");
    device(kCan, DEV_TYPE_CAN, "70101");
    // The others are not JSON, target an unregistered MAC, or have no "p" member.
    ASSERT_EQ(0, add("02b10000001401", 1, EVERYDAY, 7, 30, R"({"opt":["Sw2"],"p":[1]})"));
    ASSERT_EQ(0, add(kCan, 1, EVERYDAY, 7, 30, "not json"));
    ASSERT_EQ(0, add("02aa00000077", 1, EVERYDAY, 7, 30));  // never registered
    ASSERT_EQ(0, add(kCan, 2, EVERYDAY, 7, 30, R"({"opt":["Pow"]})"));
    // All four count as run, even those the code sends nothing for.
    EXPECT_EQ(4, timer_app_check(&list_, at("2026-03-02 07:30:00")));
    // A gang of a multi-gang light goes out under its switch's MAC; the
    // others are not sent, and each moved on to the next day all the same.
    const std::vector<std::string> sent = commands();
    ASSERT_EQ(1u, sent.size());
    // The device's MAC is cut to its first 12 characters in both "mac" and "sub".
    EXPECT_NE(
        std::string::npos,
        sent[0].find(
            R"({"t":"cmd","opt":["Sw2"],"p":[1],"mac":"02b100000014","sub":"02b100000014","mid":"80401"})"))
        << sent[0];
    for (const char *mac : {kCan, "02aa00000077"})
        EXPECT_EQ("2026-03-03 07:30", next_of(mac, 1)) << mac;
    EXPECT_EQ("2026-03-03 07:30", next_of(kCan, 2));
}

// The retained list as the host publishes it: the payload from the host's
// identifier, each action an object.
std::string retained(const std::string &entries, const char *from = kHostMac) {
    // The payload is wrapped as the host publishes it: sender MAC, empty sub, model 70502 and a
    // Timedat list.
    return std::string(R"({"mac":")") + from +
           R"(","sub":"","mid":"70502","plaintext":{"t":"Timedat","list":[)" + entries + "]}}";
}
std::string entry(const char *mac, int id, const char *action = R"({"opt":["Pow"],"p":[0]})",
                  int enable = 1) {
    // Every entry runs daily (mask 127) at 07:30, and only the MAC, id, action and enable vary.
    return std::string(R"({"mac":")") + mac + R"(","timeid":)" + std::to_string(id) + R"(,"action":)" +
           action + R"(,"mday":127,"hour":7,"min":30,"enable":)" + std::to_string(enable) + "}";
}
int reload(timer_app_list_t *list, const std::string &payload) {
    // The parsed payload is freed when reload returns. The return is the store's answer: 1, 0 or
    // -1 in these tests.
    orvi_json::json_ptr j(cJSON_Parse(payload.c_str()));
    return timer_app_list_reload_impl(list, j.get());
}

// Retained entry 1 carries p 0 and the app's earlier add carries p 1. The read-back keeps p 1, so
// a schedule already in the store wins over the retained one. The entry without action or time is
// dropped. The entry for the unregistered 02aa00000002 is held but still listed.
TEST_F(TimerStoreTest, ScheduleSetBeforeTheReadBackIsMergedWithTheRetainedList) {
    device(kCan, DEV_TYPE_CAN, "70101");
    // Set by the app while the host has not read its retained list yet:
    // kept, and not published over that list.
    ASSERT_EQ(0, add(kCan, 1, EVERYDAY, 7, 30));
    // Before the retained list is read, publishing is refused with -1 so the app's list cannot
    // overwrite it.
    EXPECT_EQ(-1, timer_app_list_publish_impl(&list_));
    EXPECT_TRUE(posted(ORVI_EVENT_TIMER_INFO).empty());
    const std::string list = entry(kCan, 1) + "," + entry(kCan, 2, R"({"opt":["Lum"],"p":[10]})") + "," +
                             entry("02aa00000002", 1) + "," + R"({"mac":"02aa00000001","timeid":3})";
    // 1 marks the first list read.
    EXPECT_EQ(1, reload(&list_, retained(list)));
    const std::vector<std::string> all = {"02aa00000001/1/1/{\"opt\":[\"Pow\"],\"p\":[1]}",
                                          "02aa00000001/2/1/{\"opt\":[\"Lum\"],\"p\":[10]}",
                                          "02aa00000002/1/1/{\"opt\":[\"Pow\"],\"p\":[0]}"};
    EXPECT_EQ(all, stored());
    // The read-back itself posts the merged list once.
    std::vector<posted_event_t> info = posted(ORVI_EVENT_TIMER_INFO);
    ASSERT_EQ(1u, info.size());
    EXPECT_EQ(all, entries(info[0].text));
    // The device of the waiting entry registers: its schedule is back and
    // runs like the others.
    EXPECT_EQ(1u, timer_app_list_held_count(&list_));
    device("02aa00000002", DEV_TYPE_CAN, "70101");
    // Retrying after the device registers places the held entry. It returns the number placed,
    // empties the held set and posts the list again.
    EXPECT_EQ(1, timer_app_list_held_retry(&list_));
    EXPECT_EQ(0u, timer_app_list_held_count(&list_));
    EXPECT_EQ(all, stored());
    EXPECT_EQ("2026-03-02 07:30", next_of("02aa00000002", 1));
    EXPECT_EQ(1u, posted(ORVI_EVENT_TIMER_INFO).size());
}

// Only the first list is merged, answered 1. Later ones answer 0 and change nothing.
TEST_F(TimerStoreTest, OnlyTheFirstListIsReadAndEarlierDeletesHold) {
    device(kCan, DEV_TYPE_CAN, "70101");
    // Two retained entries, ids 1 and 2, both daily at 07:30 with p 0.
    const std::string both = retained(entry(kCan, 1) + "," + entry(kCan, 2));
    // Deleted before the list was read: not brought back by it.
    EXPECT_EQ(0, timer_app_delete_impl(&list_, kCan, 2, 0));
    EXPECT_EQ(1, reload(&list_, both));
    EXPECT_EQ(std::vector<std::string>{"02aa00000001/1/1/{\"opt\":[\"Pow\"],\"p\":[0]}"}, stored());
    // Later lists are the host's own publications coming back: a schedule
    // deleted since stays deleted.
    EXPECT_EQ(0, timer_app_delete_impl(&list_, kCan, 1, 0));
    EXPECT_EQ(0, reload(&list_, both));
    EXPECT_TRUE(stored().empty());
}

// Each payload is answered -1 and adds nothing. The first comes from another MAC. The others lack
// the Timedat type, the list or the mid.
TEST_F(TimerStoreTest, ListsOfAnotherHomeOrShapeAreRefused) {
    device(kCan, DEV_TYPE_CAN, "70101");
    const std::string one = entry(kCan, 1);
    const std::string refused[] = {
        retained(one, "a0b1c2d3e4f6"),
        R"({"mac":"a0b1c2d3e4f5","sub":"","mid":"70502","plaintext":{"t":"Other","list":[]}})",
        R"({"mac":"a0b1c2d3e4f5","sub":"","mid":"70502","plaintext":{"t":"Timedat"}})",
        R"({"mac":"a0b1c2d3e4f5","sub":"","plaintext":{"t":"Timedat","list":[]}})",
    };
    for (const std::string &p : refused)
        EXPECT_EQ(-1, reload(&list_, p)) << p;
    // The refused payloads left the store empty.
    EXPECT_TRUE(stored().empty());
    // The home MAC names the home's list as well as the host's identifier.
    EXPECT_EQ(1, reload(&list_, retained(one, kHomeMac)));
}

// With no retained list ever arriving, the held list is posted when reading is marked done,
// carrying the schedules added before.
TEST_F(TimerStoreTest, WithoutARetainedListTheHeldPublicationGoesOutAtTheDeadline) {
    device(kCan, DEV_TYPE_CAN, "70101");
    ASSERT_EQ(0, add(kCan, 1, EVERYDAY, 7, 30));
    EXPECT_EQ(-1, timer_app_list_publish_impl(&list_));
    EXPECT_TRUE(posted(ORVI_EVENT_TIMER_INFO).empty());
    timer_app_list_reload_done(&list_);
    const std::vector<posted_event_t> info = posted(ORVI_EVENT_TIMER_INFO);
    ASSERT_EQ(1u, info.size());
    EXPECT_EQ(std::vector<std::string>{"02aa00000001/1/1/{\"opt\":[\"Pow\"],\"p\":[1]}"},
              entries(info[0].text));
}

// Deleting a device's schedules leaves the list document with an empty array, and the device still
// takes new schedules. An unknown MAC answers -1.
TEST_F(TimerStoreTest, EmptyingADeviceKeepsItWithoutSchedules) {
    device(kCan, DEV_TYPE_CAN, "70101");
    ASSERT_EQ(0, add(kCan, 1, EVERYDAY, 7, 30));
    ASSERT_EQ(0, add(kCan, 2, EVERYDAY, 7, 31));
    EXPECT_EQ(0, timer_dev_timer_delete(&list_, kCan));
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ("{\"t\":\"Timedat\",\"list\":[]}", timer_app_list_get_Timedat_impl(&list_));
    EXPECT_EQ(0, add(kCan, 3, EVERYDAY, 7, 32));
    EXPECT_EQ(-1, timer_dev_timer_delete(&list_, "02aa00000009"));
}

// A model with timers_max gets that capacity. A model without it gets 5, and an unknown model gets
// -1. After a re-init with an unreadable file every model answers -1, so the configuration is
// replaced rather than kept.
TEST(TimerCapacity, FromTheModelConfiguration) {
    ScratchRoot root;
    root.write("/data/domivault/data/mid_config.json",
               R"({"90001":{"type_value":3,"timers_max":3},"90002":{"type_value":3}})");
    ASSERT_EQ(0, orvi_mid_config_init());
    EXPECT_EQ(3, orvi_timer_max_quantity_get_impl("90001"));
    EXPECT_EQ(5, orvi_timer_max_quantity_get_impl("90002"));
    EXPECT_EQ(-1, orvi_timer_max_quantity_get_impl("90003"));
    root.write("/data/domivault/data/mid_config.json", "not json");
    // Its return is not checked: the test looks only at the capacity it leaves behind.
    orvi_mid_config_init();
    EXPECT_EQ(-1, orvi_timer_max_quantity_get_impl("90001"));
}

// On a match the check answers 0, moves the stored restart on by the interval in days and
// publishes /appInsInfo. For example, 3/30 23:59 plus 7 days gives 4/6. An interval of 0 still
// moves it by one day. An interval beyond ten years still stores a time, 2/28 here. Any mismatch
// of month, day or minute answers -1, stores nothing new and publishes nothing.
TEST(TimerRestart, TheNextTimeIsStoredAndAnnouncedOnTheMatch) {
    FrameZone zone;
    PublishCapture capture;
    struct Case {
        const char *what;
        const char *now;
        int month, day, hour, minute;  // the stored restart time (month 1-12)
        int interval;
        int rc;
        const char *next;  // month/day/hour/minute stored afterwards
    } cases[] = {
        {"its minute", "2026-03-02 07:30:20", 3, 2, 7, 30, 7, 0, "3/9/7/30"},
        {"across the month's end", "2026-03-30 23:59:00", 3, 30, 23, 59, 7, 0, "4/6/23/59"},
        {"an interval of 0 days", "2026-03-02 07:30:00", 3, 2, 7, 30, 0, 0, "3/3/7/30"},
        {"an interval beyond ten years", "2026-03-02 07:30:00", 3, 2, 7, 30, 100000, 0, "2/28/7/30"},
        {"a minute early", "2026-03-02 07:29:59", 3, 2, 7, 30, 7, -1, "3/2/7/30"},
        {"another day", "2026-03-03 07:30:00", 3, 2, 7, 30, 7, -1, "3/2/7/30"},
        {"another month", "2026-04-02 07:30:00", 3, 2, 7, 30, 7, -1, "3/2/7/30"},
    };
    for (const Case &c : cases) {
        // Each case starts from default host settings and an empty capture, so nothing carries
        // over between cases.
        product_host_settings_reset_for_test();
        PublishCapture::clear();
        product_set_restart_interval(c.interval);
        product_set_restart_time("month", c.month);
        product_set_restart_time("day", c.day);
        product_set_restart_time("hour", c.hour);
        product_set_restart_time("minutes", c.minute);
        // The stored month is 1 to 12, but the check takes it 0-based, hence c.month - 1.
        EXPECT_EQ(c.rc, is_host_restart_time_at(at(c.now), c.month - 1, c.day, c.hour, c.minute)) << c.what;
        const std::string next = std::to_string(product_get_restart_time_info("month")) + "/" +
                                 std::to_string(product_get_restart_time_info("day")) + "/" +
                                 std::to_string(product_get_restart_time_info("hour")) + "/" +
                                 std::to_string(product_get_restart_time_info("minutes"));
        EXPECT_EQ(c.next, next) << c.what;
        const std::vector<std::string> topics = PublishCapture::topics();
        EXPECT_EQ(c.rc == 0 ? std::vector<std::string>{"/appInsInfo"} : std::vector<std::string>{}, topics)
            << c.what;
    }
    // Later tests see default host settings again.
    product_host_settings_reset_for_test();
}

}  // namespace
