// Commands are started with posix_spawn (safe in a threaded process) in
// their own process group, with standard input from /dev/null or from a
// pipe holding the caller's few bytes. Every
// descriptor the daemon opens carries close-on-exec, so a command (or a
// background job it leaves behind) never inherits a socket of ours.
#include "orvi_port.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "orvi_lock_order.h"

extern char **environ;

orvi::Mutex orvi_port_root_mu;

namespace {
std::string g_root GUARDED_BY(orvi_port_root_mu);  // empty on the board

// Owns one descriptor and closes it when the object goes out of scope, so each early return below
// releases every descriptor opened so far. It cannot be copied, so a descriptor is never closed
// twice.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    void reset(int f = -1) {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
};

// Waits for `pid` and retries when a signal interrupts the wait. The result follows the shell's
// rule: a normal exit gives its code, and a child killed by signal 9 gives 128 + 9 = 137.
int wait_child(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// Runs `argv` as a new process and returns its exit code, 128 plus the signal number when a signal
// ended it, or -1 when it could not be started or waited for. Output goes to `opts.out` when that
// is set and to /dev/null otherwise; `opts.timeout_ms` of 0 means no time limit.
int spawn_and_collect(const std::vector<std::string> &argv, const orvi_run_opts &opts) {
    if (argv.empty()) return -1;
    std::vector<char *> cargv;
    cargv.reserve(argv.size() + 1);
    for (const auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);

    // The limit keeps the input small enough to fit in the pipe's buffer, so the single write
    // further down can complete before any reader exists.
    if (opts.in.size() > ORVI_RUN_IN_MAX) return -1;
    int pfd[2] = {-1, -1};
    // The output pipe is created even when there is no `opts.out`. Both ends are close-on-exec;
    // the child sees only the copy that dup2 places on its standard output.
    if (::pipe2(pfd, O_CLOEXEC) != 0) return -1;
    Fd rd(pfd[0]), wr(pfd[1]);
    // The input fits the pipe's buffer, so it is written whole before the
    // command starts and the write end closed: the command reads it, then
    // end of file, and nothing here waits on the command to read.
    Fd in_rd;
    if (!opts.in.empty()) {
        int ifd[2] = {-1, -1};
        if (::pipe2(ifd, O_CLOEXEC) != 0) return -1;
        in_rd.reset(ifd[0]);
        Fd in_wr(ifd[1]);
        // A short write fails the whole run, because the command would otherwise read truncated
        // input. `in_wr` closes at the end of this block, so the command reads end of file once it
        // has the bytes.
        if (::write(in_wr.fd, opts.in.data(), opts.in.size()) != static_cast<ssize_t>(opts.in.size())) return -1;
    }

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    if (in_rd.fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, in_rd.fd, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (opts.out) {
        posix_spawn_file_actions_adddup2(&fa, wr.fd, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Own process group, so a time-out can stop the whole pipeline; default
    // signal dispositions, so a SIGPIPE we ignore does not leak into it.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A process group of 0 makes the child's pid its group id, so `kill(-pid, ...)` below reaches
    // the command and any processes it started.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // `posix_spawnp` searches PATH for `cargv[0]`, so a bare command name works.
    int rc = ::posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent closes its copy of the write end; otherwise `read` would never return end of file
    // after the command and its children close their standard output. The child already holds its
    // own copy of the input's read end.
    wr.reset();
    in_rd.reset();
    if (rc != 0) return -1;

    // The deadline is an absolute point on the monotonic clock. For example, a start at 5000 ms
    // with a 300 ms time-out gives a deadline of 5300, and 0 means the command may run without
    // limit.
    const uint64_t deadline = opts.timeout_ms ? orvi_port_monotonic_ms() + opts.timeout_ms : 0;
    bool killed = false;
    if (opts.out) {
        opts.out->clear();
        char buf[4096];
        for (;;) {
            int wait_ms = -1;
            if (deadline) {
                uint64_t now = orvi_port_monotonic_ms();
                // Once the deadline has passed, the poll gets a zero wait, so an idle pipe times
                // out at once.
                wait_ms = now >= deadline ? 0 : static_cast<int>(deadline - now);
            }
            struct pollfd p = {rd.fd, POLLIN, 0};
            int pr = ::poll(&p, 1, wait_ms);
            if (pr < 0 && errno == EINTR) continue;
            if (pr == 0) {
                ::kill(-pid, SIGKILL);
                killed = true;
                break;
            }
            ssize_t n = ::read(rd.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // Output beyond `out_limit` is still read and then dropped, so the command never
            // blocks on a full pipe. For example, with a limit of 100 and 96 bytes already kept, a
            // 4096-byte read adds 4.
            size_t room = opts.out_limit > opts.out->size() ? opts.out_limit - opts.out->size() : 0;
            opts.out->append(buf, std::min(room, static_cast<size_t>(n)));
        }
    } else if (deadline) {
        // Without an output pipe there is nothing to poll, so the child is checked every 10 ms
        // until it exits or the deadline passes.
        for (;;) {
            int st = 0;
            pid_t w = ::waitpid(pid, &st, WNOHANG);
            if (w == pid) {
                if (WIFEXITED(st)) return WEXITSTATUS(st);
                if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
                return -1;
            }
            if (orvi_port_monotonic_ms() >= deadline) {
                ::kill(-pid, SIGKILL);
                killed = true;
                break;
            }
            orvi_port_sleep_ms(10);
        }
    }
    int status = wait_child(pid);
    // A child killed at the deadline normally reports 137 through `WIFSIGNALED`. If the wait
    // itself fails, the kill alone still yields 128 + SIGKILL.
    return killed && status < 0 ? 128 + SIGKILL : status;
}
}  // namespace

// Only absolute paths get the root prefix. For example, with root "/tmp/sim",
// "/proc/self/mountinfo" becomes "/tmp/sim/proc/self/mountinfo"; relative or empty paths are
// returned unchanged.
std::string orvi_path(std::string_view board_path) {
    orvi::MutexLock lk(orvi_port_root_mu);
    if (g_root.empty() || board_path.empty() || board_path[0] != '/') return std::string(board_path);
    std::string p = g_root;
    p.append(board_path);
    return p;
}

// Trailing slashes are stripped so that joining adds no double slash. A root of "/" therefore
// becomes empty, which means no prefix at all.
void orvi_port_set_root(const std::string &root) {
    orvi::MutexLock lk(orvi_port_root_mu);
    g_root = root;
    while (!g_root.empty() && g_root.back() == '/')
        g_root.pop_back();
}

std::string orvi_port_root(void) {
    orvi::MutexLock lk(orvi_port_root_mu);
    return g_root;
}

// The result is one shell word with every byte literal inside single quotes. A quote is closed,
// escaped and reopened, so `it's` becomes `'it'\''s'`.
std::string orvi_shell_quote(std::string_view word) {
    std::string q;
    q.reserve(word.size() + 2);
    q.push_back('\'');
    for (char c : word) {
        if (c == '\'')
            q.append("'\\''");
        else
            q.push_back(c);
    }
    q.push_back('\'');
    return q;
}

int orvi_port_run_shell(const std::string &cmd, const orvi_run_opts &opts) {
    // The shell parses `cmd`, so any outside text it contains must pass through `orvi_shell_quote`
    // first.
    return spawn_and_collect({"/bin/sh", "-c", cmd}, opts);
}

int orvi_port_run_argv(const std::vector<std::string> &argv, const orvi_run_opts &opts) {
    return spawn_and_collect(argv, opts);
}

bool orvi_port_exists(const std::string &path) {
    return ::access(path.c_str(), F_OK) == 0;
}

long long orvi_port_file_size(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

// Every read asks for at most the room left below `limit`, so `out` never grows past it. The
// result is true once the file has opened.
bool orvi_port_read(const std::string &path, std::string &out, size_t limit) {
    out.clear();
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return false;
    char buf[4096];
    while (out.size() < limit) {
        ssize_t n = ::read(fd.fd, buf, std::min(sizeof buf, limit - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return true;
}

static bool write_all_fd(int fd, std::string_view data) {
    const char *p = data.data();
    size_t n = data.size();
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The data reaches the temporary file and is flushed to disk before the rename. Readers of `path`
// therefore see either the old content or all of the new, never a partial file.
bool orvi_port_write_atomic(const std::string &path, std::string_view data, unsigned mode) {
    static std::atomic<unsigned> seq{0};
    // The pid and a per-process counter give each writer, whether another process or another
    // thread, its own temporary name.
    std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(seq.fetch_add(1));
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.fd < 0) return false;
    bool ok = write_all_fd(fd.fd, data) && ::fsync(fd.fd) == 0;
    fd.reset();
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    // Make the rename itself durable.
    std::string dir = path.substr(0, path.find_last_of('/') + 1);
    // The directory is the path up to and including its last slash. For example, "a/b/c" gives
    // "a/b/", and a name with no slash gives an empty string, which opens ".".
    Fd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.fd >= 0) ::fsync(dfd.fd);
    return true;
}

// When adding `data` would push the file past `cap`, the file is rewritten atomically with only
// its later half plus `data`. Otherwise `data` is simply appended.
bool orvi_port_append_capped(const std::string &path, std::string_view data, size_t cap) {
    long long size = orvi_port_file_size(path);
    if (size >= 0 && static_cast<size_t>(size) + data.size() > cap) {
        std::string old;
        if (orvi_port_read(path, old)) {
            // This keeps the second half and then drops everything up to the first line feed, so
            // the file starts on a whole line. For example, from a 10240-byte file it keeps bytes
            // from offset 5120 onward, minus the cut line.
            std::string keep = old.substr(old.size() / 2);
            size_t nl = keep.find('\n');
            if (nl != std::string::npos) keep.erase(0, nl + 1);
            keep.append(data);
            return orvi_port_write_atomic(path, keep);
        }
    }
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd.fd < 0) return false;
    return write_all_fd(fd.fd, data);
}

bool orvi_port_copy_file(const std::string &src, const std::string &dst) {
    // `O_NOFOLLOW` on both source and destination means neither may be a symbolic link. A source
    // that is not a regular file is refused with EINVAL.
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (out.fd < 0) return false;
    // A failed close may be the first sign of a write the medium refused,
    // so it counts, and errno survives the descriptors' own clean-up.
    auto fail = [&] {
        const int e = errno;
        in.reset();
        out.reset();
        errno = e;
        return false;
    };
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail();
        if (n == 0) break;
        if (!write_all_fd(out.fd, std::string_view(buf, static_cast<size_t>(n)))) {
            if (errno == 0) errno = EIO;
            return fail();
        }
    }
    if (::fsync(out.fd) != 0) return fail();
    ::posix_fadvise(out.fd, 0, 0, POSIX_FADV_DONTNEED);
    // The descriptor is closed by hand so that the result of `close` is what this returns. Setting
    // `fd` to -1 first keeps the destructor from closing it a second time.
    const int fd = out.fd;
    out.fd = -1;
    return ::close(fd) == 0;
}

namespace {
// Deeper folders than this are left (and counted) rather than opened.
constexpr int kEmptyDirDepth = 32;

// Removes the entries of the open folder `dfd`, which lies on `dev`, and
// counts what stays. Names are read first and removed after, so removing
// never disturbs the listing.
int empty_at(int dfd, dev_t dev, int depth) {
    // `fdopendir` takes ownership of `dfd`, and `closedir` through the unique_ptr closes it later.
    // Only when `fdopendir` fails must the descriptor be closed here.
    DIR *d = ::fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return 1;
    }
    std::unique_ptr<DIR, int (*)(DIR *)> dir(d, ::closedir);
    std::vector<std::string> names;
    while (const struct dirent *e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    int left = 0;
    for (const std::string &n : names) {
        struct stat st {};
        // An entry that vanished since the listing (ENOENT) is not counted as left over; any other
        // stat failure is.
        if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) ++left;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(::dirfd(d), n.c_str(), 0) != 0 && errno != ENOENT) ++left;
            continue;
        }
        // Another file system mounted here is not ours to empty.
        if (st.st_dev != dev || depth >= kEmptyDirDepth) {
            ++left;
            continue;
        }
        // `sub` passes to the recursive call, which owns it from then on. The folder is removed
        // after it has been emptied, and a removal that fails because something stayed inside adds
        // one more to the count.
        int sub = ::openat(::dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            ++left;
            continue;
        }
        left += empty_at(sub, dev, depth + 1);
        if (::unlinkat(::dirfd(d), n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ++left;
    }
    return left;
}

// Undoes the kernel's octal escapes of blanks, tabs, line breaks and
// backslashes in a mount table field.
std::string mount_unescape(std::string_view f) {
    std::string out;
    out.reserve(f.size());
    for (size_t i = 0; i < f.size(); ++i) {
        auto octal = [&](size_t k, char top) { return f[k] >= '0' && f[k] <= top; };
        // This takes only a backslash followed by three octal digits whose first is at most 3, so
        // the value stays within a byte: "\040" gives 4·8 = 32, a space, and the maximum "\377"
        // gives 255. Any other backslash is copied as it stands.
        if (f[i] == '\\' && f.size() - i >= 4 && octal(i + 1, '3') && octal(i + 2, '7') && octal(i + 3, '7')) {
            out.push_back(static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(f[i]);
        }
    }
    return out;
}
}  // namespace

// Empties the folder but leaves the folder itself in place. It returns -1 when the folder cannot
// be opened, and otherwise the number of entries that could not be removed, 0 meaning it is now
// empty.
int orvi_port_empty_dir(const std::string &dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return -1;
    }
    return empty_at(fd, st.st_dev, 0);
}

std::vector<orvi_mount_t> orvi_mount_table_parse(std::string_view text) {
    std::vector<orvi_mount_t> table;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::vector<std::string_view> f;
        for (size_t at = 0; at < line.size();) {
            size_t b = line.find_first_not_of(' ', at);
            if (b == std::string_view::npos) break;
            size_t e = line.find(' ', b);
            f.push_back(line.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
            at = e == std::string_view::npos ? line.size() : e;
        }
        // Optional fields start at index 6 and run up to a lone "-". For example, "21 1 8:3 /
        // /data rw - ext4 /dev/sda3 rw" puts the dash at 6, the type "ext4" at 7 and the source
        // "/dev/sda3" at 8.
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-")
            ++dash;
        if (f.size() < 6 || dash + 2 >= f.size()) continue;
        orvi_mount_t m;
        const std::string dev(f[2]);
        char *end = nullptr;
        // Field 2 must be exactly two decimal numbers joined by a colon, such as "8:3"; any other
        // form drops the line.
        const unsigned long major = std::strtoul(dev.c_str(), &end, 10);
        if (end == dev.c_str() || *end != ':') continue;
        const char *minor_at = end + 1;
        const unsigned long minor = std::strtoul(minor_at, &end, 10);
        if (end == minor_at || *end != '\0') continue;
        m.major = static_cast<unsigned>(major);
        m.minor = static_cast<unsigned>(minor);
        m.root = mount_unescape(f[3]);
        m.mount_point = mount_unescape(f[4]);
        m.fstype = mount_unescape(f[dash + 1]);
        m.source = mount_unescape(f[dash + 2]);
        table.push_back(std::move(m));
    }
    return table;
}

bool orvi_port_mount_table(std::vector<orvi_mount_t> &out) {
    std::string text;
    out.clear();
    if (!orvi_port_read(orvi_path("/proc/self/mountinfo"), text)) return false;
    out = orvi_mount_table_parse(text);
    return true;
}

// The search runs from the end, so when several mounts share a mount point, the one listed last is
// returned.
const orvi_mount_t *orvi_mount_at(const std::vector<orvi_mount_t> &table, std::string_view mount_point) {
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        if (it->mount_point == mount_point) return &*it;
    }
    return nullptr;
}

uint64_t orvi_port_monotonic_ms(void) {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void orvi_port_sleep_ms(unsigned ms) {
    // For example, 1500 ms becomes 1 s plus 500000000 ns. After an interrupting signal,
    // `nanosleep` has written the time still left into `ts`, so the sleep resumes for only that
    // remainder.
    struct timespec ts {
        static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L
    };
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool orvi_port_random_bytes(void *buf, size_t n) {
    auto *p = static_cast<unsigned char *>(buf);
    while (n > 0) {
        // `getrandom` may fill less than requested, so the loop continues from where it stopped
        // until all `n` bytes are filled.
        ssize_t r = ::getrandom(p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}
