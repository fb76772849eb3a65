// The provisional statuses of lighting devices that a scene touched: the
// list of statuses waiting (at most one per device, in the order they fall
// due) and the push thread "false_status_push" that publishes each on
// "/fakeStatus" when it is due. Any thread inserts (the event worker, for
// the scene touch); the list exists before its first caller, whether or
// not the thread runs yet.
#pragma once

#include <cJSON.h>

#include <cstdint>

#include "orvi_json.h"
#include "product_subdev.h"

// How long after its creation a status falls due.
#define TOVRA_FALSE_STATUS_DELAY_MS 3000
#define TOVRA_TRUE_STATUS_DELAY_MS 300

typedef struct tovra_false_status_s {
    char mac[20] = {0};        // device MAC (the key's MAC for a multi-key switch)
    uint64_t timeamp = 0;      // when it falls due, on gettimeMilliseconds' clock
    orvi_json::json_ptr jopt;  // property names ("opt" of the scene's command)
    orvi_json::json_ptr jp;    // property values ("p")
    bool isTrueStatus = false;
} tovra_false_status_t;

// Milliseconds of the monotonic clock: a status falls due after its delay
// however the wall clock is set meanwhile.
uint64_t gettimeMilliseconds(void);

// A status for `mac` created at `stamp_ms`, due after its delay, with copies
// of `opt` and `p`; false (logged) when the MAC does not fit or an array is
// missing.
bool false_status_node(tovra_false_status_t *node, const char *mac, uint64_t stamp_ms, const cJSON *opt,
                       const cJSON *p, bool is_true_status);

// Takes the status into the list: one already waiting for the same device
// is replaced. 0.
int false_status_list_insert(tovra_false_status_t node);

// Starts the push thread (once; a second call only says it runs). 0 or -1.
int false_status_push_thread(void);

// Publishes {"cols": opt, "dat": p, "mac", "mid", "r": 200, "t": "dat",
// "fakeStatus": 1} of `dev` on "/fakeStatus/<host MAC>/<device MAC>". 0 or -1.
int publish_false_tovra_status(const orvi_subdev_ptr &dev, const cJSON *opt, const cJSON *p);
