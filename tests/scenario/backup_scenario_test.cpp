// Backup and restore on two virtual boards, each with its own LAN and cloud
// (simcloud with the maintenance service). Board A holds a home (rooms,
// lights, a schedule), is active with its cloud-backup switch on, and backs
// up on the key event (orvictl backup start); its archive is copied from A's
// service store into B's under the same id, as the service would hand it to
// another host of the same owner, and B restores it on the cloud's request
// (orvictl restore cloud). Broken archives reach B the same way (or through
// its card) and must leave it as it was, serving and not rebooted. The two
// boards live for the whole suite: each case leaves them as it found them.
#include <cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "board.h"
#include "lan_scenario.h"
#include "orvi_cloud_hosts.h"
#include "orvi_product.h"

namespace {

using namespace lan_scenario;
using namespace std::chrono_literals;

const std::string kBoardBin = "/opt/vboard/bin/";
const std::string kSimcloud = ORVI_BINARY_DIR "/bin/simcloud";
const std::string kHome = "HOMEBK00000000A1";
const std::string kHomeKey = "homebkkey0000001";
const char kRooms[] = R"([{"id":5001,"sId":1,"name":"Living"}])";
const char kDevices[] =
    R"([{"mac":"02b100000011","macId":17,"name":"l1","roomId":5001,"mid":"70314","hid":"t","key":"tovradevkey00001","ver":"1","vender":"1"},)"
    R"({"mac":"02b100000012","macId":18,"name":"l2","roomId":5001,"mid":"70314","hid":"t","key":"tovradevkey00001","ver":"1","vender":"1"}])";

// The state an archive carries: the data folder's top-level files and its
// "init", "data" and "configs" trees, less what changes on a running board
// without anyone asking (the stores the broker and Redis write on their own,
// logs, the configuration's rotating copies) and the model plug-ins the
// board itself refreshes at every boot.
const char kStateFiles[] =
    "{ find . -maxdepth 1 -type f; find ./init ./data ./configs -type f 2>/dev/null; } | "
    "grep -v -e '/mosquitto.db$' -e '/host.rdb$' -e '/appendonlydir/' -e '[.]log$' -e '/params_file_bk' "
    "-e '/loglevel.config$' -e '^./data/lib/' | LC_ALL=C sort | xargs -r md5sum";

struct Side {
    std::unique_ptr<Board> board;
    std::vector<std::thread> background;
    std::string cloud() const { return board->dir() + "/cloud"; }
};

Side g_a, g_b;

std::string slurp_text(const std::string &p) {
    return slurp(p);
}

void cloud_up(Side &s) {
    mkdir(s.cloud().c_str(), 0755);
    const std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" >> " + s.cloud() + ".out 2>&1", "sh",
                                           kSimcloud, "--dir", s.cloud(), "--web", s.board->dir() + "/vboard/pki"};
    Board *b = s.board.get();
    s.background.emplace_back([b, argv] { b->lan(argv); });
    ASSERT_TRUE(eventually(
        [&] {
            return s.board->exec({"curl", "-sS", "-o", "/dev/null", std::string("https://") + ORVI_IMS_HOST + "/"})
                       .status == 0;
        },
        60s))
        << slurp_text(s.cloud() + ".out");
}

Board::Result tool(Side &s, std::vector<std::string> args) {
    args.insert(args.begin(), kBoardBin + "orvictl");
    return s.board->exec(args);
}

std::string state_of(Side &s) {
    return s.board->sh(std::string("cd /data/domivault && ") + kStateFiles).out;
}

// The app's view of the registry: asked for light l1's status, the host
// finds its record (a light it does not hold is "not Unbind").
bool knows_light(Side &s) {
    // The host answers a sealed query only from an app bound since its start.
    s.board->lan({kOrvictl, "app", "--i", "0", "--key", kHomeKey, "--expect", "UBindok", "--wait", "5000",
                  R"({"t":"UBind","mac":"miniApp","devCnt":0})"});
    s.board->lan({kOrvictl, "app", "--status", "02b100000011", "--key", kHomeKey, "--i", "0", "--json", "--wait",
                  "5000"});
    const std::string log = s.board->logs();
    const size_t unknown = log.rfind("'02b100000011' is not Unbind!");
    const size_t held = log.rfind("'02b100000011' json data is NULL");
    return held != std::string::npos && (unknown == std::string::npos || held > unknown);
}

// The host serves its LAN: the app's binding is answered.
bool serves(Side &s) {
    return s.board
               ->lan({kOrvictl, "app", "--i", "0", "--key", kHomeKey, "--expect", "UBindok", "--wait", "5000",
                      R"({"t":"UBind","mac":"miniApp","devCnt":0})"})
               .status == 0;
}

// B up again on its flash, with its cloud (a board's stop ends its LAN), and
// its host listening on the event topics a restore request comes by: it
// subscribes them a few seconds after it serves. The new boot's daemon log
// starts empty.
void restart_b() {
    ASSERT_TRUE(g_b.board->restart());
    ASSERT_NO_FATAL_FAILURE(cloud_up(g_b));
    ASSERT_TRUE(g_b.board->wait_for_log("[restore/cloud/touch]", 60s)) << g_b.board->logs();
    ASSERT_TRUE(g_b.board->wait_for_log("backup_0 subscribe [/host] success", 60s)) << g_b.board->logs();
}

// A served archive at B's service under `id`, said to come from `mac`.
void serve_at_b(long id, const std::string &archive, const std::string &mac) {
    mkdir((g_b.cloud() + "/ims").c_str(), 0755);
    std::ofstream(g_b.cloud() + "/ims/" + std::to_string(id) + ".tar", std::ios::binary) << archive;
    std::ofstream(g_b.cloud() + "/ims/" + std::to_string(id) + ".mac") << mac;
}

std::string host_id(Side &s) {
    std::string id = s.board->read("/data/domivault/data/MACFile.config");
    return id.substr(0, id.find_first_of("\r\n \t"));
}

// Runs a shell script on the test's side in `dir`; its status.
int here(const std::string &dir, const std::string &script) {
    const std::string cmd = "cd '" + dir + "' && (" + script + ") >/dev/null 2>&1";
    return system(cmd.c_str());
}

// An archive as the engineer's commands make one: the inner tar of the folder
// `tree` holds under home/root/backup/domivault, encrypted by openssl with
// the default key, its md5sum line (or `md5_line` instead), and the outer
// tar. `extra` runs in the inner tree's parent before the inner tar is made
// and may add members (`inner_args`).
// With `from_b` the tree is a copy of B's data folder as it is now.
std::string command_archive(const std::string &work, const std::string &md5_line = "",
                            const std::string &extra = "", const std::string &inner_args = "",
                            bool from_b = false) {
    here(work, "rm -rf w && mkdir -p w/home/root/backup/domivault/data w/home/root/backup/domivault/configs "
               "w/home/root/backup/domivault/init");
    if (from_b)
        here(work, "cp -a '" + g_b.board->host_path("/data/domivault") +
                       "/.' w/home/root/backup/domivault/ && rm -rf w/home/root/backup/domivault/data/lib && "
                       "find w/home/root/backup/domivault -mindepth 1 -maxdepth 1 ! -type f ! -name init ! -name data "
                       "! -name configs -exec rm -rf {} +");
    here(work, "echo restored-by-commands > w/home/root/backup/domivault/data/marker.txt");
    if (!extra.empty()) here(work + "/w", extra);
    here(work + "/w", std::string("tar -cf inner.tar home/root/backup/domivault ") + inner_args +
                          " && openssl enc -des3 -salt -pbkdf2 -pass pass:" + ORVI_DEFAULT_KEY +
                          " -in inner.tar -out home/root/backup/backup.tar");
    if (md5_line.empty())
        here(work + "/w", "echo \"$(md5sum < home/root/backup/backup.tar | cut -d' ' -f1)  "
                          "/home/root/backup/backup.tar\" > home/root/backup/backup.tar.md5");
    else
        std::ofstream(work + "/w/home/root/backup/backup.tar.md5") << md5_line;
    here(work + "/w", "tar -cf ../out.tar home/root/backup/backup.tar home/root/backup/backup.tar.md5");
    return slurp(work + "/out.tar");
}

// The same listing of the data folder an archive carries, unpacked with the
// engineer's commands on this side.
std::string archive_state(const std::string &work, const std::string &archive) {
    here(work, "rm -rf u && mkdir u");
    std::ofstream(work + "/u/a.tar", std::ios::binary) << archive;
    here(work + "/u", std::string("tar -xf a.tar && openssl enc -d -des3 -salt -pbkdf2 -pass pass:") +
                          ORVI_DEFAULT_KEY + " -in home/root/backup/backup.tar | tar -xf -");
    const std::string cmd =
        "cd '" + work + "/u/home/root/backup/domivault' && " + kStateFiles;
    std::string out;
    if (FILE *f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        pclose(f);
    }
    return out;
}

class BackupScenario : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        g_a.board = std::make_unique<Board>();
        g_b.board = std::make_unique<Board>();
        ASSERT_TRUE(g_a.board->provision(kHome, kHomeKey));
        set_dispatch(*g_a.board);
        ASSERT_TRUE(g_a.board->start());
        ASSERT_TRUE(g_b.board->provision(kHome, kHomeKey));
        // B's card is in its slot for the card restore.
        g_b.board->set_state("sdcard", "present");
        ASSERT_TRUE(g_b.board->start());
        ASSERT_NO_FATAL_FAILURE(cloud_up(g_a));
        ASSERT_NO_FATAL_FAILURE(cloud_up(g_b));
        // Requests come by the event topics and "/host": each host listens on
        // them a few seconds after it serves.
        for (Side *s : {&g_a, &g_b}) {
            ASSERT_TRUE(s->board->wait_for_log("[restore/cloud/touch]", 60s)) << s->board->logs();
            ASSERT_TRUE(s->board->wait_for_log("backup_0 subscribe [/host] success", 60s)) << s->board->logs();
        }
        // A's home: rooms and lights from the app, a schedule.
        Board::Result r = g_a.board->lan({kOrvictl, "app", "--push-roomlist", write_tmp("rooms.json", kRooms),
                                          "--push-devlist", write_tmp("devs.json", kDevices), "--json", "--wait",
                                          "20000", "--i", "0", "--key", kHomeKey});
        ASSERT_EQ(0, r.status) << r.out;
        r = tool(g_a, {"timer", "set", "--mac", "02b100000011", "--id", "1", "--days", "mon,wed,fri", "--at", "07:30",
                       "--set", "Pow=1", "--wait", "20000"});
        ASSERT_EQ(0, r.status) << r.out << g_a.board->logs();
    }
    static void TearDownTestSuite() {
        for (Side *s : {&g_a, &g_b}) {
            if (s->board) s->board->stop();
            for (auto &t : s->background) t.join();
            s->background.clear();
            s->board.reset();
        }
    }
    static std::string write_tmp(const std::string &name, const std::string &text) {
        const std::string p = g_a.board->dir() + "/" + name;
        std::ofstream(p) << text;
        return p;
    }
    // The host's active word and its cloud-backup switch, as the cloud sets them.
    static void set_active_and_switch(Side &s, int sw) {
        ASSERT_EQ(0, s.board->exec({kBoardBin + "simsvc", "emit", "pairs", "/parameter", "active=1"}).status);
        const std::string settings = "{\"mac\":\"" + kHome +
                                     "\",\"sub\":\"\",\"mid\":\"70502\",\"plaintext\":{\"t\":\"appInfo\","
                                     "\"cloudBackup\":{\"cloud_backup_sw\":" +
                                     std::to_string(sw) + "}}}";
        // The host's event worker takes the bus's messages in order: a key
        // event published after these finds them applied.
        ASSERT_EQ(0, s.board->exec({kBoardBin + "simsvc", "emit", "event", "/appInsInfo", settings}).status);
    }
    static std::string workdir() {
        const std::string w = g_b.board->dir() + "/work";
        mkdir(w.c_str(), 0755);
        return w;
    }
};

TEST_F(BackupScenario, WithTheCloudBackupSwitchOffABackupFails) {
    ASSERT_NO_FATAL_FAILURE(set_active_and_switch(g_a, 0));
    Board::Result r = tool(g_a, {"backup", "start", "--wait", "60"});
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("backup fail")) << r.out << g_a.board->logs();
    EXPECT_TRUE(g_a.board->wait_for_log("host cloudBckupSw is 0"));
}

TEST_F(BackupScenario, AHomeBackedUpOnARestoresIntoBWhichRebootsIntoIt) {
    ASSERT_NO_FATAL_FAILURE(set_active_and_switch(g_a, 1));
    // A's schedule was set moments ago, before A read its retained list back
    // (until then the list is in A's memory only): the archive holds it.
    // Two key events at once: one backup runs, the other is refused.
    const std::string ctl = kBoardBin + "orvictl";
    Board::Result r = g_a.board->sh(ctl + " backup start --wait 180 > /tmp/first.out & " + ctl +
                                    " backup start > /dev/null; wait; cat /tmp/first.out");
    EXPECT_NE(std::string::npos, r.out.find("backup success")) << r.out << g_a.board->logs();
    EXPECT_TRUE(g_a.board->wait_for_log("host is backuping,not handling"));
    const std::string ims_log = slurp(g_a.cloud() + "/ims.log");
    EXPECT_NE(std::string::npos, ims_log.find("stored id=1 ")) << ims_log;
    EXPECT_EQ(std::string::npos, ims_log.find("stored id=2 ")) << ims_log;
    const std::string uploaded = slurp(g_a.cloud() + "/ims/1.tar");
    ASSERT_FALSE(uploaded.empty()) << slurp(g_a.cloud() + "/ims.log");
    // What A archived (A's lights keep changing their table after it).
    const std::string a_state = archive_state(workdir(), uploaded);
    ASSERT_NE(std::string::npos, a_state.find("./data/orvi_params.json")) << a_state;
    serve_at_b(1, uploaded, host_id(g_a));

    EXPECT_FALSE(knows_light(g_b));
    g_b.board->set_state("reboot", "halt");
    r = tool(g_b, {"restore", "cloud", "--id", "1", "--mac", host_id(g_a), "--wait", "180"});
    EXPECT_EQ(0, r.status) << r.out << g_b.board->logs();
    ASSERT_TRUE(g_b.board->wait_for_log("reboot: halting the board", 120s)) << g_b.board->logs();
    // The data folders: B holds what A archived.
    EXPECT_EQ(a_state, state_of(g_b));
    // Up again: B answers with A's registry and identity.
    g_b.board->set_state("reboot", "");
    ASSERT_NO_FATAL_FAILURE(restart_b());
    EXPECT_EQ(host_id(g_a), host_id(g_b));
    EXPECT_TRUE(eventually([&] { return knows_light(g_b); }, 60s)) << g_b.board->logs();
    // And the schedules the app lists: B's list is A's.
    const std::string a_timers = tool(g_a, {"timer", "list"}).out;
    ASSERT_NE(std::string::npos, a_timers.find("02b100000011")) << a_timers;
    std::string b_timers;
    EXPECT_TRUE(eventually([&] { return (b_timers = tool(g_b, {"timer", "list"}).out) == a_timers; }, 30s))
        << "A: " << a_timers << "\nB: " << b_timers << g_b.board->logs();
}

TEST_F(BackupScenario, BrokenArchivesLeaveBAsItWasServingAndNotRebooted) {
    // B's state is compared whole: on a fresh board the lighting service
    // creates its tables moments after the host serves.
    auto tables_made = [] {
        const std::string st = state_of(g_b);
        for (const char *t : {"delete_info", "info", "limit_set_info", "scene_info"})
            if (st.find(std::string("./data/tovra_") + t + ".db") == std::string::npos) return false;
        return true;
    };
    ASSERT_TRUE(eventually(tables_made, 60s)) << state_of(g_b);
    // ...and fills them from its registry: B's state is taken once it holds
    // still for 3 s.
    std::string settled = state_of(g_b);
    ASSERT_TRUE(eventually(
        [&] {
            std::this_thread::sleep_for(3s);
            const std::string now = state_of(g_b);
            const bool still = now == settled;
            settled = now;
            return still;
        },
        90s));
    const std::string w = workdir();
    const std::string good = command_archive(w);
    struct Case {
        const char *name;
        std::string archive;
        const char *mode;  // the service's mode while B downloads it
    } cases[] = {
        {"corrupt download", good, "corrupt"},
        {"truncated download", good, "truncate"},
        {"wrong digest", command_archive(w, "0123456789abcdef0123456789abcdef  /home/root/backup/backup.tar\n"), ""},
        {"member ../../etc/x",
         command_archive(w, "", "mkdir -p a/b etc && echo x > etc/x", "-P a/b/../../etc/x"), ""},
        {"link member",
         command_archive(w, "", "ln -s /etc/passwd home/root/backup/domivault/data/evil"), ""},
        {"shell in the digest file", command_archive(w, "'; touch /tmp/pwned; '"), ""},
    };
    long id = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = state_of(g_b);
        serve_at_b(++id, c.archive, "HOSTX");
        std::ofstream(g_b.cloud() + "/ims/mode") << c.mode;
        g_b.board->clear_commands();
        Board::Result r = tool(g_b, {"restore", "cloud", "--id", std::to_string(id), "--mac", "HOSTX", "--wait", "120"});
        std::ofstream(g_b.cloud() + "/ims/mode") << "";
        // B fetched it: the service served this archive.
        EXPECT_NE(std::string::npos, slurp(g_b.cloud() + "/ims.log").find("served " + std::to_string(id) + ".tar"));
        EXPECT_NE(0, r.status);
        EXPECT_NE(std::string::npos, r.out.find("restore fail")) << r.out << g_b.board->logs();
        EXPECT_EQ(before, state_of(g_b));
        EXPECT_FALSE(g_b.board->ran("reboot"));
        EXPECT_NE(0, g_b.board->exec({"test", "-e", "/tmp/pwned"}).status);
        EXPECT_TRUE(serves(g_b)) << "B keeps serving";
    }
}

TEST_F(BackupScenario, AnArchiveMadeByTheCommandsIsRestoredFromTheCard) {
    const std::string w = workdir();
    const std::string archive = command_archive(w, "", "", "", true);
    const std::string name = "1765000000_backup.tar";
    Board::Result r = g_b.board->exec({kBoardBin + "orvictl", "sd", "put", name}, archive);
    ASSERT_EQ(0, r.status) << r.out;
    g_b.board->set_state("reboot", "halt");
    r = tool(g_b, {"restore", "card", "--wait", "120"});
    EXPECT_EQ(0, r.status) << r.out << g_b.board->logs();
    ASSERT_TRUE(g_b.board->wait_for_log("reboot: halting the board", 120s)) << g_b.board->logs();
    EXPECT_EQ("restored-by-commands\n", g_b.board->read("/data/domivault/data/marker.txt"));
    g_b.board->set_state("reboot", "");
    ASSERT_NO_FATAL_FAILURE(restart_b());
}

TEST_F(BackupScenario, AnArchiveTheHostMadeOpensWithTheOpensslAndTarCommands) {
    std::string uploaded = slurp(g_a.cloud() + "/ims/1.tar");
    if (uploaded.empty()) {
        // Run on its own, A has not backed up yet: its first upload is id 1.
        ASSERT_NO_FATAL_FAILURE(set_active_and_switch(g_a, 1));
        const Board::Result r = tool(g_a, {"backup", "start", "--wait", "180"});
        ASSERT_NE(std::string::npos, r.out.find("backup success")) << r.out << g_a.board->logs();
        uploaded = slurp(g_a.cloud() + "/ims/1.tar");
    }
    ASSERT_FALSE(uploaded.empty()) << slurp(g_a.cloud() + "/ims.log");
    const std::string w = workdir() + "/open";
    mkdir(w.c_str(), 0755);
    std::ofstream(w + "/a.tar", std::ios::binary) << uploaded;
    ASSERT_EQ(0, here(w, "tar -xf a.tar && cd home/root/backup && md5sum -c backup.tar.md5 2>/dev/null || "
                         "[ \"$(md5sum < backup.tar | cut -d' ' -f1)\" = \"$(cut -d' ' -f1 backup.tar.md5)\" ]"));
    ASSERT_EQ(0, here(w, std::string("openssl enc -d -des3 -salt -pbkdf2 -pass pass:") + ORVI_DEFAULT_KEY +
                             " -in home/root/backup/backup.tar | tar -xf -"));
    EXPECT_FALSE(slurp(w + "/home/root/backup/domivault/data/orvi_params.json").empty());
}

// The daemon killed at a random point of applying a restore, then started
// again: the data folder holds the whole old state or the whole new one.
// The old state carries two sentinels the archive lacks (one at the top of
// the folder, one in "data"), the archive a marker the old state lacks.
// A few rounds here; ORVI_BACKUP_KILL_ROUNDS=20 for a manual run.
TEST_F(BackupScenario, KilledWhileApplyingARestoreTheHostComesBackWholeOldOrWholeNew) {
    const char *env = getenv("ORVI_BACKUP_KILL_ROUNDS");
    const int rounds = env ? atoi(env) : 2;
    const std::string archive = command_archive(workdir(), "", "", "", true);
    std::mt19937 rng(static_cast<unsigned>(time(nullptr)));
    int olds = 0, news = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        g_b.board->write("/data/domivault/old-top.txt", "old\n");
        g_b.board->write("/data/domivault/data/old-data.txt", "old\n");
        g_b.board->sh("rm -f /data/domivault/data/marker.txt");
        const long id = 200 + round;
        serve_at_b(id, archive, "HOSTK");
        // A random step of the apply (Redis stopping, the broker stopping just
        // before the commit, or at once while the archive is fetched), then up
        // to 300 ms more.
        const char *steps[] = {"systemctl stop redis", "systemctl stop mosquitto"};
        const int step = std::uniform_int_distribution<int>(0, 2)(rng);
        const unsigned after_ms = std::uniform_int_distribution<unsigned>(0, 300)(rng);
        g_b.board->clear_commands();
        tool(g_b, {"restore", "cloud", "--id", std::to_string(id), "--mac", "HOSTK"});
        if (step < 2) {
            EXPECT_TRUE(g_b.board->wait_ran(steps[step], 60s)) << g_b.board->logs();
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(after_ms);
        while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        g_b.board->sh("kill -9 $(pidof orvi_hc) 2>/dev/null");
        ASSERT_NO_FATAL_FAILURE(restart_b());
        const bool top = g_b.board->exec({"test", "-e", "/data/domivault/old-top.txt"}).status == 0;
        const bool data = g_b.board->exec({"test", "-e", "/data/domivault/data/old-data.txt"}).status == 0;
        const bool marker = g_b.board->exec({"test", "-e", "/data/domivault/data/marker.txt"}).status == 0;
        EXPECT_EQ(top, data) << "step " << step << " + " << after_ms << " ms";
        EXPECT_NE(data, marker) << "step " << step << " + " << after_ms << " ms";
        (marker ? news : olds)++;
    }
    printf("kill rounds: %d old, %d new\n", olds, news);
}

}  // namespace
