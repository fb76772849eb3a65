// The local bus's receive side: the package opener (the key chosen from the
// topic and the sender, the pack decrypted and parsed) and the event-topic
// handlers behind the prefix routing, with the requests they queue served
// after them. The peers the handlers reach (backup, restore, firmware
// check, lighting, schedules) answer 0 and do nothing.
//
// The input: a mode byte, the topic, 0x00, then
//   mode even: the payload exactly as received (any number of objects);
//   mode odd:  the sender's identifier, 0x00, the target's, 0x00, the
//              plaintext the target seals as the sibling would, with the
//              key the host picks for that topic and sender ("i" from the
//              mode's second bit).
#include <cJSON.h>

#include <string>

#include "fuzz_board.h"
#include "local_mqtt_pack.h"
#include "orvi_event_topics.h"
#include "orvi_product.h"

namespace {

const orvi_event_topics_peers_t kPeers = {
    [](int) { return 0; },
    [](int) { return 0; },
    [](int, int) { return 0; },
    [] { return 0; },
    [](std::string *result) {
        *result = "OH7050200+HC01V1.0.4.img";
        return 0;
    },
    [](const cJSON *) { return 0; },
    [](const cJSON *) { return 0; },
    [](const cJSON *) { return 0; },
    [] { return 0; },
    [](const char *, uint32_t) { return 0; },
    [](const char *) { return 0; },
    [](const char *) { return 0; },
    [] { return 0; },
    [](int) { return 0; },
};

std::string package(const std::string &topic, const std::string &cid, const std::string &tcid, int i,
                    const std::string &body) {
    const std::string key = envt_package_key(topic.c_str(), cid.c_str(), tcid.c_str(), i, nullptr);
    cJSON *p = event_msg_package_sealed(cid.c_str(), i, tcid.c_str(), 0, key.c_str(), body.c_str());
    char *t = p ? cJSON_PrintUnformatted(p) : nullptr;
    std::string out = t ? t : "";
    cJSON_free(t);
    cJSON_Delete(p);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_request_path();
    static const bool wired = [] {
        orvi_event_topics_set_peers(&kPeers);
        return true;
    }();
    (void)wired;
    envt_inbound_reset_for_test();
    uds_scene_lock_set(0);
    uds_bind_result_set(0);
    uds_gateway_tokens_set(nullptr);
    if (product_get_match_status() != 0) product_set_match_status(0);
    fuzz_fields in(data, size);
    const uint8_t mode = in.pick();
    const std::string topic = in.take();
    std::string payload;
    if (mode & 1) {
        const std::string cid = in.take();
        const std::string tcid = in.take();
        payload = package(topic, cid, tcid, (mode >> 1) & 1, in.rest());
    } else {
        payload = in.rest();
    }
    envt_payload_handle(topic.c_str(), payload.c_str());
    while (envt_inbound_handle_one(0)) {
    }
    fuzz_serve_requests();
    return 0;
}
