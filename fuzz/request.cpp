// The request intake behind every transport: the envelope checks, the key
// families and channels, then every packet type of the dispatch tables with
// its real handler behind it, and the answer written (and thrown away).
// Each input runs against a registry holding one known device.
//
// The input: a mode byte, a channel byte, a key-family byte, then
//   mode even: the packet exactly as received;
//   mode odd:  the sender's identifier, 0x00, the inner packet, which the
//              target seals with the family's key (the device's key for
//              family 0 from the device, the host's random key otherwise;
//              the default key for family 1; family 2 stays plain) so the
//              handlers see the text the fuzzer wrote.
#include <string>

#include "fuzz_board.h"
#include "orvi_aes.h"
#include "orvi_envelope.h"
#include "orvi_product.h"
#include "orvi_request.h"

namespace {

const connect_type_t kChannels[] = {SOCKET_CONNECT_TYPE_UDP,  SOCKET_CONNECT_TYPE_TCP,
                                    SOCKET_CONNECT_TYPE_MQTT, SOCKET_CONNECT_TYPE_UDS,
                                    SOCKET_CONNECT_TYPE_BLE,  SOCKET_CONNECT_TYPE_BROADCAST};

// The envelope a peer sends around `inner`; "" when it cannot be built.
std::string seal(const std::string &inner, aes_key_t family, connect_type_t conn, const std::string &cid) {
    if (family == AES_KEY_TYPE_NONE) return inner;
    const char *key = family == AES_KEY_TYPE_DEFAULT ? ORVI_DEFAULT_KEY
                      : cid == kFuzzDevMac           ? intake_test::kDevKey
                                                     : intake_test::kRandomKey;
    std::string cipher = inner;
    if (orvi_aes_encrypt(key, cipher) != 0) return "";
    std::string out;
    if (orvi_envelope_build(family, conn, cid, intake_test::kHomeMac, 7, cipher, -1, nullptr, out) != 0) return "";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_request_path();
    fuzz_fields in(data, size);
    const uint8_t mode = in.pick();
    const connect_type_t conn = kChannels[in.pick() % (sizeof kChannels / sizeof kChannels[0])];
    const aes_key_t family = static_cast<aes_key_t>(in.pick() % 3);

    request_type_t r;
    r.data_type = DATA_TYPE_NEED_PARSE;
    r.sockinfo.type = conn;
    r.sockinfo.fd = -1;
    if (mode & 1) {
        const std::string cid = in.take();
        r.data = seal(in.rest(), family, conn, cid);
    } else {
        r.data = in.rest();
    }
    if (conn == SOCKET_CONNECT_TYPE_BLE) {
        r.ctx.has_text = true;
        r.ctx.text = intake_test::kHostMac;
    }
    if (orvi_request_queue_send(&r) == 0) fuzz_serve_requests();
    // What the handlers queued for the host itself (answers, follow-ups).
    fuzz_serve_requests();
    return 0;
}
