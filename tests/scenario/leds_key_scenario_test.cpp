// The board's status LEDs and configuration key on the virtual board, at
// real time: the LEDs read back from the board's records of every write the
// daemon made to their brightness files (times on the monotonic clock this
// test shares), the key pressed through its input device (orvictl key), the
// host's states set by events on the board's broker (simsvc emit).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "lan_scenario.h"
#include "led_record.h"

namespace {

using lan_scenario::eventually;
using std::chrono::seconds;

const std::string kBin = "/opt/vboard/bin/";
const std::string kHome = "HOMEVB00000000A1";
const std::string kHomeKey = "homevbkey0000001";
// A lighting network key: the host is paired, its system LED steadily on.
const std::string kQnetKey = "5a5a0001";
enum { SYS = 0, CORE, CAN, RS485, NET };
// One tick of the LED thread, in ms: the tolerance of a phase's average.
const double kTickMs = 10;

double mono_now() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// True when the SQLite file at `path` exists and holds a table `name`.
bool has_table(const std::string &path, const char *name) {
    if (access(path.c_str(), F_OK) != 0) return false;
    sqlite3 *db = nullptr;
    bool found = false;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE name = ?", -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
            found = sqlite3_step(st) == SQLITE_ROW;
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return found;
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class PanelScenario : public ::testing::Test {
  protected:
    void boot() {
        ASSERT_TRUE(b_.provision(kHome, kHomeKey, kQnetKey));
        ASSERT_TRUE(b_.start());
    }

    std::vector<led_record::change_t> changes(int led) const {
        return led_record::changes(b_.read(std::string("/vboard/leds/") + led_record::kFiles[led] + ".log"));
    }

    // The blink of `led` after `since`, over its first `n` whole cycles from
    // its first switch-on after `since`: the median cycle (switch-on to the
    // next), on phase and off phase. A write the busy machine let through
    // late lengthens one phase and shortens the next; the median over three
    // cycles or more keeps what the LED thread meant.
    struct cycles_t {
        int n = 0;
        double period_ms = 0, on_ms = 0, off_ms = 0;
    };
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    cycles_t cycles_since(int led, double since, int n) const {
        const std::vector<led_record::change_t> c = changes(led);
        size_t i = 0;
        while (i < c.size() && (c[i].at <= since || !c[i].on))
            ++i;
        std::vector<double> period, on, off;
        cycles_t r;
        for (; i + 2 < c.size() && r.n < n; i += 2, ++r.n) {
            period.push_back((c[i + 2].at - c[i].at) * 1000);
            on.push_back((c[i + 1].at - c[i].at) * 1000);
            off.push_back((c[i + 2].at - c[i + 1].at) * 1000);
        }
        r.period_ms = median(period);
        r.on_ms = median(on);
        r.off_ms = median(off);
        return r;
    }

    // `led` blinks `on_ms` on and `off_ms` off, its cycle and its phases
    // within a tick over `n` whole cycles after `since` (three or more).
    ::testing::AssertionResult blinks(int led, double since, double on_ms, double off_ms, int n) const {
        const double wait = n * (on_ms + off_ms) / 1000 + 2 * (on_ms + off_ms) / 1000 + 10;
        const bool got = eventually([&] { return cycles_since(led, since, n).n >= n; },
                                    std::chrono::milliseconds(static_cast<long>(wait * 1000)));
        const cycles_t c = cycles_since(led, since, n);
        if (!got)
            return ::testing::AssertionFailure()
                   << led_record::kShort[led] << ": " << c.n << " of " << n << " cycles came\n"
                   << b_.read(std::string("/vboard/leds/") + led_record::kFiles[led] + ".log").substr(0, 4000);
        // A tick, or a tenth of a slow pattern's shorter phase, for the
        // cycle: it runs edge to edge of the same kind, so a recorder that
        // reads every change late shifts both ends alike. The phases are
        // stamped as the recorder reads each edge, and on a loaded machine
        // one kind of read can come tens of milliseconds late every cycle:
        // they get a quarter of the shorter phase. Both still tell every
        // pattern of the table from the others; the pace itself (no drift,
        // absolute deadlines) is pinned over many cycles below and measured
        // by bench/led_pacing.
        const double tol = std::max(kTickMs, std::min(on_ms, off_ms) / 10);
        const double phase_tol = std::max(kTickMs, std::min(on_ms, off_ms) / 4);
        if (std::fabs(c.period_ms - (on_ms + off_ms)) > tol || std::fabs(c.on_ms - on_ms) > phase_tol ||
            std::fabs(c.off_ms - off_ms) > phase_tol)
            return ::testing::AssertionFailure()
                   << led_record::kShort[led] << ": cycles of " << c.period_ms << " ms, " << c.on_ms << " ms on, "
                   << c.off_ms << " ms off over " << c.n << " cycles, not " << on_ms << "/" << off_ms;
        return ::testing::AssertionSuccess();
    }

    // `led` stays `on` (1) or dark (0): its last change made it so, and it
    // has not changed for 1.5 s (longer than any blink's phase but the
    // unpaired host's 5 s).
    ::testing::AssertionResult steady(int led, int on, seconds timeout = seconds(20)) const {
        auto is = [&] {
            const std::vector<led_record::change_t> c = changes(led);
            const int now_on = c.empty() ? 0 : c.back().on;
            return now_on == on && (c.empty() || mono_now() - c.back().at > 1.5);
        };
        if (eventually(is, timeout)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << led_record::kShort[led] << " is not steadily " << (on ? "on" : "off") << ": "
               << b_.exec({kBin + "orvictl", "leds", "--once"}).out;
    }

    // The normal display: the system and network LEDs on, the others dark.
    void wait_normal() {
        for (int led : {SYS, NET})
            ASSERT_TRUE(steady(led, 1, seconds(60))) << b_.logs();
        for (int led : {CORE, CAN, RS485})
            ASSERT_TRUE(steady(led, 0));
    }

    // An event of the host's services on the board's broker.
    void emit(const std::string &topic, const std::string &pair) {
        const Board::Result r = b_.exec({kBin + "simsvc", "emit", "pairs", topic, pair});
        ASSERT_EQ(0, r.status) << topic << " " << pair << r.out;
    }

    // `orvictl key ARGS` on the board.
    void key(std::vector<std::string> args) {
        args.insert(args.begin(), {kBin + "orvictl", "key"});
        const Board::Result r = b_.exec(args);
        ASSERT_EQ(0, r.status) << r.out;
    }

    Board b_;
};

// ---- The LEDs ---------------------------------------------------------------------------

// One board at real time through the host's states in turn, each pattern
// checked from the recorded writes.
TEST_F(PanelScenario, EachStateShowsItsPatternOnItsLed) {
    struct Row {
        const char *topic, *pair;
        int led;
        double on_ms, off_ms;  // off_ms 0: steady (on_ms 1 lit, 0 dark)
        int cycles;
    } rows[] = {
        {"/key", "key=matching", SYS, 1000, 1000, 5},
        {"/host", "matching=matched", SYS, 1, 0, 0},
        {"/host", "cannet=unpair", CAN, 1000, 1000, 5},
        {"/host", "cannet=idle", CAN, 0, 0, 0},
        {"/host", "485net=fault", RS485, 100, 100, 8},
        {"/host", "485net=normal", RS485, 1, 0, 0},
        {"/host", "net=unconnect", NET, 0, 0, 0},
        {"/host", "net=connect", NET, 1, 0, 0},
        {"/host", "matching=unmatch", SYS, 1000, 5000, 5},
        {"/key", "key=sdRestore", CORE, 1000, 1000, 5},
        {"/key", "key=reset", NET, 100, 100, 8},
        {"/host", "reset=done", SYS, 0, 0, 0},
    };
    boot();
    wait_normal();
    for (const Row &r : rows) {
        const double since = mono_now();
        emit(r.topic, r.pair);
        if (r.off_ms > 0)
            EXPECT_TRUE(blinks(r.led, since, r.on_ms, r.off_ms, r.cycles)) << r.pair;
        else
            EXPECT_TRUE(steady(r.led, static_cast<int>(r.on_ms))) << r.pair;
    }
    // The reset is done: every LED dark.
    for (int led : {CORE, CAN, RS485, NET})
        EXPECT_TRUE(steady(led, 0)) << led;
}

TEST_F(PanelScenario, ACanFaultBlinksUntilANormalEventLightsTheCanLedSteadily) {
    boot();
    wait_normal();
    const double since = mono_now();
    emit("/host", "cannet=fault");
    EXPECT_TRUE(blinks(CAN, since, 100, 100, 10));
    emit("/host", "cannet=normal");
    EXPECT_TRUE(steady(CAN, 1));
    EXPECT_TRUE(steady(SYS, 1));
}

TEST_F(PanelScenario, ABackupWhilePairingLeavesThePairingBlinkOnTheSystemLed) {
    boot();
    wait_normal();
    const double pairing = mono_now();
    emit("/key", "key=matching");
    ASSERT_TRUE(blinks(SYS, pairing, 1000, 1000, 3));
    const double backup = mono_now();
    emit("/key", "key=backup");
    // The backup job runs; this host is not active, so it fails at once and
    // the core LED shows the failure while the system LED keeps pairing.
    EXPECT_TRUE(b_.wait_for_log("host is not active, nothing is uploaded")) << b_.logs();
    EXPECT_TRUE(blinks(CORE, backup, 100, 100, 10));
    EXPECT_TRUE(steady(NET, 0));
    EXPECT_TRUE(blinks(SYS, backup, 1000, 1000, 3));
}

TEST_F(PanelScenario, AFailedBackupBlinksTheCoreLedThirtySecondsThenTheDisplayReturns) {
    boot();
    wait_normal();
    const double since = mono_now();
    emit("/host", "backup=fail");
    // The other LEDs go dark while it shows.
    EXPECT_TRUE(steady(NET, 0));
    EXPECT_TRUE(blinks(CORE, since, 100, 100, 140));
    // 150 blinks in all, then the core LED dark again and the network LED back on.
    ASSERT_TRUE(steady(CORE, 0, seconds(40)));
    std::vector<double> ons, offs;
    for (const led_record::change_t &ch : changes(CORE))
        if (ch.at > since) (ch.on ? ons : offs).push_back(ch.at);
    ASSERT_EQ(150u, ons.size());
    ASSERT_EQ(150u, offs.size());
    // The LED thread keeps to the clock: each switch-on, less its place on
    // a 200 ms grid, stays where the first ones were (the median of the
    // last twenty against the first twenty, so that a stamp the busy
    // machine let through late does not count), to within a tick over the
    // 30 s. A thread that slept 10 ms after each sweep would fall behind by
    // its every late wake-up, 3,000 of them.
    auto grid_offset = [&](size_t from) {
        std::vector<double> at;
        for (size_t i = from; i < from + 20; ++i)
            at.push_back(ons[i] - ons.front() - 0.2 * static_cast<double>(i));
        return median(at);
    };
    EXPECT_NEAR(0, (grid_offset(130) - grid_offset(0)) * 1000, kTickMs);
    EXPECT_TRUE(steady(NET, 1));
    EXPECT_TRUE(steady(SYS, 1));
}

// ---- The key --------------------------------------------------------------------------------

TEST_F(PanelScenario, SixPressesPutTheHostIntoPairingWithTheSystemLedBlinking) {
    boot();
    wait_normal();
    const double since = mono_now();
    key({"press", "6"});
    ASSERT_TRUE(b_.wait_for_log("--------enter matching -------------")) << b_.logs();
    EXPECT_TRUE(b_.wait_for_log(std::regex("host match status change to [23]"))) << b_.logs();
    EXPECT_TRUE(blinks(SYS, since, 1000, 1000, 3));
    // As a person sees it (the pace itself is judged above, over cycles: one
    // late write on a loaded machine stretches a single phase).
    const std::string line = b_.exec({kBin + "orvictl", "leds", "--once"}).out;
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(sys blink \d+\.\d\ds/\d+\.\d\ds  core off)"))) << line;
}

// Two presses ask to confirm a backup (the core LED blinks five times, then
// the question is withdrawn); asked again, one more press starts it.
TEST_F(PanelScenario, TwoPressesAskToConfirmABackupAndOneMoreStartsIt) {
    boot();
    wait_normal();
    const std::string asked = "a gesture of 2 presses";
    const double since = mono_now();
    key({"press", "2"});
    ASSERT_TRUE(b_.wait_for_log(asked)) << b_.logs();
    // The confirmation: the core LED blinks slowly, the others dark.
    EXPECT_TRUE(blinks(CORE, since, 1000, 1000, 3));
    EXPECT_TRUE(steady(NET, 0, seconds(5)));
    // Unanswered, it ends: the normal display again.
    ASSERT_TRUE(steady(CORE, 0));
    EXPECT_TRUE(steady(NET, 1));

    key({"press", "2"});
    ASSERT_TRUE(eventually([&] { return count_of(b_.logs(), asked) >= 2; }, seconds(20))) << b_.logs();
    EXPECT_EQ(std::string::npos, b_.logs().find("enter_backup_state")) << "the withdrawn question answered";
    const double started = mono_now();
    key({"press"});
    ASSERT_TRUE(b_.wait_for_log("enter_backup_state....")) << b_.logs();
    // The backup job runs; this host is not active, so it fails at once and
    // the core LED shows the failure.
    EXPECT_TRUE(b_.wait_for_log("host is not active, nothing is uploaded")) << b_.logs();
    EXPECT_TRUE(blinks(CORE, started, 100, 100, 10));
}

// Gestures that mean nothing leave the host as it was; presses shorter
// than the debounce are not counted at all.
TEST_F(PanelScenario, BouncesAndMeaninglessGesturesChangeNothing) {
    boot();
    wait_normal();
    struct Row {
        const char *what;
        std::vector<std::vector<std::string>> presses;  // orvictl key runs, back to back
        int counted;                                    // presses the key counts
        bool pairs;                                     // the gesture is the pairing one
    } rows[] = {
        {"twenty presses, off the production line", {{"press", "20"}}, 20, false},
        {"twenty bounces then six presses", {{"press", "20", "--down", "0", "--up", "20"}, {"press", "6"}}, 6, true},
        {"three presses", {{"press", "3"}}, 3, false},
    };
    for (const Row &r : rows) {
        const std::string before = b_.logs();
        for (const auto &p : r.presses)
            key(p);
        const std::string end = "a gesture of " + std::to_string(r.counted) + " presses";
        ASSERT_TRUE(eventually([&] { return count_of(b_.logs(), end) > count_of(before, end); }, seconds(20)))
            << r.what << b_.logs();
        const std::string after = b_.logs();
        EXPECT_EQ(count_of(before, "touch one times!") + r.counted, count_of(after, "touch one times!")) << r.what;
        EXPECT_EQ(count_of(before, "enter matching") + (r.pairs ? 1 : 0), count_of(after, "enter matching"))
            << r.what;
    }
    EXPECT_EQ(std::string::npos, b_.logs().find("factory reset")) << b_.logs();
}

// Held 10 s, the key resets the host; the reboot waits for the key's
// release, however late, and the board comes back as a new host.
TEST_F(PanelScenario, HoldingTheKeyTenSecondsResetsTheHostAndTheRebootWaitsForTheRelease) {
    boot();
    wait_normal();
    const std::string config = "/data/domivault/data/orvi_params.json";
    const std::string old_config = b_.read(config);
    ASSERT_NE(std::string::npos, old_config.find(kHome));
    // The old home's data, where each kind lives.
    const char *home_data[] = {"/data/domivault/data/config_buffer", "/data/domivault/home.db",
                               "/data/domivault/deviceStatus/02aabb000001", "/data/domivault/sqlite.tmp"};
    for (const char *f : home_data)
        b_.write(f, "old home");
    const std::string lights = b_.host_path("/data/domivault/data/tovra_info.db");
    ASSERT_TRUE(eventually([&] { return access(lights.c_str(), F_OK) == 0; }, seconds(30)));
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(lights.c_str(), &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "CREATE TABLE old_home(x)", nullptr, nullptr, nullptr));
    sqlite3_close(db);

    key({"down"});
    ASSERT_TRUE(b_.wait_for_log("the Home Host is ready to factory reset", seconds(30))) << b_.logs();
    ASSERT_TRUE(eventually([&] { return b_.read("/data/domivault/data/system_oper.log").find("]reset") !=
                                        std::string::npos; },
                           seconds(60)))
        << b_.logs();
    for (const char *f : home_data)
        EXPECT_EQ(-1, access(b_.host_path(f).c_str(), F_OK)) << f;
    EXPECT_FALSE(has_table(lights, "old_home"));
    EXPECT_EQ(std::string::npos, b_.read(config).find(kHome));
    ASSERT_TRUE(b_.wait_for_log("waiting for the key's release before rebooting")) << b_.logs();
    // Still held, for as long again as the reboot would otherwise take to come.
    const auto held = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - held < seconds(3)) {
        EXPECT_EQ(std::string::npos, b_.logs().find("======reset done")) << "rebooting with the key held";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_FALSE(b_.ran("reboot"));

    key({"up"});
    ASSERT_TRUE(b_.wait_for_log("======reset done,will reboot after 5s =======")) << b_.logs();
    ASSERT_TRUE(b_.wait_ran("reboot", seconds(40))) << b_.logs();
    ASSERT_TRUE(b_.wait_for_log("vboard: reboot", seconds(20))) << b_.logs();
    // The new boot: a host with no home, new credentials, none of the old lights.
    ASSERT_TRUE(eventually([&] {
        const std::string log = b_.logs();
        const size_t at = log.rfind("vboard: reboot");
        return at != std::string::npos && log.find("randomkey -> ", at) != std::string::npos;
    }, seconds(60))) << b_.logs();
    const std::string fresh = b_.read(config);
    EXPECT_EQ(std::string::npos, fresh.find(kHome)) << fresh;
    std::smatch m_old, m_new;
    const std::regex rk("\"randomkey\":\\s*\"([^\"]+)\"");
    ASSERT_TRUE(std::regex_search(old_config, m_old, rk));
    ASSERT_TRUE(eventually([&] { return std::regex_search(b_.read(config), rk); }, seconds(30)));
    const std::string now_config = b_.read(config);
    ASSERT_TRUE(std::regex_search(now_config, m_new, rk));
    EXPECT_NE(m_old[1].str(), m_new[1].str());
    EXPECT_FALSE(has_table(lights, "old_home"));
    // Unpaired: the system LED blinks 1 s on, 5 s off.
    EXPECT_TRUE(blinks(SYS, mono_now(), 1000, 5000, 3));
}

// A key pressed since before the daemon started (stuck) never resets the
// host, however long it stays down; once released it works as usual.
TEST_F(PanelScenario, AKeyHeldSinceBootNeverResetsTheHost) {
    b_.set_state("key", "held");
    boot();
    ASSERT_TRUE(b_.wait_for_log("has not been released since start: ignored", seconds(30))) << b_.logs();
    // Two watchdog feeds later the key has been down for more than 10 s of
    // the daemon's own clock.
    const std::string feed = "feed watchdog";
    const size_t feeds = count_of(b_.logs(), feed);
    ASSERT_TRUE(eventually([&] { return count_of(b_.logs(), feed) >= feeds + 2; }, seconds(40))) << b_.logs();
    key({"up"});
    key({"press", "6"});
    ASSERT_TRUE(b_.wait_for_log("--------enter matching -------------")) << b_.logs();
    const std::string log = b_.logs();
    EXPECT_EQ(std::string::npos, log.find("factory reset")) << log;
    EXPECT_EQ(std::string::npos, b_.read("/data/domivault/data/system_oper.log").find("reset"));
    EXPECT_NE(std::string::npos, b_.read("/data/domivault/data/orvi_params.json").find(kHome));
}

}  // namespace
