// Binding and keep-alive: UBind, hb, Utm, connect, subDev, checksub,
// getLoginInfo, the device-list sync senders and the sync timer.
//
// A handler works on a copy of the sender's record and writes what it read
// back in one step under the record's lock, so a half-read packet never
// leaves a record half changed, and no registry lock is held while it calls
// out to the publishers.
#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "event_publish.h"
#include "orvi_bincmd.h"
#include "orvi_bind_handlers.h"
#include "orvi_bind_util.h"
#include "orvi_host_event.h"
#include "orvi_lock_order.h"
#include "orvi_log.h"
#include "orvi_utils.h"
#include "orvi_miniapp.h"
#include "orvi_port.h"
#include "orvi_product.h"
#include "orvi_timer.h"
#include "tovra_service.h"

using namespace bindutil;

// Guards g_sync. syncDev_send_ack_check holds it throughout, and syncDev_timeout_step releases it
// before it posts the syncDev event.
orvi::Mutex orvi_bind_sync_mu;  // the device-list sync state
// Guards g_updevlist, which orvi_upDevList_set writes and orvi_send_upDevList empties.
orvi::Mutex orvi_bind_updevlist_mu;
// Guards g_new_binders, the per-address allowance table that new_binding_admitted reads, refills
// and spends.
orvi::Mutex orvi_bind_rate_mu;  // new bindings per sender

namespace {

// ---- Device-list sync state ----------------------------------------------------

struct sync_state_t {
    // -1 means no timer exists yet. The first syncDev_send_ack_check creates it, and later calls
    // only restart it.
    orvi_timer_t timer GUARDED_BY(orvi_bind_sync_mu) = -1;
    // Counts expiries in a row at which the mini-app's page index did not move. It returns to 0
    // whenever the index changes.
    int repeat GUARDED_BY(orvi_bind_sync_mu) = 0;
    // Holds the page index seen at the previous expiry. -1 matches no real index, so the first
    // expiry of a sync always counts as progress.
    long last_index GUARDED_BY(orvi_bind_sync_mu) = -1;
    // Null means no sync is under way: syncDev_timeout_step then returns 0 at once. It is cleared
    // when a sync ends.
    orvi_subdev_ptr target GUARDED_BY(orvi_bind_sync_mu);  // the mini-app record the pages are asked from
};
sync_state_t g_sync;

// Holds the text the next upDevList send carries. The send swaps it out, so each text goes out at
// most once.
std::string g_updevlist GUARDED_BY(orvi_bind_updevlist_mu);

void sync_counters(uint32_t *cur, uint32_t *total) {
    // Fills the mini-app sync's current page index and its announced total. Every sync decision in
    // this file compares these two.
    product_minipro_sync_get(cur, total);
}

void syncdev_timeout_cb(void *) {
    // The callback does no work of its own, so the same step can be driven directly, without the
    // timer.
    syncDev_timeout_step();
}

// ---- Small readers ---------------------------------------------------------------

uint32_t host_dev_count() {
    return product_get_host_subdev_count();
}

// A UBind from one of these types, while its record is offline, triggers the connect upload event
// after the answer.
bool is_hb_upload_type(dev_type_t t) {
    return t == DEV_TYPE_UDP || t == DEV_TYPE_PWRGATEWAY || t == DEV_TYPE_WIFI;
}

// The UBind texts, checked before anything is read into the record.
struct ubind_texts {
    const char *mid = nullptr, *ver = nullptr, *devkey = nullptr, *hid = nullptr;
};

// Only members that are present are checked; an absent member passes and is reported later by
// read_text. A present devkey must be exactly 16 characters. Any failure refuses the whole UBind
// before the record copy is touched.
bool ubind_texts_ok(const cJSON *json, const orvi_subdev_list_t &w, ubind_texts *t) {
    t->mid = str_of(json, "mid");
    t->ver = str_of(json, "ver");
    t->devkey = str_of(json, "devkey");
    t->hid = str_of(json, "hid");
    if (t->mid && !fits(w.mid, t->mid, "mid")) return false;
    if (t->ver && !fits(w.ver, t->ver, "ver")) return false;
    if (t->hid && !fits(w.hid, t->hid, "hid")) return false;
    if (t->devkey && strlen(t->devkey) != 16) {
        ORVI_LOGW("'devkey' of %zu characters is not a 16-character key, refused", strlen(t->devkey));
        return false;
    }
    return true;
}

// An absent optional member is only logged at debug level and never refuses a packet.
void missing(const char *key) {
    ORVI_LOGD("'%s' key is not exist", key);
}

// Sets `dst` from the member `key`'s text (already checked to fit); a change
// marks the record updated.
template <size_t N>
void read_text(char (&dst)[N], const char *text, const char *key, bool *updated) {
    // An absent member leaves dst as it was, and identical text does not set updated. A device
    // rebinding with unchanged texts therefore counts as unchanged.
    if (!text) {
        missing(key);
    } else if (orvi_field_view(dst) != text) {
        orvi_field_set(dst, text);
        *updated = true;
    }
}

// Writes what UBind read back into the sender's record.
void ubind_commit(const orvi_subdev_ptr &dev, const orvi_subdev_list_t &w) {
    // Copies, in one locked step, every field UBind may have changed. dev_type is not written
    // here: the handler sets it afterwards, directly for a new record or through the type adapter
    // for a stored one.
    orvi_subdev_locked(dev, [&](orvi_subdev_list_t &d) {
        orvi_field_set(d.mid, orvi_field_view(w.mid));
        orvi_field_set(d.ver, orvi_field_view(w.ver));
        orvi_field_set(d.key, orvi_field_view(w.key));
        orvi_field_set(d.hid, orvi_field_view(w.hid));
        d.lock = w.lock;
        d.scene = w.scene;
        d.macId = w.macId;
        d.online = w.online;
        d.hb_ticks = w.hb_ticks;
        d.f_register = w.f_register;
    });
}

void add_text(cJSON *o, const char *name, const std::string &v) {
    cJSON_AddStringToObject(o, name, v.c_str());
}

int clamp_count(long long v) {
    // Negative counts become 0. For example, a host holding no devices would otherwise report -1.
    return v < 0 ? 0 : static_cast<int>(v);
}

// The central controller's part of the UBind answer.
void ubind_centctrl_answer(cJSON *a, const std::string &home_key) {
    add_text(a, "key", home_key);
    const std::string qnetkey = product_get_host_info_qnetkey();
    // Each missing host setting is logged and its member is left out rather than sent empty; the
    // answer still goes out.
    if (qnetkey.empty()) {
        ORVI_LOGW("Qnetkey not found!");
    } else {
        add_text(a, "Qnetkey", qnetkey);
    }
    const product_host_counts_t counts = product_get_host_counts();
    // The count leaves out the mini-app records and one more. For example, devCnt 10 with minipro
    // 1 gives 8, and devCnt 0 gives -1, which is clamped to 0. The arithmetic is done in long long
    // so the unsigned counters do not wrap.
    const long long cnt = static_cast<long long>(counts.devCnt) - counts.minipro - 1;
    cJSON_AddNumberToObject(a, "devCnt", clamp_count(cnt));
    const std::string nlu = product_get_nlu_host();
    if (nlu.empty()) {
        ORVI_LOGW("nlu not found!");
    } else {
        cJSON *n = cJSON_AddObjectToObject(a, "nluInfo");
        add_text(n, "nluHost", nlu);
        cJSON_AddNumberToObject(n, "nluPort", product_get_nlu_port());
    }
    const std::string province = product_get_province(), city = product_get_city();
    if (province.empty()) {
        ORVI_LOGW("province not found!");
    } else {
        add_text(a, "province", province);
    }
    if (city.empty()) {
        ORVI_LOGW("city not found!");
    } else {
        add_text(a, "city", city);
    }
    cJSON_AddNumberToObject(a, "homeId", product_get_homeId());
    cJSON_AddNumberToObject(a, "udpVer", 1);
}

// ---- New devices per sender ----------------------------------------------------------

// A sender's allowance of new bindings: a bucket of ORVI_NEW_BIND_BURST,
// refilled by one every ORVI_NEW_BIND_PERIOD_MS.
struct new_binder_t {
    // The source IPv4 address exactly as read from sin_addr; it is compared as is and never
    // converted.
    uint32_t ip = 0;  // network order
    // The bindings the sender has left. It is fractional because the refill is proportional to
    // elapsed time.
    double allowance = 0;
    // Monotonic time of the last admission check, refused checks included.
    uint64_t last_ms = 0;
};
std::vector<new_binder_t> g_new_binders GUARDED_BY(orvi_bind_rate_mu);

// True when the sender of `req` may bind one more new device now, which is
// then counted. Only LAN senders are held to the pace: the app at the host's
// side (BLE) and the board's own services (the event bus) are not.
bool new_binding_admitted(const request_data_t *req, const std::string &mac) {
    // Requests without a socket, or over a connection that is neither UDP nor TCP, are never
    // counted.
    if (!req->sock || (req->conn != SOCKET_CONNECT_TYPE_UDP && req->conn != SOCKET_CONNECT_TYPE_TCP)) return true;
    const uint32_t ip = req->sock->ip_addr.sin_addr.s_addr;
    const uint64_t now = orvi_port_monotonic_ms();
    orvi::MutexLock lk(orvi_bind_rate_mu);
    auto it = std::find_if(g_new_binders.begin(), g_new_binders.end(),
                           [ip](const new_binder_t &b) { return b.ip == ip; });
    // An unknown sender starts with a full bucket. Once 64 senders are tracked, the entry with the
    // oldest last_ms is overwritten, so a stream of new addresses only displaces quiet entries.
    if (it == g_new_binders.end()) {
        if (g_new_binders.size() < ORVI_NEW_BIND_SENDERS) {
            it = g_new_binders.insert(g_new_binders.end(), new_binder_t{});
        } else {
            it = std::min_element(g_new_binders.begin(), g_new_binders.end(),
                                  [](const new_binder_t &a, const new_binder_t &b) { return a.last_ms < b.last_ms; });
        }
        *it = new_binder_t{ip, ORVI_NEW_BIND_BURST, now};
    }
    // The refill is capped at the burst of 8. Example: a sender at 0 that asks 3000 ms later has
    // 0.5 and is refused; 3000 ms after that it has 1.0 and is admitted.
    it->allowance = std::min<double>(ORVI_NEW_BIND_BURST, it->allowance + static_cast<double>(now - it->last_ms) /
                                                                              ORVI_NEW_BIND_PERIOD_MS);
    // Also updated on a refusal. The fractional allowance is kept, so a refusal loses no refill.
    it->last_ms = now;
    // A new sender binding 8 devices at once uses the whole burst, and the ninth is refused here.
    if (it->allowance < 1) {
        char from[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &req->sock->ip_addr.sin_addr, from, sizeof from);
        ORVI_LOGW("'%s' UBind refused: %s bound %d new devices in a row, one more every %d s", mac.c_str(), from,
                  ORVI_NEW_BIND_BURST, ORVI_NEW_BIND_PERIOD_MS / 1000);
        return false;
    }
    it->allowance -= 1;
    return true;
}

// Only CAN, RS-485 and the tovra service answer a check of all their devices.
void ask_service(int type, const char *cols, const char *mac) {
    // A nonzero publish result is only logged, and callers carry on.
    if (uds_subdev_status_check_publish(type, cols, mac) != 0)
        ORVI_LOGW("'%s' check of type %d for '%s' not published", cols, type, mac);
}

}  // namespace

// ---- UBind ----------------------------------------------------------------------------

ORVI_HANDLER(request_handle_UBind) {
    if (!json || !req || !dev) return -1;
    // Records whether the MAC already has a registry record; most rules below differ for new and
    // stored senders.
    const bool stored = is_stored(dev);
    // All reading goes into this copy. The sender's record changes only at ubind_commit and in the
    // locked writes after it.
    orvi_subdev_list_t w = copy_of(dev);
    const std::string mac(orvi_field_view(w.mac));
    const bool is_app = mac == ORVI_MINIAPP_MAC;
    // The mini-app's MAC always binds as DEV_TYPE_MINIPRO, whatever type the record holds.
    if (is_app) w.dev_type = DEV_TYPE_MINIPRO;

    ubind_texts t;
    // Text lengths are checked before anything else, so a refused packet changes nothing.
    if (!ubind_texts_ok(json, w, &t)) {
        ORVI_LOGW("'%s' UBind refused", mac.c_str());
        return -1;
    }
    // The short id the device claims: only its low 16 bits are kept.
    long long qnet = 0;
    // A QnetID outside 0..UINT32_MAX is logged and treated as absent. Example: 74565 (0x12345)
    // keeps 0x2345, which is 9029.
    const cJSON *qnetid = num_of(json, "QnetID");
    if (qnetid && !int_in(qnetid, 0, UINT32_MAX, &qnet)) {
        ORVI_LOGW("QnetID %g is not a short id, ignored", qnetid->valuedouble);
        qnetid = nullptr;
    }
    const int32_t qnet_id = static_cast<int32_t>(qnet & 0xFFFF);

    // A device the owner released binds again: with its old key it is told to
    // reset; with another key its record no longer counts as bound.
    const bool released = stored && !is_app && (w.dev_type == DEV_TYPE_UDP || w.dev_type == DEV_TYPE_CENTCTRL) &&
                          w.f_register == SERVER_RELEASE && t.devkey;
    // Only a released UDP or central-controller record whose packet carries a devkey reaches these
    // checks. The reset paths return 0 with no answer and no change to the record.
    if (released) {
        const bool same_key = orvi_field_view(w.key) == t.devkey;
        if (w.dev_type == DEV_TYPE_UDP && same_key) {
            ORVI_LOGW("key paired,old devices,reset it.");
            subdev_udp_reset_command_send(dev);
            return 0;
        }
        // A central controller must also repeat its old short id: the low 16 bits of its QnetID
        // must equal the stored macId.
        if (w.dev_type == DEV_TYPE_CENTCTRL && same_key && qnetid && w.macId == qnet_id) {
            ORVI_LOGW("key and short id paired,old devices,reset it.");
            subdev_udp_reset_command_send(dev);
            return 0;
        }
    }
    // The default key is in every product: with it alone, a peer may learn
    // the home key (as the mini-app) or take over a registered device's
    // record (its channel, and with a new devkey the device itself) only
    // while the owner has the host in pairing. A peer that sealed the packet
    // with its own key has proved it is bound and is always answered.
    if (req->rx_key == AES_KEY_TYPE_DEFAULT && (is_app || stored)) {
        const char *why = nullptr;
        // why is logged whether or not the window is open.
        if (!product_bind_window_open(&why)) {
            ORVI_LOGW("'%s' UBind sealed with the default key refused: %s (pair the host first)", mac.c_str(),
                      why);
            return -1;
        }
        ORVI_LOGI("'%s' UBind sealed with the default key taken: %s", mac.c_str(), why);
    }
    // Reached only after the default-key check, so a refused packet never unregisters a device.
    // macId -1 clears the short id, and the delete event carries the MAC.
    if (released) {
        ORVI_LOGW("key unpaired,%s devices change to unregister!", mac.c_str());
        w.f_register = SERVER_UNREGISTER;
        w.macId = -1;
        orvi_event_post_text(ORVI_EVENT_DEVINFO_DELETE, mac);
    }

    // The optional members, in the packet's order of meaning.
    bool updated = false;
    read_text(w.mid, t.mid, "mid", &updated);
    read_text(w.ver, t.ver, "ver", &updated);
    read_text(w.key, t.devkey, "devkey", &updated);
    // Receives the devCnt value below.
    long long n = 0;
    // lock is taken as sent. Unlike the texts and scene, a changed lock does not set updated.
    if (const cJSON *lock = num_of(json, "lock")) {
        w.lock = static_cast<uint8_t>(lock->valueint);
    } else {
        missing("lock");
    }
    read_text(w.hid, t.hid, "hid", &updated);
    bool sync_start = false;
    if (const cJSON *cnt = num_of(json, "devCnt")) {
        // The device-list sync is the mini-app's: another sender's count would
        // cut the app's sync short.
        if (!is_app) {
            ORVI_LOGW("'%s' is not the mini-app, its devCnt is ignored", mac.c_str());
        } else if (!int_in(cnt, 0, UINT32_MAX, &n)) {
            ORVI_LOGW("devCnt %g is not a device count, ignored", cnt->valuedouble);
        } else {
            // Starts the sync with the announced count. The sync timer is started only at the end,
            // after the answer is set.
            product_minipro_sync_start(static_cast<uint32_t>(n));
            sync_start = true;
        }
    } else {
        missing("devCnt");
    }
    // The scene is narrowed to 8 bits, and a change sets updated.
    if (const cJSON *scene = num_of(json, "scene")) {
        const uint8_t s = static_cast<uint8_t>(scene->valueint);
        updated |= s != w.scene;
        w.scene = s;
    } else {
        missing("scene");
    }
    // If QnetID was absent or rejected, qnet_id is 0 but macId keeps its stored value.
    if (qnetid) {
        w.macId = qnet_id;
    } else {
        missing("QnetID");
    }
    bool id_sync = false;
    // Only the value 1 asks for the id lists in the answer.
    if (const cJSON *ids = num_of(json, "idSync")) {
        id_sync = ids->valueint == 1;
    } else {
        missing("idSync");
    }

    const std::string home_key = product_get_home_key();
    // The mini-app's record gets the home key, which is also what it is answered with. Every other
    // sender's type goes through the product adapter, applied to the copy.
    if (is_app) {
        if (home_key.empty()) ORVI_LOGW("home key is not set: the mini-app gets an empty key");
        orvi_field_set(w.key, home_key);
    } else {
        product_subdev_type_adapter(&w);
    }
    // Computed before online is set, so the upload fires only for a record that was offline. A
    // Wi-Fi device rebinding while marked online triggers nothing.
    const bool upload = is_hb_upload_type(w.dev_type) && !w.online;
    // UBind does not set a central controller's online flag.
    if (w.dev_type != DEV_TYPE_CENTCTRL) w.online = 1;
    const orvi_ticktype_t now = orvi_get_ticks();
    // A new central controller gets ULONG_MAX as its heartbeat tick, and a stored one keeps its
    // tick. Every other type is stamped with now.
    if (!stored) {
        w.hb_ticks = w.dev_type == DEV_TYPE_CENTCTRL ? ULONG_MAX : static_cast<unsigned long>(now);
    } else if (w.dev_type != DEV_TYPE_CENTCTRL) {
        w.hb_ticks = static_cast<unsigned long>(now);
    }

    // DEV_TYPE_NONE is refused only for a new or changed record; a stored, unchanged record of
    // that type goes on.
    if (!stored || updated) {
        ORVI_LOGI("new device or device info update");
        if (w.dev_type == DEV_TYPE_NONE) {
            ORVI_LOGW("device type is none,ignore");
            return -1;
        }
    }
    // Binding itself is open to every device, with the default key too: so
    // one sender may add only so many devices, and what devices add that the
    // home never takes in is bounded in the registry (self_bound).
    if (!stored && !is_app && !new_binding_admitted(req, mac)) return -1;
    // Read before the commit, which does not write dev_type, so the check below compares against
    // the stored type.
    const dev_type_t old_type = orvi_subdev_snapshot(dev).dev_type;
    ubind_commit(dev, w);
    // rec starts as the sender's record. For a new device it becomes what the registry returns,
    // and the answer's roomId and the sync then use it.
    orvi_subdev_ptr rec = dev;
    if (!stored) {
        // A new record gets its type directly. self_bound is 1 for every sender except the
        // mini-app.
        orvi_subdev_locked(dev, [&](orvi_subdev_list_t &d) {
            d.dev_type = w.dev_type;
            d.self_bound = is_app ? 0 : 1;
        });
        rec = product_add_subdev_to_host(dev.get());
        // If the registry refuses, the sender gets no answer, though its record already holds the
        // committed fields.
        if (!rec) {
            ORVI_LOGW("'%s' cannot be added to the registry, no answer", mac.c_str());
            return -1;
        }
    } else {
        // The mini-app's new type is written directly. For other senders the adapter runs on the
        // record itself, and the copy's type is written only when the adapter returns nonzero.
        // After that, the socket of a UDP or TCP request replaces the stored channel.
        if (w.dev_type != old_type) {
            // Through the adapter, so the registry's type counters follow.
            if (is_app || product_subdev_type_adapter(dev.get()) != 0)
                orvi_subdev_locked(dev, [&](orvi_subdev_list_t &d) { d.dev_type = w.dev_type; });
        }
        // A peer that binds again (the app opening a new session, a device
        // with a new address) is answered, and reached later, on the channel
        // it binds on. The handshake may rewrite the record's key anyway, so
        // following its socket gives a sender nothing more.
        if (req->sock && (req->conn == SOCKET_CONNECT_TYPE_UDP || req->conn == SOCKET_CONNECT_TYPE_TCP))
            orvi_subdev_locked(dev, [&](orvi_subdev_list_t &d) { d.dev_socket = *req->sock; });
    }

    json_ptr a = new_object();
    // The answer names the host (mac, mid, ver, hid), then adds the part that depends on the
    // sender.
    add_text(a.get(), "t", "UBindok");
    add_text(a.get(), "mac", product_get_mac_str());
    add_text(a.get(), "mid", product_get_homeHost_mid_str());
    add_text(a.get(), "ver", product_get_protocol_ver());
    add_text(a.get(), "hid", product_get_hid());
    if (is_app) {
        add_text(a.get(), "tovraMac", tovra_get_tovra_mac());
        add_text(a.get(), "key", home_key);
        // The host's device count minus one: 5 answers 4, and 0 is clamped to 0.
        cJSON_AddNumberToObject(a.get(), "devCnt", clamp_count(static_cast<long long>(host_dev_count()) - 1));
        add_text(a.get(), "Qnetkey", product_get_host_info_qnetkey());
        if (id_sync) {
            cJSON_AddItemToObject(a.get(), "fIdList", product_get_tovra_Id_List());
            cJSON_AddItemToObject(a.get(), "bIdList", product_get_BLE_Id_List());
        }
        cJSON_AddNumberToObject(a.get(), "mappVer", 2);
    } else {
        // roomId is read from rec, the registry's record, which for a new device may be a
        // different record from dev.
        cJSON_AddNumberToObject(a.get(), "roomId", orvi_subdev_snapshot(rec).roomId);
        if (w.dev_type == DEV_TYPE_CENTCTRL) {
            ubind_centctrl_answer(a.get(), home_key);
        } else if (w.dev_type == DEV_TYPE_UDP) {
            cJSON_AddNumberToObject(a.get(), "udpVer", 1);
        }
    }
    // The mini-app's answer is sealed with the default key, and every other answer with the random
    // key.
    orvi_request_set_response(req, a.get(), is_app ? AES_KEY_TYPE_DEFAULT : AES_KEY_TYPE_RANDOM);
    // Both go out after the answer: the event loop queues behind this request.
    if (upload) orvi_event_loop_send(ORVI_EVENT_CONNECT_UPLOAD, nullptr);
    // Passes rec, so the sync targets the record the registry holds.
    if (sync_start) syncDev_send_ack_check(rec);
    return 0;
}

// ---- hb, Utm -------------------------------------------------------------------------

ORVI_HANDLER(request_handle_hb) {
    if (!json || !req || !dev) return -1;
    // cid must name the sender; it is compared with the record's MAC below.
    const char *cid = str_of(json, "cid");
    if (!cid) {
        ORVI_LOGW("pack packet have not 't' key!");
        return -1;
    }
    const orvi_subdev_fields_t f = orvi_subdev_snapshot(dev);
    // An empty mid means no UBind ever stored one for this record, so the sender must bind again.
    if (!f.mid[0]) {
        ORVI_LOGW("'%s' device may not be bound. It Rebinding required.", f.mac);
        return -1;
    }
    if (orvi_field_view(f.mac) != cid) {
        ORVI_LOGW("hb packet cid is err!");
        return -1;
    }
    // A released UDP device gets the reset command instead of hbok, so its heartbeats keep failing
    // until it binds again.
    if (f.dev_type == DEV_TYPE_UDP && f.f_register == SERVER_RELEASE) {
        ORVI_LOGW("this device is waitting release,send the reset command and do not responese the hbok!");
        subdev_udp_reset_command_send(dev);
        return 0;
    }
    // RSSI is optional and, when absent, keeps its stored value. The heartbeat tick is always
    // refreshed.
    const cJSON *rssi = num_of(json, "RSSI");
    const orvi_ticktype_t now = orvi_get_ticks();
    orvi_subdev_locked(dev, [&](orvi_subdev_list_t &d) {
        if (rssi) d.RSSI = rssi->valueint;
        d.hb_ticks = static_cast<unsigned long>(now);
    });
    json_ptr a = new_object();
    add_text(a.get(), "t", "hbok");
    // hbok is sealed with the default key.
    orvi_request_set_response(req, a.get(), AES_KEY_TYPE_DEFAULT);
    // A UDP device whose binParam is still empty is asked for its status after each hbok.
    if (f.dev_type == DEV_TYPE_UDP && f.binParam.empty()) subdev_udp_statusCheck_send(dev);
    return 0;
}

ORVI_HANDLER(request_handle_Utm) {
    if (!req) return -1;
    json_ptr a = new_object();
    add_text(a.get(), "t", "resUtm");
    // The time text comes from orvi_local_time_text.
    add_text(a.get(), "time", orvi_local_time_text());
    orvi_request_set_response(req, a.get(), AES_KEY_TYPE_RANDOM);
    return 0;
}

// ---- connect ---------------------------------------------------------------------------

ORVI_HANDLER(request_handle_connect) {
    if (!json || !req) return -1;
    // Both arrays are required; a packet missing either one changes nothing.
    const cJSON *offline = cJSON_GetObjectItemCaseSensitive(json, "offlineSub");
    if (!cJSON_IsArray(offline)) {
        ORVI_LOGW("connect packet have not 'joffline' key, or cjson type is err!");
        return -1;
    }
    const cJSON *online = cJSON_GetObjectItemCaseSensitive(json, "onlineSub");
    if (!cJSON_IsArray(online)) {
        ORVI_LOGW("connect packet have not 'jonline' key, or cjson type is err!");
        return -1;
    }
    const cJSON *item;
    // An invalid MAC is skipped, not fatal. An unregistered MAC is still removed from the linking
    // list below.
    cJSON_ArrayForEach(item, offline) {
        const char *mac = cJSON_IsString(item) ? item->valuestring : nullptr;
        if (!mac_ok(mac, "offlineSub")) continue;
        ORVI_LOGI("'%s' is offline!", mac);
        if (orvi_subdev_ptr d = find_exact(mac)) {
            orvi_subdev_locked(d, [](orvi_subdev_list_t &r) { r.online = 0; });
        } else {
            ORVI_LOGW("'%s' is not registered, no record to mark offline", mac);
        }
        // A wired device that left its bus leaves the list of devices seen
        // there, whether it is registered or not.
        orvi_subdev_info_t info;
        // The device is removed using the type the linking list stores, then looked up again only
        // to log whether the removal took effect.
        if (product_linkinglist_dev_get(mac, 0, 1, &info)) {
            orvi_linkinglist_dev_remove(mac, info.dev_type);
            if (product_linkinglist_dev_get(mac, 0, 1, nullptr)) {
                ORVI_LOGW("delete failure");
            } else {
                ORVI_LOGI("delete success");
            }
        }
    }
    // Unlike the offline list, an unregistered online MAC is skipped entirely. A registered one is
    // marked online and reported to the linking list with its type.
    cJSON_ArrayForEach(item, online) {
        const char *mac = cJSON_IsString(item) ? item->valuestring : nullptr;
        if (!mac_ok(mac, "onlineSub")) continue;
        orvi_subdev_ptr d = find_exact(mac);
        if (!d) {
            ORVI_LOGW("'%s' is not registered, skipped", mac);
            continue;
        }
        ORVI_LOGI("'%s' is online!", mac);
        // Sets online and reads the type in the same locked step.
        const dev_type_t type = orvi_subdev_locked(d, [](orvi_subdev_list_t &r) {
            r.online = 1;
            return r.dev_type;
        });
        product_linkinglist_linedev_online(mac, type);
    }

    const std::string home = product_get_mac_str();
    const std::string host = product_get_host_mac_str();
    json_ptr a = new_object();
    add_text(a.get(), "t", "connect");
    cJSON_AddNumberToObject(a.get(), "online", 1);
    add_text(a.get(), "mac", home);
    cJSON *on = cJSON_AddArrayToObject(a.get(), "onlineSub");
    cJSON *off = cJSON_AddArrayToObject(a.get(), "offlineSub");
    if (!on || !off) ORVI_NO_MEM(sizeof(cJSON));
    // The answer sorts each registered record by its online flag. It skips null entries, mini-app,
    // untyped, UDP, Wi-Fi and gateway records, and any record carrying the host's or the home's
    // MAC.
    const std::vector<orvi_subdev_ptr> table = product_subdev_list_snapshot();
    for (size_t i = 0; i < table.size(); ++i) {
        if (!table[i]) {
            ORVI_LOGW("host_info->subList is NULL!");
            continue;
        }
        const orvi_subdev_fields_t f = orvi_subdev_snapshot(table[i]);
        switch (f.dev_type) {
            case DEV_TYPE_MINIPRO:
            case DEV_TYPE_NONE:
            case DEV_TYPE_UDP:
            case DEV_TYPE_WIFI:
            case DEV_TYPE_GATEWAY:
                continue;
            default:
                break;
        }
        const std::string_view m = orvi_field_view(f.mac);
        if (m == host || m == home) {
            ORVI_LOGW("index %zu,type:%d;why the subList have host info %s??????", i, f.dev_type, f.mac);
            continue;
        }
        // Only online equal to 1 counts as online; any other value lists the MAC as offline.
        cJSON_AddItemToArray(f.online == 1 ? on : off, cJSON_CreateString(std::string(m).c_str()));
    }
    // The host is always appended to the online list, last.
    cJSON_AddItemToArray(on, cJSON_CreateString(host.c_str()));
    orvi_request_set_response(req, a.get(), AES_KEY_TYPE_DEFAULT);
    // Published after the answer is set.
    event_host_onlinesub_publish();
    return 0;
}

// ---- subDev, checksub ------------------------------------------------------------

ORVI_HANDLER(request_handle_subDev) {
    if (!json || !req) return -1;
    long long start = 0;
    // mac, cid, t and a start index i within 0..INT_MAX are all required.
    if (!str_of(json, "mac") || !cJSON_GetObjectItemCaseSensitive(json, "cid") || !str_of(json, "t") ||
        !int_in(num_of(json, "i"), 0, INT_MAX, &start)) {
        ORVI_LOGW("parameters invalid!");
        return -1;
    }
    const std::vector<orvi_subdev_info_t> seen =
        product_subdev_info_list_snapshot(product_get_linking_list(0));
    json_ptr list = new_array();
    int total = 0, taken = 0;
    long long next = start;
    for (const orvi_subdev_info_t &e : seen) {
        const std::string mac(orvi_field_view(e.mac));
        // Registered devices are not listed, so total counts only the unregistered devices seen.
        if (find_exact(mac)) continue;
        // total keeps counting after the page is full, so c reports all of them. Example with 50
        // unregistered: i 0 lists entries 0..31 with next 32, and i 32 lists 18 with next 50. A
        // start past the end lists nothing and returns i unchanged.
        if (total++ < start || taken >= ORVI_SUBDEV_PAGE) continue;
        cJSON *o = cJSON_CreateObject();
        if (!o) ORVI_NO_MEM(sizeof(cJSON));
        add_text(o, "mac", mac);
        cJSON_AddNumberToObject(o, "on", e.online ? 1 : 0);
        add_text(o, "mid", std::string(orvi_field_view(e.mid)));
        cJSON_AddItemToArray(list.get(), o);
        // next becomes the index after the last listed entry, which is the start for the following
        // request.
        next = total;
        if (++taken == ORVI_SUBDEV_PAGE) ORVI_LOGI("devices insert %d devices!", ORVI_SUBDEV_PAGE);
    }
    ORVI_LOGI("All of the devices ,have %d ,commit %d now at index %lld", total, taken, next);
    json_ptr a = new_object();
    add_text(a.get(), "t", "subList");
    cJSON_AddNumberToObject(a.get(), "i", static_cast<double>(next));
    cJSON_AddNumberToObject(a.get(), "c", total);
    cJSON_AddNumberToObject(a.get(), "r", 200);
    add_text(a.get(), "tcid", "0");
    add_text(a.get(), "mac", product_get_mac_str());
    // release hands ownership of the list to the answer object.
    cJSON_AddItemToObject(a.get(), "list", list.release());
    orvi_request_set_response(req, a.get(), AES_KEY_TYPE_RANDOM);
    return 0;
}

ORVI_HANDLER(request_handle_checksub) {
    if (!json) return -1;
    // With a mac member (its value is not read), the whole host is checked. The host status is
    // uploaded over MQTT and tovra is asked about all its devices; CAN and RS-485 are asked only
    // when the host counts any.
    if (cJSON_GetObjectItemCaseSensitive(json, "mac")) {
        orvi_host_status_upload_mqtt();
        ask_service(DEV_TYPE_TOVRA, "status", "0");
        ask_service(DEV_TYPE_TOVRA, "online", "0");
        const product_host_counts_t counts = product_get_host_counts();
        const uint32_t can = counts.canCnt, d485 = counts.d485Cnt;
        if (can) {
            ask_service(DEV_TYPE_CAN, "online", "0");
            ask_service(DEV_TYPE_CAN, "status", "0");
        }
        if (d485) {
            ask_service(DEV_TYPE_485, "online", "0");
            ask_service(DEV_TYPE_485, "status", "0");
        }
        return 0;
    }
    const char *sub = str_of(json, "sub");
    if (!sub) {
        ORVI_LOGW("checksub packet has neither 'mac' nor 'sub'");
        return -1;
    }
    // With sub, one registered device is asked, through the service of its own type.
    if (!mac_ok(sub, "checksub")) return -1;
    orvi_subdev_ptr d = find_exact(sub);
    if (!d) {
        ORVI_LOGW("'%s' is not registered, nothing to check", sub);
        return -1;
    }
    const dev_type_t type = orvi_subdev_snapshot(d).dev_type;
    ask_service(type, "status", sub);
    ask_service(type, "online", sub);
    return 0;
}

// ---- getLoginInfo -----------------------------------------------------------------

ORVI_HANDLER(request_handle_getLoginInfo) {
    if (!json || !req || !dev) return -1;
    int r = 200;
    // An unregistered sender is answered 404 with an empty loginInfo object, because the loop
    // below stops at once.
    if (orvi_subdev_snapshot(dev).f_register != SERVER_REGISTERED) {
        ORVI_LOGW("dev_list is not register ");
        r = 404;
    }
    const cJSON *names = cJSON_GetObjectItemCaseSensitive(json, "loginInfo");
    if (!names) {
        ORVI_LOGW("json_login is NULL");
        return -1;
    }
    if (!cJSON_IsArray(names)) {
        ORVI_LOGW("getLoginInfo type isn't cjson_array");
        return -1;
    }
    json_ptr info = new_object();
    const cJSON *name;
    cJSON_ArrayForEach(name, names) {
        // The first unknown name sets 406 and ends the loop; names already filled stay in the
        // answer.
        if (r != 200) break;
        // A non-string entry reads as "" and so counts as unknown.
        const char *n = cJSON_IsString(name) ? name->valuestring : "";
        if (strcmp(n, "mqttUser") == 0) {
            add_text(info.get(), n, product_get_mqttuser());
        } else if (strcmp(n, "mqttPsw") == 0) {
            add_text(info.get(), n, product_get_mqttpsw());
        } else if (strcmp(n, "redisPsw") == 0) {
            add_text(info.get(), n, product_get_redispsw());
        } else if (strcmp(n, "mqttPort") == 0) {
            cJSON_AddNumberToObject(info.get(), n, 1883);
        } else if (strcmp(n, "QnetID") == 0) {
            // A record without a short id (macId below 1) is assigned one before it is reported.
            if (orvi_subdev_snapshot(dev).macId < 1) assign_macId(dev.get());
            cJSON_AddNumberToObject(info.get(), n, orvi_subdev_snapshot(dev).macId);
        } else {
            ORVI_LOGW("option invalid");
            r = 406;
        }
    }
    json_ptr a = new_object();
    add_text(a.get(), "t", "loginInfoRes");
    cJSON_AddNumberToObject(a.get(), "r", r);
    cJSON_AddItemToObject(a.get(), "loginInfo", info.release());
    orvi_request_set_response(req, a.get(), AES_KEY_TYPE_RANDOM);
    return 0;
}

// ---- Senders -------------------------------------------------------------------------

ORVI_SENDER(orvi_send_syncDev) {
    if (!req) return -1;
    uint32_t cur, total;
    // i carries the current page index; the total is not sent.
    sync_counters(&cur, &total);
    json_ptr a = new_object();
    add_text(a.get(), "t", "syncDev");
    add_text(a.get(), "cid", product_get_mac_str());
    cJSON_AddNumberToObject(a.get(), "i", cur);
    orvi_request_set_response(req, a.get(), AES_KEY_TYPE_RANDOM);
    return 0;
}

ORVI_SENDER(orvi_send_syncDone) {
    if (!req) return -1;
    uint32_t cur, total;
    sync_counters(&cur, &total);
    // syncDone goes out only once the current index has reached the announced total. At 30 of 32,
    // for example, it returns -1 and sends nothing.
    if (cur < total) {
        ORVI_LOGW("device list sync at %u of %u, no syncDone yet", cur, total);
        return -1;
    }
    json_ptr a = new_object();
    add_text(a.get(), "t", "syncDone");
    add_text(a.get(), "mac", product_get_mac_str());
    cJSON_AddNumberToObject(a.get(), "sum", cur);
    // Printed once, so the logged text is exactly the text sent.
    const std::string text = print(a.get());
    ORVI_LOGI("send syncDone :%s", text.c_str());
    orvi_request_set_response_text(req, text, AES_KEY_TYPE_RANDOM);
    return 0;
}

ORVI_SENDER(orvi_send_upDevList) {
    if (!req) return -1;
    std::string text;
    {
        orvi::MutexLock lk(orvi_bind_updevlist_mu);
        // swap takes the prepared text and leaves the store empty. A second send without a new
        // orvi_upDevList_set returns -1.
        text.swap(g_updevlist);
    }
    if (text.empty()) {
        ORVI_LOGW("no device list prepared, upDevList not sent");
        return -1;
    }
    orvi_request_set_response_text(req, text, AES_KEY_TYPE_RANDOM);
    return 0;
}

void orvi_upDevList_set(const std::string &text) {
    orvi::MutexLock lk(orvi_bind_updevlist_mu);
    // Replaces any text not yet sent.
    g_updevlist = text;
}

// ---- Sync timer -----------------------------------------------------------------------

int syncDev_send_ack_check(const orvi_subdev_ptr &dev) {
    // A new call replaces the target and clears the progress state, so the count of unmoved
    // expiries starts over.
    orvi::MutexLock lk(orvi_bind_sync_mu);
    g_sync.target = dev;
    g_sync.repeat = 0;
    g_sync.last_index = -1;
    // The first call only creates the timer and returns 0; later calls restart the existing timer.
    if (g_sync.timer < 0) {
        g_sync.timer =
            orvi_timer_create(ORVI_SYNCDEV_TIMER, syncdev_timeout_cb, ORVI_SYNCDEV_PERIOD_MS, nullptr, 0);
        if (g_sync.timer < 0) {
            ORVI_LOGW("%s timer is fail!", ORVI_SYNCDEV_TIMER);
            return -1;
        }
        return 0;
    }
    return orvi_timer_start(g_sync.timer);
}

int syncDev_timeout_step(void) {
    uint32_t cur, total;
    // Read before taking the lock.
    sync_counters(&cur, &total);
    orvi_subdev_ptr target;
    {
        orvi::MutexLock lk(orvi_bind_sync_mu);
        if (!g_sync.target) return 0;  // no sync under way (ended or never started)
        // Trace with ORVI_SYNCDEV_REPEAT_MAX 5 and cur stuck at 3: the first expiry sets
        // last_index to 3, the next five raise repeat to 5 and each posts, and the seventh
        // abandons the sync.
        bool end = cur >= total;
        if (!end) {
            if (static_cast<long>(cur) != g_sync.last_index) {
                g_sync.last_index = cur;
                g_sync.repeat = 0;
            } else if (g_sync.repeat >= ORVI_SYNCDEV_REPEAT_MAX) {
                ORVI_LOGW("device list sync stays at %u of %u, abandoned", cur, total);
                end = true;
            } else {
                ++g_sync.repeat;
            }
        }
        // Ending stops the timer and clears the target, so later expiries return 0 until the next
        // sync starts.
        if (end) {
            if (g_sync.timer >= 0) orvi_timer_stop(g_sync.timer);
            g_sync.repeat = 0;
            g_sync.last_index = -1;
            g_sync.target.reset();
            return 0;
        }
        target = g_sync.target;
        // Each expiry that posts starts the timer again.
        if (g_sync.timer >= 0) orvi_timer_start(g_sync.timer);
    }
    // Posted after the lock is released, using the copy of the target pointer taken under it.
    if (orvi_event_post_dev(ORVI_EVENT_SYNCDEV, target) != 0) ORVI_LOGW("syncDev not posted");
    return 1;
}

// ---- Short ids, test reset -------------------------------------------------------------

int release_macId(const orvi_subdev_ptr &dev) {
    if (!dev) {
        ORVI_LOGW("subdev is NULL!");
        return -1;
    }
    // macId is cleared under the record's lock.
    orvi_subdev_locked(dev, [](orvi_subdev_list_t &d) { d.macId = -1; });
    return 0;
}

// Test entry, declared in tests/support/orvi_testing.h; the daemon never calls it.
void orvi_bind_sync_reset_for_test(void) {
    {
        orvi::MutexLock lk(orvi_bind_sync_mu);
        // The timer handle is only forgotten, not stopped, so the next sync creates a new timer.
        g_sync.timer = -1;
        g_sync.repeat = 0;
        g_sync.last_index = -1;
        g_sync.target.reset();
    }
    {
        orvi::MutexLock lk(orvi_bind_rate_mu);
        g_new_binders.clear();
    }
    orvi::MutexLock lk(orvi_bind_updevlist_mu);
    g_updevlist.clear();
}
