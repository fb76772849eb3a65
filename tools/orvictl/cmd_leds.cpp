// "orvictl leds": the board's five status LEDs as a person standing in front
// of the board sees them, read from the virtual board's records of the
// daemon's writes to their brightness files: on, off, or blinking with its
// on and off times. A live line by default, rewritten in place on a
// terminal (a new line at each change otherwise).
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "led_record.h"
#include "orvictl.h"

namespace {
int run_leds(const std::vector<std::string> &args);

const orvictl_command kLeds = {
    "leds", "leds [--once] [--for SECONDS] [--dir DIR]",
    "show the board's LEDs (sys, core, CAN, 485, net) as on, off or \"blink ON/OFF\" seconds, from the "
    "virtual board's records of their brightness files (DIR, default /vboard/leds): a live line until "
    "Ctrl-C or --for SECONDS, or one line with --once",
    run_leds};
ORVICTL_COMMAND(kLeds);

double monotonic_seconds() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string line_of(const std::string &dir) {
    const double now = monotonic_seconds();
    std::string line;
    for (int i = 0; i < led_record::kCount; ++i) {
        const std::string log = slurp(dir + "/" + led_record::kFiles[i] + ".log");
        if (i > 0) line += "  ";
        line += std::string(led_record::kShort[i]) + " " +
                led_record::describe(led_record::look(led_record::changes(log), now));
    }
    return line;
}

int run_leds(const std::vector<std::string> &args) {
    std::vector<std::string> words;
    bool once = false;
    for (const std::string &a : args) {
        if (a == "--once")
            once = true;
        else
            words.push_back(a);
    }
    orvictl_options opts(kLeds, {"for", "dir"});
    if (!opts.parse(words)) return ORVICTL_USAGE;
    if (opts.help()) {
        orvictl_print_usage(kLeds, stdout);
        return ORVICTL_OK;
    }
    long seconds = 0;
    if (opts.has("for") && !orvictl_parse_long(opts.get("for"), 1, 86400, seconds))
        return orvictl_usage_error(kLeds, "--for takes 1 to 86400 seconds");
    const std::string dir = opts.get("dir", "/vboard/leds");
    if (access((dir + "/" + led_record::kFiles[0] + ".log").c_str(), R_OK) != 0)
        return orvictl_fail(kLeds, "no LED records in " + dir + " (is this a virtual board?)");
    if (once) {
        printf("%s\n", line_of(dir).c_str());
        return ORVICTL_OK;
    }
    const bool tty = isatty(STDOUT_FILENO);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string shown;
    while (seconds == 0 || std::chrono::steady_clock::now() < until) {
        const std::string line = line_of(dir);
        if (tty) {
            printf("\r%-100s", line.c_str());
            fflush(stdout);
        } else if (line != shown) {
            printf("%s\n", line.c_str());
            fflush(stdout);
        }
        shown = line;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (tty) printf("\n");
    return ORVICTL_OK;
}
}  // namespace
