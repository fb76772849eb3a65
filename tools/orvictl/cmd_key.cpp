// "orvictl key": the owner's hand on the board's configuration key. On the
// virtual board the key's input device is a FIFO: each press and release is
// written into it as the kernel's key driver reports them (the key event and
// its synchronisation), with the pauses of a hand in between.
#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "orvictl.h"

namespace {
int run_key(const std::vector<std::string> &args);

const orvictl_command kKey = {
    "key",
    "key press [N] [--down MS] [--up MS] | key hold SECONDS | key down | key up   [--device PATH]",
    "press the board's configuration key N times (default 1; each held --down MS, default 150, with --up "
    "MS, default 150, between; --down 0 is a bounce: the press and its release in one write), hold it "
    "SECONDS, or only press or release it, through its input device (default /dev/input/event0)",
    run_key};
ORVICTL_COMMAND(kKey);

const int kKeyCode = 240;

// The key at `value` (1 pressed, 0 released) and the synchronisation after
// it; `bounce` adds the release in the same write.
bool key_write(int fd, int value, bool bounce) {
    struct input_event ev[4] = {};
    int n = 0;
    for (int v : {value, 0}) {
        ev[n].type = EV_KEY;
        ev[n].code = kKeyCode;
        ev[n++].value = v;
        ev[n++].type = EV_SYN;
        if (!bounce) break;
    }
    const ssize_t size = static_cast<ssize_t>(n * sizeof ev[0]);
    ssize_t w;
    while ((w = ::write(fd, ev, static_cast<size_t>(size))) < 0 && errno == EINTR) {
    }
    return w == size;
}

void pause_ms(long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int run_key(const std::vector<std::string> &args) {
    if (args.empty()) return orvictl_usage_error(kKey, "say press, hold, down or up");
    const std::string verb = args[0];
    size_t first_option = 1;
    long count = 1;
    if ((verb == "press" || verb == "hold") && args.size() > 1 && args[1].compare(0, 2, "--") != 0) {
        const long hi = verb == "press" ? 100 : 3600;
        if (!orvictl_parse_long(args[1], 1, hi, count))
            return orvictl_usage_error(kKey, verb + " takes a number from 1 to " + std::to_string(hi));
        first_option = 2;
    } else if (verb == "hold") {
        return orvictl_usage_error(kKey, "hold takes the seconds to hold the key");
    } else if (verb != "press" && verb != "down" && verb != "up") {
        if (verb == "-h" || verb == "--help") {
            orvictl_print_usage(kKey, stdout);
            return ORVICTL_OK;
        }
        return orvictl_usage_error(kKey, "unknown action '" + verb + "'");
    }
    orvictl_options opts(kKey, {"down", "up", "device"});
    if (!opts.parse(std::vector<std::string>(args.begin() + first_option, args.end()))) return ORVICTL_USAGE;
    if (opts.help()) {
        orvictl_print_usage(kKey, stdout);
        return ORVICTL_OK;
    }
    long down = 150, up = 150;
    if ((opts.has("down") && !orvictl_parse_long(opts.get("down"), 0, 60000, down)) ||
        (opts.has("up") && !orvictl_parse_long(opts.get("up"), 1, 60000, up)))
        return orvictl_usage_error(kKey, "--down takes 0 to 60000 ms, --up 1 to 60000 ms");
    const std::string device = opts.get("device", "/dev/input/event0");
    // Never waits for a reader: without one, the board (or its daemon's key) is not there.
    const int fd = ::open(device.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return orvictl_fail(kKey, device + ": " + strerror(errno) + " (is the board up?)");
    ::fcntl(fd, F_SETFL, 0);
    bool ok = true;
    if (verb == "down" || verb == "up") {
        ok = key_write(fd, verb == "down", false);
    } else if (verb == "hold") {
        ok = key_write(fd, 1, false);
        pause_ms(count * 1000);
        ok = key_write(fd, 0, false) && ok;
    } else {
        for (long i = 0; ok && i < count; ++i) {
            if (i > 0) pause_ms(up);
            if (down == 0) {
                ok = key_write(fd, 1, true);
                continue;
            }
            ok = key_write(fd, 1, false);
            pause_ms(down);
            ok = key_write(fd, 0, false) && ok;
        }
    }
    ::close(fd);
    return ok ? ORVICTL_OK : orvictl_fail(kKey, device + ": a write failed: " + strerror(errno));
}
}  // namespace
