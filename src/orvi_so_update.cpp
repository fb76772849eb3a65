// The plug-in package updates. The model list is appended by any thread and
// walked by the subscription thread; both hold its lock only to copy, so a
// registration never waits for a subscription. Every handler, download and
// install runs on the one receive thread: two announcements of the same
// version (one from each broker) are handled one after the other, and the
// second finds the version recorded.
#include "orvi_so_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

#include "cloud_mqtt_service.h"
#include "local_mqtt.h"
#include "orvi_aes.h"
#include "orvi_codec.h"
#include "orvi_http.h"
#include "orvi_json.h"
#include "orvi_lock_order.h"
#include "orvi_log.h"
#include "orvi_mid_config.h"
#include "orvi_ota.h"
#include "orvi_ota_parts.h"
#include "orvi_port.h"
#include "orvi_product.h"
#include "orvi_seam.h"
#include "orvi_so_config.h"
#include "orvi_so_package.h"
#include "orvi_system.h"
#include "orvi_utils.h"

// Guards g_models; so_mqtt_sub_list_add, so_sub_collect and so_sub_list_reset take it, and no
// subscription call runs while it is held.
orvi::Mutex orvi_so_list_mu;
// Guards g_rx: local_so_env_receiver pushes under it, and the receive thread pops under it and
// waits on g_rx_cv with it.
orvi::Mutex orvi_so_rx_mu;

namespace {

using orvi_json::json_ptr;

// The client name local_sub_topic_3 subscribes with on the board's broker.
constexpr const char *kClientName = "so_server";
// Pause after each subscription walk: a model registered just after a walk is subscribed on the
// next one, about 5 s later.
constexpr unsigned kWalkMs = 5000;
// Per-attempt limit handed to orvi_http_fetch as limits.timeout_s: 30 minutes.
constexpr long kDownloadTimeoutS = 1800;
// Retries after the first attempt, so download makes up to 6 attempts.
constexpr int kDownloadRetries = 5;
constexpr unsigned kRetryPauseMs = 1000;
constexpr size_t kCodeMax = 32;
// At most 9 digits, so any accepted number (at most 999999999) fits an int and parses exactly with
// strtoll.
constexpr size_t kNumberDigitsMax = 9;
// Longer topics are refused by so_topic_split before any part is cut out.
constexpr size_t kTopicMax = 64;

// One followed model. f_number_sub_wait: its list topic ".../number" is still to be subscribed.
// f_subNumber_sub_wait: some entry of number_array is not subscribed yet. number_sub_flag_array
// runs parallel to number_array (1 once collected); both are pushed together, so their lengths
// match.
struct so_model_t {
    std::string mid;
    bool f_number_sub_wait = false;
    bool f_subNumber_sub_wait = false;
    std::vector<int> number_array;
    std::vector<uint8_t> number_sub_flag_array;
};

// Model ids here are unique (so_mqtt_sub_list_add looks the id up first); entries go away only
// through so_sub_list_reset.
std::vector<so_model_t> g_models GUARDED_BY(orvi_so_list_mu);

// Owned copies of the broker's texts, so the callback's buffers may be reused once it returns.
struct rx_msg {
    std::string topic;
    std::string payload;
};
// FIFO bounded at SO_RX_MAX by dropping the oldest entry.
std::deque<rx_msg> g_rx GUARDED_BY(orvi_so_rx_mu);
// Signalled once per queued message; the receive thread rechecks g_rx in a loop before popping.
orvi::CondVar g_rx_cv;

// ---- Texts from outside ------------------------------------------------------------------

bool is_digit(char c) {
    // ASCII digits only, whatever the locale.
    return c >= '0' && c <= '9';
}

// A model id that can name a topic and a plug-in: a codec model id
// without "_" (the topic ends the model id at its first "_").
bool mid_ok(const std::string &mid) {
    // Example: "abc_1" is refused, because its topic "firmware/abc_1_..." would be split back at
    // the first "_" into the model "abc".
    return orvi_codec_mid_valid(mid.c_str()) && mid.find('_') == std::string::npos;
}

bool code_ok(const std::string &code) {
    // Accepts 1 to 32 characters from letters, digits, '+', '-' and '.'.
    if (code.empty() || code.size() > kCodeMax) return false;
    return std::all_of(code.begin(), code.end(), [](char c) {
        return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' || c == '-' ||
               c == '.';
    });
}

bool number_text_ok(const std::string &n) {
    // Accepts 1 to 9 decimal digits; "007" passes, and strtoll later reads it as 7.
    return !n.empty() && n.size() <= kNumberDigitsMax && std::all_of(n.begin(), n.end(), is_digit);
}

// A text as it may be logged: cut, anything unprintable replaced.
std::string loggable(const std::string &text) {
    // Keeps the first 96 bytes. Control bytes and bytes above 0x7e become '?', whether char is
    // signed (they are then below 0x20) or unsigned.
    std::string s = text.substr(0, 96);
    for (char &c : s)
        if (c < 0x20 || c > 0x7e) c = '?';
    return s;
}

std::string strip_v(const std::string &v) {
    // Drops one leading 'V' or 'v', so "V2.1" and "2.1" count as the same version.
    return !v.empty() && (v[0] == 'V' || v[0] == 'v') ? v.substr(1) : v;
}

// True when some string item of `array` matches `text`: compared with the V prefix stripped on
// both sides when `version`, exactly otherwise. Non-string items are skipped.
bool array_has(const cJSON *array, const std::string &text, bool version) {
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, array) {
        if (!cJSON_IsString(item)) continue;
        if (version ? strip_v(item->valuestring) == strip_v(text) : text == item->valuestring) return true;
    }
    return false;
}

// ---- Subscriptions ------------------------------------------------------------------------

std::string topic_of(const std::string &mid, const std::string &tail) {
    // The part-number macro is a string literal joined at compile time. Example: mid "abc" with
    // tail "number" gives "firmware/abc_<part>/number".
    return "firmware/" + mid + "_" ORVI_OTA_PART_NUMBER "/" + tail;
}

void *so_mqtt_sub_handler(void *) {
    for (;;) {
        // so_sub_collect marks the topics subscribed as it returns them, so a later walk does not
        // repeat them whatever the calls below return.
        const std::vector<std::string> topics = so_sub_collect();
        if (!topics.empty()) {
            // The pointers refer into `topics`, which lives to the end of this iteration and so
            // covers both subscribe calls.
            std::vector<const char *> ptrs;
            for (const std::string &t : topics) ptrs.push_back(t.c_str());
            const int n = static_cast<int>(ptrs.size());
            // Both brokers get the same topic set; local deliveries come in through
            // local_so_env_receiver.
            local_sub_topic_3(kClientName, ptrs.data(), n, local_so_env_receiver);
            const int ret = cloud_sub_topic(ptrs.data(), n);
            if (ret != 0) ORVI_LOGW("cloud mqtt sub failed,ret = %d", ret);
        }
        // The sleep follows every walk, even one that subscribed something.
        orvi_port_sleep_ms(kWalkMs);
    }
    return nullptr;
}

// ---- Handlers --------------------------------------------------------------------------

bool decrypt(std::string &payload) {
    // Decrypts `payload` in place with the product's default key. On failure the message is logged
    // and dropped.
    const std::string key = product_get_default_key();
    if (orvi_aes_decrypt(key.c_str(), payload) != 0) {
        ORVI_LOGW("decrypt failed!");
        return false;
    }
    return true;
}

// The ".../number" payload is a decrypted JSON array of announcement numbers. Integral values from
// 0 to SO_NUMBER_LIMIT are kept, first occurrence only, up to SO_LIST_PAYLOAD_MAX. Example: [5, 5,
// 2.5, -1, "7", 3] registers 5 and 3.
void list_handle(const std::string &mid, std::string payload) {
    if (!decrypt(payload)) return;
    json_ptr list(cJSON_Parse(payload.c_str()));
    if (!cJSON_IsArray(list.get())) {
        ORVI_LOGW("cJSON_Parse failed or type isn't array!");
        return;
    }
    std::vector<int> numbers;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, list.get()) {
        // Comparing valuedouble with valueint rejects fractions: 2.5 has valueint 2.
        if (!cJSON_IsNumber(item) || item->valuedouble != static_cast<double>(item->valueint)) continue;
        if (item->valueint < 0 || item->valueint > SO_NUMBER_LIMIT) continue;
        if (std::find(numbers.begin(), numbers.end(), item->valueint) != numbers.end()) continue;
        // The cap is checked after the duplicate test, so repeats take no slot.
        if (numbers.size() >= SO_LIST_PAYLOAD_MAX) {
            ORVI_LOGW("%s: more than %d numbers in one list, the rest ignored", mid.c_str(), SO_LIST_PAYLOAD_MAX);
            break;
        }
        numbers.push_back(item->valueint);
    }
    // so_mqtt_sub_list_add filters again and also caps the model's total at SO_NUMBERS_MAX across
    // lists.
    so_mqtt_sub_list_add(mid.c_str(), numbers);
}

// The string value of `key` in `obj`, or nullptr when the key is absent or not a string.
const char *str_item(const cJSON *obj, const char *key) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// Expects {"mid", "code", "so": {"fileHttps", "version", optional "fileHttp", optional
// "extention"}}. "code" is only checked to be a string. An extension announcement is judged by the
// topic's number against the recorded special version. A plain one is judged by version against
// the recorded version.
void announcement_handle(const std::string &topic_mid, const std::string &number, std::string payload) {
    if (!decrypt(payload)) return;
    json_ptr info(cJSON_Parse(payload.c_str()));
    if (!cJSON_IsObject(info.get())) {
        ORVI_LOGW("so info invalid!");
        return;
    }
    const cJSON *mid_j = cJSON_GetObjectItemCaseSensitive(info.get(), "mid");
    const cJSON *code_j = cJSON_GetObjectItemCaseSensitive(info.get(), "code");
    const cJSON *so = cJSON_GetObjectItemCaseSensitive(info.get(), "so");
    // Presence is checked first, then the types below, each with its own log.
    if (!mid_j || !code_j || !so) {
        ORVI_LOGW("key-value uncompelete!");
        return;
    }
    const char *url = str_item(so, "fileHttps");
    const char *version = str_item(so, "version");
    if (!cJSON_IsString(mid_j) || !cJSON_IsString(code_j) || !url || !version) {
        ORVI_LOGW("so Items type illegal");
        return;
    }
    const std::string mid = mid_j->valuestring;
    // The model names the library file and the configuration entry: it must
    // be the topic's own.
    if (mid != topic_mid) {
        ORVI_LOGW("the announcement of %s came on the topic of %s: ignored", loggable(mid).c_str(),
                  topic_mid.c_str());
        return;
    }
    // Comparing the version with itself is the validity test: text that so_version_compare cannot
    // order yields something other than 0. The length bound ORVI_SO_VERSION_MAX applies as well.
    if (so_version_compare(version, version) != 0 || strlen(version) > ORVI_SO_VERSION_MAX) {
        ORVI_LOGW("announced version \"%s\" is no version: ignored", loggable(version).c_str());
        return;
    }
    // Only logged; the download uses fileHttps.
    if (const char *plain = str_item(so, "fileHttp")) ORVI_LOGI("fileHttp: %s", loggable(plain).c_str());
    const char *ext = str_item(so, "extention");
    // An empty "extention" counts as none; the key is spelled as the payload carries it.
    const bool extension = ext && *ext;
    std::string special;
    const bool has_special = get_soSpecialVer_by_mid(mid.c_str(), special) == 0;
    // A model with a recorded special version takes only extension announcements.
    if (has_special && !extension) {
        ORVI_LOGI("this mid so config is special config,the input config is nornally ,ignore!");
        return;
    }
    std::string installed;
    const bool has_version = get_soVersion_by_mid(mid.c_str(), installed) == 0;
    if (extension) {
        // A missing special version counts as 0. Example: recorded "12" and topic number "15" go
        // on to the target check; "12" stops as equal; "9" keeps the recorded one.
        const long long have = has_special ? strtoll(special.c_str(), nullptr, 10) : 0;
        const long long announced = strtoll(number.c_str(), nullptr, 10);
        if (have == announced) {
            ORVI_LOGI("config version is compare");
            return;
        }
        if (have > announced) {
            ORVI_LOGI("config version keeping ");
            return;
        }
        // The MAC and hardware-version targeting is checked before anything is downloaded.
        if (!so_extension_check(ext, product_get_mac_str(), product_get_hidver())) return;
        // Without a recorded version, "0.0" stands in the log only. Passing `number` as specialVer
        // records it after success and makes a bundle cover-all.
        soFile_update_task(mid, has_version ? installed : "0.0", version, url, number);
        return;
    }
    if (!has_version) {
        soFile_update_task(mid, "0.0", version, url, "");
        return;
    }
    // so_version_compare gives -1 when the installed version is older (update), 0 or more when it
    // is equal or newer, and any other value when the versions cannot be ordered.
    const int cmp = so_version_compare(installed.c_str(), version);
    if (cmp == -1)
        soFile_update_task(mid, installed, version, url, "");
    else if (cmp >= 0)
        ORVI_LOGI("%s so version %s is installed already", mid.c_str(), installed.c_str());
    else
        ORVI_LOGW("%s: installed version \"%s\" cannot be compared", mid.c_str(), loggable(installed).c_str());
}

// Pops one message under the lock and handles it after releasing the lock, so the callback keeps
// queuing while a download runs. Messages are handled one at a time, in arrival order.
void *envt_so_rx_data_handler(void *) {
    for (;;) {
        rx_msg m;
        {
            orvi::MutexLock lk(orvi_so_rx_mu);
            while (g_rx.empty()) g_rx_cv.wait(orvi_so_rx_mu);
            m = std::move(g_rx.front());
            g_rx.pop_front();
        }
        so_message_handle(m.topic, m.payload);
    }
    return nullptr;
}

// Registers the host's own model with no numbers, so the next walk subscribes its list topic, then
// starts the receive thread.
void *orvi_so_refresh_task(void *) {
    so_mqtt_sub_list_add(product_get_mid_str().c_str(), {});
    pthread_t tid;
    if (orvi_pthread_create_detach(&tid, nullptr, envt_so_rx_data_handler, nullptr, "envt_so_rx_data_handler") != 0)
        ORVI_LOGW("the plug-in receive thread is not running");
    return nullptr;
}

// ---- Download and install -------------------------------------------------------------

struct fd_guard {
    // Closes the descriptor on every return path of download_once.
    int fd = -1;
    ~fd_guard() {
        if (fd >= 0) ::close(fd);
    }
};

// One GET of the package into `path`. True when a whole 200 answer landed.
bool download_once(const std::string &url, const std::string &path) {
    // O_TRUNC makes each retry start from an empty file.
    fd_guard f;
    f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f.fd < 0) {
        ORVI_LOGW("%s cannot be written: %s", path.c_str(), strerror(errno));
        return false;
    }
    bool io_error = false;
    orvi_http_sink sink;
    // Any status other than 200 is logged and refused.
    sink.begin = [&](long status, const std::string &) {
        if (status != 200) ORVI_LOGW("the package server answered %ld", status);
        return status == 200;
    };
    // Loops over partial writes and retries on EINTR. Any other failure, or a zero-byte write,
    // sets io_error and refuses the rest.
    sink.write = [&](const char *data, size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(f.fd, data, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                io_error = true;
                return false;
            }
            data += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    };
    sink.progress = [](uint64_t, uint64_t) {};
    orvi_http_limits limits;
    limits.timeout_s = kDownloadTimeoutS;
    const orvi_http_result r = orvi_http_fetch(url, limits, 0, "", sink);
    // Success needs both a zero fetch code and no local write error.
    if (r.code != 0 || io_error) {
        ORVI_LOGW("download of the package: %s", io_error ? strerror(errno) : r.error.c_str());
        return false;
    }
    return true;
}

// Up to 6 attempts with a 1000 ms pause before each retry. In the worst case that is 6 × 1800 s =
// 3 hours plus 5 s of pauses.
bool download(const std::string &url, const std::string &path) {
    for (int attempt = 0; attempt <= kDownloadRetries; ++attempt) {
        if (attempt > 0) {
            ORVI_LOGI("download retry %d of %d", attempt, kDownloadRetries);
            orvi_port_sleep_ms(kRetryPauseMs);
        }
        if (download_once(url, path)) return true;
    }
    ORVI_LOGW("download failed");
    return false;
}

// The folder `board_dir` made (with its parents) and emptied: its host
// path, or "" when it cannot be had.
std::string fresh_dir(const std::string &board_dir) {
    // `board_dir` is in board form for create_directories, and orvi_path gives the host path used
    // elsewhere. Emptying keeps files of an earlier run out of this one.
    const std::string dir = orvi_path(board_dir);
    if (create_directories(board_dir.c_str()) != 0) return "";
    if (orvi_port_empty_dir(dir) != 0) {
        ORVI_LOGW("%s cannot be emptied", dir.c_str());
        return "";
    }
    return dir;
}

// Example: "libx.so" ends with ".so"; "libx.so.bak" does not.
bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Unpacks a library archive into a staging folder, checks every library in
// it as the codec loader would load it, then puts each file in the library
// folder beside the old one and renames it over. 0 or -1 (nothing moved).
int install_libraries(const std::string &archive) {
    // Shares the ".stage" folder with install_config; fresh_dir empties it first. Every name is
    // checked in the first loop before any file is moved in the second.
    const std::string stage = fresh_dir(SO_TEMP_DIR "/.stage");
    if (stage.empty()) return -1;
    std::vector<std::string> files;
    if (so_archive_unpack(archive, stage, &files) != 0) return -1;
    for (const std::string &f : files) {
        // Destinations are built flat in the library folder, so only top-level names are taken.
        if (f.find('/') != std::string::npos) {
            ORVI_LOGW("%s: \"%s\" is not at the top of the package: refused", archive.c_str(), f.c_str());
            return -1;
        }
        if (ends_with(f, ".so") && !orvi_codec_library_usable(stage + "/" + f)) {
            ORVI_LOGW("%s cannot serve as a codec plug-in: the package is not installed", f.c_str());
            return -1;
        }
    }
    const std::string lib = orvi_path(SO_LIB_DIR);
    if (create_directories(SO_LIB_DIR) != 0) return -1;
    for (const std::string &f : files)
        if (so_file_replace(stage + "/" + f, lib + "/" + f) != 0) return -1;
    // Emptied only on success; after a failure the next fresh_dir clears it.
    orvi_port_empty_dir(stage);
    return 0;
}

// The configuration archive of a covering-all bundle into the data folder:
// only the two configuration files it may carry. `mid_config` tells whether
// it brought the model configuration.
int install_config(const std::string &archive, bool &mid_config) {
    // Unknown names are skipped with a log, not refused. The caller sets `mid_config` false
    // beforehand; it turns true only once mid_config.json has been replaced.
    const std::string stage = fresh_dir(SO_TEMP_DIR "/.stage");
    if (stage.empty()) return -1;
    std::vector<std::string> files;
    if (so_archive_unpack(archive, stage, &files) != 0) return -1;
    const std::string data = orvi_path(SO_DATA_DIR);
    for (const std::string &f : files) {
        if (f != "so_config.json" && f != "mid_config.json") {
            ORVI_LOGW("%s: \"%s\" is no configuration file: left out", archive.c_str(), f.c_str());
            continue;
        }
        if (so_file_replace(stage + "/" + f, data + "/" + f) != 0) return -1;
        if (f == "mid_config.json") mid_config = true;
    }
    orvi_port_empty_dir(stage);
    return 0;
}

// The library archive name "lib<mid>.tar..." : its model id, or "".
std::string lib_archive_mid(const std::string &name) {
    // Example: "libcam1.tar.gz" gives "cam1"; "libcam_1.tar.gz" gives "" (mid_ok refuses "_");
    // "cfg.tar.gz" gives "". The first "lib" in the name is used.
    const size_t at = name.find("lib");
    if (at == std::string::npos) return "";
    const size_t tar = name.find(".tar", at + 3);
    if (tar == std::string::npos) return "";
    const std::string mid = name.substr(at + 3, tar - at - 3);
    return mid_ok(mid) ? mid : "";
}

// `dir` is the bundle's folder (host path), `board_dir` the same as the
// board names it.
int bundle_handle(const std::string &dir, const std::string &board_dir, const std::vector<std::string> &archives,
                  bool cover_all) {
    // Cover-all: each archive is handled in order. A name containing "lib" is installed as
    // libraries (checked first, so a name with both goes here), a name containing "cfg" as
    // configuration, and others are skipped. The first failure ends the bundle.
    if (cover_all) {
        bool mid_config = false;
        for (const std::string &a : archives) {
            const std::string path = dir + "/" + a;
            if (a.find("lib") != std::string::npos) {
                if (install_libraries(path) != 0) return -1;
            } else if (a.find("cfg") != std::string::npos) {
                if (install_config(path, mid_config) != 0) return -1;
                // The bundle's document replaces the one in memory, so the
                // save that follows keeps it rather than writing the old one back.
                orvi_so_config_load();
            }
        }
        // The model configuration is reloaded once, after every archive.
        if (mid_config) orvi_mid_config_update();
        return 0;
    }
    // Otherwise the first archive naming "cfg" is required. Its so_config.json gives each model's
    // version as {"<mid>": {"ver": "..."}}.
    const auto cfg = std::find_if(archives.begin(), archives.end(),
                                  [](const std::string &a) { return a.find("cfg") != std::string::npos; });
    if (cfg == archives.end()) {
        ORVI_LOGW("%s: the bundle holds no configuration archive", dir.c_str());
        return -1;
    }
    // Example: "cfg2.tar.gz" unpacks into board_dir + "/cfg2".
    const std::string cfg_dir = fresh_dir(board_dir + "/" + cfg->substr(0, cfg->find(".tar")));
    if (cfg_dir.empty() || so_archive_unpack(dir + "/" + *cfg, cfg_dir, nullptr) != 0) return -1;
    std::string text;
    const std::string cfg_file = cfg_dir + "/so_config.json";
    if (!orvi_port_read(cfg_file, text)) {
        ORVI_LOGW("%s  failed!", cfg_file.c_str());
        return -1;
    }
    json_ptr bundle_cfg(cJSON_Parse(text.c_str()));
    if (!cJSON_IsObject(bundle_cfg.get())) {
        ORVI_LOGW("so config file isn't json type");
        return -1;
    }
    // The model configuration is replaced and reloaded before any library.
    if (orvi_port_exists(cfg_dir + "/mid_config.json")) {
        if (so_file_replace(cfg_dir + "/mid_config.json", orvi_path(SO_DATA_DIR "/mid_config.json")) != 0) return -1;
        orvi_mid_config_update();
    }
    // One model's failure does not stop the others; rc becomes -1 if any failed.
    int rc = 0;
    for (const std::string &a : archives) {
        const std::string mid = lib_archive_mid(a);
        if (mid.empty()) continue;
        std::string special, have;
        if (get_soSpecialVer_by_mid(mid.c_str(), special) == 0) {
            ORVI_LOGI("%s local so library is special version,ignore!", mid.c_str());
            continue;
        }
        // A model the document gives no orderable "ver" string for is left out.
        const cJSON *ver = cJSON_GetObjectItemCaseSensitive(
            cJSON_GetObjectItemCaseSensitive(bundle_cfg.get(), mid.c_str()), "ver");
        if (!cJSON_IsString(ver) || so_version_compare(ver->valuestring, ver->valuestring) != 0) {
            ORVI_LOGW("%s: the bundle's configuration gives no version: left out", mid.c_str());
            continue;
        }
        // Installs when no version is recorded or the recorded one is older. Equal, newer or
        // unorderable versions are skipped.
        if (get_soVersion_by_mid(mid.c_str(), have) != 0) {
            ORVI_LOGI("local haven't this so file");
        } else if (so_version_compare(have.c_str(), ver->valuestring) == -1) {
            ORVI_LOGI("so file will update to %s", ver->valuestring);
        } else {
            continue;
        }
        if (install_libraries(dir + "/" + a) != 0) {
            rc = -1;
            continue;
        }
        // The version is recorded only after that model's libraries are in place.
        update_so_version(mid.c_str(), ver->valuestring);
    }
    return rc;
}

}  // namespace

// ---- The pieces ---------------------------------------------------------------------------

bool so_topic_split(const std::string &topic, std::string &mid, std::string &code, std::string &number) {
    // Example: "firmware/abc_1.0/number" gives mid "abc", code "1.0", number "number";
    // "firmware/abc_1.0/15" gives number "15". "firmware/abc/15" fails: it has no "_".
    static const std::string kPrefix = "firmware/";
    if (topic.size() > kTopicMax || topic.compare(0, kPrefix.size(), kPrefix) != 0) return false;
    const size_t us = topic.find('_', kPrefix.size());
    // Without "_", `slash` stays npos, so the one test below covers both cases.
    const size_t slash = us == std::string::npos ? us : topic.find('/', us + 1);
    if (slash == std::string::npos) return false;
    mid = topic.substr(kPrefix.size(), us - kPrefix.size());
    code = topic.substr(us + 1, slash - us - 1);
    number = topic.substr(slash + 1);
    return mid_ok(mid) && code_ok(code) && (number == "number" || number_text_ok(number));
}

bool so_url_md5(const std::string &url, std::string &md5) {
    // Takes the text after the first "?m=" up to the next '&' (or the end). Example:
    // "...?m=<digest>&t=1" yields <digest> when ota_is_md5 accepts it.
    const size_t at = url.find("?m=");
    if (at == std::string::npos) return false;
    std::string tail = url.substr(at + 3);
    tail = tail.substr(0, tail.find('&'));
    if (!ota_is_md5(tail)) return false;
    md5 = tail;
    return true;
}

// Exclusion wins: a listed MAC, or the hardware version listed in unsupportMac or unsupportVer,
// refuses. Otherwise the MAC in supportMac or the version in supportVer is required. Example:
// hidver "V2.1" with supportVer ["2.1"] passes, unless "v2.1" is also in unsupportMac.
bool so_extension_check(const std::string &extension, const std::string &mac, const std::string &hidver) {
    json_ptr ext(cJSON_Parse(extension.c_str()));
    const cJSON *support_mac = cJSON_GetObjectItemCaseSensitive(ext.get(), "supportMac");
    const cJSON *unsupport_mac = cJSON_GetObjectItemCaseSensitive(ext.get(), "unsupportMac");
    const cJSON *support_ver = cJSON_GetObjectItemCaseSensitive(ext.get(), "supportVer");
    const cJSON *unsupport_ver = cJSON_GetObjectItemCaseSensitive(ext.get(), "unsupportVer");
    // The cloud lists excluded hardware versions among the excluded MACs;
    // an "unsupportVer" list is honoured too.
    const bool excluded = (!mac.empty() && array_has(unsupport_mac, mac, false)) ||
                          (!hidver.empty() && (array_has(unsupport_mac, hidver, true) ||
                                               array_has(unsupport_ver, hidver, true)));
    const bool included = (!mac.empty() && array_has(support_mac, mac, false)) ||
                          (!hidver.empty() && array_has(support_ver, hidver, true));
    if (excluded || !included) {
        ORVI_LOGI("mac or ver in the unsupport list");
        return false;
    }
    ORVI_LOGI("mac or ver in the support list");
    return true;
}

// A new model gets f_number_sub_wait, so its list topic is collected next. Each new number is
// appended with flag 0 and sets f_subNumber_sub_wait. Empty `numbers` only registers the model.
int so_mqtt_sub_list_add(const char *mid, const std::vector<int> &numbers) {
    if (!mid || !mid_ok(mid)) {
        ORVI_LOGW("model id \"%s\" cannot name a plug-in topic: not followed", mid ? loggable(mid).c_str() : "");
        return -1;
    }
    orvi::MutexLock lk(orvi_so_list_mu);
    auto it = std::find_if(g_models.begin(), g_models.end(), [&](const so_model_t &m) { return m.mid == mid; });
    if (it == g_models.end()) {
        so_model_t m;
        m.mid = mid;
        m.f_number_sub_wait = true;
        g_models.push_back(std::move(m));
        it = g_models.end() - 1;
    }
    // Numbers are checked again here for callers other than list_handle. The SO_NUMBERS_MAX cap
    // covers all calls together.
    for (int n : numbers) {
        if (n < 0 || n > SO_NUMBER_LIMIT) continue;
        if (std::find(it->number_array.begin(), it->number_array.end(), n) != it->number_array.end()) continue;
        if (it->number_array.size() >= SO_NUMBERS_MAX) {
            ORVI_LOGW("%s follows %d numbers already: %d ignored", mid, SO_NUMBERS_MAX, n);
            continue;
        }
        it->number_array.push_back(n);
        it->number_sub_flag_array.push_back(0);
        it->f_subNumber_sub_wait = true;
    }
    return 0;
}

// Under the lock, moves pending topics into the returned copies and clears their flags, so each
// topic is returned by one walk only.
std::vector<std::string> so_sub_collect(void) {
    std::vector<std::string> topics;
    orvi::MutexLock lk(orvi_so_list_mu);
    for (so_model_t &m : g_models) {
        if (m.f_number_sub_wait) {
            topics.push_back(topic_of(m.mid, "number"));
            m.f_number_sub_wait = false;
        }
        if (m.f_subNumber_sub_wait) {
            for (size_t i = 0; i < m.number_array.size(); ++i) {
                // Only numbers not yet collected, so numbers added later are collected alone.
                if (m.number_sub_flag_array[i]) continue;
                topics.push_back(topic_of(m.mid, std::to_string(m.number_array[i])));
                m.number_sub_flag_array[i] = 1;
            }
            m.f_subNumber_sub_wait = false;
        }
    }
    for (const std::string &t : topics) ORVI_LOGI("will subscribe topic %s , insert to list", t.c_str());
    return topics;
}

// Until models are registered again, so_sub_collect returns nothing.
void so_sub_list_reset(void) {
    orvi::MutexLock lk(orvi_so_list_mu);
    g_models.clear();
}

// A null topic or payload is ignored. When SO_RX_MAX messages wait, the oldest is dropped so the
// newest is always queued.
void local_so_env_receiver(const char *topic, const char *payload) {
    if (!topic || !payload) return;
    orvi::MutexLock lk(orvi_so_rx_mu);
    if (g_rx.size() >= SO_RX_MAX) {
        ORVI_LOGW("plug-in messages pile up: the oldest is dropped");
        g_rx.pop_front();
    }
    g_rx.push_back({topic, payload});
    g_rx_cv.signal();
}

// A last part of "number" goes to list_handle; a digit string goes to announcement_handle as that
// announcement's number.
void so_message_handle(const std::string &topic, const std::string &payload) {
    std::string mid, code, number;
    if (!so_topic_split(topic, mid, code, number)) {
        ORVI_LOGW("mid code  number extracted failed! topic : %s", loggable(topic).c_str());
        return;
    }
    if (number == "number")
        list_handle(mid, payload);
    else
        announcement_handle(mid, number, payload);
}

// Order: digest from the URL, download to SO_TEMP_DIR/<mid>.tar.gz, case-insensitive digest
// comparison, install, archive removal. Versions are recorded only after the install succeeds;
// `ver_now` only feeds the logs.
int soFile_update_task(const std::string &mid, const std::string &ver_now, const std::string &ver_new,
                       const std::string &url, const std::string &specialVer) {
    ORVI_LOGI("the mid %s SO library will be updated from %s to %s.url :%s", mid.c_str(), ver_now.c_str(),
              ver_new.c_str(), loggable(url).c_str());
    std::string md5;
    if (!so_url_md5(url, md5)) {
        ORVI_LOGW("get md5 value from url failed!!");
        return -1;
    }
    if (create_directories(SO_TEMP_DIR) != 0) return -1;
    const std::string path = orvi_path(SO_TEMP_DIR "/" + mid + ".tar.gz");
    if (!download(url, path)) return -1;
    std::string have;
    // On a mismatch the downloaded file is removed and nothing is installed.
    if (orvi_file_md5_hex(path.c_str(), have) != 0 || strcasecmp(have.c_str(), md5.c_str()) != 0) {
        ORVI_LOGI("so file md5 verify failed! file md5:%s ; verify md5 : %s", have.c_str(), md5.c_str());
        unlink(path.c_str());
        return -1;
    }
    const int rc = so_file_update_handle(path, mid, specialVer);
    // The archive is removed whether or not the install succeeded.
    unlink(path.c_str());
    if (rc != 0) {
        ORVI_LOGW("%s: the package was not installed, %s stays recorded", mid.c_str(), ver_now.c_str());
        return -1;
    }
    update_so_version(mid.c_str(), ver_new.c_str());
    if (!specialVer.empty()) update_so_special_version(mid.c_str(), specialVer.c_str());
    return 0;
}

// The host's own model gets a bundle of archives, unpacked into SO_TEMP_DIR/<mid>; it is cover-all
// when `specialVer` is set. Any other model's package is a library archive installed directly.
// Once either path gets past its early returns, the configuration is saved and `sync` runs,
// whatever rc is.
int so_file_update_handle(const std::string &path, const std::string &mid, const std::string &specialVer) {
    int rc;
    if (mid == product_get_mid_str()) {
        const std::string board_dir = SO_TEMP_DIR "/" + mid;
        const std::string dir = fresh_dir(board_dir);
        if (dir.empty()) return -1;
        std::vector<std::string> files;
        if (so_archive_unpack(path, dir, &files) != 0) return -1;
        std::vector<std::string> archives;
        for (const std::string &f : files)
            if (ends_with(f, ".tar.gz") && f.find('/') == std::string::npos) archives.push_back(f);
        if (archives.empty()) {
            ORVI_LOGI("nothing file need to handle...");
            return -1;
        }
        rc = bundle_handle(dir, board_dir, archives, !specialVer.empty());
        orvi_port_empty_dir(dir);
    } else {
        rc = install_libraries(path);
    }
    orvi_so_config_save();
    orvi_port_run_argv({"sync"});
    return rc;
}

namespace {

// Starts the refresh task (own model, receive thread) and the subscription walk. If the first
// start fails, the second is not attempted.
int refresh_server_impl(void) {
    pthread_t tid;
    if (orvi_pthread_create_detach(&tid, nullptr, orvi_so_refresh_task, nullptr, "orvi_so_refresh_task") != 0)
        return -1;
    if (orvi_pthread_create_detach(&tid, nullptr, so_mqtt_sub_handler, nullptr, "so_mqtt_sub_handler") != 0)
        return -1;
    return 0;
}

}  // namespace

// The default table, which g_so starts with.
const orvi_so_update_ops_t orvi_so_update_ops = {refresh_server_impl};

namespace {
// orvi_so_update_install swaps the table; per the header, null or a null member falls back to
// orvi_so_update_ops.
orvi_seam<orvi_so_update_ops_t> g_so(&orvi_so_update_ops);
}

void orvi_so_update_install(const orvi_so_update_ops_t *ops) {
    g_so.install(ops);
}

int orvi_so_refresh_server(void) {
    // Dispatches through whichever table is installed.
    return g_so.get(&orvi_so_update_ops_t::refresh_server)();
}
