// The firmware download as the board runs it: this build's orvi_hc on a
// virtual board, the cloud's "upgrade" for a 32 MB package on the board's
// HTTPS firmware server (nginx in the LAN, TLS). Its time is the daemon's
// download as the server's log times it: from the start of its head
// request to the end of its GET (head, a second connection, the body
// streamed to the flash: the daemon's own pacing). Beside it, as counters,
// the seconds from the cloud's request to the package complete on the flash
// and to the installer's record. The anchor in the same run: the `curl`
// command fetching the same file over the same TLS inside the board onto
// the same flash, timed by curl itself. Then the same download cut at 10
// random offsets: bytes fetched over the package size. The daemon's peak
// RSS and CPU time during each download are counters.
//
// Needs root and bubblewrap, as the scenario tests; one board per run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "board.h"
#include "board_bench.h"
#include "orvi_ota.h"
#include "orvi_cloud_hosts.h"
#include "orvi_product.h"
#include "orvi_utils.h"

namespace {

using namespace board_bench;

const std::string kHome = "HOMEVB00000000A1";
const std::string kKey = "homevbkey0000001";
constexpr size_t kSize = 32u * 1024 * 1024;

struct Cloud {
    Board board;
    std::thread simcloud;
    std::string md5;
    bool up = false;
    std::string dir() const { return board.dir() + "/cloud"; }

    bool start() {
        if (!board.provision(kHome, kKey)) return false;
        const std::string params = "/data/domivault/data/orvi_params.json";
        std::string cfg = board.read(params);
        const size_t brace = cfg.rfind('}');
        if (brace == std::string::npos) return false;
        cfg.insert(brace, ",\"dishost\":\"192.0.2.1\",\"disport\":7000\n");
        board.write(params, cfg);
        if (!board.start()) return false;
        mkdir(dir().c_str(), 0755);
        mkdir((dir() + "/fw").c_str(), 0755);
        std::string pkg(kSize, '\0');
        std::mt19937 rng(11);
        for (char &c : pkg) c = static_cast<char>(rng());
        std::ofstream(dir() + "/fw/" ORVI_OTA_PACKAGE, std::ios::binary) << pkg;
        md5 = md5_to_hex_string_small(pkg);
        simcloud = std::thread([this] {
            board.lan({"sh", "-c", "exec \"$@\" > " + dir() + ".out 2>&1", "sh", ORVI_BINARY_DIR "/bin/simcloud",
                       "--dir", dir(), "--web", board.dir() + "/vboard/pki"});
        });
        const std::string sub = "2 request/" + kHome + "/#";
        up = eventually([&] { return slurp(dir() + "/broker-1884.log").find(sub) != std::string::npos; },
                        std::chrono::seconds(120)) &&
             eventually([&] { return board.exec({"curl", "-sSf", "-o", "/dev/null", "-r", "0-0", url("fw")}).status == 0; },
                        std::chrono::seconds(60));
        return up;
    }
    ~Cloud() {
        board.stop();
        if (simcloud.joinable()) simcloud.join();
    }
    std::string url(const std::string &mode) const {
        return std::string("https://") + ORVI_FIRMWARE_HOST + "/" + mode + "/" + md5 + "/" ORVI_OTA_PACKAGE "/" +
               std::to_string(kSize);
    }
    std::string installer_log() const { return slurp(board.dir() + "/vboard/installer.log"); }
    // Sends "upgrade" and waits for the installer's record; the seconds from
    // the request to the package lying complete on the flash (the download),
    // -1 on failure; `to_installer_s` the seconds to the installer's record
    // (the digest check and the installer's start added). Samples the
    // daemon meanwhile.
    double upgrade(const std::string &u, long &peak_rss_kb, double &cpu_s, double &to_installer_s) {
        const size_t ends = count_ends();
        const std::string pid = daemon_pid(board.init_pid());
        long t0 = 0, rss = 0;
        daemon_usage(pid, t0, rss);
        peak_rss_kb = rss;
        // The last run's package goes first, so only this download can complete it.
        board.exec({"rm", "-f", ORVI_OTA_PACKAGE_PATH});
        const std::string body = R"({"t":"upgrade","mac":")" + kHome + R"(","url":")" + u + R"("})";
        const auto start = clk::now();
        board.lan({ORVI_BINARY_DIR "/bin/orvictl", "cloud", "--home", kHome, "--key", kKey, "--send", body, "--count",
                   "0", "--wait", "0"});
        bool done = false;
        double complete_s = -1;
        const std::string pkg = board.host_path(ORVI_OTA_PACKAGE_PATH);
        while (clk::now() - start < std::chrono::seconds(300)) {
            long ticks = 0;
            if (daemon_usage(pid, ticks, rss)) peak_rss_kb = std::max(peak_rss_kb, rss);
            struct stat st {};
            if (complete_s < 0 && stat(pkg.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == kSize)
                complete_s = std::chrono::duration<double>(clk::now() - start).count();
            if (count_ends() > ends) {
                done = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        to_installer_s = std::chrono::duration<double>(clk::now() - start).count();
        long t1 = 0;
        daemon_usage(pid, t1, rss);
        cpu_s = static_cast<double>(t1 - t0) / static_cast<double>(sysconf(_SC_CLK_TCK));
        const bool ok = done && installer_log().find("check: " ORVI_OTA_PACKAGE ".md5 ok") != std::string::npos;
        return ok ? (complete_s < 0 ? to_installer_s : complete_s) : -1;
    }
    size_t count_ends() const {
        const std::string log = installer_log();
        size_t n = 0;
        for (size_t at = log.find("end\n"); at != std::string::npos; at = log.find("end\n", at + 1)) ++n;
        return n;
    }
    uint64_t fetched_since(size_t from_line) const {
        static const std::regex re(R"(^GET \S+ range=\S* status=\d+ sent=(\d+)$)");
        std::istringstream in(slurp(dir() + "/web.log"));
        uint64_t n = 0;
        size_t line_no = 0;
        for (std::string line; std::getline(in, line); ++line_no) {
            std::smatch m;
            if (line_no >= from_line && std::regex_match(line, m, re)) n += std::stoull(m[1]);
        }
        return n;
    }
    // The daemon's download as the server saw it: from the start of the last
    // head request to the end of the last GET after it (head, second
    // connection, body), in seconds; -1 when the log has no such pair.
    double last_download_s() const {
        static const std::regex re(R"(^([0-9.]+) (HEAD|GET) \S+ status=\d+ sent=\d+ time=([0-9.]+)$)");
        std::istringstream in(slurp(dir() + "/web-time.log"));
        double head_start = -1, get_end = -1;
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (!std::regex_match(line, m, re)) continue;
            if (m[2] == "HEAD") {
                head_start = std::stod(m[1]) - std::stod(m[3]);
                get_end = -1;
            } else {
                get_end = std::stod(m[1]);
            }
        }
        return head_start < 0 || get_end < 0 ? -1 : get_end - head_start;
    }
    // How long the server took over the last GET (its body), in seconds.
    double last_get_s() const {
        static const std::regex re(R"(^\S+ GET \S+ status=\d+ sent=\d+ time=([0-9.]+)$)");
        std::istringstream in(slurp(dir() + "/web-time.log"));
        double s = 0;
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_match(line, m, re)) s = std::stod(m[1]);
        }
        return s;
    }
    size_t web_lines() const {
        const std::string log = slurp(dir() + "/web.log");
        return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    }
};

Cloud *g_cloud = nullptr;

Cloud *cloud(benchmark::State &state) {
    if (!g_cloud) {
        g_cloud = new Cloud;
        if (!g_cloud->start()) state.SkipWithError("no board with its cloud (root, bubblewrap, nginx-light?)");
    }
    return g_cloud->up ? g_cloud : nullptr;
}

void BM_DaemonDownload32MB(benchmark::State &state) {
    Cloud *c = cloud(state);
    if (!c) return;
    double total = 0, cpu_total = 0, installer_total = 0, get_total = 0, flash_total = 0;
    long peak = 0;
    for (auto _ : state) {
        long rss = 0;
        double cpu = 0, to_installer = 0;
        const double to_flash = c->upgrade(c->url("fw"), rss, cpu, to_installer);
        if (to_flash < 0) return state.SkipWithError("the download did not reach the installer");
        const double s = c->last_download_s();
        if (s <= 0) return state.SkipWithError("the server's log has no head and GET of the download");
        state.SetIterationTime(s);
        total += s;
        flash_total += to_flash;
        installer_total += to_installer;
        get_total += c->last_get_s();
        cpu_total += cpu;
        peak = std::max(peak, rss);
    }
    state.counters["MB_per_s"] = static_cast<double>(kSize) * state.iterations() / total / 1e6;
    // From the request sent by the cloud (the tool's start and the cloud
    // link's way in included) to the package complete on the flash ...
    state.counters["s_request_to_flash"] = flash_total / state.iterations();
    // ... and to the installer's record (the digest check and the installer's start added).
    state.counters["s_to_installer"] = installer_total / state.iterations();
    // The body's transfer alone, as the server timed it (no request path, no head).
    state.counters["server_get_s"] = get_total / state.iterations();
    state.counters["peak_rss_kB"] = static_cast<double>(peak);
    state.counters["cpu_s_per_download"] = cpu_total / state.iterations();
}
BENCHMARK(BM_DaemonDownload32MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The anchor: curl in the board fetching the same file over the same TLS.
void BM_CurlDownload32MB(benchmark::State &state) {
    Cloud *c = cloud(state);
    if (!c) return;
    double total = 0, get_total = 0;
    for (auto _ : state) {
        // Onto the same flash the daemon writes to; curl's own time from its
        // start to the last byte (name lookup, TLS and the body included),
        // so entering the board is no part of it.
        const Board::Result r = c->board.exec(
            {"curl", "-sSf", "-w", "%{time_total}", "-o", "/data/domivault/curl.pkg", c->url("fw")});
        if (r.status != 0) return state.SkipWithError("curl failed");
        const double s = std::stod(r.out);
        state.SetIterationTime(s);
        total += s;
        get_total += c->last_get_s();
    }
    state.counters["server_get_s"] = get_total / state.iterations();
    c->board.exec({"rm", "-f", "/data/domivault/curl.pkg"});
    state.counters["MB_per_s"] = static_cast<double>(kSize) * state.iterations() / total / 1e6;
}
BENCHMARK(BM_CurlDownload32MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Ten cuts at random offsets: what the resumed download fetched in all over
// the package size (1.0: nothing fetched twice).
void BM_DaemonDownloadCut10(benchmark::State &state) {
    Cloud *c = cloud(state);
    if (!c) return;
    std::mt19937 rng(static_cast<unsigned>(time(nullptr)));
    double ratio_sum = 0;
    long peak = 0;
    for (auto _ : state) {
        std::set<size_t> cuts;
        while (cuts.size() < 10) cuts.insert(1 + rng() % (kSize - 1));
        std::string list;
        for (size_t off : cuts) list += (list.empty() ? "" : ",") + std::to_string(off);
        const size_t from = c->web_lines();
        long rss = 0;
        double cpu = 0, to_installer = 0;
        // A URL of its own each time: the server counts the cuts per URL.
        const double s = c->upgrade(c->url("cut/" + list), rss, cpu, to_installer);
        if (s < 0) return state.SkipWithError("the cut download did not reach the installer");
        state.SetIterationTime(s);
        ratio_sum += static_cast<double>(c->fetched_since(from)) / static_cast<double>(kSize);
        peak = std::max(peak, rss);
    }
    state.counters["fetched_over_size"] = ratio_sum / state.iterations();
    state.counters["peak_rss_kB"] = static_cast<double>(peak);
}
BENCHMARK(BM_DaemonDownloadCut10)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    delete g_cloud;
    benchmark::Shutdown();
    return 0;
}
