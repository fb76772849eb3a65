// The factory-mode flag, the default-scene command, and the timed test a
// production tester runs over the local MQTT broker: on "start" the host
// records how long the network, the CAN and RS-485 testers and the lighting
// module take to answer, and publishes the timings as one document.
//
// The handler runs on the local MQTT subscriber's thread, the sequencer on
// its own thread, ticking once a second. They share the test's state and
// its document under orvi_factory_test_mu, and the document is published
// under it too, so each "Factory/data" shows every result recorded before
// it and a result that comes after the test ended is dropped, never written
// into a document that is gone.
#include <pthread.h>

#include <cstring>
#include <memory>
#include <string>

#include "event_msg.h"
#include "event_publish.h"
#include "leds_server.h"
#include "local_mqtt.h"
#include "orvi_aes.h"
#include "orvi_factory_test_parts.h"
#include "orvi_field.h"
#include "orvi_flash.h"
#include "orvi_json.h"
#include "orvi_lock_order.h"
#include "orvi_log.h"
#include "orvi_port.h"
#include "orvi_product.h"
#include "orvi_system.h"

using orvi_json::json_ptr;
using orvi_json::print;

orvi::Mutex orvi_factory_test_mu;

std::atomic<int> flag_host_click_enter_test{0};
std::atomic<int> flag_test_node{FACTORY_NODE_NONE};

namespace {

// Length of the factory key: the host's random key and its terminator.
constexpr size_t kKeySize = 17;
constexpr unsigned kKeyRetryMs = 1000;

struct mqtt_test_t {
    int TestStatus = FACTORY_TEST_IDLE;
    int factory_event = FACTORY_EVENT_TAKEN;
    int factory_State = FACTORY_SEQ_IDLE;
    int wait_ticks = 0;
    bool subscribed = false;  // the result topics (first start)
    time_t start_time = 0;
    json_ptr FactoryData_root;  // {"t":"data","data":[FactoryData_data]}
    cJSON *FactoryData_data = nullptr;  // inside FactoryData_root
    std::string key;     // the factory key; empty until loaded
    std::string prefix;  // the lighting command prefix, "/jsonRequest/<home>/"
};
mqtt_test_t g_test GUARDED_BY(orvi_factory_test_mu);
// One sequencer thread for the life of the process, however often and
// however fast the tester starts.
std::atomic<bool> g_sequencer_started{false};
// TestStatus == running, for the lighting link's thread, which asks without
// taking the test's lock.
std::atomic<bool> g_test_running{false};

std::atomic<const factory_mqtt_io_t *> g_io{nullptr};

time_t io_now() {
    const factory_mqtt_io_t *t = g_io.load();
    return t && t->now ? t->now() : time(nullptr);
}
int io_send_topic(const cJSON *root, const char *topic) {
    const factory_mqtt_io_t *t = g_io.load();
    return t && t->send_topic ? t->send_topic(root, topic) : MQTT_Send_Topic(root, topic);
}
int io_publish(const char *topic, const char *text, size_t length) {
    const factory_mqtt_io_t *t = g_io.load();
    return t && t->publish ? t->publish(topic, text, length, 0) : mqtt_event_publish(topic, text, length, 0);
}
int io_subscribe(const char *const *topics, int count) {
    const factory_mqtt_io_t *t = g_io.load();
    if (t && t->subscribe) return t->subscribe(topics, count);
    return local_sub_topic_3(FACTORY_CLIENT, topics, count, FactoryTest_MqttEvent_handler);
}
int io_start_sequencer() {
    const factory_mqtt_io_t *t = g_io.load();
    return t && t->start_sequencer ? t->start_sequencer() : Test_thread_init();
}

bool starts_with(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// The home level of the factory topics: the home MAC, or the host
// identifier while the host has no home (a board on the production line).
std::string factory_home() {
    const std::string home = product_get_mac_str();
    return home.empty() ? product_get_host_mac_str() : home;
}

// ---- The result document ----------------------------------------------------------------

// A fresh {"t":"data","data":[{}]}; false (logged) when it cannot be made.
bool document_create(mqtt_test_t &t) {
    json_ptr root(cJSON_CreateObject());
    if (!root || !cJSON_AddStringToObject(root.get(), "t", "data")) {
        ORVI_LOGI("Failed to create root object.");
        return false;
    }
    cJSON *data = cJSON_AddArrayToObject(root.get(), "data");
    if (!data) {
        ORVI_LOGI("Failed to create data array.");
        return false;
    }
    cJSON *items = cJSON_CreateObject();
    if (!items) {
        ORVI_LOGI("Failed to create FactoryData object.");
        return false;
    }
    cJSON_AddItemToArray(data, items);
    t.FactoryData_root = std::move(root);
    t.FactoryData_data = items;
    return true;
}

void document_discard(mqtt_test_t &t) {
    t.FactoryData_data = nullptr;
    t.FactoryData_root.reset();
}

// The test is over: the document goes, a run it set ends (the key acts for
// the owner again), and the lighting module's factory keys rest.
void test_over(mqtt_test_t &t) {
    document_discard(t);
    t.TestStatus = FACTORY_TEST_IDLE;
    g_test_running.store(false);
    factory_test_run_over();
}

void assemble(mqtt_test_t &t, const char *item, time_t time) REQUIRES(orvi_factory_test_mu) {
    if (!t.FactoryData_data) {
        ORVI_LOGW("no factory test runs: %s not recorded", item);
        return;
    }
    const int value = time == static_cast<time_t>(-1) ? -1 : static_cast<int>(time - t.start_time);
    cJSON *member = cJSON_GetObjectItemCaseSensitive(t.FactoryData_data, item);
    if (member && !cJSON_IsNull(member)) {
        ORVI_LOGI("key Already exist,set value:%d", value);
        cJSON_ReplaceItemInObjectCaseSensitive(t.FactoryData_data, item, cJSON_CreateNumber(value));
    } else {
        ORVI_LOGI("Not find key:%s set value:%d", item, value);
        if (member) cJSON_DeleteItemFromObjectCaseSensitive(t.FactoryData_data, item);
        cJSON_AddNumberToObject(t.FactoryData_data, item, value);
    }
    ORVI_LOGI("FactoryData_root:%s", print(t.FactoryData_root.get()).c_str());
    // Queued under the lock: the documents leave in the order they were made.
    if (io_send_topic(t.FactoryData_root.get(), FACTORY_TOPIC_DATA) != 0)
        ORVI_LOGW("the factory test's document was not published");
}

// {"t": what} on the CAN tester's topic and then on the RS-485 tester's.
void testers_send(const char *what) {
    json_ptr cmd(cJSON_CreateObject());
    if (!cmd) ORVI_NO_MEM(sizeof(cJSON));
    cJSON_AddStringToObject(cmd.get(), "t", what);
    for (const char *topic : {FACTORY_TOPIC_CMD_CAN, FACTORY_TOPIC_CMD_485})
        if (io_send_topic(cmd.get(), topic) != 0) ORVI_LOGW("{\"t\":\"%s\"} not published on %s", what, topic);
}

// ---- The handler ------------------------------------------------------------------------

void on_request() {
    ORVI_LOGI("进入厂测！！！！！！！！！！！！！");
    host_led_factory_enter_api();
    json_ptr resp(cJSON_CreateObject());
    if (!resp || !cJSON_AddStringToObject(resp.get(), "t", "factory")) {
        ORVI_LOGE("Failed to create cJSON object.\n");
        return;
    }
    const std::string text = print(resp.get());
    if (io_publish(FACTORY_TOPIC_REQUEST_RESP, text.c_str(), text.size()) != 0)
        ORVI_LOGW("%s not published", FACTORY_TOPIC_REQUEST_RESP);
}

// The plaintext of a "Factory/event" message opened with the factory key;
// null (logged) when it does not open.
json_ptr open_event(const char *data, const std::string &key) {
    json_ptr msg(cJSON_Parse(data));
    if (!msg) {
        const char *at = cJSON_GetErrorPtr();
        ORVI_LOGE("Error before: %.40s", at ? at : "");
        return nullptr;
    }
    const char *pack = orvi_json::str_of(msg.get(), "pack");
    std::string text = pack ? pack : "";
    json_ptr payload;
    if (pack && key.size() + 1 == kKeySize && orvi_aes_decrypt(key.c_str(), text) == 0)
        payload.reset(cJSON_Parse(text.c_str()));
    if (!payload) {
        ORVI_LOGI("Error parsing JSON\n");
        return nullptr;
    }
    cJSON *plain = cJSON_DetachItemFromObjectCaseSensitive(payload.get(), "plaintext");
    if (!cJSON_IsObject(plain)) {
        cJSON_Delete(plain);
        ORVI_LOGI("Error finding 'plaintext' or it is not an object\n");
        return nullptr;
    }
    return json_ptr(plain);
}

void on_event(const char *data) {
    ORVI_LOGI("evt_data: %s", data);
    std::string key;
    {
        orvi::MutexLock lk(orvi_factory_test_mu);
        key = g_test.key;
    }
    if (key.empty()) {
        ORVI_LOGW("the factory key is not loaded yet: the factory event is dropped");
        return;
    }
    json_ptr plain = open_event(data, key);
    if (!plain) return;
    const char *t = orvi_json::str_of(plain.get(), "t");
    if (!t) return;
    bool start_sequencer = false;
    {
        orvi::MutexLock lk(orvi_factory_test_mu);
        if (strcmp(t, "start") == 0 && g_test.TestStatus == FACTORY_TEST_IDLE) {
            ORVI_LOGI("开始厂测！！！！！！！！！！！！！");
            host_led_factory_enter_api();
            if (!document_create(g_test)) return;
            flag_test_node.store(FACTORY_NODE_RUN);
            g_test.TestStatus = FACTORY_TEST_RUNNING;
            g_test_running.store(true);
            g_test.start_time = io_now();
            g_test.factory_event = FACTORY_EVENT_START;
            start_sequencer = !g_sequencer_started.exchange(true);
        } else if (strncmp(t, "end", 3) == 0 && g_test.TestStatus == FACTORY_TEST_RUNNING) {
            ORVI_LOGI("end FactoryTest");
            test_over(g_test);
            g_test.factory_event = FACTORY_EVENT_END;
        } else {
            ORVI_LOGD("factory event '%s' ignored (test %s)", t,
                      g_test.TestStatus == FACTORY_TEST_RUNNING ? "running" : "idle");
        }
    }
    if (start_sequencer && io_start_sequencer() != 0) {
        g_sequencer_started.store(false);
        ORVI_LOGW("the factory test's sequencer did not start");
    }
}

// ---- Start-up -----------------------------------------------------------------------------

void *factory_init_thread(void *) {
    // "/tovra/pair" is the lighting module's pairing the test node's BLE item
    // waits for. The entry into factory mode on "/host" comes through the
    // key's subscriber (key_server), which start-up wires to the test node.
    static const char *const kTopics[] = {FACTORY_TOPIC_REQUEST, FACTORY_TOPIC_EVENT, FACTORY_TOPIC_PAIR};
    if (io_subscribe(kTopics, 3) != 3) ORVI_LOGW("the factory test's topics are not subscribed");
    char key[kKeySize] = {0};
    while (get_data_from_config("randomkey", key, sizeof key, TYPE_STRING) != 0 || strlen(key) + 1 != kKeySize) {
        memset(key, 0, sizeof key);
        orvi_port_sleep_ms(kKeyRetryMs);
    }
    // The key is a secret: the log says it is there, never what it is.
    ORVI_LOGI("host_randomkey is %s.......", "******");
    const std::string prefix = factory_lighting_prefix();
    {
        orvi::MutexLock lk(orvi_factory_test_mu);
        g_test.key = key;
        g_test.prefix = prefix;
    }
    memset(key, 0, sizeof key);
    ORVI_LOGI("TOPIC_TOVRA:%s", prefix.c_str());
    return nullptr;
}

void *MonitorDeviceStatus(void *) {
    for (;;) {
        factory_sequencer_tick();
        orvi_port_sleep_ms(FACTORY_TICK_MS);
    }
    return nullptr;
}

}  // namespace

// ---- The factory-mode flag -----------------------------------------------------------------

int status_factory_mode(void) {
    return flag_host_click_enter_test.load();
}

void factory_mode_enter(void) {
    flag_host_click_enter_test.store(1);
}

void factory_mode_exit(void) {
    flag_host_click_enter_test.store(0);
}

int factory_test_running(void) {
    return flag_test_node.load() == FACTORY_NODE_RUN ? 1 : 0;
}

int factory_keys_enabled(void) {
    return status_factory_mode() || g_test_running.load() ? 1 : 0;
}

void factory_test_run_over(void) {
    if (factory_node_connected()) return;
    int run = FACTORY_NODE_RUN;
    flag_test_node.compare_exchange_strong(run, FACTORY_NODE_NONE);
}

// ---- Publishing -----------------------------------------------------------------------------

int MQTT_Send_Topic(const cJSON *root, const char *topic) {
    if (!root || !topic) return -1;
    const std::string home = product_get_mac_str(), host = product_get_host_mac_str();
    cJSON *copy = cJSON_Duplicate(root, 1);
    if (!copy) ORVI_NO_MEM(sizeof(cJSON));
    json_ptr payload(event_msg_payload_aseemble(home.c_str(), "", home.c_str(), copy));
    const std::string text = print(payload.get());
    if (text.empty()) return -1;
    ORVI_LOGI("payload output: %s", text.c_str());
    json_ptr pack(event_msg_package_aseemble(host.c_str(), 0, home.c_str(), 0, text.c_str()));
    const std::string out = print(pack.get());
    if (out.empty()) {
        ORVI_LOGW("the factory document to %s could not be sealed", topic);
        return -1;
    }
    ORVI_LOGI("AES FactoryData output: %s", out.c_str());
    return mqtt_event_publish(topic, out.c_str(), out.size(), 0);
}

std::string factory_lighting_prefix(void) {
    return "/jsonRequest/" + factory_home() + "/";
}

// The command reaches each bus's service as a device command of a record
// that is the bus itself: the topic's device level names the bus ("can",
// "485") and the command is sealed with the host's random key, the key the
// board's services open the host's own messages with. The home level is
// that of factory_lighting_prefix, so the timed test hears these commands.
int test_send_default_scene(int sceneId, int ctrlId) {
    if (ctrlId != 1 && ctrlId != 2) {
        ORVI_LOGW("sceneId is err, %d!", ctrlId);
        return -1;
    }
    json_ptr cmd(cJSON_CreateObject());
    if (!cmd) ORVI_NO_MEM(sizeof(cJSON));
    cJSON_AddStringToObject(cmd.get(), "t", "cmd");
    cJSON_AddNumberToObject(cmd.get(), "sceneId", sceneId);
    const char *const names[] = {"Pow"};
    cJSON_AddItemToObject(cmd.get(), "opt", cJSON_CreateStringArray(names, 1));
    const int pow[] = {ctrlId == 1 ? 1 : 0};
    cJSON_AddItemToObject(cmd.get(), "p", cJSON_CreateIntArray(pow, 1));
    const std::string text = print(cmd.get());
    const std::string key = product_get_random_key();
    const std::string home = factory_home();
    struct bus_t {
        dev_type_t type;
        const char *mac;
        const char *ok_line;
    };
    static const bus_t kBuses[] = {
        {DEV_TYPE_CAN, "can", "even_dev_ctrl_publish CAN is ok."},
        {DEV_TYPE_485, "485", "even_dev_ctrl_publish 485 ok."},
    };
    int sent = 0;
    for (const bus_t &bus : kBuses) {
        auto rec = std::make_shared<orvi_subdev_list_t>();
        rec->dev_type = bus.type;
        orvi_field_set(rec->mac, bus.mac);
        orvi_field_set(rec->key, key);
        rec->binCmd = std::make_shared<std::vector<char>>(text.begin(), text.end());
        rec->binCmd->push_back('\0');
        if (even_dev_ctrl_publish_home(rec, home.c_str()) == 0) {
            ORVI_LOGI("%s", bus.ok_line);
            ++sent;
        } else {
            ORVI_LOGW("the default scene %d did not go to the %s service", sceneId, bus.mac);
        }
    }
    return sent > 0 ? 0 : -1;
}

// ---- The timed test -------------------------------------------------------------------------

int orvi_FactoryTest_init(void) {
    pthread_t tid;
    return orvi_pthread_create_detach(&tid, nullptr, factory_init_thread, nullptr, "factory_init") == 0 ? 0
                                                                                                          : -1;
}

int Test_thread_init(void) {
    pthread_t tid;
    return orvi_pthread_create_detach(&tid, nullptr, MonitorDeviceStatus, nullptr, "MonitorDeviceStatus") == 0
               ? 0
               : -1;
}

void FactoryTest_MqttEvent_handler(const char *topic, const char *data) {
    if (!topic) return;
    ORVI_LOGI("Factory topic: %s", topic);
    if (starts_with(topic, FACTORY_TOPIC_REQUEST)) {
        on_request();
        return;
    }
    if (starts_with(topic, FACTORY_TOPIC_EVENT)) {
        on_event(data ? data : "");
        return;
    }
    if (strcmp(topic, FACTORY_TOPIC_HOST) == 0 || strcmp(topic, FACTORY_TOPIC_PAIR) == 0) {
        std::string key;
        {
            orvi::MutexLock lk(orvi_factory_test_mu);
            key = g_test.key;
        }
        if (key.empty()) {
            ORVI_LOGW("the factory key is not loaded yet: %s is dropped", topic);
        } else if (strcmp(topic, FACTORY_TOPIC_HOST) == 0) {
            factory_node_host_event(data, key);
        } else {
            factory_node_pair_event(data, key);
        }
        return;
    }
    const char *item = nullptr;
    {
        orvi::MutexLock lk(orvi_factory_test_mu);
        if (!g_test.prefix.empty() && starts_with(topic, g_test.prefix.c_str())) item = FACTORY_ITEM_BLE;
    }
    if (strcmp(topic, FACTORY_TOPIC_CAN) == 0) item = FACTORY_ITEM_CAN;
    if (strcmp(topic, FACTORY_TOPIC_485) == 0) item = FACTORY_ITEM_485;
    if (item) AssembleDataPacket(item, io_now());
}

void AssembleDataPacket(const char *item, time_t time) {
    if (!item) {
        ORVI_LOGI("Error: key is NULL");
        return;
    }
    orvi::MutexLock lk(orvi_factory_test_mu);
    assemble(g_test, item, time);
}

void factory_sequencer_tick(void) {
    enum { NOTHING, SUBSCRIBE, NET, ON, OFF } act = NOTHING;
    {
        orvi::MutexLock lk(orvi_factory_test_mu);
        mqtt_test_t &t = g_test;
        if (t.factory_State != FACTORY_SEQ_IDLE) {
            if (t.factory_event == FACTORY_EVENT_END) {
                t.factory_State = FACTORY_SEQ_IDLE;
                t.wait_ticks = 0;
                return;
            }
            // A test ended and started again between two ticks: the new one
            // starts from its first step.
            if (t.factory_event == FACTORY_EVENT_START) t.factory_State = FACTORY_SEQ_IDLE;
        }
        switch (t.factory_State) {
            case FACTORY_SEQ_IDLE:
                if (t.factory_event != FACTORY_EVENT_START) return;
                t.factory_event = FACTORY_EVENT_TAKEN;
                t.factory_State = FACTORY_SEQ_NET;
                t.wait_ticks = 0;
                if (!t.subscribed) {
                    t.subscribed = true;
                    act = SUBSCRIBE;
                }
                break;
            case FACTORY_SEQ_NET:
                t.factory_State = FACTORY_SEQ_ON;
                act = NET;
                break;
            case FACTORY_SEQ_ON:
                t.factory_State = FACTORY_SEQ_WAIT_ON;
                act = ON;
                break;
            case FACTORY_SEQ_WAIT_ON:
                if (++t.wait_ticks < FACTORY_ON_TICKS) return;
                t.wait_ticks = 0;
                t.factory_State = FACTORY_SEQ_OFF;
                return;
            case FACTORY_SEQ_OFF:
                t.factory_State = FACTORY_SEQ_WAIT_OFF;
                act = OFF;
                break;
            case FACTORY_SEQ_WAIT_OFF:
                if (++t.wait_ticks < FACTORY_OFF_TICKS) return;
                t.wait_ticks = 0;
                t.factory_State = FACTORY_SEQ_IDLE;
                for (const char *item : {FACTORY_ITEM_NET, FACTORY_ITEM_CAN, FACTORY_ITEM_485, FACTORY_ITEM_BLE})
                    if (t.FactoryData_data && !cJSON_HasObjectItem(t.FactoryData_data, item))
                        assemble(t, item, static_cast<time_t>(-1));
                ORVI_LOGI("the factory test is done");
                test_over(t);
                return;
            default:
                t.factory_State = FACTORY_SEQ_IDLE;
                return;
        }
    }
    switch (act) {
        case SUBSCRIBE: {
            std::string prefix;
            {
                orvi::MutexLock lk(orvi_factory_test_mu);
                prefix = g_test.prefix.empty() ? factory_lighting_prefix() : g_test.prefix;
            }
            const std::string lighting = prefix + "#";
            const char *const topics[] = {lighting.c_str(), FACTORY_TOPIC_CAN, FACTORY_TOPIC_485};
            if (io_subscribe(topics, 3) != 3) ORVI_LOGW("the factory test's result topics are not subscribed");
            break;
        }
        case NET:
            AssembleDataPacket(FACTORY_ITEM_NET, io_now());
            break;
        case ON:
            testers_send("on");
            break;
        case OFF:
            testers_send("off");
            break;
        case NOTHING:
            break;
    }
}

// ---- Tests ------------------------------------------------------------------------------------

void factory_mqtt_set_io(const factory_mqtt_io_t *io_table) {
    g_io.store(io_table);
}

int factory_sequencer_state(void) {
    orvi::MutexLock lk(orvi_factory_test_mu);
    return g_test.factory_State;
}

std::string factory_data_text(void) {
    orvi::MutexLock lk(orvi_factory_test_mu);
    return print(g_test.FactoryData_root.get());
}

void factory_key_set_for_test(const char *key, const char *prefix) {
    orvi::MutexLock lk(orvi_factory_test_mu);
    g_test.key = key ? key : "";
    g_test.prefix = prefix ? prefix : "";
}

void factory_mqtt_reset_for_test(void) {
    {
        orvi::MutexLock lk(orvi_factory_test_mu);
        g_test.TestStatus = FACTORY_TEST_IDLE;
        g_test_running.store(false);
        g_test.factory_event = FACTORY_EVENT_TAKEN;
        g_test.factory_State = FACTORY_SEQ_IDLE;
        g_test.wait_ticks = 0;
        g_test.subscribed = false;
        g_test.start_time = 0;
        document_discard(g_test);
        g_test.key.clear();
        g_test.prefix.clear();
    }
    g_sequencer_started.store(false);
    flag_test_node.store(FACTORY_NODE_NONE);
    flag_host_click_enter_test.store(0);
}
