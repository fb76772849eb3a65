// The factory test's own pieces, shared by the timed test
// (orvi_factory_test.cpp), the test node (orvi_factory_test_node.cpp) and
// their tests: the topics and items, the sequencer one tick at a time, the
// result document, and the test node's sealed messages and commands. The
// daemon's other modules use orvi_factory_test.h only.
#pragma once

#include <cJSON.h>

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include "orvi_factory_test.h"

// ---- The timed test over the local MQTT broker ------------------------------------------

#define FACTORY_CLIENT "factory"
#define FACTORY_TOPIC_REQUEST "Factory/request"
#define FACTORY_TOPIC_REQUEST_RESP "Factory/request/resp"
#define FACTORY_TOPIC_EVENT "Factory/event"
#define FACTORY_TOPIC_DATA "Factory/data"
#define FACTORY_TOPIC_CMD_CAN "Factory/cmd/can"
#define FACTORY_TOPIC_CMD_485 "Factory/cmd/485"
#define FACTORY_TOPIC_CAN "Factory/can"
#define FACTORY_TOPIC_485 "Factory/485-1"
// The items of the result document, in the order missing ones are added.
#define FACTORY_ITEM_NET "NET"
#define FACTORY_ITEM_CAN "CAN"
#define FACTORY_ITEM_485 "RS485-1"
#define FACTORY_ITEM_BLE "BLE"

// `TestStatus`: idle (a "start" is taken) or running (an "end" is taken).
#define FACTORY_TEST_IDLE 1
#define FACTORY_TEST_RUNNING 0
// `factory_event`: what the handler asks of the sequencer.
#define FACTORY_EVENT_TAKEN 0
#define FACTORY_EVENT_START 1
#define FACTORY_EVENT_END 2

// `factory_State`: the sequencer's steps, one tick (a second) apart.
typedef enum {
    FACTORY_SEQ_IDLE = 0,
    FACTORY_SEQ_NET = 1,       // record "NET"
    FACTORY_SEQ_ON = 2,        // {"t":"on"} to the CAN and RS-485 testers
    FACTORY_SEQ_WAIT_ON = 3,   // FACTORY_ON_TICKS ticks
    FACTORY_SEQ_OFF = 4,       // {"t":"off"}
    FACTORY_SEQ_WAIT_OFF = 5,  // FACTORY_OFF_TICKS ticks, then the missing items get -1
} factory_seq_state_t;
#define FACTORY_ON_TICKS 5
#define FACTORY_OFF_TICKS 60
#define FACTORY_TICK_MS 1000

// What the timed test reaches beyond itself. A null member is the real one:
// the wall clock, MQTT_Send_Topic, the local transport's plain publish, the
// first-kind subscription of client "factory" and the sequencer thread.
typedef struct factory_mqtt_io_s {
    time_t (*now)(void);
    int (*send_topic)(const cJSON *root, const char *topic);
    int (*publish)(const char *topic, const char *text, size_t length, int retain);
    int (*subscribe)(const char *const *topics, int count);
    int (*start_sequencer)(void);
} factory_mqtt_io_t;
// Tests only: null puts the real ones back.
void factory_mqtt_set_io(const factory_mqtt_io_t *io);

// The subscriber callback of client "factory": "Factory/request",
// "Factory/event", the three result topics, and for the test node "/host"
// (entering and leaving factory mode) and "/tovra/pair" (the BLE item).
void FactoryTest_MqttEvent_handler(const char *topic, const char *data);
// Records `item` answered at `time` (epoch seconds; -1: no answer) and
// publishes the whole document on "Factory/data". Nothing is recorded while
// no test runs: a late result never reaches a document that is gone.
void AssembleDataPacket(const char *item, time_t time);
// One tick of the sequencer (`MonitorDeviceStatus` runs one a second).
void factory_sequencer_tick(void);
// Starts `MonitorDeviceStatus`; the timed test runs one sequencer only.
int Test_thread_init(void);

// The lighting command prefix, "/jsonRequest/<home>/": what the sequencer
// subscribes (with "#") to hear the lighting module's factory keys at work.
// The home is the home MAC, or the host identifier while the host has no
// home, as the default-scene command's topic has it.
std::string factory_lighting_prefix(void);

// Tests only.
int factory_sequencer_state(void);
// FactoryData_root printed, "" while no test runs.
std::string factory_data_text(void);
// The factory key (empty: not loaded yet) and the lighting prefix in use.
void factory_key_set_for_test(const char *key, const char *prefix);
// Idle, no document, no key, sequencer not started, first start to come.
void factory_mqtt_reset_for_test(void);

// ---- The factory-mode flag and the test node's run state --------------------------------

// `flag_host_click_enter_test`: 1 in factory mode.
extern std::atomic<int> flag_host_click_enter_test;
// `flag_test_node`: what the tester asked for last.
typedef enum {
    FACTORY_NODE_NONE = 0,
    FACTORY_NODE_STOP = 1,
    FACTORY_NODE_RUN = 2,
    FACTORY_NODE_END = 3,
} factory_node_flag_t;
extern std::atomic<int> flag_test_node;
// A test connection is open on the test node (the timed test then leaves
// `flag_test_node` to it).
bool factory_node_connected(void);
// The timed test has ended: a run it set is over, unless a test
// connection has taken it over.
void factory_test_run_over(void);

// ---- The test node's messages -----------------------------------------------------------

// The tester's commands and the host's reports travel unframed over the
// test connection, each in the packet envelope's cipher text form (the
// JSON text and a line feed, AES-128-ECB, Base64) under
// ORVI_FACTORY_NODE_KEY. Appends to `texts` the JSON texts of the whole
// sealed texts at the front of `cipher` and removes them; a text still
// incomplete stays for the next read, and bytes that can open as nothing
// are dropped with a log line. 0 when at least one was found, -1 otherwise.
int factory_node_unseal(std::string &cipher, std::vector<std::string> &texts);
// Decodes the tester's commands in `text` (a received buffer, terminated):
// "start" sets `flag_test_node` to 2, "stop" to 1, "end" to 3. -1 for a null
// text ("rec data is null") or one that holds no command ("cjson_rev_data
// is null"), else 0.
int rev_data_analysis(const char *text);
// One report {"t": t} with "opt" and "p" when `opt` is given and `p` is not
// -1, sealed with the test-node key into `buffer`. 0, or -1 ("test_node
// encrypt failed").
int pub_data_fun(const char *t, const char *opt, int p, std::string &buffer);
// The test node's report items, in their report order.
#define FACTORY_NODE_ITEM_NET "net"
#define FACTORY_NODE_ITEM_CAN "can"
#define FACTORY_NODE_ITEM_485 "485"
#define FACTORY_NODE_ITEM_BLE "blue"
#define FACTORY_NODE_ITEM_TF "tf"

// Starts `monitor_node_test`, the test node's server thread. 0, or -1 when
// it could not start or one runs already.
int test_node_init(void);

// A "/host" package (opened with `key`, the host's random key): "factory"
// "enter" and "exit" enter and leave factory mode.
void factory_node_host_event(const char *data, const std::string &key);
// A "/tovra/pair" package from the lighting service (opened with `key`):
// the module paired when the payload's "mac" is the host identifier and its
// "plaintext" says "pair" with a result other than "fail".
void factory_node_pair_event(const char *data, const std::string &key);
#define FACTORY_TOPIC_HOST "/host"
#define FACTORY_TOPIC_PAIR "/tovra/pair"
