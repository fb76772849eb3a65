// The cloud download of the firmware package, on the thread "orvi_ota": a
// head request, the body resumed from the partial package when the server
// and the record beside it allow, the package verified against its digest
// and handed to the installer. Head failures, transfer failures and
// verification failures are counted apart, five each; the fifth of one kind
// reboots the host. A transfer that broke after it brought new bytes is no
// failure: it is resumed at once, so a download cut many times completes.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "orvi_http.h"
#include "orvi_log.h"
#include "orvi_ota.h"
#include "orvi_ota_parts.h"
#include "orvi_port.h"
#include "orvi_system.h"

namespace {

constexpr int kAttempts = 5;
constexpr long kHeadTimeoutS = 60;
constexpr long kBodyTimeoutS = 120;
constexpr long kLowSpeedBytes = 20;
constexpr long kLowSpeedTimeS = 40;
// Between failed attempts, so a server that is down is not hammered.
constexpr unsigned kRetryPauseMs = 2000;

void record(const std::string &text) {
    download_error_record(text.c_str(), text.size());
}

long long local_size() {
    return orvi_port_file_size(orvi_path(ORVI_OTA_PACKAGE_PATH));
}

struct fd_guard {
    int fd = -1;
    ~fd_guard() {
        if (fd >= 0) ::close(fd);
    }
};

bool write_at(int fd, const char *p, size_t n, uint64_t at) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
        at += static_cast<uint64_t>(w);
    }
    return true;
}

enum class body_end { done, failed, restart };

// One body transfer into the package from `start` on (0: afresh). A resumed
// answer is taken only when it is a 206 whose Content-Range starts at the
// byte asked for; a 200 rewrites the file from its start, so a server that
// ignores the range never gets its whole body appended to the partial.
body_end body_transfer(const std::string &url, uint64_t expected, uint64_t start, const std::string &etag,
                       std::string &error, int &code) {
    fd_guard f;
    f.fd = ::open(orvi_path(ORVI_OTA_PACKAGE_PATH).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (f.fd < 0) {
        error = std::string("cannot open the package: ") + strerror(errno);
        code = -1;
        return body_end::failed;
    }
    uint64_t pos = start;     // where the next byte goes
    uint64_t base = start;    // where this answer's body starts
    bool mismatch = false, too_long = false, io_error = false;
    int last_percent = -1;
    orvi_http_sink sink;
    sink.begin = [&](long status, const std::string &head) {
        if (status == 206 && start > 0) {
            uint64_t first = 0, last = 0;
            int64_t total = 0;
            const ota_head_t h = ota_head_parse(head);
            if (!ota_content_range_parse(h.content_range, first, last, total) || first != start) {
                ORVI_LOGW("the server resumed at \"%s\", not at byte %llu: the package starts afresh",
                          h.content_range.c_str(), static_cast<unsigned long long>(start));
                mismatch = true;
                return false;
            }
        } else if (status == 200) {
            if (start > 0) ORVI_LOGW("the server answered the range with the whole package: written afresh");
            base = pos = 0;
        } else {
            ORVI_LOGW("unexpected answer %ld to the body request", status);
            mismatch = true;
            return false;
        }
        if (::ftruncate(f.fd, static_cast<off_t>(pos)) != 0) {
            io_error = true;
            return false;
        }
        return true;
    };
    sink.write = [&](const char *data, size_t n) {
        if (expected > 0 && pos + n > expected) {
            too_long = true;
            return false;
        }
        if (!write_at(f.fd, data, n, pos)) {
            io_error = true;
            return false;
        }
        pos += n;
        return true;
    };
    sink.progress = [&](uint64_t now, uint64_t) {
        if (expected == 0) return;
        const double percent = 100.0 * static_cast<double>(base + now) / static_cast<double>(expected);
        if (static_cast<int>(percent) != last_percent) {
            last_percent = static_cast<int>(percent);
            orvi_plain_write("download ....%f\n", percent);
        }
    };
    orvi_http_limits limits;
    limits.timeout_s = kBodyTimeoutS;
    limits.low_speed_bytes = kLowSpeedBytes;
    limits.low_speed_time_s = kLowSpeedTimeS;
    const orvi_http_result r = orvi_http_fetch(url, limits, start, etag, sink);
    code = r.code;
    error = r.error;
    if (too_long) {
        error = "the server sent more than the " + std::to_string(expected) + " bytes expected";
        return body_end::restart;
    }
    if (io_error) error = std::string("the package cannot be written: ") + strerror(errno);
    if (mismatch) return body_end::restart;
    return r.code == 0 && !io_error ? body_end::done : body_end::failed;
}

void reboot_after(const char *what) {
    record(what);
    orvi_reboot();
}

}  // namespace

void orvi_ota(const std::string &url_arg) {
    const std::string url = url_arg;
    ORVI_LOGI("The ota_url size of [%d],info:%s\n\n", static_cast<int>(url.size()), url.c_str());
    ota_dir_prepare();
    // A partial package of this very URL is resumed; anything else goes.
    ota_resume_t rec;
    const bool have_partial = ota_resume_read(rec) && rec.url == url && local_size() > 0;
    if (have_partial) {
        ORVI_LOGI("the partial package of this URL (%lld bytes) is resumed", local_size());
    } else {
        ota_dir_empty();
    }
    int head_failures = 0, transfer_failures = 0, verify_failures = 0;
    // The most the package ever held in this upgrade: only a transfer that
    // takes it beyond made progress. It never falls, so a server that breaks
    // off at the same byte each time (one without ranges, say) still ends
    // in the five failures instead of looping for ever.
    long long high_water = local_size();
    for (;;) {
        const size_t slash = url.rfind('/');
        const std::string token = slash == std::string::npos ? url : url.substr(slash + 1);
        const uint64_t expected = ota_url_size(url);
        ORVI_LOGI("token is %s,token_size is %s\n\n", token.c_str(), std::to_string(expected).c_str());

        orvi_http_limits head_limits;
        head_limits.timeout_s = kHeadTimeoutS;
        const orvi_http_result hr = orvi_http_head(url, head_limits);
        orvi_port_write_atomic(orvi_path(ORVI_OTA_HEAD_FILE), hr.head);
        if (hr.code != 0) {
            orvi_plain_write("curl_easy_strerror:%s\n", hr.error.c_str());
            if (++head_failures >= kAttempts) return reboot_after("ota failed retry more than 5 times in head_curl\n");
            orvi_port_sleep_ms(kRetryPauseMs);
            continue;
        }
        std::vector<std::string> lines;
        const ota_head_t head = ota_head_parse(hr.head, &lines);
        for (const std::string &line : lines)
            orvi_plain_write("The line is %s\n", line.c_str());
        if (head.ranges_none) orvi_plain_write("The http server don't support resume download !\n");
        const bool named = head.filename == ORVI_OTA_PACKAGE;
        if (named)
            orvi_plain_write("ota_pack_path:%s\n", ORVI_OTA_PACKAGE_PATH);
        else if (!head.filename.empty())
            ORVI_LOGW("the server names \"%s\", not this host's package", head.filename.c_str());
        if (ota_is_md5(head.md5)) {
            ota_md5_file_write(head.md5);
            orvi_plain_write("The file md5 is %s\n%s\n", head.md5.c_str(), ORVI_OTA_PACKAGE_PATH);
        } else if (!head.md5.empty()) {
            ORVI_LOGW("the Md5 line \"%s\" holds no digest", head.md5.c_str());
        }

        std::string error;
        int code = -1;
        body_end end = body_end::failed;
        if (!named) {
            orvi_plain_write("[OTA_TEST]NO FILE OR SERVER IS NO SUPPORT!!\n");
            error = "the server names no package of this host";
        } else {
            // Resume only what this record describes: the same URL, size and
            // digest, and the same ETag when the server gives one.
            const ota_resume_t want{url, expected, head.md5, head.etag};
            const long long have = local_size();
            const bool same = ota_resume_read(rec) && rec.url == want.url && rec.size == want.size &&
                              strcasecmp(rec.md5.c_str(), want.md5.c_str()) == 0 &&
                              (rec.etag.empty() || want.etag.empty() || rec.etag == want.etag);
            uint64_t start = 0;
            if (have > 0 && !head.ranges_none && same) {
                start = static_cast<uint64_t>(have);
                orvi_plain_write("[OTA_TEST]ota_pack_localsize is %lld\n", have);
                orvi_plain_write("[OTA_TEST]Keep download the file!!!!!\n");
            } else {
                orvi_plain_write("[OTA_TEST]NO FILE OR SERVER IS NO SUPPORT!!\n");
                ota_file_remove(ORVI_OTA_PACKAGE_PATH);
            }
            ota_resume_write(want);
            if (expected > 0 && start >= expected)
                end = body_end::done;  // complete already: only the check is left
            else
                end = body_transfer(url, expected, start, head.etag, error, code);
        }
        const long long now = local_size();
        if (end != body_end::done) {
            if (end == body_end::restart) ota_file_remove(ORVI_OTA_PACKAGE_PATH);
            orvi_plain_write("%s\n", error.c_str());
            // Without an expected size there is no end to measure progress against.
            if (end == body_end::failed && expected > 0 && now > high_water) {
                ORVI_LOGI("the transfer broke at %lld of %llu bytes: resumed, not counted as a failure", now,
                          static_cast<unsigned long long>(expected));
                high_water = now;
                continue;
            }
            record("The res errcode is " + std::to_string(code) + "\n");
            orvi_plain_write("---------ota dowload error at %d times\n", transfer_failures + 1);
            if (++transfer_failures >= kAttempts)
                return reboot_after("ota failed retry more than 5 times in download\n");
            orvi_port_sleep_ms(kRetryPauseMs);
            continue;
        }
        high_water = std::max(high_water, now);
        const bool exists = now >= 0;
        if (exists && expected > 0 && static_cast<uint64_t>(now) == expected && md5_verify(ORVI_OTA_MD5_PATH) == 0) {
            orvi_plain_write("Download ota pack successfully !!!\n");
            ota_file_remove(ORVI_OTA_HEAD_FILE);
            ota_file_remove(ORVI_OTA_RESUME_FILE);
            ota_installer_run("execute");
            return;
        }
        char sizes[160];
        snprintf(sizes, sizeof sizes, "ota_pack_localsize is %lld;ota_pack_size is %f\n", now,
                 static_cast<double>(expected));
        orvi_plain_write("OTA pack downloaded error!\n");
        orvi_plain_write("access(ota_pack_path,F_OK):%d\n", exists ? 0 : -1);
        orvi_plain_write("%s", sizes);
        record(exists ? sizes : "the OTA package is download,but isn't existed!\n");
        record("OTA pack downloaded error!\n");
        // The bytes are wrong or the size is: the next attempt fetches them afresh.
        ota_file_remove(ORVI_OTA_PACKAGE_PATH);
        if (++verify_failures >= kAttempts) {
            ota_package_remove();
            return reboot_after("OTA pack downloaded error, 5 times: package deleted\n");
        }
        orvi_port_sleep_ms(kRetryPauseMs);
    }
}
