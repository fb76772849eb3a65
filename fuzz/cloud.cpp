// The cloud link's two parsers of what the cloud sends: the dispatch
// server's reply (the broker parameters, sealed with the default key) and
// the receive side (requests, which are then served as the request task
// serves them, the clock, the air and room maps), with the status relay
// that re-keys a local status package for the cloud.
//
// The input: a mode byte, the topic (or the sender for a package), 0x00,
// then the text; mode % 5 picks
//   0 the dispatch reply as received, 1 the reply's inner text sealed into
//   {"pack"} with the default key, 2 a message from the cloud on the topic,
//   3 a local status package as received, 4 a status text the target
//   packs as the sender would ("i" 0, the topic field as the sender).
#include <cJSON.h>

#include <string>

#include "cloud_mqtt_parts.h"
#include "fuzz_board.h"
#include "local_mqtt_pack.h"
#include "orvi_aes.h"
#include "orvi_product.h"

namespace {

std::string printed(cJSON *j) {
    char *t = j ? cJSON_PrintUnformatted(j) : nullptr;
    std::string out = t ? t : "";
    cJSON_free(t);
    cJSON_Delete(j);
    return out;
}

void dispatch_reply(const std::string &reply) {
    cloud_dis_info_t d;
    if (cloud_dis_reply_parse(reply, ORVI_DEFAULT_KEY, &d) != 0) return;
    MQTT_Info_t info;
    cloud_mqtt_info_fill("192.0.2.1", d, &info);
}

void status_relay(const std::string &topic, const std::string &package) {
    std::string cloud_topic, out;
    cloud_status_rekey(topic.c_str(), package.c_str(), cloud_topic, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_request_path();
    fuzz_fields in(data, size);
    const uint8_t mode = in.pick();
    const std::string topic = in.take();
    const std::string text = in.rest();
    switch (mode % 5) {
    case 0: dispatch_reply(text); break;
    case 1: {
        std::string cipher = text;
        if (orvi_aes_encrypt(ORVI_DEFAULT_KEY, cipher) == 0) dispatch_reply("{\"pack\":\"" + cipher + "\"}");
        break;
    }
    case 2:
        cloud_time_text_ok(text.c_str());
        cloud_rx_handle(topic, text);
        fuzz_serve_requests();
        break;
    case 3: status_relay(topic, text); break;
    case 4:
        status_relay((mode & 0x80 ? "/fakeStatus/" : "/jsonStatus/") + std::string(intake_test::kHomeMac),
                     printed(event_msg_package_aseemble(topic.c_str(), 0, "", 0, text.c_str())));
        break;
    }
    return 0;
}
