// The virtual board's LED records (DIR/vboard/leds/<name>.log, a line
// "SECONDS VALUE" per write the daemon made to the LED's brightness file)
// read back as a person sees the LED: the moments it went on or off, and
// whether it is on, off or blinking now. Header-only; pure functions.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace led_record {

// The board's LEDs, in the order the daemon numbers them, and their short names.
inline const char *const kFiles[] = {"led_sys", "led_core", "led_CAN", "led_485", "led_net"};
inline const char *const kShort[] = {"sys", "core", "CAN", "485", "net"};
constexpr int kCount = 5;

struct change_t {
    double at;  // seconds, the monotonic clock
    int on;     // 1 lit from then on, 0 dark
};

// The changes of a record: writes of the value the LED already had are no
// change. Lines that do not read as "SECONDS 0|1" are skipped.
inline std::vector<change_t> changes(const std::string &log) {
    std::vector<change_t> out;
    std::istringstream in(log);
    std::string line;
    int last = -1;
    while (std::getline(in, line)) {
        double at = 0;
        char v = 0;
        if (sscanf(line.c_str(), "%lf %c", &at, &v) != 2 || (v != '0' && v != '1')) continue;
        const int on = v == '1';
        if (on == last) continue;
        out.push_back({at, on});
        last = on;
    }
    return out;
}

struct look_t {
    int on = 0;           // lit now
    bool blinking = false;
    double on_s = 0;      // the last whole on and off phases of a blink
    double off_s = 0;
};

// How the LED looks at `now`: blinking while its last on and off phases
// repeat (the current phase has not yet lasted half again as long as the
// same phase before it), else steady in its last value.
inline look_t look(const std::vector<change_t> &c, double now) {
    look_t l;
    if (c.empty()) return l;
    const size_t n = c.size();
    l.on = c[n - 1].on;
    if (n < 3) return l;
    const double last = c[n - 1].at - c[n - 2].at;   // the phase before the current one
    const double before = c[n - 2].at - c[n - 3].at;  // the same phase as the current one
    if (now - c[n - 1].at > 1.5 * before + 0.05) return l;
    l.blinking = true;
    l.on_s = l.on ? before : last;
    l.off_s = l.on ? last : before;
    return l;
}

// "on", "off" or "blink 1.00s/1.00s" (on, then off).
inline std::string describe(const look_t &l) {
    if (!l.blinking) return l.on ? "on" : "off";
    char buf[64];
    snprintf(buf, sizeof buf, "blink %.2fs/%.2fs", l.on_s, l.off_s);
    return buf;
}

}  // namespace led_record
