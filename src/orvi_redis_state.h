// The scene and room state kept in the board's Redis store, as the host uses
// it: the room list rebuilt from the store's "room*" keys (and announced as
// event 4124), the provisional statuses of the lighting devices a scene
// touches (from its "scene*" keys, published by orvi_false_status.h), and
// the check of the store's append-only file at start. The event worker runs
// the rebuild and the scene touch, each over a connection of its own; the
// main thread runs the check once, before the services start.
#pragma once

#include <cJSON.h>

#include <vector>

#include "product_subdev.h"

// Rebuilds the room list from the store and posts it as event 4124. 0, or
// -1 without the script, a connection or a whole scan (the list is then
// left as it was).
int get_roomlist_from_reids(void);

// The rooms of one scan step's JSON text (an object whose members are the
// stored rooms) appended to `rooms`; a member without a "room_name" text and
// "fake_id" and "room_id" numbers is skipped (logged). Returns the number
// taken, -1 when the text is not a JSON object.
int host_room_update(const char *json, std::vector<dev_roomlist_t> &rooms);

// Pushes the provisional status of the lighting devices that the scene the
// decoded request `payload` names ("subSceneID", else "linksceneid") sets:
// each is published 3 s after now. The default scenes 1 and 2 are left
// alone. 0, or -1 (logged).
int scene_touch_status_push_handle(const cJSON *payload);

// The sub-scene of one scan step's JSON text (`doc`, an object whose
// members are stored scenes) whose "FakeId" is `id`: the first element of a
// member's "sub_scenes". Null when none is.
const cJSON *sub_sceneid_judgment(long long id, const cJSON *doc);

// Checks the store's append-only file and repairs a broken one, with the
// store stopped while it is repaired. 0 when it is absent, sound or
// repaired; -1 when it could not be checked or repaired.
int redis_checking(void);
