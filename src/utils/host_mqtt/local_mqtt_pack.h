// The event package that wraps every event the host publishes on the local
// MQTT broker, the opener of a received package, and the keys a received
// package is tried with. Pure functions over the identity's keys and the
// registry's records; any thread.
#pragma once

#include <cJSON.h>

#include <string>
#include <vector>

// {"cid", "tcid", "uid", "t": "pack", "i", "pack"}. For "i" 0 the payload is
// encrypted with the home key when `cid` is the home MAC identifier, else
// with the host's random key; "i" 1 with the default key; "i" 2 carries the
// text as given. Null when "i" is not 0, 1 or 2, or when encryption fails
// (a package that could not be sealed is never published).
cJSON *event_msg_package_aseemble(const char *cid, int i, const char *tcid, int uid, const char *payload);
// The same package sealed with `key` whatever `i` and `cid` say, for the
// packages whose label and key part ways: the provisional scene statuses,
// labelled with the host MAC under "i" 0 but sealed with the home key.
cJSON *event_msg_package_sealed(const char *cid, int i, const char *tcid, int uid, const char *key,
                                const char *payload);
// Parses a received package, decrypts its "pack" with `key` and parses the
// result; with `plain_only` 1 returns a copy of its "plaintext" member only.
// The caller deletes the result. Null on any failure (logged).
cJSON *local_mqtt_get_pack_str(const char *package, const char *key, int plain_only);

// The keys a package received on the local broker on `topic` from `cid`
// with key selector `i` is tried with, in order: `first`, the key its own
// selector names for it, then the keys other sealers of the board put
// under the same labels. The host's provisional scene statuses say "i" 0
// and the host MAC yet carry the home key; "i" 2 says the sender sealed the
// text itself: the lighting statuses with the home key, others with the
// sender's own key (as the host's heartbeat answers are). A "/jsonRequest"
// package follows its target alone. Keys that cannot be keys (shorter than
// 16 characters) and repeats are left out.
std::vector<std::string> local_mqtt_pack_keys(const char *topic, const char *cid, int i,
                                              const std::string &first);
// Decrypts `pack` (Base64 cipher text) with each of `keys` in turn; the
// first that yields a JSON document wins. The caller deletes the result.
// Null when no key opens it.
cJSON *local_mqtt_pack_open(const std::string &pack, const std::vector<std::string> &keys);
