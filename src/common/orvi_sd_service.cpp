// The card is mounted through the board's `mount` and `umount` (argument
// vectors, never a shell line) and whether it is mounted is read from the
// kernel's mount table, entry by entry. Copies, digests and removals are
// done in-process: nothing taken from a file name ever reaches a command.
#include "orvi_sd_service.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "event_publish.h"
#include "orvi_lock_order.h"
#include "orvi_log.h"
#include "orvi_system.h"
#include "orvi_utils.h"

orvi::Mutex orvi_sd_mu;

namespace {

constexpr int kDeviceLooks = 5;  // looks for the device file before a mount gives up
constexpr int kMountTries = 5;
constexpr int kUmountTries = 2;
constexpr unsigned kRetryMs = 1000;
constexpr unsigned kMonitorStartMs = 5000;
constexpr unsigned kMonitorPeriodMs = 2000;
// Folder arguments come from the daemon's own code; anything longer or
// stranger than this is a caller's mistake.
constexpr size_t kDirMax = 200;

sd_class_t host_bk_SD = {
    -1, ORVI_SD_CARD_DEVICE, ORVI_SD_MOUNT_DIR, SD_INVALID, SD_IDLE, sd_init, sd_write, sd_read,
};

std::atomic<void (*)(unsigned)> g_pause{nullptr};
std::atomic<orvi_sd_insert_listener_t> g_insert_listener{nullptr};

void pause_ms(unsigned ms) {
    void (*fn)(unsigned) = g_pause.load();
    (fn ? fn : orvi_port_sleep_ms)(ms);
}

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '+';
}

// A folder the daemon names: absolute, made of name characters and '/',
// with no "." or ".." step.
bool dir_ok(const char *dir) {
    if (!dir || dir[0] != '/') return false;
    const std::string_view d(dir, strnlen(dir, kDirMax + 1));
    if (d.size() > kDirMax) return false;
    size_t at = 1;
    while (at < d.size()) {
        size_t slash = d.find('/', at);
        std::string_view step = d.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (step == "." || step == "..") return false;
        for (char c : step) {
            if (!name_char(c)) return false;
        }
        at = slash == std::string_view::npos ? d.size() : slash + 1;
    }
    return true;
}

// The counted name `file_name`/`name_len` when the service takes it, else
// empty (and the refusal is logged).
std::string take_name(const char *what, const char *file_name, size_t name_len) {
    const std::string_view name = file_name ? std::string_view(file_name, strnlen(file_name, name_len))
                                            : std::string_view();
    if (!file_name || name.size() != name_len || !orvi_sd_name_ok(name)) {
        ORVI_LOGW("%s: card file name [%.*s] refused", what, static_cast<int>(name.size() > 64 ? 64 : name.size()),
                  name.data() ? name.data() : "");
        return "";
    }
    return std::string(name);
}

std::string join(const char *dir, const std::string &name) {
    std::string p(dir);
    if (p.empty() || p.back() != '/') p.push_back('/');
    return p + name;
}

bool exists(const std::string &board_path) {
    return orvi_port_exists(orvi_path(board_path));
}

// Runs one of the board's mount tools and logs the command and its output.
int run_logged(const std::vector<std::string> &argv) {
    std::string out, line;
    for (const std::string &a : argv)
        line += (line.empty() ? "" : " ") + a;
    orvi_run_opts opts;
    opts.out = &out;
    opts.out_limit = 4096;
    opts.timeout_ms = 30000;
    const int rc = orvi_port_run_argv(argv, opts);
    ORVI_LOGI("commad [%s] ,result[%s]", line.c_str(), out.c_str());
    if (rc != 0) ORVI_LOGW("[%s] exit status %d", line.c_str(), rc);
    return rc;
}

void set_status(int mount_status) {
    host_bk_SD.status = mount_status == 0 ? SD_MOUNTED : mount_status == 1 ? SD_UMOUNT : SD_INVALID;
}

// Looks for the device file, then mounts until the table shows the card.
int sd_mount(sd_class_t *sd, bool sync) REQUIRES(orvi_sd_mu) {
    for (int look = 1; orvi_sd_hal_status_get() != 0; ++look) {
        ORVI_LOGW("%s isn't exist,maybe the sdcard isn't inserting,check %d times!", sd->hal_path, look);
        if (look >= kDeviceLooks) {
            sd->status = SD_INVALID;
            return -1;
        }
        pause_ms(kRetryMs);
    }
    std::vector<std::string> argv = {"mount", orvi_path(sd->hal_path), orvi_path(sd->mnt_path)};
    if (sync) argv.insert(argv.end(), {"-o", "sync"});
    for (int tries = 0;; ++tries) {
        const int st = sd_mount_status(sd);
        set_status(st);
        if (st == 0) return 0;
        if (tries == kMountTries) break;
        if (tries > 0) pause_ms(kRetryMs);
        run_logged(argv);
    }
    ORVI_LOGW("mount sd card ,retry 5 times failed");
    return -1;
}

int sd_umount(sd_class_t *sd) REQUIRES(orvi_sd_mu) {
    for (int tries = 0;; ++tries) {
        const int st = sd_mount_status(sd);
        set_status(st);
        if (st == 1) return 0;
        if (tries == kUmountTries) return -1;
        if (tries > 0) pause_ms(kRetryMs);
        run_logged({"umount", orvi_path(sd->mnt_path)});
    }
}

// A card in the slot, mounted (once more when it is not). 0 or -1.
int sd_check(sd_class_t *sd) REQUIRES(orvi_sd_mu) {
    if (orvi_sd_hal_status_get() != 0) {
        ORVI_LOGW("%s isn't exist", sd->hal_path);
        sd->status = SD_INVALID;
        return -1;
    }
    int st = sd_mount_status(sd);
    if (st == 1) {
        run_logged({"mount", orvi_path(sd->hal_path), orvi_path(sd->mnt_path)});
        st = sd_mount_status(sd);
    }
    set_status(st);
    return st == 0 ? 0 : -1;
}

// The boot-partition rule for the card as it is mounted now.
bool card_is_boot_partition(const sd_class_t *sd) {
    std::vector<orvi_mount_t> table;
    if (!orvi_port_mount_table(table)) return true;  // unknown: nothing is risked
    struct stat st {};
    unsigned long rdev = 0;
    if (::stat(orvi_path(sd->hal_path).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) rdev = st.st_rdev;
    if (!orvi_sd_is_boot_partition(table, orvi_path(sd->hal_path), rdev, orvi_path(sd->mnt_path))) return false;
    ORVI_LOGW("%s at %s is the boot partition %s: the card is left alone", sd->hal_path, sd->mnt_path,
              ORVI_BOOT_PARTITION_DIR);
    return true;
}

// Removes a file, or a folder with everything in it, of the card or of a
// folder of the daemon's. True when nothing of that name is left.
bool remove_entry(const std::string &board_path) {
    const std::string p = orvi_path(board_path);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        if (orvi_port_empty_dir(p) != 0) return false;
        return ::rmdir(p.c_str()) == 0;
    }
    return ::unlink(p.c_str()) == 0;
}

// Copies `from` to `to` (board paths), replacing `to`, and compares the two
// digests, the copy's read back from its medium. A copy that cannot be
// verified, or differs, is removed. 0 or -1.
int copy_verified(const std::string &from, const std::string &to) {
    if (!remove_entry(to)) {
        ORVI_LOGW("%s cannot be replaced: %s", to.c_str(), strerror(errno));
        return -1;
    }
    if (!orvi_port_copy_file(orvi_path(from), orvi_path(to))) {
        ORVI_LOGW("result = copy %s to %s failed: %s", from.c_str(), to.c_str(), strerror(errno));
        remove_entry(to);
        return -1;
    }
    if (!exists(to)) {
        ORVI_LOGW("%s file is unexisting", to.c_str());
        return -1;
    }
    std::string from_md5, to_md5;
    if (orvi_file_md5_hex(from.c_str(), from_md5) != 0 || orvi_file_md5_hex(to.c_str(), to_md5) != 0) {
        ORVI_LOGW("md5  failed !!");
        remove_entry(to);
        return -1;
    }
    if (from_md5 != to_md5) {
        ORVI_LOGW("md5 verify failed !!");
        ORVI_LOGW("%s %s, its copy %s %s: the copy is deleted", from.c_str(), from_md5.c_str(), to.c_str(),
                  to_md5.c_str());
        remove_entry(to);
        return -1;
    }
    ORVI_LOGI("md5 verify success !!");
    return 0;
}

// Clears the operation word however the operation ends.
struct oper_scope {
    explicit oper_scope(sd_oper_t op) { host_bk_SD.oper = op; }
    ~oper_scope() { host_bk_SD.oper = SD_IDLE; }
};

// The card let go and mounted afresh for one copy. 0 or -1.
int sd_remount(sd_class_t *sd) REQUIRES(orvi_sd_mu) {
    if (sd_umount(sd) != 0) {
        ORVI_LOGW("sdcard umount fail!");
        return -1;
    }
    if (sd_mount(sd, true) != 0) {
        ORVI_LOGW("sdcard mount fail!");
        return -1;
    }
    return 0;
}

// A copy's card file name when both it and the daemon's folder `dir` are
// taken, else empty (and the refusal is logged).
std::string copy_name(const char *what, const char *file_name, size_t name_len, const char *dir) {
    std::string name = take_name(what, file_name, name_len);
    if (!name.empty() && !dir_ok(dir)) {
        ORVI_LOGW("%s: folder refused", what);
        name.clear();
    }
    return name;
}

int sd_write_locked(sd_class_t *sd, const std::string &name, const char *src_dir) REQUIRES(orvi_sd_mu) {
    if (sd_remount(sd) != 0) return -1;
    const std::string src = join(src_dir, name);
    int rc = -1;
    if (card_is_boot_partition(sd)) {
        ORVI_LOGW("%s not written", name.c_str());
    } else if (!exists(src)) {
        ORVI_LOGW("%s source file isn't exist!", src.c_str());
    } else {
        rc = copy_verified(src, join(sd->mnt_path, name));
    }
    // The copy's own data went to the card when it was written; its folder
    // entry goes now, before the card is let go.
    if (rc == 0) {
        int fd = ::open(orvi_path(sd->mnt_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
    if (sd_umount(sd) != 0) {
        ORVI_LOGW("sdcard umount fail!");
        rc = -1;
    }
    return rc;
}

void publish_sd_card(const char *state) {
    ORVI_LOGI("sdCard %s", state);
    if (event_host_publish("sdCard", state, -1) != 0) ORVI_LOGW("sdCard %s publish fail", state);
}

void *orvi_sd_monitor_thread(void *) {
    const uint64_t start = orvi_port_monotonic_ms();
    if (host_bk_SD.init() != 0) ORVI_LOGW("backup sd card mount fail!");
    const uint64_t spent = orvi_port_monotonic_ms() - start;
    if (spent < kMonitorStartMs) pause_ms(static_cast<unsigned>(kMonitorStartMs - spent));
    sd_monitor_t m;
    for (;;) {
        orvi_sd_monitor_look(&m);
        pause_ms(kMonitorPeriodMs);
    }
    return nullptr;
}

}  // namespace

bool orvi_sd_name_ok(std::string_view name) {
    if (name.empty() || name.size() > ORVI_SD_NAME_MAX || name[0] == '.' || name[0] == '-') return false;
    for (char c : name) {
        if (!name_char(c)) return false;
    }
    return true;
}

bool orvi_sd_is_boot_partition(const std::vector<orvi_mount_t> &table, std::string_view device,
                               unsigned long device_rdev, std::string_view mount_point) {
    // The automounter names the boot partition's folder after its device.
    const std::string_view dir = ORVI_BOOT_PARTITION_DIR;
    const std::string boot_dir = orvi_path(dir);
    const std::string boot_device = orvi_path("/dev/" + std::string(dir.substr(dir.rfind('/') + 1)));
    if (device == boot_device) return true;
    const orvi_mount_t *boot = orvi_mount_at(table, boot_dir);
    const orvi_mount_t *card = orvi_mount_at(table, mount_point);
    if (card && card->source == boot_device) return true;
    if (!boot) return false;
    if (boot->source == device) return true;
    if (device_rdev != 0 && makedev(boot->major, boot->minor) == device_rdev) return true;
    if (!card || card->major != boot->major || card->minor != boot->minor) return false;
    // One file system at both points: the card's tree is the boot
    // partition's when either root holds the other.
    auto holds = [](const std::string &outer, const std::string &inner) {
        if (outer == "/" || outer == inner) return true;
        return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
    };
    return holds(boot->root, card->root) || holds(card->root, boot->root);
}

int orvi_sd_hal_status_get(void) {
    return orvi_port_exists(orvi_path(host_bk_SD.hal_path)) ? 0 : -1;
}

int sd_mount_status(const sd_class_t *sd) {
    if (!sd) return -1;
    std::vector<orvi_mount_t> table;
    if (!orvi_port_mount_table(table)) {
        ORVI_LOGW("the mount table cannot be read");
        return -1;
    }
    return orvi_mount_at(table, orvi_path(sd->mnt_path)) ? 0 : 1;
}

sd_class_t *orvi_sd_object(void) {
    return &host_bk_SD;
}

int sd_init(void) {
    for (const char *dir : {ORVI_SD_MOUNT_DIR, ORVI_SD_BACKUP_DIR, ORVI_SD_RESTORE_DIR}) {
        if (create_directories(dir) != 0) ORVI_LOGW("%s cannot be created", dir);
    }
    host_bk_SD.oper = SD_IDLE;
    orvi::MutexLock lk(orvi_sd_mu);
    if (sd_mount(&host_bk_SD, true) != 0) {
        ORVI_LOGW("backup sd card mount fail!");
        return -1;
    }
    return 0;
}

int sd_write(const char *file_name, size_t name_len, const char *src_dir) {
    const std::string name = copy_name("sd_write", file_name, name_len, src_dir);
    if (name.empty()) return -1;
    orvi::MutexLock lk(orvi_sd_mu);
    oper_scope op(SD_WRITE);
    return sd_write_locked(&host_bk_SD, name, src_dir);
}

int sd_read(const char *file_name, size_t name_len, const char *dst_dir) {
    const std::string name = copy_name("sd_read", file_name, name_len, dst_dir);
    if (name.empty()) return -1;
    orvi::MutexLock lk(orvi_sd_mu);
    oper_scope op(SD_READ);
    sd_class_t *sd = &host_bk_SD;
    if (sd_remount(sd) != 0) return -1;
    const std::string src = join(sd->mnt_path, name);
    if (!exists(src) || copy_verified(src, join(dst_dir, name)) != 0) {
        ORVI_LOGW("%s read failed from sd card", src.c_str());
        return -1;
    }
    return 0;
}

int orvi_sd_check(void) {
    orvi::MutexLock lk(orvi_sd_mu);
    return sd_check(&host_bk_SD);
}

int orvi_sd_clean(void) {
    orvi::MutexLock lk(orvi_sd_mu);
    sd_class_t *sd = &host_bk_SD;
    // Only what is mounted at the mount point is the card: its empty folder
    // on the flash is never cleaned in its place.
    if (sd_check(sd) != 0 || card_is_boot_partition(sd)) {
        ORVI_LOGW("%s not cleaned", sd->mnt_path);
        return -1;
    }
    const int left = orvi_port_empty_dir(orvi_path(sd->mnt_path));
    if (left != 0) {
        ORVI_LOGW("%s cleaned, %d entries left", sd->mnt_path, left);
        return -1;
    }
    ORVI_LOGI("%s cleaned", sd->mnt_path);
    return 0;
}

void orvi_sd_set_insert_listener(orvi_sd_insert_listener_t listener) {
    g_insert_listener.store(listener);
}

int orvi_sd_monitor_look(sd_monitor_t *m) {
    const bool present = orvi_sd_hal_status_get() == 0;
    const bool first = m->first;
    const bool was = m->present;
    m->first = false;
    m->present = present;
    if (first ? present : present == was) return 0;
    if (!present) {
        // The card left: its file system goes too, rather than stay mounted
        // over a device that is gone, and "umounted" is told once it went.
        {
            orvi::MutexLock lk(orvi_sd_mu);
            if (sd_mount_status(&host_bk_SD) == 0 && sd_umount(&host_bk_SD) != 0) ORVI_LOGW("sdcard umount fail!");
        }
        publish_sd_card("umounted");
        return 1;
    }
    publish_sd_card("mounted");
    orvi_sd_insert_listener_t upgrade = g_insert_listener.load();
    if (!upgrade)
        ORVI_LOGW("sd card inserted: no card upgrade is wired");
    else if (upgrade() != 0)
        ORVI_LOGW("sd card inserted: the card upgrade did not start");
    return 1;
}

int orvi_sd_service_init(void) {
    pthread_t tid;
    return orvi_pthread_create_detach(&tid, nullptr, orvi_sd_monitor_thread, nullptr, "orvi_sd_monitor_thread") ==
                   0
               ? 0
               : -1;
}

void orvi_sd_set_pause(void (*pause)(unsigned ms)) {
    g_pause.store(pause);
}
