// The firmware upgrade's seam, its flags, the digest file, the installer's
// start, the start-up check and the version service. The download lives in
// orvi_ota_download.cpp, the card upgrade in orvi_ota_sd.cpp.
#include "orvi_ota.h"

#include <dirent.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "orvi_http.h"
#include "orvi_json.h"
#include "orvi_log.h"
#include "orvi_ota_parts.h"
#include "orvi_port.h"
#include "orvi_cloud_hosts.h"
#include "orvi_product.h"
#include "orvi_seam.h"
#include "orvi_system.h"
#include "orvi_utils.h"

using namespace orvi_json;

// ---- The seam ----------------------------------------------------------------------

namespace {
int package_verify_own(void);
int download_own(const char *url);
}  // namespace

// The default table, pointing at the package check and the download defined further down; the seam
// below is constructed with it.
const orvi_ota_ops_t orvi_ota_ops = {package_verify_own, download_own};

namespace {
// Every dispatch below goes through the table held here, so a table handed to orvi_ota_install
// changes what both the start-up check and the cloud's upgrade reach.
orvi_seam<orvi_ota_ops_t> g_ota(&orvi_ota_ops);
}

void orvi_ota_install(const orvi_ota_ops_t *ops) {
    g_ota.install(ops);
}

int ota_package_verify(void) {
    // With the default table this runs package_verify_own below.
    return g_ota.get(&orvi_ota_ops_t::package_verify)();
}

int orvi_ota_thread(const char *url) {
    // Only dispatches to the installed download member; the default one claims the upgrade and
    // starts the thread itself.
    return g_ota.get(&orvi_ota_ops_t::download)(url);
}

// ---- One upgrade at a time -------------------------------------------------------------
// A cloud download and a card upgrade exclude each other: both would empty
// and fill the one package folder and start the one installer.

namespace {
// Holds OTA_OWNER_NONE, OTA_OWNER_CLOUD or OTA_OWNER_CARD and is changed only by compare-and-swap,
// so of two claimers racing only one can win.
std::atomic<int> g_owner{OTA_OWNER_NONE};
// Atomic because start-up stores it while any thread may run the start-up check that loads it.
std::atomic<int (*)(void)> g_config_upgrade{nullptr};
}  // namespace

bool ota_claim(int who) {
    int none = OTA_OWNER_NONE;
    // Succeeds only from OTA_OWNER_NONE: a second claim, even by the same owner, returns false and
    // changes nothing.
    return g_owner.compare_exchange_strong(none, who);
}

void ota_release(int who) {
    int expected = who;
    // Clears only while `who` still holds the claim, so a release by the other kind of upgrade
    // cannot free a running one.
    g_owner.compare_exchange_strong(expected, OTA_OWNER_NONE);
}

int ota_owner(void) {
    return g_owner.load();
}

int ota_is_upgrading(void) {
    return g_owner.load() == OTA_OWNER_CLOUD ? 1 : 0;
}

int ota_flag_get(void) {
    return g_owner.load() == OTA_OWNER_CARD ? 1 : 0;
}

void orvi_ota_set_config_upgrade(int (*fn)(void)) {
    g_config_upgrade.store(fn);
}

// ---- Files of the package folder -----------------------------------------------------

int ota_dir_prepare(void) {
    return create_directories(orvi_path(ORVI_OTA_DIR).c_str());
}

int ota_dir_empty(void) {
    // The C library, not a shell: nothing in a name can become a command.
    const std::string dir = orvi_path(ORVI_OTA_DIR);
    DIR *d = ::opendir(dir.c_str());
    // A missing folder counts as empty: it is created and that result returned.
    if (!d) return ota_dir_prepare();
    int rc = 0;
    while (struct dirent *e = ::readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        const std::string p = dir + "/" + e->d_name;
        struct stat st {};
        // Subfolders and entries lstat cannot read are left in place; lstat does not follow a
        // symbolic link, so only the link itself is unlinked.
        if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        // A failed unlink makes the result -1, but the loop goes on removing the rest.
        if (::unlink(p.c_str()) != 0) rc = -1;
    }
    ::closedir(d);
    return rc;
}

void ota_file_remove(const char *board_path) {
    ::unlink(orvi_path(board_path).c_str());
}

void ota_package_remove(void) {
    // The three go together, so no later run resumes or verifies against a record or digest of a
    // package that is gone.
    ota_file_remove(ORVI_OTA_PACKAGE_PATH);
    ota_file_remove(ORVI_OTA_MD5_PATH);
    ota_file_remove(ORVI_OTA_RESUME_FILE);
}

int ota_md5_file_write(const std::string &digest) {
    // Two spaces between digest and path give the md5sum -c line that ota_md5_line_parse accepts.
    const std::string line = digest + "  " + ORVI_OTA_PACKAGE_PATH + "\n";
    return orvi_port_write_atomic(orvi_path(ORVI_OTA_MD5_PATH), line) ? 0 : -1;
}

int ota_installer_run(const char *what) {
    // An argument vector under the installer's lock: the installer gets the
    // one argument "ota" and nothing reaches a shell.
    const std::string shown = std::string("flock -xno ") + ORVI_OTA_LOCK + " " + ORVI_OTA_INSTALLER + " ota";
    // Only the text shown is built by concatenation; the run below passes each word as its own
    // argument.
    orvi_plain_write("%s %s\n", what, shown.c_str());
    const int rc =
        orvi_port_run_argv({"flock", "-xno", orvi_path(ORVI_OTA_LOCK), orvi_path(ORVI_OTA_INSTALLER), "ota"});
    if (rc != 0) ORVI_LOGW("the installer ended with %d", rc);
    return rc == 0 ? 0 : -1;
}

void download_error_record(const char *text, size_t size) {
    if (!text) return;
    // The record file lives in the package folder, which may have been emptied or never made.
    ota_dir_prepare();
    orvi_record_log(ORVI_OTA_ERROR_FILE, text, size);
    orvi_record_log(ORVI_OPER_LOG, text, size);
}

int md5_verify(const char *md5_path) {
    if (!md5_path) return -1;
    std::string text;
    // At most 4096 bytes are read, and only the first line counts.
    if (!orvi_port_read(orvi_path(md5_path), text, 4096)) {
        ORVI_LOGW("%s cannot be read", md5_path);
        return -1;
    }
    const std::string line = text.substr(0, text.find('\n'));
    orvi_plain_write("read : %s\n", line.c_str());
    std::string digest, path, actual;
    // Only an absolute path is accepted, so the check never depends on the working directory; the
    // parser guarantees the path is not empty.
    if (!ota_md5_line_parse(line, digest, path) || path[0] != '/') {
        ORVI_LOGW("%s is no digest line", md5_path);
        return -1;
    }
    // The digest itself decides, computed here, never a word in some output.
    if (ota_file_md5(path.c_str(), actual) != 0) {
        ORVI_LOGW("%s cannot be read", path.c_str());
        return -1;
    }
    // Case is ignored, so digests written in either case match.
    if (strcasecmp(actual.c_str(), digest.c_str()) != 0) {
        ORVI_LOGW("%s: digest %s, expected %s", path.c_str(), actual.c_str(), digest.c_str());
        return -1;
    }
    return 0;
}

int host_ota_md5File_make(void) {
    std::string digest;
    if (ota_file_md5(ORVI_OTA_PACKAGE_PATH, digest) != 0) {
        ORVI_LOGW("%s cannot be read", ORVI_OTA_PACKAGE_PATH);
        return -1;
    }
    // The digest file is built from the package as it is on disk, so a check of it afterwards
    // passes only for these very bytes.
    return ota_md5_file_write(digest);
}

// ---- Partial downloads ------------------------------------------------------------------

bool ota_resume_read(ota_resume_t &out) {
    std::string text;
    if (!orvi_port_read(orvi_path(ORVI_OTA_RESUME_FILE), text, 8192)) return false;
    json_ptr j(cJSON_Parse(text.c_str()));
    const char *url = str_of(j.get(), "url");
    const char *md5 = str_of(j.get(), "md5");
    const char *etag = str_of(j.get(), "etag");
    long long size = 0;
    // The size must lie from 1 to 2^53, the range in which the double written by ota_resume_write
    // holds every integer exactly; a record without url, md5 or such a size is refused, while a
    // missing etag becomes empty.
    if (!url || !md5 || !int_in(num_of(j.get(), "size"), 1, 9007199254740992.0, &size)) return false;
    out.url = url;
    out.md5 = md5;
    out.etag = etag ? etag : "";
    out.size = static_cast<uint64_t>(size);
    return true;
}

bool ota_resume_write(const ota_resume_t &r) {
    json_ptr j = new_object();
    cJSON_AddStringToObject(j.get(), "url", r.url.c_str());
    cJSON_AddNumberToObject(j.get(), "size", static_cast<double>(r.size));
    cJSON_AddStringToObject(j.get(), "md5", r.md5.c_str());
    cJSON_AddStringToObject(j.get(), "etag", r.etag.c_str());
    // Written atomically, so a crash never leaves half a record describing the partial package.
    return orvi_port_write_atomic(orvi_path(ORVI_OTA_RESUME_FILE), print(j.get()) + "\n");
}

// ---- Start-up ----------------------------------------------------------------------------

namespace {

int package_verify_own(void) {
    // The configuration upgrade runs first and its result is ignored; the firmware check follows
    // either way.
    if (int (*upgrade)(void) = g_config_upgrade.load()) upgrade();
    const long long have = orvi_port_file_size(orvi_path(ORVI_OTA_PACKAGE_PATH));
    // No package on disk: nothing to verify.
    if (have < 0) return -1;
    ota_resume_t rec;
    // Example: 3,000,000 bytes on disk against a record of 5,000,000 are kept; a package as long
    // as its record, or longer, goes on to the digest check.
    if (ota_resume_read(rec) && static_cast<uint64_t>(have) < rec.size) {
        // A partial download its record describes: the next "upgrade" for
        // the same URL resumes it.
        ORVI_LOGI("a partial package (%lld of %llu bytes) is kept for its download", have,
                  static_cast<unsigned long long>(rec.size));
        return -1;
    }
    if (!orvi_port_exists(orvi_path(ORVI_OTA_MD5_PATH))) {
        ORVI_LOGW("%s has no digest file: deleted", ORVI_OTA_PACKAGE_PATH);
        ota_package_remove();
        return -1;
    }
    if (md5_verify(ORVI_OTA_MD5_PATH) == 0) return 0;
    ORVI_LOGW("%s fails its digest: deleted", ORVI_OTA_PACKAGE_PATH);
    ota_package_remove();
    return -1;
}

void *ota_thread_main(void *arg) {
    // Takes ownership of the heap copy made by download_own and frees it on return.
    std::unique_ptr<std::string> url(static_cast<std::string *>(arg));
    orvi_ota(*url);
    // Every ending clears the flag, a reboot that did not happen included:
    // otherwise no later "upgrade" would ever be taken.
    ota_release(OTA_OWNER_CLOUD);
    return nullptr;
}

int download_own(const char *url) {
    if (!url) return -1;
    if (!ota_claim(OTA_OWNER_CLOUD)) {
        ORVI_LOGW("It is upgrade now!!!!!!\n\n");
        ORVI_LOGW("will cancel this upgrade\n\n");
        return -1;
    }
    ORVI_LOGW("running the upgrade thread!!!\n\n");
    // The caller's string need not outlive the thread, so the thread gets a copy of its own.
    auto *copy = new std::string(url);
    pthread_t tid;
    if (orvi_pthread_create_detach(&tid, nullptr, ota_thread_main, copy, "orvi_ota") != 0) {
        // No thread took the copy or the claim, so both are undone here.
        delete copy;
        ota_release(OTA_OWNER_CLOUD);
        return -1;
    }
    return 0;
}

}  // namespace

// ---- The version service ---------------------------------------------------------------

std::string ota_version_url(const std::string &dispatch_host) {
    // A dispatch host containing "kf" picks ORVI_OTA_VERSION_HOST_DEV, else one containing "ts"
    // picks ORVI_OTA_VERSION_HOST_TEST, else ORVI_OTA_VERSION_HOST; "kf" is tested first, so a
    // host holding both picks the first.
    const char *host = dispatch_host.find("kf") != std::string::npos   ? ORVI_OTA_VERSION_HOST_DEV
                       : dispatch_host.find("ts") != std::string::npos ? ORVI_OTA_VERSION_HOST_TEST
                                                                       : ORVI_OTA_VERSION_HOST;
    return std::string("https://") + host + "/svr/wifiModule/Lastversion/" + ORVI_OTA_PART_NUMBER;
}

std::string orvi_ota_version_check(void) {
    const std::string url = ota_version_url(product_get_dis_host());
    orvi_http_limits limits;
    limits.timeout_s = 30;
    std::string body;
    bool got = false;
    // Up to five tries, each limited to 30 s, stopping at the first whose result code is 0.
    for (int attempt = 0; attempt < 5 && !got; ++attempt) {
        const orvi_http_result r = orvi_http_get(url, limits, body);
        got = r.code == 0;
        if (!got) ORVI_LOGW("curl_easy_perform() failed: %s\n\n", r.error.c_str());
    }
    if (!got) return "";
    json_ptr j(cJSON_Parse(body.c_str()));
    if (!j) {
        ORVI_LOGW("cjson parse error RI message is:%s\n\n", body.c_str());
        return "";
    }
    const cJSON *r = num_of(j.get(), "r");
    const char *ver = str_of(j.get(), "ver");
    if (!r || !ver) {
        ORVI_LOGW("request of ota version  data is error\n");
        return "";
    }
    // The service's own status field must be 200, separately from the transfer's result.
    if (r->valueint != 200) {
        ORVI_LOGW("r = %d\n", r->valueint);
        return "";
    }
    ORVI_LOGI("version : %s\n", ver);
    // Only a version of exactly four characters is returned; any other length reads as no version.
    if (std::strlen(ver) != 4) return "";
    ORVI_LOGI("get success;the host version is %s\n", ver);
    return ver;
}
