// The board's front panel: the five status LEDs and the configuration key.
//
// Each LED's brightness file (/sys/class/leds/<name>/brightness) is a FIFO
// that a recorder process of the board reads: every value the daemon writes
// becomes a line "SECONDS VALUE" (the monotonic clock, microseconds) in
// /vboard/leds/<name>.log (DIR/vboard/leds/ outside), so a test or
// `orvictl leds` sees when each LED went on and off. The recorder holds
// each FIFO open for reading and writing, so the daemon's open never waits
// and a write never fails for want of a reader.
//
// The key's input device /dev/input/event0 is a link to the FIFO
// /vboard/input/event0 (DIR/vboard/input/event0 outside), which `orvictl
// key` or a test writes input events into. The same process holds it open
// for writing, so the daemon's reader never sees an end of file between two
// writers. State file `key` = `held` queues the key's repeat before the
// daemon starts: a key held since power-on.
//
// The logs start empty at a board's start and go on across its reboots.
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vboard.h"

namespace vboard {
namespace {

void note(const std::string &msg) {
    std::string line = "vboard: " + msg + "\n";
    if (::write(2, line.data(), line.size()) < 0) {
    }
}

struct Led {
    int fifo = -1;
    int log = -1;
};

bool make_fifo(const std::string &path) {
    ::unlink(path.c_str());
    if (::mkfifo(path.c_str(), 0666) == 0) return true;
    note("cannot make " + path + ": " + strerror(errno));
    return false;
}

double monotonic_seconds() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One read of an LED's FIFO: a line per value written, all stamped now.
void record(const Led &led) {
    char buf[256];
    const ssize_t n = ::read(led.fifo, buf, sizeof buf);
    if (n <= 0) return;
    const double now = monotonic_seconds();
    std::string lines;
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n' || buf[i] == '\r' || buf[i] == ' ') continue;
        char line[64];
        snprintf(line, sizeof line, "%.6f %c\n", now, buf[i]);
        lines += line;
    }
    if (!lines.empty() && ::write(led.log, lines.data(), lines.size()) < 0) {
    }
}

// A key held since power-on, as the kernel reports it to a reader that
// opened the device after the press: no press, only the key's repeat (and
// its synchronisation).
void queue_held(int fd) {
    struct input_event ev[2] = {};
    ev[0].type = EV_KEY;
    ev[0].code = kKeyCode;
    ev[0].value = 2;
    ev[1].type = EV_SYN;
    if (::write(fd, ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) note("cannot queue the held key's press");
}

}  // namespace

pid_t panel_start(bool fresh_logs) {
    mkdirs(kLedLogDir);
    std::vector<Led> leds;
    for (const char *name : kLedNames) {
        const std::string dir = std::string("/sys/class/leds/") + name;
        const std::string fifo = dir + "/brightness";
        Led l;
        if (!mkdirs(dir) || !make_fifo(fifo)) continue;
        l.fifo = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        const std::string log = led_log_path(kLedLogDir, name);
        l.log = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (fresh_logs ? O_TRUNC : 0), 0644);
        if (l.fifo < 0 || l.log < 0) {
            note("LED " + std::string(name) + ": " + strerror(errno));
            continue;
        }
        leds.push_back(l);
    }

    int key = -1;
    mkdirs(std::string(kKeyFifo).substr(0, std::string(kKeyFifo).rfind('/')));
    mkdirs("/dev/input");
    ::unlink(kKeyDevice);
    if (make_fifo(kKeyFifo) && ::symlink(kKeyFifo, kKeyDevice) == 0) {
        key = ::open(kKeyFifo, O_RDWR | O_CLOEXEC);
        std::string held;
        if (key >= 0 && read_file("/vboard/state/key", held) && held.compare(0, 4, "held") == 0) queue_held(key);
    } else {
        note(std::string("no key at ") + kKeyDevice + ": " + strerror(errno));
    }

    pid_t pid = ::fork();
    if (pid != 0) {
        // The recorder owns the descriptors now.
        for (const Led &l : leds) {
            ::close(l.fifo);
            ::close(l.log);
        }
        if (key >= 0) ::close(key);
        return pid;
    }
    // A write is stamped when the recorder reads it: ahead of the board's
    // other work, a busy machine delays the stamps less (refused, it runs as it is).
    if (::setpriority(PRIO_PROCESS, 0, -10) != 0) note(std::string("recorder priority: ") + strerror(errno));
    std::vector<int> fifos;
    for (const Led &l : leds)
        fifos.push_back(l.fifo);
    helper_serve(fifos, [&](size_t i) { record(leds[i]); });
}

std::string led_log_path(const std::string &dir, const std::string &led) {
    return dir + "/" + led + ".log";
}

}  // namespace vboard
