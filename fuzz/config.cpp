// The files the host reads its configuration from: the configuration store
// ("orvi_params.json", every key the start-up loads read as text and as a
// number, its backups restored when it does not parse), the host
// identifier file, and the model configuration ("mid_config.json") with
// the lookups the registry and the schedules make in it.
//
// The input: a mode byte, then
//   mode even: the store's text, 0x00, the identifier file's text;
//   mode odd:  the model configuration's text, 0x00, then model ids to
//              look up, one per 0x00-separated field.
#include <string>

#include "fuzz_board.h"
#include "orvi_flash.h"
#include "orvi_mid_config.h"
#include "orvi_timer_store.h"
#include "product_subdev.h"

namespace {

const char *const kKeys[] = {"Qnetkey", "dishost", "disport",  "homeId",  "active",   "nluport", "nluhost",
                             "province", "city",   "domain",   "lng",     "lat",      "QnetID",  "orderID",
                             "nluinfo_flag", "homeMac", "homeKey", "ssid", "wifiPsw", "randomkey", "mqttUser",
                             "mqttPsw", "redisPsw", "ts"};

void store(const std::string &params, const std::string &identifier) {
    const ScratchRoot &root = fuzz_board();
    root.write(ORVI_PARAMS_FILE, params);
    root.write(ORVI_MAC_FILE, identifier);
    for (const char *key : kKeys) {
        std::string text;
        long long n = 0;
        uint8_t narrow[2];
        char field[17];
        orvi_info_load_text(key, text);
        orvi_info_load_number(key, n);
        orvi_info_load(key, narrow, sizeof narrow, TYPE_NUMBER);
        orvi_info_load(key, field, sizeof field, TYPE_STRING);
    }
    orvi_host_id_valid(identifier);
}

void models(const std::string &doc, fuzz_fields &mids) {
    fuzz_board().write("/data/domivault/data/mid_config.json", doc);
    orvi_mid_config_update();
    for (int i = 0; i < 8 && !mids.empty(); ++i) {
        const std::string mid = mids.take();
        product_get_subdev_type_by_config(mid.c_str());
        get_dev_class_type_by_mid(mid.c_str());
        orvi_timer_max_quantity_get_impl(mid.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_board();
    fuzz_fields in(data, size);
    const uint8_t mode = in.pick();
    if (mode & 1) {
        const std::string doc = in.take();
        models(doc, in);
    } else {
        const std::string params = in.take();
        store(params, in.rest());
    }
    return 0;
}
