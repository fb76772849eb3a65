// The maintenance service's requests: the signed upload of an archive, its
// download by POST and by GET. Archives go to and come from files, streamed;
// a download lands under a temporary name and takes a conforming archive
// name only once it arrived whole. Runs on the job threads.
#include <cJSON.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "orvi_aes.h"
#include "orvi_backup.h"
#include "orvi_backup_archive.h"
#include "orvi_cloud_hosts.h"
#include "orvi_http.h"
#include "orvi_json.h"
#include "orvi_log.h"
#include "orvi_port.h"
#include "orvi_product.h"
#include "orvi_utils.h"

using orvi_json::json_ptr;

namespace {

// The action names go both into the "action" head line and into the "vc" signature, so a request
// is only signed for the action it names.
constexpr char kUploadAction[] = "installMaintainHostFileUpload";
constexpr char kDownloadAction[] = "installMaintainHostFileDownload";

// Owns one descriptor and closes it when destroyed, unless it was set back to -1, which
// file_download::finish does after closing so the descriptor is never closed twice.
struct fd_closer {
    int fd = -1;
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
};

// Returns an empty string when cJSON cannot print; the callers here treat an empty text as
// failure.
std::string json_text(const cJSON *j) {
    char *p = cJSON_PrintUnformatted(j);
    if (!p) return "";
    std::string s(p);
    cJSON_free(p);
    return s;
}

// The signed head lines of one request over `body` (the encrypted text).
std::vector<std::string> signed_headers(const char *action, const std::string &body) {
    // The "t" head line is the wall clock in milliseconds since the epoch, as decimal digits; "r"
    // is 6 random characters; both go into the signature exactly as they are sent.
    char t[32];
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    snprintf(t, sizeof t, "%lld", ms);
    const std::string r = generate_random_string(6);
    return {std::string("thirdId: ") + ORVI_IMS_THIRD_ID, std::string("action: ") + action, std::string("t: ") + t,
            "r: " + r, "vc: " + ims_sign(action, t, r, body)};
}

// Builds {"mac":...} or, with `with_id`, {"mac":...,"id":...}, and returns the text as
// orvi_aes_encrypt left it; an empty result means building or encrypting failed.
std::string sealed_mac_body(const std::string &mac, long id, bool with_id) {
    json_ptr j(cJSON_CreateObject());
    if (!j) return "";
    cJSON_AddStringToObject(j.get(), "mac", mac.c_str());
    if (with_id) cJSON_AddNumberToObject(j.get(), "id", static_cast<double>(id));
    std::string text = json_text(j.get());
    if (text.empty() || orvi_aes_encrypt(ORVI_IMS_BODY_KEY, text) != 0) return "";
    return text;
}

// "kf" is looked for first, so a host containing both "kf" and "ts" maps to "kf"; an empty result
// makes ims_base_url fall back to the production host.
std::string env_of_dispatch(const std::string &dispatch_host) {
    if (dispatch_host.find("kf") != std::string::npos) return "kf";
    if (dispatch_host.find("ts") != std::string::npos) return "test";
    return "";
}

// The upload's answer: {"errorCode":0,"result":<sealed {"code":0}>}.
bool upload_answer_ok(const std::string &answer) {
    // Two layers must both say success: the outer errorCode must be 0, then the result string is
    // decrypted with the body key and parsed, and its code must be 0. A missing or non-numeric
    // field at either layer fails.
    json_ptr j(cJSON_Parse(answer.c_str()));
    const cJSON *ec = cJSON_GetObjectItemCaseSensitive(j.get(), "errorCode");
    const cJSON *res = cJSON_GetObjectItemCaseSensitive(j.get(), "result");
    if (!cJSON_IsNumber(ec) || ec->valueint != 0 || !cJSON_IsString(res)) {
        ORVI_LOGW("request of upload host data is failed");
        return false;
    }
    std::string plain = res->valuestring;
    json_ptr inner(orvi_aes_decrypt(ORVI_IMS_BODY_KEY, plain) == 0 ? cJSON_Parse(plain.c_str()) : nullptr);
    const cJSON *code = cJSON_GetObjectItemCaseSensitive(inner.get(), "code");
    if (!cJSON_IsNumber(code) || code->valueint != 0) {
        ORVI_LOGW("request of upload host data is error");
        return false;
    }
    ORVI_LOGI("backup file upload successfully");
    return true;
}

int upload_once(const std::string &url, const std::string &file) {
    // The form carries the sealed {"mac"} text both as the "data" field and as the signed body,
    // and the archive as the "file" part.
    const std::string data = sealed_mac_body(product_get_host_mac_str(), 0, false);
    if (data.empty()) return -1;
    orvi_http_limits limits;
    limits.timeout_s = 600;
    std::string answer;
    const orvi_http_result r = orvi_http_post_form(url, limits, signed_headers(kUploadAction, data),
                                                   {{"data", data, ""}, {"file", "", file}}, answer);
    // A non-200 status fails even when the transfer itself succeeded; a 200 with a transport error
    // also fails, so only a whole exchange reaches the answer check.
    if (r.status != 200) {
        ORVI_LOGW("Failed to upload file. HTTP response code: %ld", r.status);
        if (r.code != 0) ORVI_LOGW("upload: %s", r.error.c_str());
        return -1;
    }
    if (r.code != 0) {
        ORVI_LOGW("upload: %s", r.error.c_str());
        return -1;
    }
    return upload_answer_ok(answer) ? 0 : -1;
}

// A response body written to `part` and renamed to a fresh conforming
// archive name in the restore folder once the transfer completed with 200.
struct file_download {
    std::string part;
    fd_closer out;
    bool write_failed = false;
    orvi_http_sink sink;

    // The write callback captures `this`, so the object must stay where it was built; copying or
    // moving it would leave the sink writing through the old address. O_TRUNC empties a part left
    // by an earlier attempt.
    explicit file_download(const std::string &part_path) : part(part_path) {
        out.fd = ::open(orvi_path(part).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        sink.write = [this](const char *p, size_t n) {
            // Loops over short writes; a zero or negative write marks the download failed and
            // returns false so the transfer stops.
            while (n > 0) {
                const ssize_t w = ::write(out.fd, p, n);
                if (w <= 0) {
                    write_failed = true;
                    return false;
                }
                p += w;
                n -= static_cast<size_t>(w);
            }
            return true;
        };
    }
    bool opened() const { return out.fd >= 0; }
    // Completes: a fresh "<seconds>_backup.tar" beside it. 0 or -1 (the part removed).
    int finish(bool ok) {
        // The rename happens only when the transfer was good, no write failed and fsync succeeded,
        // so a conforming name never points at a partial or unsynced archive. Otherwise, or if the
        // rename fails, the part file is removed.
        const bool synced = ok && !write_failed && ::fsync(out.fd) == 0;
        ::close(out.fd);
        out.fd = -1;
        if (synced) {
            char name[64];
            snprintf(name, sizeof name, "%s/%ld%s", ORVI_RESTORE_DIR, static_cast<long>(time(nullptr)),
                     ORVI_BACKUP_NAME_SUFFIX);
            if (::rename(orvi_path(part).c_str(), orvi_path(name).c_str()) == 0) return 0;
            ORVI_LOGW("%s could not take the name %s", part.c_str(), name);
        }
        ::unlink(orvi_path(part).c_str());
        return -1;
    }
};

std::string url_escape(const std::string &s) {
    // Keeps letters, digits and "-_.~"; every other byte becomes %XX in upper-case hex, e.g. '{'
    // (0x7B) becomes "%7B" and a space becomes "%20".
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string ims_base_url(const std::string &env) {
    // "kf" selects the development host, "test" the test host, and any other text, the empty one
    // included, the production host.
    const char *host = env == "kf" ? ORVI_IMS_HOST_DEV : env == "test" ? ORVI_IMS_HOST_TEST : ORVI_IMS_HOST;
    return std::string("https://") + host;
}

std::string ims_sign(const std::string &action, const std::string &t, const std::string &r,
                     const std::string &body) {
    return md5_to_hex_string_small(std::string(ORVI_IMS_SIGN_KEY) + action + t + r + body);
}

int ims_upload(const std::string &path) {
    const std::string url = ims_base_url(env_of_dispatch(product_get_dis_host())) + "/api/host/file/hostUpload";
    const std::string file = orvi_path(path);
    // Three attempts with waits of 1 s after the first and 2 s after the second; no wait follows
    // the last.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (upload_once(url, file) == 0) return 0;
        ORVI_LOGW("host data fail upload error at %d times", attempt);
        if (attempt < 3) orvi_port_sleep_ms(attempt * 1000u);
    }
    return -1;
}

int ims_download(long id, const std::string &mac, const std::string &env) {
    const std::string body = sealed_mac_body(mac, id, true);
    if (body.empty()) return -1;
    const std::string url = ims_base_url(env) + "/api/host/file/hostDownload";
    std::vector<std::string> headers = signed_headers(kDownloadAction, body);
    headers.emplace_back("Content-Type: text/plain");
    file_download d(ORVI_RESTORE_DIR "/download.part");
    if (!d.opened()) {
        ORVI_LOGW("%s/download.part cannot be written", ORVI_RESTORE_DIR);
        return -1;
    }
    orvi_http_limits limits;
    limits.timeout_s = 600;
    const orvi_http_result r = orvi_http_post(url, limits, headers, body, d.sink);
    // Success needs both a clean transfer and status 200; finish then decides whether the part
    // takes a conforming name.
    const bool ok = r.code == 0 && r.status == 200;
    if (!ok) ORVI_LOGW("archive %ld download failed: status %ld, %s", id, r.status, r.error.c_str());
    return d.finish(ok);
}

int host_restore_file_download(void) {
    const std::string mac = product_get_mac_str();
    const std::string nonce = generate_random_string(6);
    json_ptr j(cJSON_CreateObject());
    if (!j) return -1;
    cJSON_AddStringToObject(j.get(), "mac", mac.c_str());
    cJSON_AddStringToObject(j.get(), "nonce_str", nonce.c_str());
    // The "sign" value is the encrypted text of {"mac","nonce_str"} under the product's default
    // key; it is then added to the same object, so the query carries mac, nonce_str and sign.
    std::string sign = json_text(j.get());
    const std::string key = product_get_default_key();
    if (sign.empty() || orvi_aes_encrypt(key.c_str(), sign) != 0) return -1;
    cJSON_AddStringToObject(j.get(), "sign", sign.c_str());
    const std::string url = ims_base_url(env_of_dispatch(product_get_dis_host())) +
                            "/api/host/file/download?data=" + url_escape(json_text(j.get()));
    orvi_http_limits limits;
    // The GET path allows up to 30 minutes and also sets low-speed limits, unlike the 10-minute
    // POST download.
    limits.timeout_s = 1800;
    limits.low_speed_bytes = 20;
    limits.low_speed_time_s = 40;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        // Each attempt builds a fresh writer, which truncates ORVI_RESTORE_GET_FILE, so a failed
        // attempt's bytes never carry over.
        file_download d(ORVI_RESTORE_GET_FILE);
        if (!d.opened()) return -1;
        d.sink.progress = [](uint64_t now, uint64_t) {
            static thread_local uint64_t last = 0;
            // Logs once per MiB received; since `last` is per thread and survives across attempts,
            // the `now < last` case restarts the count when a new attempt begins from zero.
            if (now >= last + 1024 * 1024 || now < last) {
                last = now;
                ORVI_LOGI("download %ld bytes ...", static_cast<long>(now));
            }
        };
        const orvi_http_result r = orvi_http_fetch(url, limits, 0, "", d.sink);
        if (d.finish(r.code == 0 && r.status == 200) == 0) return 0;
        ORVI_LOGW("archive download by GET failed (%d of 5): status %ld, %s", attempt, r.status, r.error.c_str());
    }
    return -1;
}
