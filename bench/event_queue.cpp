// The host's inbound local events under a flood, against the daemon as it
// runs: this build's orvi_hc on a virtual board, and a sibling (orvictl
// burst, with the broker's credentials) publishing on "/online" of the
// board's broker for 20 s, QoS 0, as fast as the broker takes them:
//   Flood/0/20480/0  20 KB "/online" lists of 1,015 unknown MACs sealed with
//                  the default key: every package is opened and handled;
//   Flood/1/20480/0  20 KB packages no key opens: decoding fails and is logged;
//   Flood/0/512/10000  status-sized lists (515 bytes, 16 MACs), 10,000 a
//                  second: more than any sibling sends, less than what the
//                  way to the host carries here (at full speed, 50,000 a
//                  second, the host is handed less than half of them, and a
//                  key press sent beside them is not handled within a
//                  minute: it waits behind them on its way to the host).
// Meanwhile the key's pairing press ("/key" "matching", simsvc emit) comes
// every 2 s. Figures (one run each; manual time: the burst's length):
//   sent, sent_per_s   what the burst published;
//   dropped            what the host's queue refused, by its own count (its
//                      drop line "in all N dropped, M taken in", asked for
//                      at the end with a package too large for the class):
//                      the status class holds 1 MiB, 51 of the 20 KB
//                      packages, and they reach the host in bursts larger
//                      than that, the worker idle in between;
//   not_delivered      sent, but neither taken in nor dropped by the host:
//                      what the broker did not hand over;
//   taken_per_s        messages the host took in per second, from the first
//                      publish until the backlog was worked off (a last
//                      status event, "/jsonResponse" with a MAC too short,
//                      logged once handled, goes behind the flood; sent
//                      again until one is not dropped);
//   cpu_ms_per_msg     the daemon's processor time (all its threads) per
//                      message taken: the worker's own ceiling is about its
//                      inverse;
//   rss_base_MB, rss_peak_MB, rss_end_MB   the daemon's resident memory
//                      before the burst, at most during it (read every
//                      20 ms), and once the backlog was worked off;
//   key_p50_ms, key_max_ms  from a press's publish (simsvc's clock, just
//                      before it) to the daemon's log line "host match status
//                      change to 3" (the log read every 2 ms while simsvc
//                      runs: add up to 2 ms). The press's QoS 2 delivery
//                      through the broker is part of it.
// Needs root and bubblewrap, as the scenario tests; one board per run.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "board_bench.h"

namespace {

using namespace board_bench;
const char kHome[] = "BENCHEVQ00000A01";
const char kKey[] = "benchevqkey00001";
constexpr int kBurstSeconds = 20;
constexpr int kKeyEveryMs = 2000;
const char kKeyLine[] = "host match status change to 3";
const char kLastLine[] = "mac extra fail , length isn't between 12 and 16 , /jsonResponse/bench/end";

double monotonic_s() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The daemon's log as it grows, read from where the last read stopped.
class LogTail {
  public:
    explicit LogTail(std::string path) : path_(std::move(path)) {}
    // Lines holding `needle` seen so far.
    size_t count(const std::string &needle) {
        read_more();
        return count_of(text_, needle);
    }
    const std::string &text() {
        read_more();
        return text_;
    }

  private:
    void read_more() {
        std::ifstream f(path_, std::ios::binary);
        f.seekg(static_cast<std::streamoff>(text_.size()));
        std::stringstream ss;
        ss << f.rdbuf();
        text_ += ss.str();
    }
    std::string path_;
    std::string text_;
};

// Runs `argv` on the board while another thread reads the daemon's log,
// from before the run, for one more line holding `needle`: the monotonic
// time it was seen (-1: not within `limit_s`) and the run's output.
double run_until_logged(Board &b, LogTail &log, const std::vector<std::string> &argv, const std::string &needle,
                        double limit_s, Board::Result *run) {
    const size_t before = log.count(needle);
    std::atomic<double> seen{-1};
    std::thread watcher([&] {
        for (const double give_up = monotonic_s() + limit_s; monotonic_s() < give_up;) {
            if (log.count(needle) > before) {
                seen = monotonic_s();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    *run = b.exec(argv);
    watcher.join();
    return seen;
}

double published_at(const std::string &out) {
    const size_t at = out.find("published at ");
    return at == std::string::npos ? -1 : std::stod(out.substr(at + 13));
}

void BM_Flood(benchmark::State &state) {
    const bool sealed = state.range(0) == 0;
    const std::string size = std::to_string(state.range(1));
    const long rate = state.range(2);
    Board b;
    if (!b.provision(kHome, kKey) || !b.start()) return state.SkipWithError("no board (root and bubblewrap?)");
    if (!b.wait_for_log(std::string("[/fakeStatus/") + kHome + "/#]", std::chrono::seconds(60)))
        return state.SkipWithError("the daemon did not subscribe");
    const std::string pid = daemon_pid(b.init_pid());
    if (pid.empty()) return state.SkipWithError("no daemon pid");
    LogTail log(b.dir() + "/vboard/daemon.log");
    long ticks_base = 0, rss_base = 0;
    daemon_usage(pid, ticks_base, rss_base);

    for (auto _ : state) {
        // Memory, read all along.
        std::atomic<bool> sampling{true};
        std::atomic<long> rss_peak{rss_base};
        std::thread sampler([&] {
            while (sampling) {
                long t = 0, kb = 0;
                if (daemon_usage(pid, t, kb) && kb > rss_peak) rss_peak = kb;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        Board::Result burst;
        std::thread flood([&] {
            std::vector<std::string> argv = {kBin + "orvictl", "burst", "/online", "--size", size, "--count",
                                             "100000000", "--seconds", std::to_string(kBurstSeconds),
                                             "--kind", sealed ? "online" : "junk"};
            if (rate > 0) argv.insert(argv.end(), {"--rate", std::to_string(rate)});
            burst = b.exec(argv);
        });
        // The key's presses, each waited for (at most 60 s) before the next.
        std::vector<double> key_ms;
        const auto until = clk::now() + std::chrono::seconds(kBurstSeconds - 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(kKeyEveryMs));
        while (clk::now() < until) {
            Board::Result r;
            const double seen = run_until_logged(
                b, log, {kBin + "simsvc", "emit", "--stamp", "pairs", "/key", "key=matching"}, kKeyLine, 60, &r);
            const double sent = published_at(r.out);
            if (r.status != 0 || sent < 0 || seen < 0) break;
            key_ms.push_back((seen - sent) * 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(kKeyEveryMs));
        }
        flood.join();
        // The last status event, behind whatever the flood left waiting.
        double done = -1;
        int lasts = 0;
        for (; lasts < 100 && done < 0; ++lasts) {
            Board::Result r;
            done = run_until_logged(
                b, log, {kBin + "simsvc", "emit", "--i", "1", "event", "/jsonResponse/bench/end", "{\"t\":\"end\"}"},
                kLastLine, 2, &r);
        }
        sampling = false;
        sampler.join();
        long ticks_end = 0, rss_end = 0;
        daemon_usage(pid, ticks_end, rss_end);

        long sent = 0;
        double first = 0;
        std::smatch m;
        if (std::regex_search(burst.out, m, std::regex("sent ([0-9]+) messages"))) sent = std::stol(m[1]);
        if (std::regex_search(burst.out, m, std::regex("first at ([0-9.]+)"))) first = std::stod(m[1]);
        if (sent == 0 || done < 0) {
            state.SkipWithError(("the burst or its last event failed: " + burst.out).c_str());
            break;
        }
        // The host's own totals of the status class: a probe too large for
        // the class is dropped, and the class's next line, once one is due
        // (one in 10 s at most), gives them (a line that was owed already
        // may come first, without the probe: one drop too few). A host that
        // never dropped took in everything the broker handed it.
        long dropped = 0, queued = -1, probes = 0;
        if (log.text().find("local events: status queue") != std::string::npos) {
            const std::regex totals("local events: status queue [^\n]*in all ([0-9]+) dropped, ([0-9]+) taken in");
            for (; probes < 10 && queued < 0; ++probes) {
                Board::Result r;
                if (run_until_logged(b, log,
                                     {kBin + "orvictl", "burst", "/online", "--size", "1100000", "--count", "1",
                                      "--kind", "junk"},
                                     "local events: status queue", 3, &r) < 0)
                    continue;
                const std::string &t = log.text();
                for (auto it = std::sregex_iterator(t.begin(), t.end(), totals); it != std::sregex_iterator(); ++it) {
                    dropped = std::stol((*it)[1]) - (probes + 1);
                    queued = std::stol((*it)[2]);
                }
            }
        }
        if (queued < 0 && log.text().find("local events: status queue") != std::string::npos) {
            state.SkipWithError("the host dropped some of the flood but told no totals");
            break;
        }
        // What the host took in of the flood (less the last status events).
        const double taken = queued < 0 ? static_cast<double>(sent) : static_cast<double>(queued - lasts);
        state.SetIterationTime(kBurstSeconds);
        std::sort(key_ms.begin(), key_ms.end());
        state.counters["sent"] = static_cast<double>(sent);
        state.counters["sent_per_s"] = sent / static_cast<double>(kBurstSeconds);
        state.counters["not_delivered"] = std::max(0.0, sent - taken - dropped);
        state.counters["dropped"] = static_cast<double>(dropped);
        state.counters["taken_per_s"] = taken / (done - first);
        state.counters["cpu_ms_per_msg"] = (ticks_end - ticks_base) * 1000.0 / sysconf(_SC_CLK_TCK) / taken;
        state.counters["rss_base_MB"] = rss_base / 1024.0;
        state.counters["rss_peak_MB"] = rss_peak / 1024.0;
        state.counters["rss_end_MB"] = rss_end / 1024.0;
        state.counters["key_presses"] = static_cast<double>(key_ms.size());
        if (!key_ms.empty()) {
            state.counters["key_p50_ms"] = key_ms[key_ms.size() / 2];
            state.counters["key_max_ms"] = key_ms.back();
        }
    }
}
BENCHMARK(BM_Flood)
    ->Args({0, 20480, 0})
    ->Args({1, 20480, 0})
    ->Args({0, 512, 10000})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
