// The firmware upgrade from an SD card, on a thread of its own: the card's
// upgrade files are read through the SD card service, the version is
// chosen among them, the archive is checked and unpacked into the package
// folder and the installer starts. Card names and archive members are text
// from outside: they go to tar as single arguments, never through a shell.
#include <dirent.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "orvi_log.h"
#include "orvi_ota.h"
#include "orvi_ota_parts.h"
#include "orvi_port.h"
#include "orvi_product.h"
#include "orvi_sd_service.h"
#include "orvi_system.h"
#include "orvi_utils.h"

namespace {

// The card service's check, replaced only by tests.
std::atomic<int (*)(void)> g_card_check{orvi_sd_check};

constexpr const char *kMarker = "U_" ORVI_OTA_MODEL_CODE "BV";

struct owner_guard {
    ~owner_guard() { ota_release(OTA_OWNER_CARD); }
};

// The regular files of the card's folder, by name.
std::vector<std::string> card_names() {
    std::vector<std::string> names;
    const std::string dir = orvi_path(ORVI_SD_MOUNT_DIR);
    DIR *d = ::opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent *e = ::readdir(d)) {
        struct stat st {};
        const std::string p = dir + "/" + e->d_name;
        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The card's own digest of its package, when it carries one (a ".md5" beside
// it): the package must match it. Without one there is nothing but the
// package itself to check against, and the log says so.
bool card_digest_ok(const std::string &path) {
    std::string text;
    if (!orvi_port_read(orvi_path(path + ".md5"), text, 4096)) {
        ORVI_LOGW("%s has no digest beside it: it is checked only against the digest made from itself",
                  path.c_str());
        return true;
    }
    const std::string want = text.substr(0, 32);
    std::string have;
    if (!ota_is_md5(want) || ota_file_md5(path.c_str(), have) != 0) {
        ORVI_LOGW("%s or its digest file cannot be read", path.c_str());
        return false;
    }
    if (strcasecmp(want.c_str(), have.c_str()) != 0) {
        ORVI_LOGW("%s: digest %s, its digest file says %s: refused", path.c_str(), have.c_str(), want.c_str());
        return false;
    }
    return true;
}

void *sd_thread_main(void *arg) {
    std::unique_ptr<double> target(static_cast<double *>(arg));
    ota_from_sd_handle(target.get());
    return nullptr;
}

}  // namespace

int ota_from_sd_task_independent(const double *target) {
    auto *copy = target ? new double(*target) : nullptr;
    pthread_t tid;
    if (orvi_pthread_create_detach(&tid, nullptr, sd_thread_main, copy, "ota_from_sd") != 0) {
        delete copy;
        ORVI_LOGW("ota_from_sd_task_independent thread create fail!!!\n");
        return -1;
    }
    return 0;
}

int ota_from_sd_handle(const double *target) {
    if (!ota_claim(OTA_OWNER_CARD)) {
        ORVI_LOGI("It't OTA now, skipping\n");
        return -1;
    }
    owner_guard release;
    if (g_card_check.load()() != 0) {
        ORVI_LOGI(" sd card isn't inserted\n");
        return 0;
    }
    double running = 0;
    if (!ota_running_version(ORVI_FIRMWARE_ID, running)) {
        ORVI_LOGW("version extract failed!!\n");
        return -1;
    }
    ORVI_LOGI("version is V%f ,(double) %f!!\n", running, running);
    std::vector<std::string> marked;
    for (const std::string &n : card_names()) {
        const bool digest_file = n.size() > 4 && n.compare(n.size() - 4, 4, ".md5") == 0;
        if (n.find(kMarker) != std::string::npos && !digest_file) marked.push_back(n);
    }
    if (marked.empty()) return 0;
    ORVI_LOGI("Have %d file in SD card\n", static_cast<int>(marked.size()));
    std::string chosen;
    double best = running;
    for (const std::string &name : marked) {
        double v = 0;
        if (!ota_sd_file_version(name, v)) {
            ORVI_LOGW("version extract failed!! filename: %s\n", name.c_str());
            continue;
        }
        if (target) {
            if (std::fabs(v - *target) < 1e-9) {
                ORVI_LOGI("will ota to Assignment version V%f\n", v);
                chosen = name;
                break;
            }
        } else if (v > best) {
            ORVI_LOGI("will ota to next version V%f\n", v);
            best = v;
            chosen = name;
        }
    }
    if (chosen.empty()) return 0;
    const std::string path = std::string(ORVI_SD_MOUNT_DIR) + "/" + chosen;
    ORVI_LOGI("ota file path is %s\n", path.c_str());
    if (!card_digest_ok(path)) return -1;
    return ota_from_assignment_file(path.c_str());
}

int ota_from_assignment_file(const char *path) {
    if (!path || !*path) return -1;
    const std::string archive = orvi_path(path);
    const std::string dir = orvi_path(ORVI_OTA_DIR);
    ota_dir_prepare();
    ota_dir_empty();
    std::string listing;
    orvi_run_opts opts;
    opts.out = &listing;
    if (orvi_port_run_argv({"tar", "-tzf", archive}, opts) != 0 || listing.empty()) {
        ORVI_LOGW("%s executed failed!\n", ("tar -tzf " + std::string(path)).c_str());
        return -1;
    }
    std::vector<std::string> members;
    size_t pos = 0;
    while (pos < listing.size()) {
        const size_t nl = listing.find('\n', pos);
        members.push_back(listing.substr(pos, (nl == std::string::npos ? listing.size() : nl) - pos));
        pos = nl == std::string::npos ? listing.size() : nl + 1;
    }
    for (const std::string &m : members) {
        if (!ota_archive_member_ok(m)) {
            ORVI_LOGW("%s: the member \"%s\" would land outside %s: refused", path, m.c_str(), ORVI_OTA_DIR);
            return -1;
        }
    }
    // The package itself comes first, under its whole name.
    if (ota_member_name(members.front()) != ORVI_OTA_PACKAGE) {
        ORVI_LOGW("file unpaired:%s\n", members.front().c_str());
        return -1;
    }
    std::string out;
    opts.out = &out;
    if (orvi_port_run_argv({"tar", "-xzvf", archive, "-C", dir, "--no-same-owner"}, opts) != 0) {
        ORVI_LOGW("%s executed failed!\n", (" tar -xzvf " + std::string(path) + " -C " ORVI_OTA_DIR).c_str());
        ota_dir_empty();
        return -1;
    }
    struct stat st {};
    if (::lstat(orvi_path(ORVI_OTA_PACKAGE_PATH).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        ORVI_LOGW("%s is no regular file after unpacking", ORVI_OTA_PACKAGE_PATH);
        ota_dir_empty();
        return -1;
    }
    if (host_ota_md5File_make() != 0) return -1;
    ota_installer_run("execute ota from sdcard");
    return 0;
}

// Test entry, declared in tests/support/orvi_testing.h; the daemon never calls it.
void ota_sd_card_check_for_test(int (*check)(void)) {
    g_card_check.store(check ? check : orvi_sd_check);
}
