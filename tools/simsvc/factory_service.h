// The production line's CAN and RS-485 testers as simsvc plays them:
// - the timed factory test's {"t":"on"} on "Factory/cmd/can" and
//   "Factory/cmd/485" is answered on "Factory/can" and "Factory/485-1";
// - the test node's default-scene command to a bus ("/jsonRequest/<home>/can"
//   or ".../485", sealed with the host's random key) is executed and the
//   bus's status event follows on the board's event bus ("can/status",
//   "485/status").
// Scripted by /vboard/state/simsvc-factory (re-read for every command),
// blank-separated words: can=silent, 485=silent (that bus answers nothing).
// Runs on simsvc's handling thread; the local MQTT transport must run.
#pragma once

#include <string>

#include "board_keys.h"

#define SIMSVC_FACTORY_CONTROL "/vboard/state/simsvc-factory"

// True when the message was a factory one (and was handled).
bool factory_service_handle(const board_keys &keys, const std::string &topic, const std::string &payload,
                            void (*say)(const char *fmt, ...));
