// The lighting module's UART, receive side: the AT frame cutter fed reads
// of any size, each frame dispatched through the receive table to its
// handler (acknowledgements, pairing, scene keys, "AT+MDATA" statuses),
// and a status decoded for the device it names and handed to the registry
// and the publishers, on the link's real wiring over a device table of
// three lights.
//
// The input: a byte of read sizes, then the bytes on the line.
#include <string>

#include "fuzz_board.h"
#include "orvi_field.h"
#include "product_subdev.h"
#include "tovra_main.h"
#include "tovra_queue.h"
#include "tovra_sql.h"
#include "tovra_uart.h"

namespace {

struct light {
    uint16_t addr;
    const char *mac;
    const char *mid;
};
const light kLights[] = {
    {0x21, "00aa00000021", "70314"},
    {0x30, "00aa00000030", "70727"},
    {0x40, "00aa00000040", "80205"},
};

bool tables_made() {
    fuzz_request_path();
    orvi_tovra_mutex_init();
    tovra_link_wire();
    if (tovra_info_sql_table_create(TOVRA_INFO_DB, TOVRA_INFO_TABLE) < 0) return false;
    for (const light &l : kLights) {
        host_tovra_devcie_info_t r{};
        r.addr = l.addr;
        orvi_field_set(r.mac, l.mac);
        orvi_field_set(r.mid, l.mid);
        r.online = 1;
        orvi_field_set(r.status, "0");
        r.rowid = -1;
        if (tovra_info_sql_table_insert(TOVRA_INFO_DB, TOVRA_INFO_TABLE, &r) != 1) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = tables_made();
    if (!ready) abort();
    fuzz_request_path();
    for (const light &l : kLights) {
        orvi_subdev_list_t d;
        orvi_field_set(d.mac, l.mac);
        orvi_field_set(d.mid, l.mid);
        d.dev_type = DEV_TYPE_TOVRA;
        d.macId = l.addr;
        product_add_subdev_to_host(&d);
    }
    tovra_queue_reset();
    send_scene_ids_clear();
    tovra_trivox_scene_id_clear();

    fuzz_fields in(data, size);
    const uint8_t sizes = in.pick();
    const std::string line = in.rest();
    tovra_framer f(tovra_recv_data_handle);
    fuzz_reads(line, sizes, 301, 23, [&f](const uint8_t *p, size_t n) { f.feed(p, n); });
    f.flush();
    fuzz_serve_requests();
    return 0;
}
