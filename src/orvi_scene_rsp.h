// The scene service's answers to the mini-app's scene requests: the three
// answer subscriptions (one "demo_1" client, shared with the switch bind
// relay), the requests held until their subscription is confirmed, the
// pending-answer slot the app's channel takes, and the answer deadline.
// Requests arrive on the request task, outcomes on the local MQTT delivery
// thread of "demo_1", the deadline on the timer tick; any thread may call.
#pragma once

#include <cJSON.h>

#include <cstddef>
#include <string>

#include "orvi_bind_handlers.h"

// The one subscriber the scene answers and the switch bind relay share.
#define ORVI_SCENE_RSP_CLIENT ORVI_BIND_RESP_CLIENT
#define ORVI_SCENE_CREATE_RSP_TOPIC "scene/create/resp"
#define ORVI_SCENE_DELETE_RSP_TOPIC "scene/delete/resp"
#define ORVI_SCENE_CHECK_RSP_TOPIC "scene/checkExe/resp"
// How long the app waits for the outcome of a create or delete before it is
// told the request failed. The service may configure every light of a
// scene before it answers, so this is generous.
#define ORVI_SCENE_ANSWER_TIMER "scene_answer_timer"
#define ORVI_SCENE_ANSWER_DEADLINE_MS 20000
// Requests of one kind kept while their subscription is being made; past
// that the oldest is dropped (logged).
#define ORVI_SCENE_WAITING_MAX 8
// Longest answer text the app's channel takes.
#define ORVI_SCENE_ANSWER_MAX 512

typedef enum {
    SCENE_RSP_CREATE = 0,  // "sceneSinglepush" oper 0
    SCENE_RSP_DELETE = 1,  // "sceneSinglepush" oper 1
    SCENE_RSP_CHECK = 2,   // "CheckSceneExe"
} scene_rsp_kind_t;

// Each starts its answer subscription on a thread of its own, unless it is
// made or being made. 0, or -1 when the thread cannot start.
int start_subscribe_scene_create_resp_service(void);
int start_subscribe_scene_delete_resp_service(void);
int start_subscribe_scene_check_rsp(void);

// Sends `text` (an event message) on the event bus once the answer
// subscription of `kind` is confirmed: at once when it is, else when its
// thread confirms it (starting the subscription when needed). For a create
// or delete, `reqid` becomes the request the deadline watches. 0, or -1
// when the request cannot be sent or kept (logged; a create or delete is
// then answered as failed).
int scene_request_send(scene_rsp_kind_t kind, const std::string &reqid, const std::string &text);

// The subscriptions' callbacks: one outcome each, as the scene service
// publishes it. Outcomes for another home, or malformed, are logged and
// dropped.
void scene_create_resp(const char *topic, const char *text);
void scene_delete_resp(const char *topic, const char *text);
void scene_check_handle(const char *topic, const char *text);

// {"t":"sceneSingleSetRes","oper","sceneid","res","tovraId","requestId": the reply id}.
cJSON *tcp_host_publish_scene_set_rsp(int sceneid, int oper, int res, int tovraId);
// {"t":"CheckSceneExeRes","reqId","sceneId","canExe"} (copies of the
// values) to the mini-app through its retried answer channel. 0 or -1.
int host_publish_scene_check_rsp(const cJSON *reqId, const cJSON *sceneId, const cJSON *canExe);

// Takes the pending answer, if any: its unformatted text into `buffer`
// (zero-terminated), the slot emptied. The text length; 0 when no answer is
// pending; -1 for a missing buffer or an answer that does not fit (dropped,
// logged). Never waits: every stored answer asks the app's channel to take
// it ("sceneSingleSetRes").
int accept_scene_finish_response(char *buffer, size_t size);
