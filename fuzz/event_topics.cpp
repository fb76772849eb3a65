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
#include "orvi_aes.h"
#include "orvi_event_topics.h"
#include "orvi_field.h"
#include "orvi_product.h"
#include "product_subdev.h"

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
    std::string cipher = body;
    const std::string key = envt_package_key(topic.c_str(), cid.c_str(), tcid.c_str(), i, nullptr);
    if (key.empty() || orvi_aes_encrypt(key.c_str(), cipher) != 0) return "";
    cJSON *p = cJSON_CreateObject();
    cJSON_AddStringToObject(p, "cid", cid.c_str());
    cJSON_AddStringToObject(p, "tcid", tcid.c_str());
    cJSON_AddNumberToObject(p, "uid", 0);
    cJSON_AddStringToObject(p, "t", "pack");
    cJSON_AddNumberToObject(p, "i", i);
    cJSON_AddStringToObject(p, "pack", cipher.c_str());
    char *t = cJSON_PrintUnformatted(p);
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
    product_set_match_status(0);
    {
        orvi_subdev_list_t d;
        orvi_field_set(d.mac, kFuzzDevMac);
        orvi_field_set(d.key, kFuzzDevKey);
        d.dev_type = DEV_TYPE_UDP;
        product_add_subdev_to_host(&d);
    }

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
