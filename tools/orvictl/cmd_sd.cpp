// "orvictl sd": the board's SD slot played by hand, inside the board. A card
// goes in and comes out (its device file appears and goes, which the host's
// slot monitor sees), files are put on it and listed, and the card can turn
// faulty: a file written on it then reads back with its first byte spoiled,
// as a worn card gives it back, so the host's verified copy sees the
// difference. The card's files live in the card folder (tools/common/
// board_card.h), bound on the host's mount point by the board's `mount`.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "board_card.h"
#include "orvi_utils.h"
#include "orvictl.h"

namespace {

int run_sd(const std::vector<std::string> &args);

const orvictl_command kSd = {
    "sd",
    "sd insert | remove | put NAME | ls | corrupt [--count N] [--timeout S]\n"
    "  insert:  a card goes into the slot (its device file " ORVI_SD_CARD_DEVICE " appears)\n"
    "  remove:  the card comes out (its device file goes; the card folder keeps its files)\n"
    "  put:     standard input becomes the card file NAME (one file name, any characters but '/')\n"
    "  ls:      the card's files: MD5 digest, size, name\n"
    "  corrupt: the card turns faulty: each of the next N files (default 1) written on it reads back\n"
    "           with its first byte inverted; prints \"armed\" once it watches the card and one line\n"
    "           per file spoiled; ends after N files or S seconds (default 120)",
    "insert, remove or fill the board's SD card, or make it faulty (inside the board)", run_sd};
ORVICTL_COMMAND(kSd);

bool write_text(const char *path, const std::string &text, int flags, mode_t mode) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | flags, mode);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return ::close(fd) == 0;
}

int insert() {
    if (!write_text(kBoardCardState, "present\n", 0, 0644))
        return orvictl_fail(kSd, std::string("cannot write ") + kBoardCardState + ": " + strerror(errno));
    ::mkdir(kBoardCardDir, 0755);
    if (!write_text(kBoardCardDevice, "", O_EXCL, 0660) && errno != EEXIST)
        return orvictl_fail(kSd, std::string("cannot make ") + kBoardCardDevice + ": " + strerror(errno));
    printf("card in\n");
    return ORVICTL_OK;
}

int remove_card() {
    if (!write_text(kBoardCardState, "absent\n", 0, 0644))
        return orvictl_fail(kSd, std::string("cannot write ") + kBoardCardState + ": " + strerror(errno));
    if (::unlink(kBoardCardDevice) != 0 && errno != ENOENT)
        return orvictl_fail(kSd, std::string("cannot remove ") + kBoardCardDevice + ": " + strerror(errno));
    printf("card out\n");
    return ORVICTL_OK;
}

int put(const std::string &name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return orvictl_usage_error(kSd, "NAME is one file name");
    std::string data;
    if (!orvictl_read_stdin(kSd, data, 256u << 20)) return ORVICTL_FAIL;
    ::mkdir(kBoardCardDir, 0755);
    const std::string path = std::string(kBoardCardDir) + "/" + name;
    if (!write_text(path.c_str(), data, O_NOFOLLOW, 0644))
        return orvictl_fail(kSd, "cannot write " + path + ": " + strerror(errno));
    printf("%zu bytes in %s\n", data.size(), name.c_str());
    return ORVICTL_OK;
}

int list() {
    DIR *d = ::opendir(kBoardCardDir);
    if (!d) return orvictl_fail(kSd, std::string("no card folder ") + kBoardCardDir);
    std::vector<std::string> names;
    while (const struct dirent *e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        const std::string path = std::string(kBoardCardDir) + "/" + n;
        struct stat st {};
        std::string md5;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (!S_ISREG(st.st_mode) || orvi_file_md5_hex(path.c_str(), md5) != 0) md5 = std::string(32, '-');
        printf("%s %10lld %s\n", md5.c_str(), static_cast<long long>(st.st_size), n.c_str());
    }
    return ORVICTL_OK;
}

// The file behind a descriptor fanotify handed over.
std::pair<dev_t, ino_t> identity(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {0, 0};
    return {st.st_dev, st.st_ino};
}

std::string name_of(int fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return "?";
    target[n] = '\0';
    const char *slash = strrchr(target, '/');
    return slash ? slash + 1 : target;
}

// Watches the card folder with fanotify: a file closed after writing is
// noted, and when it is next opened the opening waits until its first byte
// is inverted (through fanotify's own descriptor, which raises no event).
// Every opening is allowed: the card fails the data, not the access.
int corrupt(const orvictl_options &opts) {
    long count = 1, timeout_s = 120;
    if (opts.has("count") && !orvictl_parse_long(opts.get("count"), 1, 1000, count))
        return orvictl_usage_error(kSd, "--count is a number of files, 1 to 1000");
    if (opts.has("timeout") && !orvictl_parse_long(opts.get("timeout"), 1, 3600, timeout_s))
        return orvictl_usage_error(kSd, "--timeout is seconds, 1 to 3600");
    ::mkdir(kBoardCardDir, 0755);
    const int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDWR | O_LARGEFILE);
    if (fan < 0) return orvictl_fail(kSd, std::string("fanotify: ") + strerror(errno));
    if (fanotify_mark(fan, FAN_MARK_ADD, FAN_CLOSE_WRITE | FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                      kBoardCardDir) != 0) {
        ::close(fan);
        return orvictl_fail(kSd, std::string("fanotify on ") + kBoardCardDir + ": " + strerror(errno));
    }
    printf("armed\n");
    fflush(stdout);
    std::set<std::pair<dev_t, ino_t>> written;
    long spoiled = 0;
    const time_t until = time(nullptr) + timeout_s;
    alignas(struct fanotify_event_metadata) char buf[8192];
    while (spoiled < count && time(nullptr) < until) {
        struct pollfd p = {fan, POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) continue;
        ssize_t n = ::read(fan, buf, sizeof buf);
        if (n <= 0) continue;
        auto *m = reinterpret_cast<struct fanotify_event_metadata *>(buf);
        for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
            if (m->fd < 0) continue;
            const auto id = identity(m->fd);
            if (m->mask & FAN_CLOSE_WRITE) written.insert(id);
            if (m->mask & FAN_OPEN_PERM) {
                if (spoiled < count && written.erase(id) != 0) {
                    unsigned char c = 0;
                    if (::pread(m->fd, &c, 1, 0) == 1) {
                        c = static_cast<unsigned char>(~c);
                        if (::pwrite(m->fd, &c, 1, 0) == 1) {
                            ++spoiled;
                            printf("spoiled %s\n", name_of(m->fd).c_str());
                            fflush(stdout);
                        }
                    }
                }
                struct fanotify_response r = {m->fd, FAN_ALLOW};
                if (::write(fan, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) perror("fanotify answer");
            }
            ::close(m->fd);
        }
    }
    ::close(fan);
    printf("%ld file(s) spoiled\n", spoiled);
    return spoiled == count ? ORVICTL_OK : ORVICTL_FAIL;
}

int run_sd(const std::vector<std::string> &args) {
    if (args.empty()) return orvictl_usage_error(kSd, "give a VERB");
    const std::string verb = args[0];
    if (verb == "--help" || verb == "-h") {
        orvictl_print_usage(kSd, stdout);
        return ORVICTL_OK;
    }
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (verb == "put") {
        if (rest.size() != 1) return orvictl_usage_error(kSd, "put takes one NAME");
        return put(rest[0]);
    }
    orvictl_options opts(kSd, {"count", "timeout"});
    if (!opts.parse(rest)) return ORVICTL_USAGE;
    if (verb == "corrupt") return corrupt(opts);
    if (opts.has("count") || opts.has("timeout")) return orvictl_usage_error(kSd, "only corrupt takes options");
    if (verb == "insert") return insert();
    if (verb == "remove") return remove_card();
    if (verb == "ls") return list();
    return orvictl_usage_error(kSd, "unknown VERB '" + verb + "'");
}

}  // namespace
