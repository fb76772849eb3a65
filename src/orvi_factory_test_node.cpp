// The test node: once "/host" asks for factory mode, a production tester
// reaches the host on TCP port 9010 and is told, item by item, whether the
// network, the CAN and RS-485 buses, the lighting module's pairing and the SD
// card pass.
//
// Threads: the server thread (`monitor_node_test`, one per entry into
// factory mode) serves the one test connection; it starts one monitor
// thread (`monitor_node_correspondence`) per connection, and the monitor
// three event-bus subscriptions. The server ends the test: it raises the
// exit flags and waits for the monitor and the subscriptions to end before it
// closes the connection, so nothing writes to a socket that is gone. Both
// the server and the monitor report on the connection; each report is one
// write under the connection's send lock.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "event_publish.h"
#include "leds_server.h"
#include "local_mqtt_pack.h"
#include "orvi_aes.h"
#include "orvi_base64.h"
#include "orvi_factory_test_parts.h"
#include "orvi_json.h"
#include "orvi_log.h"
#include "orvi_port.h"
#include "orvi_product.h"
#include "orvi_sd_service.h"
#include "orvi_socket.h"
#include "orvi_system.h"
#include "orvi_thread_annotations.h"
#include "uds_client.h"

using orvi_json::json_ptr;

namespace {

constexpr unsigned kPassMs = 50;
constexpr int kDataWaitMs = 3000;
constexpr int kReportPass = 30;
constexpr int kEndPass = 60;
constexpr size_t kReadSize = 1024;
// Cipher text still waiting for the rest of a command; more than this
// without one whole command in it is not a tester talking.
constexpr size_t kPendingMax = 8192;
constexpr unsigned kReportDelayMs = 800;
constexpr unsigned kSceneGapMs = 3000;
constexpr unsigned kNetStepMs = 3000;
constexpr int kTfLooks = 5;
constexpr unsigned kTfLookMs = 1000;
// How long the end of a test waits for its monitor and subscriptions (each
// looks at its exit flag at least every 3 s).
constexpr unsigned kDrainMs = 15000;

std::atomic<int> topicOfExitFactory{0};
std::atomic<int> test_exit_flag{1};
// One exit flag per subscription: each subscription clears its own at start.
std::atomic<int> g_sub_exit[3];
std::atomic<bool> g_server_running{false};
std::atomic<int> g_threads_live{0};  // the monitor and the subscriptions

// The test connection; the send lock is held over one whole report.
orvi::Mutex g_send_mu;
int g_conn_fd GUARDED_BY(g_send_mu) = -1;
bool g_conn_broken GUARDED_BY(g_send_mu) = false;

std::atomic<int> pass_can{0}, pass_485{0}, pass_ble{0};
std::atomic<int> events_can{0}, events_485{0};
std::atomic<int> count_net{1}, count_can{1}, count_485{1}, count_ble{1};
std::atomic<int> tf_pending{0};

void flag_factory_init() {
    pass_can = pass_485 = pass_ble = 0;
    events_can = events_485 = 0;
    count_net = count_can = count_485 = count_ble = 1;
    tf_pending = 0;
    flag_test_node.store(FACTORY_NODE_NONE);
}

bool exiting() {
    return test_exit_flag.load() != 0;
}

// Sleeps `ms` in short steps; false when the test ends meanwhile.
bool wait_running(unsigned ms) {
    for (unsigned slept = 0; slept < ms; slept += kPassMs) {
        if (exiting()) return false;
        orvi_port_sleep_ms(kPassMs);
    }
    return !exiting();
}

// One report on the test connection. False when it could not be sent: the
// connection is gone or the report could not be sealed.
bool send_report(const char *opt, int p) {
    std::string buffer;
    if (pub_data_fun("status", opt, p, buffer) != 0) return false;
    orvi::MutexLock lk(g_send_mu);
    if (g_conn_fd < 0 || g_conn_broken) return false;
    size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = orvi_socket_send(g_conn_fd, buffer.data() + done, buffer.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ORVI_LOGW("the report %s could not be sent: %s", opt, strerror(errno));
            g_conn_broken = true;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool connection_usable() {
    orvi::MutexLock lk(g_send_mu);
    return g_conn_fd >= 0 && !g_conn_broken;
}

// Reports the item, retrying every 50 ms while the connection lasts.
void report(const char *opt, int p) {
    while (!send_report(opt, p)) {
        if (!connection_usable()) return;
        orvi_port_sleep_ms(kPassMs);
    }
}

// The item once per connection: while its count is at most 1.
void report_once(std::atomic<int> &count, const char *opt, int p) {
    int expected = 1;
    if (!count.compare_exchange_strong(expected, 2)) return;
    report(opt, p);
}

void tf_check() {
    if (tf_pending.exchange(0) == 0) return;  // the other thread runs it
    const std::string card = orvi_path(ORVI_SD_CARD_DEVICE);
    for (int look = 0; look <= kTfLooks; ++look) {
        if (orvi_port_exists(card)) {
            report(FACTORY_NODE_ITEM_TF, 1);
            return;
        }
        if (look < kTfLooks) orvi_port_sleep_ms(kTfLookMs);
    }
    report(FACTORY_NODE_ITEM_TF, 0);
    ORVI_LOGI("\n-----> the tf card is not exist !!! <----");
}

void flags_line(const char *fmt) {
    ORVI_LOGI(fmt, pass_can.load(), pass_485.load(), pass_ble.load(), tf_pending.load());
}

// ---- The bus subscriptions --------------------------------------------------------------

void count_event(std::atomic<int> &events, std::atomic<int> &passed) {
    int n = events.load();
    while (n < 2 && !events.compare_exchange_weak(n, n + 1)) {
    }
    if (n + 1 >= 2) passed.store(1);
}

void can_status_cb(const char *) {
    count_event(events_can, pass_can);
}

void rs485_status_cb(const char *) {
    count_event(events_485, pass_485);
}

struct subscription_t {
    const char *topic;
    event_subscribe_cb_t cb;
    std::atomic<int> *exit;
};
const subscription_t kSubscriptions[] = {
    {"can/status", can_status_cb, &g_sub_exit[0]},
    {"485/status", rs485_status_cb, &g_sub_exit[1]},
};

void *subscription_thread(void *arg) {
    const subscription_t *s = static_cast<const subscription_t *>(arg);
    if (!exiting() && event_subscribe("status", s->topic, s->cb, s->exit) != 0)
        ORVI_LOGW("the test node's subscription to %s ended", s->topic);
    --g_threads_live;
    return nullptr;
}

// ---- The monitor thread --------------------------------------------------------------------

void *monitor_node_correspondence(void *) {
    // The host pairs as if the owner pressed the key: the lighting module's
    // pairing is what the BLE item waits for.
    if (event_type_1_publish("/key", "key", "matching", -1, nullptr) != 0)
        ORVI_LOGW("the pairing key event was not published");
    if (flag_test_node.load() == FACTORY_NODE_RUN && status_factory_mode())
        report_once(count_net, FACTORY_NODE_ITEM_NET, 1);
    for (const subscription_t &s : kSubscriptions) {
        pthread_t tid;
        ++g_threads_live;
        if (orvi_pthread_create_detach(&tid, nullptr, subscription_thread, const_cast<subscription_t *>(&s),
                                       "factory_node_sub") != 0)
            --g_threads_live;
    }
    if (wait_running(kSceneGapMs)) test_send_default_scene(2, 1);
    if (wait_running(kSceneGapMs)) test_send_default_scene(2, 2);
    flags_line("\n*********flag:%d%d%d%d*********\n");
    if (!exiting()) tf_check();
    while (!exiting()) {
        if (flag_test_node.load() == FACTORY_NODE_RUN) {
            if (pass_can.load()) report_once(count_can, FACTORY_NODE_ITEM_CAN, 1);
            if (pass_485.load()) report_once(count_485, FACTORY_NODE_ITEM_485, 1);
            if (pass_ble.load()) report_once(count_ble, FACTORY_NODE_ITEM_BLE, 1);
        }
        orvi_port_sleep_ms(kPassMs);
    }
    --g_threads_live;
    return nullptr;
}

bool monitor_thread_init() {
    test_exit_flag.store(0);
    pthread_t tid;
    ++g_threads_live;
    if (orvi_pthread_create_detach(&tid, nullptr, monitor_node_correspondence, nullptr,
                                   "monitor_node_correspondence") != 0) {
        --g_threads_live;
        return false;
    }
    return true;
}

// ---- The server thread ---------------------------------------------------------------------

void run_command(const char *cmd) {
    if (orvi_executeCommand_nonret(cmd) != 0) ORVI_LOGW("\"%s\" failed", cmd);
}

// The server's end of one test: the test connection's threads end first,
// then the connection and the server close, and eth1 asks for its address
// again.
void node_stop(int server_fd) {
    flag_test_node.store(FACTORY_NODE_NONE);
    host_led_factory_exit_api();
    factory_mode_exit();
    test_exit_flag.store(1);
    for (std::atomic<int> &f : g_sub_exit)
        f.store(1);
    for (unsigned waited = 0; g_threads_live.load() > 0 && waited < kDrainMs; waited += kPassMs)
        orvi_port_sleep_ms(kPassMs);
    if (g_threads_live.load() > 0) ORVI_LOGW("%d test node threads still run", g_threads_live.load());
    {
        orvi::MutexLock lk(g_send_mu);
        if (g_conn_fd >= 0) orvi_socket_close(g_conn_fd);
        g_conn_fd = -1;
    }
    if (server_fd >= 0) orvi_socket_close(server_fd);
    run_command("killall udhcpc");
    orvi_port_sleep_ms(kNetStepMs);
    run_command("udhcpc -ieth1 2>&1 &");
}

// Waits for the tester; -1 when factory mode is left first.
int accept_tester(int server_fd) {
    for (;;) {
        if (topicOfExitFactory.load() || !status_factory_mode()) return -1;
        pollfd p = {server_fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(kPassMs));
        if (r < 0 && errno != EINTR) {
            ORVI_LOGW("the test node's server failed: %s", strerror(errno));
            return -1;
        }
        if (r <= 0) continue;
        const int fd = accept(server_fd, nullptr, nullptr);
        if (fd >= 0) return fd;
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
            ORVI_LOGW("the test node's accept failed: %s", strerror(errno));
            return -1;
        }
    }
}

// One test connection, up to its end.
void serve(int fd) {
    std::string pending;
    bool monitor_started = false;
    for (int pass = 1;; ++pass) {
        pollfd p = {fd, POLLIN, 0};
        const int r = poll(&p, 1, kDataWaitMs);
        if (r == 0) {
            ORVI_LOGI("select timeout!!!!");
        } else if (r > 0) {
            char buf[kReadSize + 1];
            const ssize_t n = read(fd, buf, kReadSize);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                ORVI_LOGI("the tester closed the test connection");
                return;
            }
            if (n > 0) {
                buf[n] = '\0';
                pending.append(buf, static_cast<size_t>(n));
                std::vector<std::string> texts;
                factory_node_unseal(pending, texts);
                for (const std::string &t : texts)
                    rev_data_analysis(t.c_str());
                if (pending.size() > kPendingMax) {
                    ORVI_LOGW("%zu bytes from the tester hold no command: dropped", pending.size());
                    pending.clear();
                }
            }
        }
        const int flag = flag_test_node.load();
        if (flag == FACTORY_NODE_STOP || topicOfExitFactory.load()) {
            ORVI_LOGI("\n*********Stop test mode!!!**********");
            return;
        }
        if (flag == FACTORY_NODE_RUN && !monitor_started) {
            ORVI_LOGI("\n*********Start test mode!!!*********");
            monitor_started = monitor_thread_init();
        }
        if (pass == kReportPass) {
            ORVI_LOGI("\n*********num_get_data = %d timeout**********\n", pass);
            flags_line("flag = %d%d%d%d");
            if (!pass_can.load()) report_once(count_can, FACTORY_NODE_ITEM_CAN, 0);
            if (!pass_485.load()) report_once(count_485, FACTORY_NODE_ITEM_485, 0);
            if (!pass_ble.load()) report_once(count_ble, FACTORY_NODE_ITEM_BLE, 0);
            tf_check();
        }
        if (pass >= kEndPass) {
            ORVI_LOGI("\n*********Exit test mode timeout!!!*********");
            return;
        }
        orvi_port_sleep_ms(kPassMs);
    }
}

void *monitor_node_test(void *) {
    while (!status_factory_mode()) {
        if (topicOfExitFactory.load()) break;
        orvi_port_sleep_ms(kPassMs);
    }
    const int server_fd = status_factory_mode() ? orvi_socket_tcp_server_create(ORVI_FACTORY_NODE_PORT, 20) : -1;
    if (server_fd < 0) {
        ORVI_LOGW("the test node could not serve port %d", ORVI_FACTORY_NODE_PORT);
        factory_mode_exit();
        g_server_running.store(false);
        return nullptr;
    }
    ORVI_LOGI("\n********Host Test mode is activated********");
    host_led_factory_enter_api();
    // The test network's fixed addresses; the tester may connect meanwhile.
    run_command("killall udhcpc");
    orvi_port_sleep_ms(kNetStepMs);
    run_command("ifconfig eth0 192.168.0.100");
    orvi_port_sleep_ms(kNetStepMs);
    run_command("ifconfig eth1 172.21.43.200");
    flag_factory_init();
    const int fd = accept_tester(server_fd);
    if (fd >= 0) {
        ORVI_LOGI("\n**********************acceptfd = %d*********************\n", fd);
        {
            orvi::MutexLock lk(g_send_mu);
            g_conn_fd = fd;
            g_conn_broken = false;
        }
        tf_pending.store(1);
        serve(fd);
    }
    node_stop(server_fd);
    g_server_running.store(false);
    return nullptr;
}

// A cipher text's length in bytes once decoded; 0 when it cannot be one.
size_t decoded_size(const std::string &b64, size_t len) {
    if (len % 4 != 0) return 0;
    size_t pad = 0;
    if (len >= 1 && b64[len - 1] == '=') ++pad;
    if (len >= 2 && b64[len - 2] == '=') ++pad;
    return len / 4 * 3 - pad;
}

bool is_blank(char c) {
    return c == '\r' || c == '\n' || c == ' ' || c == '\t';
}

// The JSON text of `cipher` when it opens with the test-node key.
bool open_one(const std::string &cipher, std::string &text) {
    std::vector<uint8_t> raw, plain;
    if (Base64Decode(cipher.c_str(), raw, cipher.size()) <= 0 || raw.size() % 16 != 0) return false;
    if (evp_aes_128_ecb_pck7_decrypt(ORVI_FACTORY_NODE_KEY, raw.data(), raw.size(), plain) <= 0) return false;
    text.assign(plain.begin(), plain.end());
    json_ptr j(cJSON_Parse(text.c_str()));
    return j != nullptr;
}

}  // namespace

// ---- The messages ----------------------------------------------------------------------------

int factory_node_unseal(std::string &cipher, std::vector<std::string> &texts) {
    const size_t before = texts.size();
    for (;;) {
        size_t start = 0;
        while (start < cipher.size() && is_blank(cipher[start]))
            ++start;
        cipher.erase(0, start);
        if (cipher.empty()) break;
        // The shortest prefix that is a whole sealed text: padding ends a
        // text, and a text of whole blocks without padding ends where it
        // opens.
        bool found = false;
        for (size_t len = 24; len <= cipher.size(); len += 4) {
            const size_t bytes = decoded_size(cipher, len);
            const bool padded = cipher[len - 1] == '=';
            if (bytes == 0 || bytes % 16 != 0) {
                if (padded) break;  // padding that ends no whole text: garbage
                continue;
            }
            std::string text;
            if (open_one(cipher.substr(0, len), text)) {
                while (!text.empty() && is_blank(text.back()))
                    text.pop_back();
                texts.push_back(text);
                cipher.erase(0, len);
                found = true;
                break;
            }
            if (padded) break;
        }
        if (!found) {
            // Padding or a character Base64 does not have, with nothing that
            // opens before it: what came so far is no command.
            const size_t bad = cipher.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
            if (bad != std::string::npos && cipher[bad] == '=') {
                size_t end = bad;
                while (end < cipher.size() && cipher[end] == '=')
                    ++end;
                ORVI_LOGW("%zu bytes from the tester do not open: dropped", end);
                cipher.erase(0, end);
                continue;
            }
            if (bad != std::string::npos) {
                ORVI_LOGW("%zu bytes from the tester are no cipher text: dropped", bad + 1);
                cipher.erase(0, bad + 1);
                continue;
            }
            break;  // the rest of a text still to come
        }
    }
    return texts.size() > before ? 0 : -1;
}

int rev_data_analysis(const char *text) {
    if (!text) {
        ORVI_LOGI("rec data is null");
        return -1;
    }
    json_ptr j(cJSON_Parse(text));
    const char *t = j ? orvi_json::str_of(j.get(), "t") : nullptr;
    if (!t) {
        ORVI_LOGI("cjson_rev_data is null");
        return -1;
    }
    if (strcmp(t, "start") == 0)
        flag_test_node.store(FACTORY_NODE_RUN);
    else if (strcmp(t, "stop") == 0)
        flag_test_node.store(FACTORY_NODE_STOP);
    else if (strcmp(t, "end") == 0)
        flag_test_node.store(FACTORY_NODE_END);
    else
        ORVI_LOGI("the tester's command \"%.32s\" is not known", t);
    return 0;
}

int pub_data_fun(const char *t, const char *opt, int p, std::string &buffer) {
    orvi_port_sleep_ms(kReportDelayMs);
    json_ptr j(cJSON_CreateObject());
    if (!j) ORVI_NO_MEM(sizeof(cJSON));
    cJSON_AddStringToObject(j.get(), "t", t ? t : "");
    if (opt && p != -1) {
        cJSON_AddStringToObject(j.get(), "opt", opt);
        cJSON_AddNumberToObject(j.get(), "p", p);
    }
    buffer = orvi_json::print(j.get());
    ORVI_LOGI("\n*******pub_str->%s*******\n", buffer.c_str());
    if (buffer.empty() || orvi_aes_encrypt(ORVI_FACTORY_NODE_KEY, buffer) != 0) {
        ORVI_LOGE("test_node encrypt failed");
        buffer.clear();
        return -1;
    }
    return 0;
}

// ---- Entering and leaving factory mode ---------------------------------------------------

bool factory_node_connected(void) {
    orvi::MutexLock lk(g_send_mu);
    return g_conn_fd >= 0;
}

int test_node_init(void) {
    if (g_server_running.exchange(true)) {
        ORVI_LOGW("the test node runs already");
        return -1;
    }
    pthread_t tid;
    if (orvi_pthread_create_detach(&tid, nullptr, monitor_node_test, nullptr, "monitor_node_test") != 0) {
        g_server_running.store(false);
        return -1;
    }
    return 0;
}

void factory_node_enter(void) {
    ORVI_LOGI("进入厂测！！！！！！！！！！！！！");
    if (g_server_running.load()) {
        ORVI_LOGW("factory mode is on already: the entry is ignored");
        return;
    }
    topicOfExitFactory.store(0);
    factory_mode_enter();
    if (test_node_init() != 0) factory_mode_exit();
}

void factory_node_exit(void) {
    topicOfExitFactory.store(1);
}

void factory_node_host_event(const char *data, const std::string &key) {
    json_ptr plain(local_mqtt_get_pack_str(data ? data : "", key.c_str(), 1));
    if (!plain) return;
    const cJSON *cols = cJSON_GetObjectItemCaseSensitive(plain.get(), "cols");
    const cJSON *dat = cJSON_GetObjectItemCaseSensitive(plain.get(), "dat");
    const cJSON *c0 = cJSON_IsArray(cols) ? cJSON_GetArrayItem(cols, 0) : nullptr;
    const cJSON *d0 = cJSON_IsArray(dat) ? cJSON_GetArrayItem(dat, 0) : nullptr;
    if (!cJSON_IsString(c0) || !cJSON_IsString(d0) || strcmp(c0->valuestring, "factory") != 0) return;
    if (strcmp(d0->valuestring, "enter") == 0)
        factory_node_enter();
    else if (strcmp(d0->valuestring, "exit") == 0)
        factory_node_exit();
    else
        ORVI_LOGW("factory \"%.32s\" on /host is not known", d0->valuestring);
}

void factory_node_pair_event(const char *data, const std::string &key) {
    if (exiting()) return;  // no test connection listens
    json_ptr payload(local_mqtt_get_pack_str(data ? data : "", key.c_str(), 0));
    if (!payload) return;
    const char *mac = orvi_json::str_of(payload.get(), "mac");
    if (!mac) mac = orvi_json::str_of(payload.get(), "Mac");
    const cJSON *plain = cJSON_GetObjectItemCaseSensitive(payload.get(), "plaintext");
    const cJSON *opt = plain ? cJSON_GetObjectItemCaseSensitive(plain, "opt") : nullptr;
    const cJSON *p = plain ? cJSON_GetObjectItemCaseSensitive(plain, "p") : nullptr;
    const cJSON *o0 = cJSON_IsArray(opt) ? cJSON_GetArrayItem(opt, 0) : nullptr;
    const cJSON *p0 = cJSON_IsArray(p) ? cJSON_GetArrayItem(p, 0) : nullptr;
    if (!mac || product_get_host_mac_str() != mac) return;
    if (!cJSON_IsString(o0) || strcmp(o0->valuestring, "pair") != 0 || !cJSON_IsString(p0)) return;
    if (strcmp(p0->valuestring, "fail") != 0) {
        pass_ble.store(1);
        ORVI_LOGI("\n***********blue matching net success***********");
    } else {
        ORVI_LOGI("\n***********blue matching net fail***********");
    }
}
