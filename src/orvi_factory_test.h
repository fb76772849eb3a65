// The factory test as the rest of the host calls it: the factory-mode flag
// other modules consult, the timed test a production tester runs over the
// local MQTT broker (client "factory"), the test node a tester reaches on TCP
// port 9010 once "/host" asks for factory mode, and the default-scene command
// to the CAN and RS-485 services. The timed test runs on the local MQTT
// subscriber's thread and its sequencer thread, the test node on its server
// thread, one monitor thread per test connection and three bus subscription
// threads. Any thread may call.
#pragma once

#include <cJSON.h>

// The test node: its port, and the fixed key its commands and reports are
// sealed with (the test tool holds the same key).
#define ORVI_FACTORY_NODE_PORT 9010
#define ORVI_FACTORY_NODE_KEY "OrviHcTestNode16"

// 1 in factory mode, 0 in normal operation.
int status_factory_mode(void);
void factory_mode_enter(void);
void factory_mode_exit(void);

// Start-up entry of the timed test: subscribes its topics and loads its key
// on a thread of its own, so start-up never waits for the broker. 0, or -1
// when that thread could not start.
int orvi_FactoryTest_init(void);

// The factory default-scene command {"t":"cmd","sceneId":sceneId,
// "opt":["Pow"],"p":[1 for ctrlId 1, 0 for ctrlId 2]} to the CAN service
// and then to the RS-485 service. 0, or -1 for another ctrlId or when
// neither command could be queued.
int test_send_default_scene(int sceneId, int ctrlId);

// Publishes `root` (not taken) on the local broker in the host's payload
// and package, sealed with the host's random key. 0 when queued, else -1.
int MQTT_Send_Topic(const cJSON *root, const char *topic);

// 1 while a factory test runs (the key then only lights or darkens the LEDs).
int factory_test_running(void);
// 1 while the lighting module's factory-test keys may act: in factory mode,
// or while the timed test runs (its "BLE" item needs them).
int factory_keys_enabled(void);

// "factory" "enter" on "/host": factory mode, the test node on its port and
// the test network's fixed addresses. Returns at once; a second entry while
// the test node runs is refused with a log line.
void factory_node_enter(void);
// "factory" "exit" on "/host": the test connection ends at its next
// received message (a node still waiting for its tester ends at once).
void factory_node_exit(void);
