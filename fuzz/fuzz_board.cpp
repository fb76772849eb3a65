#include "fuzz_board.h"

#include <stdlib.h>

#include <openssl/crypto.h>

#include <cstring>

#include "event_publish.h"
#include "local_mqtt.h"
#include "orvi_field.h"
#include "orvi_main_registry.h"
#include "orvi_testing.h"
#include "pending_calls.h"
#include "product_subdev.h"
#include "recording_seams.h"
#include "request_wiring.h"

const ScratchRoot &fuzz_board(void) {
    static const ScratchRoot *root = [] {
        const char *path = getenv("PATH");
        std::string p = standin_dir() + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
        setenv("PATH", p.c_str(), 1);
        // Handlers leave detached workers behind them (the firmware check
        // publishes its answer when it ends), which may still run when the
        // fuzzer exits; the daemon never tears the crypto library down, so
        // the exit must not either.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        static ScratchRoot r;
        orvi_registry_wire();
        recording_seams_install();
        return &r;
    }();
    return *root;
}

void fuzz_request_path(void) {
    static const bool wired = [] {
        fuzz_board();
        orvi_request_path_wire();
        request_wiring::writers_set([](const std::string &, const dev_socket_t &, const orvi_subdev_ptr &) { return 0; });
        event_publish_set_sink([](const char *, const char *, size_t, int) { return 0; });
        if (orvi_request_queue_create() != 0) return false;
        // The system V queue would outlive the process.
        atexit(orvi_request_queue_delete_for_test);
        return true;
    }();
    // The static is set only once, so if the queue could not be created, this call and every later
    // one abort.
    if (!wired) abort();
    intake_test::set_identity();
    product_registry_reset_for_test();
    orvi_subdev_list_t d;
    orvi_field_set(d.mac, kFuzzDevMac);
    orvi_field_set(d.key, intake_test::kDevKey);
    d.dev_type = DEV_TYPE_UDP;
    product_add_subdev_to_host(&d);
    local_mqtt_pending_clear();
    pending_calls_clear();
    request_type_t r;
    // Throws away requests the previous input left queued, so they are not served during this one.
    while (orvi_request_queue_try_recv(&r) == 0) {
    }
}

size_t fuzz_serve_requests(void) {
    // The task is initialised once and keeps its state across inputs.
    static request_task_t task = [] {
        request_task_t t;
        request_task_init(&t);
        return t;
    }();
    size_t n = 0;
    request_type_t r;
    while (orvi_request_queue_try_recv(&r) == 0) {
        request_task_process(&task, &r);
        ++n;
    }
    return n;
}

std::string fuzz_fields::take() {
    // With no 0x00 left, the field runs to the end: "ab\0cd" gives "ab", then "cd", then "".
    const void *z = n_ ? memchr(p_, 0, n_) : nullptr;
    if (!z) return take_all();
    size_t len = static_cast<const char *>(z) - p_;
    std::string out(p_, len);
    // The separator is skipped too, so it belongs to neither field.
    p_ += len + 1;
    n_ -= len + 1;
    return out;
}

uint8_t fuzz_fields::pick() {
    if (n_ == 0) return 0;
    uint8_t b = static_cast<uint8_t>(*p_);
    ++p_;
    --n_;
    return b;
}

std::string fuzz_fields::take_all() {
    std::string out(p_, n_);
    p_ += n_;
    n_ = 0;
    return out;
}
