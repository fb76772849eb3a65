// The home's scene service as simsvc plays it: takes the mini-app's scene
// create, delete and check requests the host publishes on the board's event
// bus and answers each on the board's broker ("scene/create/resp",
// "scene/delete/resp", "scene/checkExe/resp"), sealed as the service seals
// them: {"mac": the home, "plaintext": {...}} in an event package under the
// default key. Scripted by /vboard/state/simsvc-scene (re-read for every
// request), blank-separated words:
//   create=MODE delete=MODE check=MODE   MODE: ok (default), fail, silent,
//                                        late (the answer is held and sent
//                                        just before the next request's of
//                                        that kind, so it arrives for an
//                                        older request), foreign (addressed
//                                        to another home)
//   sceneid=N   the id the next created scene gets (default 1001)
//   canexe=N    what a check answers (default 1)
// One thread per bus subscription; answers leave through the local MQTT
// transport, which must be running.
#pragma once

#define SIMSVC_SCENE_CONTROL "/vboard/state/simsvc-scene"

// Starts the three subscriptions; `say` logs one line.
void scene_service_start(void (*say)(const char *fmt, ...));
