// The BLE provisioning link from the controller's UART up: the H4 reader,
// the host's event and ACL handling with its L2CAP reassembly, the ATT
// server over the provisioning database, the provisioning service's writes
// gathered into JSON texts and "CP" chunk packets joined, and the packets
// they make served by the request task with the provisioning handlers
// behind it. The host's UART is /dev/null: what it writes goes nowhere and
// what it reads is the input.
//
// The input: a byte of read sizes, then the controller's bytes (a seed
// starts with the set-up's answers and a connection, so mutations reach
// the ATT and provisioning layers).
#include <memory>
#include <string>

#include "fuzz_board.h"
#include "orvi_ble_prov.h"
#include "orvi_bt_host.h"
#include "orvi_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_request_path();
    orvi_ble_prov_reset_for_test();
    fuzz_fields in(data, size);
    const uint8_t sizes = in.pick();
    const std::string bytes = in.rest();

    std::unique_ptr<OrviBtHost> host = orvi_bt_host_h4_create();
    {
        OrviBleProv prov(host.get());
        const orvi_bt_uart_config uart = {"/dev/null", 1500000, false};
        if (host->open(uart, &prov) != 0 || prov.setup() != 0) abort();
        fuzz_reads(bytes, sizes, 256, 31, [&host](const uint8_t *p, size_t n) {
            orvi_bt_host_h4_feed_for_test(host.get(), p, n);
        });
        OrviBleRx rx;
        while (rx.step()) {
        }
        fuzz_serve_requests();
        prov.send_tick();
    }
    orvi_bt_status_set(BT_TOIDLE);
    orvi_bt_status_set(BT_DISABLE);
    return 0;
}
