// The mini-app's lists: its device-list pages into the registry
// (devListPush), its room lists (roomListPush, upRoomInfo), and the
// acknowledgements of the host's own paged pushes (devListPushRes,
// DevOnlineRes/Done, CheckResRes/Done, syncPersistent). All run on the
// request task; the room push counter and the room-id update array are
// still kept under a lock of their own, so no other thread can ever see
// them half written. The rooms themselves are the registry's. Lock order:
// orvi_bind_room_mu -> the registry's table lock.
#include <climits>
#include <cstring>
#include <vector>

#include "event_publish.h"
#include "orvi_bind_handlers.h"
#include "orvi_bind_util.h"
#include "orvi_host_event.h"
#include "orvi_lock_order.h"
#include "orvi_log.h"
#include "orvi_miniapp.h"
#include "orvi_product.h"
#include "orvi_subdev_ctrl.h"
#include "orvi_timer.h"
#include "orvi_utils.h"
#include "tovra_service.h"

using namespace bindutil;

// Rooms received so far in a paged room push.
orvi::Mutex orvi_bind_room_mu;
// The room-id updates gathered across the pages of one device-list push.
orvi::Mutex orvi_bind_roomid_mu;

namespace {

// Rooms received so far in a paged room push.
uint32_t g_room_push_cnt GUARDED_BY(orvi_bind_room_mu) = 0;

// {"mac", "roomId", "name"} objects gathered across the pages of one
// device-list push.
json_ptr g_roomid_updates GUARDED_BY(orvi_bind_roomid_mu);

// True, with a log line, when the sender's record is not of type DEV_TYPE_MINIPRO. The list
// handlers then answer -1, so only that type may push device or room lists. The type is read from
// a snapshot, so no record lock stays held.
bool refuse_not_app(const orvi_subdev_ptr &dev) {
    const dev_type_t t = orvi_subdev_snapshot(dev).dev_type;
    if (t == DEV_TYPE_MINIPRO) return false;
    ORVI_LOGW("dev_type is err, -> %d", t);
    return true;
}

// ---- Room list --------------------------------------------------------------------------

// One room element: {"id", "sId", "name"}, the name 1 to 127 characters.
bool room_of(const cJSON *e, dev_roomlist_t *out) {
    // Both ids must be integers in 0..UINT32_MAX before the casts below. A negative, fractional or
    // larger id rejects the element instead of wrapping.
    long long id = 0, sid = 0;
    const char *name = str_of(e, "name");
    if (!int_in(num_of(e, "id"), 0, UINT32_MAX, &id) || !int_in(num_of(e, "sId"), 0, UINT32_MAX, &sid) ||
        !name) {
        ORVI_LOGW("json_id or json_sid or json_name  is NULL");
        return false;
    }
    // An empty name is refused apart from an absent one. The upper bound of 127 characters comes
    // from fits, checked against the size of out->name.
    if (!name[0]) {
        ORVI_LOGW("room %lld has an empty name, skipped", id);
        return false;
    }
    if (!fits(out->name, name, "room name")) return false;
    out->id = static_cast<uint32_t>(id);
    out->sId = static_cast<uint32_t>(sid);
    orvi_field_set(out->name, name);
    return true;
}

// The valid rooms of `list`; an invalid element is skipped.
std::vector<dev_roomlist_t> rooms_of(const cJSON *list) {
    // Elements that fail room_of are dropped with only their log line, so the result may be
    // shorter than the array. Callers pass rooms.size(), not the array size, when storing.
    std::vector<dev_roomlist_t> rooms;
    const cJSON *e;
    cJSON_ArrayForEach(e, list) {
        dev_roomlist_t room{};
        if (room_of(e, &room)) rooms.push_back(room);
    }
    return rooms;
}

// ---- Device-list push -----------------------------------------------------------------

// What one devListPush page asks for.
struct page_mode {
    bool pairing = false;      // "pairMod" 1: a user pairing, rooms go to the devices
    bool change = false;       // "operType" 1
    // Set by the handler only when "operType" is 1 and "sum" is above 1. Each device then stored
    // is also added to g_roomid_updates, which is published once at syncDone.
    bool room_update = false;  // a change of more than one device
};

// The texts of one device element, checked against their fields.
struct dev_texts {
    const char *mac, *name, *mid, *hid, *key, *ver, *vender;
    long long roomId;
};

// Only pointers into the cJSON tree are kept, so t is valid only while e lives. w is used just for
// its field sizes, so every text is known to fit before devlist_element writes any field. "roomId"
// must be an integer in 0..UINT32_MAX; for example, -1 or 3.5 gets the element skipped.
bool dev_texts_of(const cJSON *e, const orvi_subdev_list_t &w, dev_texts *t) {
    t->mac = str_of(e, "mac");
    t->name = str_of(e, "name");
    t->mid = str_of(e, "mid");
    t->hid = str_of(e, "hid");
    t->key = str_of(e, "key");
    t->ver = str_of(e, "ver");
    t->vender = str_of(e, "vender");
    if (!t->mac || !t->name || !num_of(e, "roomId") || !t->mid || !t->hid || !t->key || !t->ver ||
        !t->vender) {
        ORVI_LOGW("jmac jname jname jroomId jmid jhid key jver jvender is NULL");
        return false;
    }
    if (!t->name[0] || !mac_ok(t->mac, "devListPush")) {
        ORVI_LOGW("device mac or name is empty, skipped");
        return false;
    }
    if (!int_in(num_of(e, "roomId"), 0, UINT32_MAX, &t->roomId)) {
        ORVI_LOGW("'%s' roomId is not a room id, skipped", t->mac);
        return false;
    }
    return fits(w.name, t->name, "name") && fits(w.mid, t->mid, "mid") && fits(w.hid, t->hid, "hid") &&
           fits(w.key, t->key, "key") && fits(w.ver, t->ver, "ver") && fits(w.vender, t->vender, "vender");
}

// Optional members: "macId", "devNoteName", "devExt". False when one is
// present but cannot be taken (the element is skipped).
bool dev_optionals(const cJSON *e, orvi_subdev_list_t *w) {
    // An absent "macId" leaves w->macId as it was, either copied from the known record or default.
    // When present, it must be an integer in the int32 range.
    if (const cJSON *id = num_of(e, "macId")) {
        long long v = 0;
        if (!int_in(id, INT32_MIN, INT32_MAX, &v)) {
            ORVI_LOGW("'%s' macId is not a short id, skipped", w->mac);
            return false;
        }
        w->macId = static_cast<int32_t>(v);
    }
    if (const char *note = str_of(e, "devNoteName")) {
        if (!fits(w->noteName, note, "devNoteName")) return false;
        orvi_field_set(w->noteName, note);
    }
    const cJSON *ext = cJSON_GetObjectItemCaseSensitive(e, "devExt");
    if (ext && !cJSON_IsNull(ext)) {
        // A string devExt is stored as its own text, and any other JSON value as its printed form.
        // Either one passes through string_char_filter with '\\' and is stored as a new shared
        // const string, so a previous one is replaced, not edited.
        std::string text = cJSON_IsString(ext) ? ext->valuestring : print(ext);
        ORVI_LOGI("devExt is %s", text.c_str());
        w->devExt = std::make_shared<const std::string>(string_char_filter(text, '\\'));
    }
    return true;
}

// devlist_element does not set online = 1 for these types. A known device keeps the online value
// copied from its record, and a new one keeps the default of a fresh record.
bool stays_offline_type(dev_type_t t) {
    return t == DEV_TYPE_CAN || t == DEV_TYPE_485 || t == DEV_TYPE_PWRGATEWAY || t == DEV_TYPE_CENTCTRL ||
           t == DEV_TYPE_MJGATEWAY;
}

// The object is built before the lock is taken. The array is created on the first addition, so
// after a reset it stays absent until a room-update device arrives.
void roomid_update_add(const orvi_subdev_list_t &w) {
    cJSON *o = cJSON_CreateObject();
    if (!o) ORVI_NO_MEM(sizeof(cJSON));
    cJSON_AddStringToObject(o, "mac", w.mac);
    cJSON_AddNumberToObject(o, "roomId", w.roomId);
    cJSON_AddStringToObject(o, "name", w.name);
    orvi::MutexLock lk(orvi_bind_roomid_mu);
    if (!g_roomid_updates) g_roomid_updates = new_array();
    cJSON_AddItemToArray(g_roomid_updates.get(), o);
}

// One device of a page into the registry.
void devlist_element(const cJSON *e, const page_mode &mode, long long sum) {
    // A non-object element is skipped with a log line and does not stop the rest of the page.
    if (!cJSON_IsObject(e)) {
        ORVI_LOGW("devList element is not an object, skipped");
        return;
    }
    orvi_subdev_list_t w;
    dev_texts t{};
    if (!dev_texts_of(e, w, &t)) return;
    // A mid containing an underscore marks a virtual device. It is never looked up in the table or
    // stored there; it is only published as an event, with online set and the current tick.
    const bool is_virtual = strchr(t.mid, '_') != nullptr;
    const orvi_subdev_ptr known = is_virtual ? nullptr : find_exact(t.mac);
    // For a known MAC the working copy starts from the stored fields, so members this page does
    // not carry keep their stored values.
    if (known) w = copy_of(known);
    w.self_bound = 0;  // the app's list takes the device in
    // Taken before the merge, so the room comparison further down sees the roomId as it stood
    // before this page.
    const orvi_subdev_fields_t before = known ? orvi_subdev_snapshot(known) : orvi_subdev_fields_t{};

    uint32_t room = static_cast<uint32_t>(t.roomId);
    // In pairing mode the page's roomId is turned into the room's short id. For example, roomId
    // 1001 listed with sId 4 is stored as 4. When roomId_to_sId returns a negative value, the full
    // id is kept.
    if (mode.pairing) {
        const int sid = roomId_to_sId(room);
        if (sid >= 0) {
            room = static_cast<uint32_t>(sid);
        } else {
            ORVI_LOGW("room %u of '%s' has no short id in the room list, kept as it is", room, t.mac);
        }
    }
    orvi_field_set(w.mac, t.mac);
    orvi_field_set(w.name, t.name);
    orvi_field_set(w.mid, t.mid);
    orvi_field_set(w.hid, t.hid);
    orvi_field_set(w.key, t.key);
    orvi_field_set(w.ver, t.ver);
    orvi_field_set(w.vender, t.vender);
    w.roomId = room;
    // Read after the fixed fields are set, so w->mac in their log lines is this element's MAC. A
    // refused optional member drops the device with nothing stored or published.
    if (!dev_optionals(e, &w)) return;

    if (is_virtual) {
        w.online = 1;
        w.hb_ticks = static_cast<unsigned long>(orvi_get_ticks());
        event_virtual_devinfo_publish(std::make_shared<orvi_subdev_list_t>(w));
        return;
    }
    // The adapter must return 0 and leave a type other than DEV_TYPE_NONE, or the device is
    // dropped before anything is stored.
    if (product_subdev_type_adapter(&w) != 0 || w.dev_type == DEV_TYPE_NONE) {
        ORVI_LOGW("device type adapter failed,mac :%s ,type:%d", w.mac, w.dev_type);
        return;
    }
    if (!stays_offline_type(w.dev_type)) w.online = 1;
    // DEV_TYPE_CENTCTRL gets ULONG_MAX as its heartbeat tick; every other type gets the current
    // tick.
    w.hb_ticks = w.dev_type == DEV_TYPE_CENTCTRL ? ULONG_MAX : static_cast<unsigned long>(orvi_get_ticks());
    w.f_register = SERVER_REGISTERED;
    if (w.dev_type == DEV_TYPE_OPGATEWAY || w.dev_type == DEV_TYPE_OPDEV)
        event_opDevices_info_publish(nullptr, std::make_shared<orvi_subdev_list_t>(w), w.dev_type, 1);
    if (mode.room_update) roomid_update_add(w);

    const orvi_subdev_ptr rec = product_add_subdev_to_host(&w);
    if (!rec) {
        ORVI_LOGW("'%s' cannot be stored, skipped", w.mac);
        return;
    }
    // The merge keeps a known record's live state: what this push decides
    // about it is set here.
    orvi_subdev_locked(rec, [&](orvi_subdev_list_t &d) {
        d.online = w.online;
        d.hb_ticks = w.hb_ticks;
        d.f_register = SERVER_REGISTERED;
    });
    // The type is read back from the stored record, not from w, because the tests below must hold
    // for what the table now holds.
    const dev_type_t type = orvi_subdev_snapshot(rec).dev_type;
    // Only a known UDP device whose room changed gets the room-set event and roomId update here. A
    // new UDP device gets them only in pairing mode, further down.
    if (known && type == DEV_TYPE_UDP && before.roomId != room) {
        event_room_set_publish(w.mid, w.mac, room);
        orvi_udpdev_set_roomId(rec, room);
    }
    // A change of more than one device posts one DEVINFO event per device. Any other page
    // publishes the sub-device info directly.
    if (mode.change && sum > 1) {
        orvi_event_post_dev(ORVI_EVENT_DEVINFO, rec);
    } else {
        event_sub_devinfo_publish(rec, 1);
    }
    if (mode.pairing && type == DEV_TYPE_TOVRA) new_online_device_list(w.mac);
    if (mode.pairing && (type == DEV_TYPE_UDP || type == DEV_TYPE_TOVRA)) {
        event_room_set_delay_publish(w.mac, 0);
        if (type == DEV_TYPE_UDP) orvi_udpdev_set_roomId(rec, room);
    }
}

// ---- Linking lists of the persistent sync -----------------------------------------------

// The linking list a sync type walks: 0 all wired, 1 CAN, 2 and 14 RS-485;
// null for the types served from the main table.
orvi_subdev_info_list_t *linking_of(int type) {
    return product_get_linking_list(type);
}

int sync_type_get() {
    return static_cast<int>(product_get_sync_persistent_type());
}

// The sync type is kept by the product layer as a dev_type_t. DEV_TYPE_MAX is written when a push
// is ended by oper 0.
void sync_type_set(int type) {
    product_set_sync_persistent_type(static_cast<dev_type_t>(type));
}

// The "syncPersistent" choice shared by the packet and the bus forms.
// Returns the "sum" of the answer, or -1 when the request is refused.
long persistent_choose(const cJSON *json, const orvi_subdev_ptr &dev, bool from_bus) {
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(json, "t");
    const cJSON *oper = cJSON_GetObjectItemCaseSensitive(json, "oper");
    if (!t || !oper) {
        ORVI_LOGW("t_json or oper_json is NULL!");
        return -1;
    }
    if (!cJSON_IsNumber(oper)) {
        ORVI_LOGW("oper_json isn't oper_json!");
        return -1;
    }
    // Oper 0 ends the push: the type is reset and retries are cancelled. It returns -2, which both
    // callers treat as success with nothing to answer.
    if (oper->valuedouble == 0) {
        sync_type_set(DEV_TYPE_MAX);
        checkRes_send_retry_cansle();
        return -2;
    }
    if (oper->valuedouble != 1) {
        ORVI_LOGW("value error!");
        return -1;
    }
    long long type = 0;
    // "type" must be an integer in 0..DEV_TYPE_ALL_MAX. It is stored before any push starts, so
    // the acknowledgements that follow read it back through sync_type_get.
    if (!int_in(num_of(json, "type"), 0, DEV_TYPE_ALL_MAX, &type)) {
        ORVI_LOGW("type value error!");
        return -1;
    }
    sync_type_set(static_cast<int>(type));
    if (from_bus) {
        // In the bus form, type 0 asks for both the CAN and the RS-485 status checks, and a
        // specific type asks only for its own.
        if (type == 0 || type == DEV_TYPE_CAN) uds_subdev_status_check_publish(DEV_TYPE_CAN, "status", "0");
        if (type == 0 || type == DEV_TYPE_485) uds_subdev_status_check_publish(DEV_TYPE_485, "status", "0");
    }
    // An OPGATEWAY sync starts no push: it asks for a status check and answers a sum of 0.
    if (type == DEV_TYPE_OPGATEWAY) {
        uds_subdev_status_check_publish(DEV_TYPE_OPGATEWAY, "status", "0");
        return 0;
    }
    // Types up to DEV_TYPE_485 walk a linking list. In the bus form DEV_TYPE_MJGATEWAY does too,
    // pushed with the RS-485 selector and with synced_index starting at 0.
    const bool linking = type <= DEV_TYPE_485 || (from_bus && type == DEV_TYPE_MJGATEWAY);
    if (linking) {
        orvi_subdev_info_list_t *list = linking_of(static_cast<int>(type));
        if (!list) {
            ORVI_LOGW("linking list of type %lld is not created", type);
            return -1;
        }
        const int selector = type == DEV_TYPE_MJGATEWAY ? DEV_TYPE_485 : static_cast<int>(type);
        list->synced_index.store(type == DEV_TYPE_MJGATEWAY ? 0u : static_cast<uint32_t>(-1));
        // The bus form without a record sends through event_syncAckHttp_send; otherwise the push
        // goes to dev from index 0. The sum returned is the list's count at this moment.
        if (from_bus && !dev) {
            event_syncAckHttp_send(list, selector, 0);
        } else {
            orvi_miniApp_devListPush_send(dev, 0, 0, list, selector);
        }
        return static_cast<long>(list->subdev_count.load());
    }
    // Other types are counted in a snapshot of the main table. They are then pushed either as one
    // event per paired record or as a devListPush to dev starting at index 0.
    const std::vector<orvi_subdev_ptr> table = product_subdev_list_snapshot();
    const long sum = product_subDevList_devType_count(table.data(), static_cast<int>(table.size()),
                                                      static_cast<int>(type));
    if (from_bus && !dev) {
        for (const orvi_subdev_ptr &d : product_subdev_list_snapshot()) {
            const orvi_subdev_fields_t f = orvi_subdev_snapshot(d);
            if (product_dev_type_isPaired(f.dev_type, static_cast<unsigned>(type), f.mid) == 0)
                event_syncAckHttp_devListPush_publish(d, 0);
        }
    } else {
        orvi_miniApp_devListPush_send(dev, 1, 0, nullptr, static_cast<int>(type));
    }
    return sum;
}

// "t", "i" and "num" of an acknowledgement of a paged push named `name`.
bool page_ack_of(const cJSON *json, const char *name, long long *i, long long *num) {
    // i and num must both be integers in 0..INT_MAX, and their sum must not pass INT_MAX, so the
    // next index i + num fits the int the senders take. For example, i 10 and num 5 give 15.
    const char *t = str_of(json, "t");
    const cJSON *ji = num_of(json, "i"), *jn = num_of(json, "num");
    if (!t || !ji || !jn) {
        ORVI_LOGW("t_json or i_json or num_json t is NULL!");
        return false;
    }
    if (strcmp(t, name) != 0) {
        ORVI_LOGW("it's no %s package!", name);
        return false;
    }
    if (!int_in(ji, 0, INT_MAX, i) || !int_in(jn, 0, INT_MAX, num) || *i + *num > INT_MAX) {
        ORVI_LOGW("%s index %g and count %g are not a page", name, ji->valuedouble, jn->valuedouble);
        return false;
    }
    return true;
}

}  // namespace

// ---- devListPush --------------------------------------------------------------------------

ORVI_HANDLER(request_handle_devListPush) {
    // Only a mini-app record may push; a request without json, req or dev is refused first.
    if (!json || !req || !dev) return -1;
    if (refuse_not_app(dev)) return -1;
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(json, "devList");
    long long i = 0;
    // "i" is the page's start index and must be an integer in 0..UINT32_MAX.
    if (!cJSON_IsArray(list) || !int_in(num_of(json, "i"), 0, UINT32_MAX, &i)) {
        ORVI_LOGW("jdevList or ji is NULL!");
        return -1;
    }
    page_mode mode;
    const cJSON *pair = num_of(json, "pairMod"), *oper = num_of(json, "operType"),
                *jsum = num_of(json, "sum");
    mode.pairing = pair && pair->valuedouble == 1;
    mode.change = oper && oper->valuedouble == 1;
    // An absent "sum" counts as 0, so such a page is never a room update and each of its devices
    // is published directly.
    const long long sum = jsum ? static_cast<long long>(jsum->valueint) : 0;
    mode.room_update = mode.change && sum > 1;
    const int size = cJSON_GetArraySize(list);

    uint32_t cur, total;
    // A page whose i differs from the host's current count is neither applied nor counted. The
    // answer below is still built from the current count and total.
    product_minipro_sync_get(&cur, nullptr);
    if (static_cast<uint32_t>(i) != cur) {
        ORVI_LOGW("i value[%lld] is unequal to host_info->miniprocurCnt[%u] !", i, cur);
    } else {
        // The room-id array is cleared only at the first page of a room-update push, so updates
        // gather across pages until syncDone.
        if (mode.room_update && i == 0) {
            orvi::MutexLock lk(orvi_bind_roomid_mu);
            g_roomid_updates.reset();
        }
        const cJSON *e;
        cJSON_ArrayForEach(e, list) devlist_element(e, mode, sum);
        // The count moves by the number of elements, skipped ones included. For example, a page of
        // 20 at count 40 moves it to 60 even if 2 devices were refused.
        product_minipro_sync_advance(static_cast<uint32_t>(size));
    }
    product_minipro_sync_get(&cur, &total);
    json_ptr a = new_object();
    // While the count is below the total the answer is a devListPushRes for this page. For
    // example, count 60 of 100 gives a devListPushRes, and reaching 100 gives syncDone with sum
    // 100.
    if (cur < total) {
        cJSON_AddStringToObject(a.get(), "t", "devListPushRes");
        cJSON_AddNumberToObject(a.get(), "i", static_cast<double>(i));
        cJSON_AddNumberToObject(a.get(), "num", size);
        cJSON_AddNumberToObject(a.get(), "sum", total);
        orvi_request_set_response(req, a.get(), AES_KEY_TYPE_RANDOM);
        return 0;
    }
    // The gathered room-id updates are taken out under the lock and published after it is
    // released. The publish therefore runs without orvi_bind_roomid_mu, and the next push starts
    // with none.
    orvi_event_post_dev(ORVI_EVENT_SYNCDONE, dev);
    cJSON_AddStringToObject(a.get(), "t", "syncDone");
    cJSON_AddStringToObject(a.get(), "mac", product_get_mac_str().c_str());
    cJSON_AddNumberToObject(a.get(), "sum", cur);
    orvi_request_set_response(req, a.get(), AES_KEY_TYPE_RANDOM);
    json_ptr updates;
    {
        orvi::MutexLock lk(orvi_bind_roomid_mu);
        updates = std::move(g_roomid_updates);
    }
    if (updates && cJSON_GetArraySize(updates.get()) > 0) event_update_roomId_publish(updates.get());
    return 0;
}

// ---- Acknowledgements of the host's pushes ------------------------------------------------

ORVI_HANDLER(request_handle_devListPushRes) {
    // Acknowledges a page of the host's own devListPush; the next page starts at i + num.
    if (!json || !dev) return -1;
    const cJSON *ji = cJSON_GetObjectItemCaseSensitive(json, "i");
    const cJSON *jn = cJSON_GetObjectItemCaseSensitive(json, "num");
    const cJSON *js = cJSON_GetObjectItemCaseSensitive(json, "sum");
    if (!ji || !jn || !js) {
        ORVI_LOGW("t_json or i_json or num_json or sum_json is NULL!");
        return -1;
    }
    long long i = 0, num = 0, sum = 0;
    if (!int_in(ji, 0, INT_MAX, &i) || !int_in(jn, 0, INT_MAX, &num) || !int_in(js, 0, INT_MAX, &sum) ||
        i + num > INT_MAX) {
        ORVI_LOGW("type isn't oper_json!");
        return -1;
    }
    // The type chosen by syncPersistent decides the source of the next page: a linking list, or
    // the main table when linking_of gives null.
    const int type = sync_type_get();
    orvi_subdev_info_list_t *list = linking_of(type == DEV_TYPE_MJGATEWAY ? -1 : type);
    long long next = i + num;
    // For example, i 40, num 20 and sum 60 give next 60, which is at least 60. Retries are
    // cancelled, and the push ends unless the linking list now holds more than 60.
    if (next >= sum) {
        ORVI_LOGI("sync done!");
        checkRes_send_retry_cansle();
        // A linking list that grew during the push still has pages to give.
        if (!list || list->subdev_count.load() <= sum) return 0;
    }
    if (list) {
        const long long count = list->subdev_count.load();
        // next is clamped to the list's count and stored as synced_index before the page from it
        // is sent.
        if (next > count) next = count;
        list->synced_index.store(static_cast<uint32_t>(next));
        return orvi_miniApp_devListPush_send(dev, 0, static_cast<int>(next), list, type) == 0 ? 0 : -1;
    }
    return orvi_miniApp_devListPush_send(dev, 1, static_cast<int>(next), nullptr, type) == 0 ? 0 : -1;
}

ORVI_HANDLER(request_handle_devOnlineRes) {
    if (!json) return -1;
    long long i = 0, num = 0;
    if (!page_ack_of(json, "DevOnlineRes", &i, &num)) return -1;
    // The next online page starts at i + num; for example, i 0 and num 10 send from 10.
    if (checkRes_devOnlinePush_send(dev, static_cast<int>(i + num), false) != 0) {
        ORVI_LOGW("checkRes_devOnlinePush_send failed!");
        return -1;
    }
    return 0;
}

ORVI_HANDLER(request_handle_checkResRes) {
    if (!json) return -1;
    long long i = 0, num = 0;
    if (!page_ack_of(json, "CheckResRes", &i, &num)) return -1;
    if (checkRes_checkResPush_send(dev, static_cast<int>(i + num), false) != 0) {
        ORVI_LOGW("checkRes_devOnlinePush_send failed!");
        return -1;
    }
    return 0;
}

ORVI_HANDLER(request_handle_devOnlineDone) {
    if (!json) return -1;
    const cJSON *sum = num_of(json, "sum");
    if (!str_of(json, "t") || !sum) {
        ORVI_LOGW("t_json or sum_json is NULL!");
        return -1;
    }
    const uint32_t cnt = product_get_host_subdev_count();
    // A sum that differs from the host's count is only logged; retries are cancelled either way.
    if (sum->valuedouble != cnt)
        ORVI_LOGW("devOnline push number failed!dev count is %u ,push number is %d", cnt, sum->valueint);
    checkRes_send_retry_cansle();
    return 0;
}

ORVI_HANDLER(request_handle_checkResDone) {
    if (!json) return -1;
    if (!str_of(json, "t") || !num_of(json, "sum")) {
        ORVI_LOGW("t_json or sum_json is NULL!");
        return -1;
    }
    // "t" and "sum" must be present, but neither value is used beyond that.
    checkRes_send_retry_cansle();
    return 0;
}

// ---- syncPersistent -----------------------------------------------------------------------

ORVI_HANDLER(request_handle_syncPersistent) {
    if (!json || !req) return -1;
    // Packet form: the sum from persistent_choose becomes the acknowledgement's "sum".
    const long sum = persistent_choose(json, dev, false);
    if (sum == -2) return 0;  // the push was ended; nothing to answer
    if (sum < 0) return -1;
    json_ptr a = new_object();
    cJSON_AddStringToObject(a.get(), "t", "syncPersistentAck");
    cJSON_AddStringToObject(a.get(), "mac", product_get_mac_str().c_str());
    cJSON_AddNumberToObject(a.get(), "sum", sum);
    orvi_request_set_response(req, a.get(), AES_KEY_TYPE_RANDOM);
    return 0;
}

int orvi_syncPersistent_handle(const cJSON *json, const orvi_subdev_ptr &dev) {
    if (!json) {
        ORVI_LOGW("t_json or oper_json is NULL!");
        return -1;
    }
    // Bus form: -2, an ended push, also maps to 0; only -1 fails.
    return persistent_choose(json, dev, true) == -1 ? -1 : 0;
}

// ---- Rooms -----------------------------------------------------------------------------------

ORVI_HANDLER(request_handle_roomListPush) {
    if (!json || !req || !dev) return -1;
    if (refuse_not_app(dev)) return -1;
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(json, "t");
    const cJSON *ji = cJSON_GetObjectItemCaseSensitive(json, "i");
    const cJSON *js = cJSON_GetObjectItemCaseSensitive(json, "sum");
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(json, "roomList");
    if (!t || !ji || !js || !list) {
        ORVI_LOGW("data error!");
        return -1;
    }
    // "t" must be the string "roomListPush"; a number or any other text is refused.
    if (!cJSON_IsString(t) || strcmp(t->valuestring, "roomListPush") != 0) {
        ORVI_LOGW("this package isn't roomListPush!");
        return -1;
    }
    long long i = 0, sum = 0;
    if (!cJSON_IsArray(list) || !int_in(ji, 0, INT_MAX, &i) || !int_in(js, 0, INT_MAX, &sum)) {
        ORVI_LOGW("type illegal!");
        return -1;
    }
    // i must be below sum, so a sum of 0 is always refused.
    if (i >= sum) {
        ORVI_LOGW("i:%lld bigger than sum:%lld!", i, sum);
        return -1;
    }
    const int size = cJSON_GetArraySize(list);
    long long num;
    bool done = false;
    std::string rooms;
    {
        orvi::MutexLock lk(orvi_bind_room_mu);
        // A page at index 0 restarts the count, so a new push starts over an unfinished one.
        if (i == 0) g_room_push_cnt = 0;
        if (i == g_room_push_cnt) {
            // The whole page counts as taken, stored or dropped: the app moves
            // on by "num", so a malformed room or a full list must not make it
            // send the same page again and again.
            const std::vector<dev_roomlist_t> page = rooms_of(list);
            // product_roomlist_append is told whether this is the first page. It returns how many
            // rooms it stored, which is only logged.
            const int stored = product_roomlist_append(page.data(), static_cast<int>(page.size()), i == 0);
            if (stored < size) ORVI_LOGW("room page at %lld: %d of %d rooms stored", i, stored, size);
            num = size;
            g_room_push_cnt += static_cast<uint32_t>(size);
        } else {
            // A page at another index is not applied. num reports how far the rooms already taken
            // reach past i; for example, count 30 and i 20 give num 10.
            num = static_cast<long long>(g_room_push_cnt) - i;
        }
        // Done once the count reaches sum. The list text is read under the lock and the count
        // reset to 0; the event is posted after the lock is released.
        if (g_room_push_cnt >= sum) {
            done = true;
            rooms = product_roomlist_text();
            g_room_push_cnt = 0;
        }
    }
    json_ptr a = new_object();
    if (!done) {
        cJSON_AddStringToObject(a.get(), "t", "roomListPushRes");
        cJSON_AddNumberToObject(a.get(), "i", static_cast<double>(i));
        cJSON_AddNumberToObject(a.get(), "num", static_cast<double>(num));
        cJSON_AddNumberToObject(a.get(), "sum", static_cast<double>(sum));
    } else {
        cJSON_AddStringToObject(a.get(), "t", "syncRoomListDone");
        cJSON_AddNumberToObject(a.get(), "sum", static_cast<double>(sum));
        cJSON_AddStringToObject(a.get(), "mac", product_get_mac_str().c_str());
        orvi_event_post_text(ORVI_EVENT_ROOMLIST, rooms);
    }
    orvi_request_set_response(req, a.get(), AES_KEY_TYPE_RANDOM);
    return 0;
}

ORVI_HANDLER(request_handle_upRoomInfo) {
    if (!json || !req) return -1;
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(json, "roomList");
    if (!cJSON_IsArray(list)) {
        ORVI_LOGW("json_roomlist is null");
        return -1;
    }
    if (cJSON_GetArraySize(list) <= 0) {
        ORVI_LOGW("roomlist_size less than 0");
        return -1;
    }
    const std::vector<dev_roomlist_t> rooms = rooms_of(list);
    // The list is set from the valid rooms with ORVI_ROOM_DEFAULT_NAME. If every element fails
    // room_of, it is still set, with zero rooms, and the raw request text is then posted.
    product_roomlist_set(rooms.data(), static_cast<int>(rooms.size()), ORVI_ROOM_DEFAULT_NAME);
    ORVI_LOGI("upRoomInfo:%s", req->req_data.c_str());
    orvi_event_post_text(ORVI_EVENT_ROOMINFO_HTTP, req->req_data);
    return 0;
}

// Test entry, declared in tests/support/orvi_testing.h; the daemon never calls it.
void orvi_bind_lists_reset_for_test(void) {
    {
        // The two locks are taken one after the other, never nested.
        orvi::MutexLock lk(orvi_bind_room_mu);
        g_room_push_cnt = 0;
    }
    orvi::MutexLock lk(orvi_bind_roomid_mu);
    g_roomid_updates.reset();
}
