// What the benchmarks that run this build's orvi_hc on a virtual board share:
// the board's program folder, waiting on a state, and the daemon's pid, CPU
// and memory read from this side of the board's PID namespace. Needs root
// and bubblewrap, as the scenario tests.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace board_bench {

using clk = std::chrono::steady_clock;
const std::string kBin = "/opt/vboard/bin/";
const std::string kOrvictl = ORVI_BINARY_DIR "/bin/orvictl";

inline std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

template <class Pred>
bool eventually(Pred p, std::chrono::seconds limit) {
    const auto until = clk::now() + limit;
    while (clk::now() < until) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return p();
}

inline std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline long parent_of(long pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream in(stat.substr(paren + 2));
    std::string state;
    long ppid = -1;
    in >> state >> ppid;
    return ppid;
}

// The host-side pid of the board's daemon: the "orvi_hc" below the board's init.
inline std::string daemon_pid(pid_t init) {
    if (init <= 0) return "";
    DIR *d = opendir("/proc");
    if (!d) return "";
    std::string found;
    while (struct dirent *e = readdir(d)) {
        const long pid = strtol(e->d_name, nullptr, 10);
        if (pid <= 0 || trim(slurp("/proc/" + std::to_string(pid) + "/comm")) != "orvi_hc") continue;
        for (long p = parent_of(pid), hops = 0; p > 1 && hops < 16; p = parent_of(p), ++hops)
            if (p == init) found = std::to_string(pid);
    }
    closedir(d);
    return found;
}

// The daemon's CPU ticks (user + system, all threads) and resident kB.
inline bool daemon_usage(const std::string &pid, long &ticks, long &rss_kb) {
    const std::string stat = slurp("/proc/" + pid + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return false;
    std::istringstream in(stat.substr(paren + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> f; ++i) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) stime = std::stol(f);
    }
    ticks = utime + stime;
    const std::string status = slurp("/proc/" + pid + "/status");
    const size_t at = status.find("VmRSS:");
    rss_kb = at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
    return true;
}

}  // namespace board_bench
