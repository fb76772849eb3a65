#include "orvi_false_status.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <list>
#include <string>
#include <utility>

#include "event_publish.h"
#include "orvi_field.h"
#include "orvi_lock_order.h"
#include "orvi_log.h"
#include "orvi_port.h"
#include "orvi_system.h"

using orvi_json::json_ptr;

namespace {

// The one list of statuses waiting. `sem` is its lock (a leaf: nothing but
// logging is taken under it); `due` wakes the push thread when a status
// comes that falls due before the one it waits for.
struct tovra_false_list_t {
    orvi::Mutex sem ORVI_LEAF_LOCK;
    orvi::CondVar due;
    std::list<tovra_false_status_t> nodes GUARDED_BY(sem);  // in due order
};

// Built on first use, so an insert that comes before the thread starts (the
// event worker starts first) finds it; never destroyed, as the thread that
// reads it runs until the process ends.
tovra_false_list_t &false_status_list() {
    static tovra_false_list_t *list = new tovra_false_list_t;
    return *list;
}

json_ptr copy_of(const cJSON *j) {
    json_ptr c(cJSON_Duplicate(j, 1));
    if (!c) ORVI_NO_MEM(sizeof(cJSON));
    return c;
}

// The head once it is due, taken off the list; waits until then.
tovra_false_status_t take_due(int *remaining) {
    tovra_false_list_t &l = false_status_list();
    orvi::MutexLock lk(l.sem);
    for (;;) {
        if (l.nodes.empty()) {
            l.due.wait(l.sem);
            continue;
        }
        const uint64_t now = gettimeMilliseconds(), at = l.nodes.front().timeamp;
        if (now >= at) break;
        l.due.wait_ms(l.sem, static_cast<unsigned>(at - now));
    }
    tovra_false_status_t node = std::move(l.nodes.front());
    l.nodes.pop_front();
    *remaining = static_cast<int>(l.nodes.size());
    return node;
}

void *false_status_push(void *) {
    for (;;) {
        int remaining = 0;
        const tovra_false_status_t node = take_due(&remaining);
        const orvi_subdev_ptr dev = product_get_subdev_form_host(node.mac);
        if (!dev)
            ORVI_LOGW("dev_list is null\n");
        else
            publish_false_tovra_status(dev, node.jopt.get(), node.jp.get());
        ORVI_LOGI("fasle status remaining num is %d\n", remaining);
    }
    return nullptr;
}

}  // namespace

uint64_t gettimeMilliseconds(void) {
    return orvi_port_monotonic_ms();
}

bool false_status_node(tovra_false_status_t *node, const char *mac, uint64_t stamp_ms, const cJSON *opt,
                       const cJSON *p, bool is_true_status) {
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
        ORVI_LOGW("json_clos or json_dat is null\n");
        return false;
    }
    if (!mac || !mac[0] || !orvi_field_set(node->mac, mac)) {
        ORVI_LOGW("device MAC '%.32s' does not fit a status record\n", mac ? mac : "");
        return false;
    }
    node->isTrueStatus = is_true_status;
    node->timeamp = stamp_ms + (is_true_status ? TOVRA_TRUE_STATUS_DELAY_MS : TOVRA_FALSE_STATUS_DELAY_MS);
    node->jopt = copy_of(opt);
    node->jp = copy_of(p);
    return true;
}

int false_status_list_insert(tovra_false_status_t node) {
    tovra_false_list_t &l = false_status_list();
    orvi::MutexLock lk(l.sem);
    for (auto it = l.nodes.begin(); it != l.nodes.end(); ++it) {
        if (strcmp(it->mac, node.mac) == 0) {
            ORVI_LOGI("device %s status isreplaced\n", node.mac);
            l.nodes.erase(it);
            break;
        }
    }
    // Statuses of one kind come in due order and go to the tail; a true
    // status (due sooner) passes the provisional ones it would wait behind.
    auto at = l.nodes.end();
    while (at != l.nodes.begin() && std::prev(at)->timeamp > node.timeamp)
        --at;
    const bool first = at == l.nodes.begin();
    l.nodes.insert(at, std::move(node));
    ORVI_LOGI("list is %d\n", static_cast<int>(l.nodes.size()));
    if (first) l.due.signal();
    return 0;
}

int false_status_push_thread(void) {
    static std::atomic<bool> started{false};
    false_status_list();
    if (started.exchange(true)) {
        ORVI_LOGI("false_status_push already runs\n");
        return 0;
    }
    pthread_t tid;
    if (orvi_pthread_create_detach(&tid, nullptr, false_status_push, nullptr, "false_status_push") != 0) {
        started = false;
        return -1;
    }
    return 0;
}

int publish_false_tovra_status(const orvi_subdev_ptr &dev, const cJSON *opt, const cJSON *p) {
    if (!dev) {
        ORVI_LOGW("dev_list is null\n");
        return -1;
    }
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
        ORVI_LOGW("json_clos or json_dat is null\n");
        return -1;
    }
    const orvi_subdev_fields_t f = orvi_subdev_snapshot(dev);
    const std::string mac(orvi_field_view(f.mac));
    json_ptr body = orvi_json::new_object();
    cJSON_AddItemToObject(body.get(), "cols", copy_of(opt).release());
    cJSON_AddItemToObject(body.get(), "dat", copy_of(p).release());
    cJSON_AddStringToObject(body.get(), "mac", mac.c_str());
    cJSON_AddStringToObject(body.get(), "mid", std::string(orvi_field_view(f.mid)).c_str());
    cJSON_AddNumberToObject(body.get(), "r", 200);
    cJSON_AddStringToObject(body.get(), "t", "dat");
    cJSON_AddNumberToObject(body.get(), "fakeStatus", 1);
    return event_fake_status_publish(mac.c_str(), body.get());
}

// ---- Test entries (declared in tests/support/orvi_testing.h) ----

std::string false_status_list_for_test(void) {
    tovra_false_list_t &l = false_status_list();
    json_ptr out = orvi_json::new_array();
    orvi::MutexLock lk(l.sem);
    const uint64_t now = gettimeMilliseconds();
    for (const tovra_false_status_t &n : l.nodes) {
        cJSON *o = cJSON_CreateObject();
        if (!o) ORVI_NO_MEM(sizeof(cJSON));
        cJSON_AddStringToObject(o, "mac", n.mac);
        cJSON_AddItemToObject(o, "opt", copy_of(n.jopt.get()).release());
        cJSON_AddItemToObject(o, "p", copy_of(n.jp.get()).release());
        cJSON_AddNumberToObject(o, "due_in", static_cast<double>(static_cast<int64_t>(n.timeamp - now)));
        cJSON_AddNumberToObject(o, "due_at", static_cast<double>(n.timeamp));
        cJSON_AddBoolToObject(o, "true_status", n.isTrueStatus);
        cJSON_AddItemToArray(out.get(), o);
    }
    return orvi_json::print(out.get());
}

void false_status_list_reset_for_test(void) {
    tovra_false_list_t &l = false_status_list();
    orvi::MutexLock lk(l.sem);
    l.nodes.clear();
}
