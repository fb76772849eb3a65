// The schedule store and its due check. The lock is held only while the
// lists are read or changed; commands, notices and the list publication go
// out after it is released, so a slow transport never holds the store and
// the store's lock never sits under another.
#include "orvi_timer_store.h"

#include <algorithm>
#include <cstring>

#include "event_publish.h"
#include "orvi_event_post.h"
#include "orvi_field.h"
#include "orvi_json.h"
#include "orvi_log.h"
#include "orvi_mid_config.h"
#include "orvi_port.h"
#include "orvi_product.h"
#include "orvi_subdev_ctrl.h"
#include "product_subdev.h"

using orvi_json::json_ptr;
using orvi_json::print;

// Global store instance shared by every caller; timer_app_list_init empties its lists and clears
// both read-back flags, so publications stay held back until the retained list has been read or
// its grace period has ended.
timer_app_list_t timer_app_list;

namespace {

using Lock = orvi::MutexLock;

// Read-back entries waiting for their device, and deletions remembered
// until the read-back, kept at most (a retained list is the host's own, but
// it comes from the broker).
constexpr size_t kHeldMax = 4096;

// Accepts a non-null, non-empty string of at most 16 characters. strnlen stops at 17, so any
// string of 17 or more characters returns 17 and is rejected without being read to its end; a 12-
// or 14-character MAC passes.
bool mac_usable(const char *mac) {
    return mac && mac[0] && strnlen(mac, 17) < 17;
}

// Rounds down to whole minutes on both sides of zero: 119 gives 1, -1 gives -((1+59)/60) = -1, -60
// gives -1 and -61 gives -2. Every frame second of one minute therefore maps to the same index,
// which is what the due check compares.
int64_t minute_of(time_t frame_seconds) {
    return frame_seconds >= 0 ? frame_seconds / 60 : -((-frame_seconds + 59) / 60);
}

// Starts from a zeroed struct, so if localtime_r fails the caller gets all-zero fields rather than
// stack garbage.
struct tm broken_down(time_t frame_seconds) {
    struct tm t {};
    localtime_r(&frame_seconds, &t);
    return t;
}

// The schedule of `id` in one list, or null.
timer_node_t *node_in(const std::vector<timer_node_ptr> &nodes, int32_t id) {
    // Linear scan that returns the first schedule with the id; the add paths refuse a second
    // schedule with the same id, so within one list there is at most one.
    for (const timer_node_ptr &n : nodes)
        if (n->timer_id == id) return n.get();
    return nullptr;
}

// Sets the next run of `n` from `frame_now` (after a change). False for an
// illegal mask.
bool next_from(timer_node_t &n, time_t frame_now, bool after_today) {
    // On an illegal mask the node is left exactly as it was. On success both forms of the next run
    // are stored together: the broken-down time for logs and notices, and the minute index the due
    // check compares.
    struct tm next {};
    const time_t at = timer_next_run(frame_now, n.date_config, after_today, &next);
    if (at < 0) {
        ORVI_LOGW("pday is illegal,%d", n.date_config.pday);
        return false;
    }
    n.date_active_next = next;
    n.next_minute = minute_of(at);
    return true;
}

// Logs the stored next run; tm_wday is printed as it is, with 0 meaning Sunday.
void log_next(const char *prefix, const timer_node_t &n) {
    const struct tm &t = n.date_active_next;
    ORVI_LOGI("%swill execute at %4d-%2d-%2d %2d:%2d:%2d,Weenk %d", prefix, t.tm_year + 1900, t.tm_mon + 1,
              t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_wday);
}

// Every schedule of a device, single list or switch groups in order.
template <class Fn>
void for_each_node(dev_timer_t &dev, Fn fn) {
    // Visits the single list first and then each switch group in insertion order. A device only
    // ever fills one of the two, since timer_node_Add_impl refuses a schedule whose mode differs
    // from the device's.
    for (timer_node_ptr &n : dev.node)
        fn(*n);
    for (timer_multi_node_t &g : dev.multi_node)
        for (timer_node_ptr &n : g.node)
            fn(*n);
}

// One entry of the list document.
json_ptr entry_of(const std::string &mac, int32_t id, const orvi_date_t &d, int32_t enable,
                  const std::string &cmd) {
    // If the stored command parses as JSON it goes in as that JSON; otherwise it goes in as a
    // plain string. retained_entry accepts an object or a string, so a list this host writes can
    // be read back the same way.
    json_ptr e = orvi_json::new_object();
    cJSON_AddStringToObject(e.get(), "mac", mac.c_str());
    cJSON_AddNumberToObject(e.get(), "timeid", id);
    cJSON *action = cJSON_Parse(cmd.c_str());
    cJSON_AddItemToObject(e.get(), "action", action ? action : cJSON_CreateString(cmd.c_str()));
    cJSON_AddNumberToObject(e.get(), "mday", d.pday);
    cJSON_AddNumberToObject(e.get(), "hour", d.hour);
    cJSON_AddNumberToObject(e.get(), "min", d.min);
    cJSON_AddNumberToObject(e.get(), "enable", enable);
    return e;
}

// The list document; entries still waiting for their device are part of
// it, so a publication never drops them from the retained list.
std::string timedat_locked(timer_app_list_t *list) REQUIRES(list->oper_lock) {
    // An empty string means there is nothing to publish, and callers rely on it:
    // timer_app_list_publish_impl returns -1 on it and timer_app_list_settle returns 0.
    if (list->dev_timer_list.empty() && list->held.empty()) {
        ORVI_LOGW("list is empty");
        return "";
    }
    json_ptr doc = orvi_json::new_object();
    cJSON_AddStringToObject(doc.get(), "t", "Timedat");
    cJSON *arr = cJSON_AddArrayToObject(doc.get(), "list");
    if (!arr) ORVI_NO_MEM(sizeof(cJSON));
    // Schedules of registered devices come first, followed by the held read-back entries, so the
    // retained copy still carries schedules whose device has not registered yet.
    for (dev_timer_t &dev : list->dev_timer_list) {
        for_each_node(dev, [&](timer_node_t &n) {
            cJSON_AddItemToArray(arr,
                                 entry_of(dev.mac, n.timer_id, n.date_config, n.enable, n.cmd).release());
        });
    }
    for (const timer_held_t &h : list->held)
        cJSON_AddItemToArray(arr, entry_of(h.mac, h.timer_id, h.date_config, h.enable, h.cmd).release());
    return print(doc.get());
}

// A single-list lookup ignores switch_name. A multi-switch lookup finds the group by exact name,
// with null treated as the empty name, which no group created by timer_node_Add_impl has, because
// a name there is never empty.
timer_node_t *find_node_locked(timer_app_list_t *list, const char *mac, const char *switch_name, int32_t id,
                               int isMultiSwitch) REQUIRES(list->oper_lock) {
    dev_timer_t *dev = timer_dev_timer_get(list, mac);
    if (!dev) return nullptr;
    if (!isMultiSwitch) return timer_dev_timer_node_get(dev, id);
    timer_multi_node_t *g = timer_dev_timer_multiNode_get(dev, switch_name ? switch_name : "");
    return g ? timer_dev_timer_multiNode_node_get(g, id) : nullptr;
}

// Carries the same fields as a list entry under "t":"UpdateTiming". The due check sends it when a
// one-time schedule disables itself after its run.
std::string update_notice(const std::string &mac, const timer_node_t &n) {
    json_ptr j = orvi_json::new_object();
    cJSON_AddStringToObject(j.get(), "t", "UpdateTiming");
    cJSON_AddStringToObject(j.get(), "mac", mac.c_str());
    cJSON_AddNumberToObject(j.get(), "timeid", n.timer_id);
    cJSON_AddNumberToObject(j.get(), "mday", n.date_config.pday);
    cJSON_AddNumberToObject(j.get(), "hour", n.date_config.hour);
    cJSON_AddNumberToObject(j.get(), "min", n.date_config.min);
    cJSON_AddNumberToObject(j.get(), "enable", n.enable);
    cJSON *action = cJSON_Parse(n.cmd.c_str());
    cJSON_AddItemToObject(j.get(), "action", action ? action : cJSON_CreateString(n.cmd.c_str()));
    return print(j.get());
}

// Linear search over (mac, id) pairs. The list is capped at kHeldMax by timer_app_delete_impl.
bool deleted_early_locked(timer_app_list_t *list, const std::string &mac, int32_t id)
    REQUIRES(list->oper_lock) {
    return std::find(list->deleted_early.begin(), list->deleted_early.end(), std::make_pair(mac, id)) !=
           list->deleted_early.end();
}

// Adds one entry of the retained list for a registered device. The add's
// result; -4 when the device is not registered.
int add_retained(timer_app_list_t *list, const timer_held_t &e) {
    // The switch mode and the per-device limit come from the registered device: a central-control
    // type uses switch groups, and the limit is looked up by its mid. If the mid has no config
    // entry the limit is -1, and timer_node_Add_impl then returns -1, so such an entry is dropped
    // rather than held. Apart from that, the results are timer_node_Add_impl's: 0 for added, -2
    // for a duplicate id, -3 for a full list.
    const orvi_subdev_ptr dev = product_get_subdev_form_host(e.mac.c_str());
    if (!dev) return -4;
    const orvi_subdev_fields_t f = orvi_subdev_snapshot(dev);
    timer_node_ptr node = timer_node_create_impl(e.timer_id, e.date_config.pday, e.date_config.hour,
                                                 e.date_config.min, e.enable, e.cmd.c_str());
    if (!node) return -1;
    const int max = orvi_timer_max_quantity_get_impl(std::string(orvi_field_view(f.mid)).c_str());
    return timer_node_Add_impl(list, std::move(node), e.mac.c_str(), f.dev_type == DEV_TYPE_CENTCTRL ? 1 : 0,
                               max);
}

// An entry of the list document, checked; false (logged) when incomplete.
bool retained_entry(const cJSON *e, timer_held_t *out) {
    // Every one of the seven fields must be present before any range is checked. A missing field
    // logs one generic warning and nothing else.
    const char *mac = orvi_json::str_of(e, "mac");
    const cJSON *action = cJSON_GetObjectItemCaseSensitive(e, "action");
    const cJSON *id = orvi_json::num_of(e, "timeid");
    const cJSON *mday = orvi_json::num_of(e, "mday");
    const cJSON *hour = orvi_json::num_of(e, "hour");
    const cJSON *min = orvi_json::num_of(e, "min");
    const cJSON *enable = orvi_json::num_of(e, "enable");
    if (!mac || !action || !id || !mday || !hour || !min || !enable) {
        ORVI_LOGW("mac or timeid or action or mday or hour or min or enable is NULL ");
        return false;
    }
    // A value must be whole and inside its range: hour 23 passes, while 23.5 and 24 fail, and
    // enable only takes 0 or 1. The round trip through long long is what catches fractions.
    auto whole = [](const cJSON *n, double lo, double hi) {
        return n->valuedouble >= lo && n->valuedouble <= hi &&
               static_cast<double>(static_cast<long long>(n->valuedouble)) == n->valuedouble;
    };
    if (!mac_usable(mac) || !whole(id, INT32_MIN, INT32_MAX) || !whole(mday, 0, TIMER_PDAY_ILLEGAL - 1) ||
        !whole(hour, 0, 23) || !whole(min, 0, 59) || !whole(enable, 0, 1) ||
        !(cJSON_IsObject(action) || cJSON_IsString(action))) {
        ORVI_LOGW("retained timer of '%.16s' out of range, skipped", mac);
        return false;
    }
    out->mac = mac;
    out->timer_id = static_cast<int32_t>(id->valuedouble);
    out->date_config.pday = static_cast<int>(mday->valuedouble);
    out->date_config.hour = static_cast<int32_t>(hour->valuedouble);
    out->date_config.min = static_cast<int32_t>(min->valuedouble);
    out->enable = static_cast<int32_t>(enable->valuedouble);
    // A string action is kept as it stands; an object is stored as its printed text, which is what
    // timer_node_operate parses later.
    out->cmd = cJSON_IsString(action) ? action->valuestring : print(action);
    return true;
}

}  // namespace

// ---- Store ------------------------------------------------------------------------------------

int timer_app_list_init(timer_app_list_t *list) {
    // Runs under the lock. Clearing reloaded means the next publication is held back
    // (publish_held) until timer_app_list_reload_impl or timer_app_list_reload_done runs.
    if (!list) return -1;
    Lock lk(list->oper_lock);
    list->dev_timer_list.clear();
    list->reloaded = false;
    list->publish_held = false;
    list->held.clear();
    list->deleted_early.clear();
    return 0;
}

// Locks without a scoped guard; each call must be matched by timer_app_list_unlock. The store's
// own functions take this same lock, so none of them may be called while it is held here.
void timer_app_list_lock(timer_app_list_t *list) {
    list->oper_lock.lock();
}

void timer_app_list_unlock(timer_app_list_t *list) {
    list->oper_lock.unlock();
}

// A clock installed in list->clock replaces time(), so tests can drive the due logic. All schedule
// arithmetic works in this frame, shifted by TIMER_FRAME_OFFSET, and local-time breakdowns are
// taken of the shifted value.
time_t timer_frame_now(const timer_app_list_t *list) {
    const time_t now = list && list->clock ? list->clock() : time(nullptr);
    return now + TIMER_FRAME_OFFSET;
}

// A time is "past" only when it is strictly earlier than the current hour and minute, so a
// schedule for the current minute counts as today and comes out due at once.
time_t timer_next_run(time_t frame_now, const orvi_date_t &date, bool after_today, struct tm *out) {
    if (date.pday < 0 || date.pday >= TIMER_PDAY_ILLEGAL) return -1;
    const struct tm now = broken_down(frame_now);
    const bool past = date.hour < now.tm_hour || (date.hour == now.tm_hour && date.min < now.tm_min);
    int days = 0;
    // A one-time schedule runs today if its time is still ahead, otherwise tomorrow, whatever
    // after_today says.
    if (date.pday == SINGLE) {
        days = past ? 1 : 0;
    } else {
        // The search starts at 7, so when no earlier day matches, the same weekday next week is
        // used. Cases: the only set day is today and its time has passed, or after_today is true
        // and only today's bit is set. Example: on Wednesday (wday 3) at 10:00 with only the
        // Monday bit set (1<<1), d=5 gives (3+5)%7 = 1, so the run is 5 days ahead.
        days = 7;
        for (int d = after_today ? 1 : 0; d < 7; ++d) {
            if (d == 0 && past) continue;
            if (date.pday & (1 << ((now.tm_wday + d) % 7))) {
                days = d;
                break;
            }
        }
    }
    // Takes the date n days ahead, then sets the configured time with seconds at 0. tm_isdst = -1
    // lets mktime decide daylight saving for that date. The result is broken down again, so *out
    // matches the returned instant exactly.
    struct tm t = broken_down(frame_now + static_cast<time_t>(days) * 86400);
    t.tm_hour = date.hour;
    t.tm_min = date.min;
    t.tm_sec = 0;
    t.tm_isdst = -1;
    const time_t at = mktime(&t);
    if (out) *out = broken_down(at);
    return at;
}

// Returns the name's length, or 0 on any failure, and leaves *name untouched on failure. The name
// is the printed "opt" array from its first "Sw" up to the next comma, or up to the closing
// bracket if no comma follows, so any characters printed before that delimiter become part of the
// name. It only has to come out the same for every schedule of one switch.
int timer_node_switch_name_get(const char *cmd, std::string *name) {
    json_ptr j(cmd ? cJSON_Parse(cmd) : nullptr);
    if (!j) {
        ORVI_LOGW("node->cmd isn't JSON");
        return 0;
    }
    const cJSON *opt = cJSON_GetObjectItemCaseSensitive(j.get(), "opt");
    if (!opt) {
        ORVI_LOGW("node->cmd haven't opt");
        return 0;
    }
    if (!cJSON_IsArray(opt)) {
        ORVI_LOGW("opt type isn't ARRAY JSON");
        return 0;
    }
    const std::string printed = print(opt);
    const size_t at = printed.find("Sw");
    if (at == std::string::npos) {
        ORVI_LOGW("Not include 'Sw'");
        return 0;
    }
    size_t end = printed.find(',', at);
    if (end == std::string::npos) end = printed.find(']', at);
    if (end == std::string::npos) {
        ORVI_LOGW("'Sw' haven't end");
        return 0;
    }
    // The name must be shorter than TIMER_SWITCH_NAME_MAX. A name of exactly that length is
    // already refused.
    if (end - at >= TIMER_SWITCH_NAME_MAX) {
        ORVI_LOGW("switch name of %zu characters is longer than %d", end - at, TIMER_SWITCH_NAME_MAX - 1);
        return 0;
    }
    *name = printed.substr(at, end - at);
    ORVI_LOGI("'Sw' name is %s", name->c_str());
    return static_cast<int>(name->size());
}

// Exact match on the MAC string. A null MAC finds nothing.
dev_timer_t *timer_dev_timer_get(timer_app_list_t *list, const char *mac) {
    if (!mac) return nullptr;
    for (dev_timer_t &d : list->dev_timer_list)
        if (d.mac == mac) return &d;
    return nullptr;
}

timer_node_t *timer_dev_timer_node_get(dev_timer_t *dev, int32_t timer_id) {
    return dev ? node_in(dev->node, timer_id) : nullptr;
}

timer_multi_node_t *timer_dev_timer_multiNode_get(dev_timer_t *dev, const std::string &switch_name) {
    if (!dev) return nullptr;
    for (timer_multi_node_t &g : dev->multi_node)
        if (g.switch_name == switch_name) return &g;
    return nullptr;
}

timer_node_t *timer_dev_timer_multiNode_node_get(timer_multi_node_t *group, int32_t timer_id) {
    return group ? node_in(group->node, timer_id) : nullptr;
}

// ---- Operations ---------------------------------------------------------------------------------

timer_node_ptr timer_node_create_impl(int32_t timer_id, int pday, int hour, int min, int enable,
                                      const char *cmd) {
    // Validates everything except enable, which is stored as given. timer_app_list_reload_impl's
    // checks only let 0 or 1 reach here from a read-back.
    if (!cmd) {
        ORVI_LOGW("action is NULL");
        return nullptr;
    }
    if (pday < 0 || pday >= TIMER_PDAY_ILLEGAL) {
        ORVI_LOGW("pday is illegal");
        return nullptr;
    }
    if (hour < 0 || hour > 23 || min < 0 || min > 59) {
        ORVI_LOGW("timer %d at %d:%d is not a time of day", timer_id, hour, min);
        return nullptr;
    }
    timer_node_ptr n(new timer_node_t);
    n->timer_id = timer_id;
    n->date_config.pday = pday;
    n->date_config.hour = hour;
    n->date_config.min = min;
    n->enable = enable;
    n->cmd = cmd;
    return n;
}

// Returns -1 for bad arguments, a switch name that cannot be found, or a mode that differs from
// the device's; -2 for an id already present; -3 when the limit is reached; 0 when the schedule
// was added.
int timer_node_Add_impl(timer_app_list_t *list, timer_node_ptr node, const char *mac, int isMultiSwitch,
                        int timers_max) {
    if (!list || !node || !mac_usable(mac) || timers_max <= 0) {
        ORVI_LOGW("list or node or mac is NULL,timers_max <= 0");
        return -1;
    }
    // The switch name comes from the command alone: taken before the lock.
    std::string sw;
    // The switch name is parsed before the lock is taken, so JSON parsing never runs while the
    // store is held.
    if (isMultiSwitch && timer_node_switch_name_get(node->cmd.c_str(), &sw) == 0) {
        ORVI_LOGW("the node haven't legal switch name");
        return -1;
    }
    // The clock is read before the lock, so an injected clock never runs under it.
    const time_t frame_now = timer_frame_now(list);
    Lock lk(list->oper_lock);
    dev_timer_t *dev = timer_dev_timer_get(list, mac);
    timer_node_t *added = nullptr;
    // A device seen for the first time takes its limit and mode from this call. Later calls pass
    // their own timers_max, but only a new switch group records it.
    if (!dev) {
        ORVI_LOGI("create new device timer mac is %s", mac);
        dev_timer_t d;
        d.mac = mac;
        d.timers_max = timers_max;
        d.isMultiSwitchNode = isMultiSwitch ? 1 : 0;
        list->dev_timer_list.push_back(std::move(d));
        dev = &list->dev_timer_list.back();
    } else if (dev->isMultiSwitchNode != (isMultiSwitch ? 1 : 0)) {
        ORVI_LOGW("dev_timer->isMultiSwitchNode is %d,but the parameter is %d", dev->isMultiSwitchNode,
                  isMultiSwitch);
        return -1;
    }
    if (!isMultiSwitch) {
        if (timer_dev_timer_node_get(dev, node->timer_id)) {
            ORVI_LOGW("the %s dev %d timer is exist", mac, node->timer_id);
            return -2;
        }
        if (dev->timer_count >= dev->timers_max) {
            ORVI_LOGW("the %s dev timer count is %d", mac, dev->timer_count);
            return -3;
        }
        added = node.get();
        dev->node.push_back(std::move(node));
    } else {
        // A new switch group starts empty, so it needs neither the duplicate check nor the limit
        // check. For switch groups the device-wide timer_count only counts; each group's own
        // node_count is what is limited.
        timer_multi_node_t *g = timer_dev_timer_multiNode_get(dev, sw);
        if (!g) {
            timer_multi_node_t group;
            group.switch_name = sw;
            group.timers_max = timers_max;
            dev->multi_node.push_back(std::move(group));
            g = &dev->multi_node.back();
        } else if (timer_dev_timer_multiNode_node_get(g, node->timer_id)) {
            ORVI_LOGW("the %s dev %d timer is exist", mac, node->timer_id);
            return -2;
        } else if (g->node_count >= g->timers_max) {
            ORVI_LOGW("the %s dev %s timer count is %d", mac, sw.c_str(), g->node_count);
            return -3;
        }
        added = node.get();
        g->node.push_back(std::move(node));
        ++g->node_count;
    }
    ++dev->timer_count;
    // The mask was already checked when the node was created, so this only fails if the mask
    // changed since. The add still counts as done, with the next run left at its default.
    if (next_from(*added, frame_now, false)) {
        ORVI_LOGI("tid [%d] will execute at %4d-%2d-%2d %2d:%2d:%2d,Weenk %d", added->timer_id,
                  added->date_active_next.tm_year + 1900, added->date_active_next.tm_mon + 1,
                  added->date_active_next.tm_mday, added->date_active_next.tm_hour,
                  added->date_active_next.tm_min, added->date_active_next.tm_sec,
                  added->date_active_next.tm_wday);
    }
    return 0;
}

// Recomputes one schedule's next run from now; -1 if it is not found or its mask is illegal.
int timer_execute_time_set(timer_app_list_t *list, const char *mac, int isMultiSwitch,
                           const char *switch_name, int32_t timer_id) {
    if (!list) return -1;
    const time_t frame_now = timer_frame_now(list);
    Lock lk(list->oper_lock);
    timer_node_t *n = find_node_locked(list, mac, switch_name, timer_id, isMultiSwitch);
    if (!n) {
        ORVI_LOGW("the timer is not exist:");
        if (isMultiSwitch) {
            ORVI_LOGW("multiple switch timer mac:%s,name:%s,id:%d", mac ? mac : "",
                      switch_name ? switch_name : "", timer_id);
        } else {
            ORVI_LOGW("timer mac:%s", mac ? mac : "");
        }
        return -1;
    }
    if (!next_from(*n, frame_now, false)) return -1;
    log_next("", *n);
    return 0;
}

// Everything is validated before the lock is taken. For a multi-switch device the group is looked
// up by the switch named in the new command, so a command naming another switch does not find a
// schedule stored under the old one.
int timer_node_Modify_impl(timer_app_list_t *list, const char *mac, int32_t timer_id, int pday, int hour,
                           int min, int enable, const char *cmd, int isMultiSwitch) {
    if (!list || !mac_usable(mac) || !cmd || pday < 0 || pday >= TIMER_PDAY_ILLEGAL || hour < 0 ||
        hour > 23 || min < 0 || min > 59) {
        ORVI_LOGW("timer %d of '%.16s' not modified: bad arguments", timer_id, mac ? mac : "");
        return -1;
    }
    std::string sw;
    if (isMultiSwitch && timer_node_switch_name_get(cmd, &sw) == 0) {
        ORVI_LOGW("can't get node switch name,cmd is %s", cmd);
        return -1;
    }
    const time_t frame_now = timer_frame_now(list);
    Lock lk(list->oper_lock);
    timer_node_t *n = find_node_locked(list, mac, sw.c_str(), timer_id, isMultiSwitch);
    if (!n) {
        if (isMultiSwitch) {
            ORVI_LOGW("haven't multiNode,mac is %s,switch name %s,timer id is %d", mac, sw.c_str(), timer_id);
        } else {
            ORVI_LOGW("haven't this timer node,mac is %s,timer id is %d", mac, timer_id);
        }
        return -1;
    }
    n->cmd = cmd;
    n->date_config.pday = pday;
    n->date_config.hour = hour;
    n->date_config.min = min;
    n->enable = enable;
    // A disabled schedule keeps its old next run. The due check skips it, and set_enable
    // recomputes it when it is enabled again.
    if (enable && next_from(*n, frame_now, false)) log_next("", *n);
    return 0;
}

// Deleting an id that is not there still returns 0. The only failure is when the id sits in more
// than one switch group.
int timer_app_delete_impl(timer_app_list_t *list, const char *mac, int32_t timer_id, int isMultiSwitch) {
    if (!list || !mac_usable(mac)) return -1;
    Lock lk(list->oper_lock);
    // Until the retained list is read back, a deletion must also hold
    // against that list.
    const bool remembered = !list->reloaded && list->deleted_early.size() < kHeldMax;
    if (remembered) list->deleted_early.emplace_back(mac, timer_id);
    dev_timer_t *dev = timer_dev_timer_get(list, mac);
    if (!dev || dev->timer_count == 0) {
        ORVI_LOGW("this mac haven't any timer!");
        return 0;
    }
    // A multi-switch request on a device that uses the single list falls back to the single list.
    if (!isMultiSwitch || !dev->isMultiSwitchNode) {
        auto it = std::find_if(dev->node.begin(), dev->node.end(),
                               [timer_id](const timer_node_ptr &n) { return n->timer_id == timer_id; });
        if (it == dev->node.end()) {
            ORVI_LOGW("this mac haven't this id timer!");
            return 0;
        }
        dev->node.erase(it);
        --dev->timer_count;
        return 0;
    }
    // The request names no switch, and an id is unique only within a
    // switch: an id held by several switches is not guessed at.
    timer_multi_node_t *owner = nullptr;
    int owners = 0;
    for (timer_multi_node_t &g : dev->multi_node) {
        if (node_in(g.node, timer_id)) {
            owner = owner ? owner : &g;
            ++owners;
        }
    }
    if (owners == 0) {
        ORVI_LOGW("this mac haven't this id timer!");
        return 0;
    }
    // The whole call runs under one lock, so the pair pushed above is still the last one and
    // pop_back takes back exactly that deletion.
    if (owners > 1) {
        ORVI_LOGW("timer id %d of %s is in %d switches and the request names none: not deleted", timer_id,
                  mac, owners);
        if (remembered) list->deleted_early.pop_back();
        return -1;
    }
    ORVI_LOGI("delete %s node id is %d", owner->switch_name.c_str(), timer_id);
    // The owner was found to hold the id just above, so this find always succeeds.
    owner->node.erase(std::find_if(owner->node.begin(), owner->node.end(),
                                   [timer_id](const timer_node_ptr &n) { return n->timer_id == timer_id; }));
    --owner->node_count;
    --dev->timer_count;
    return 0;
}

namespace {
// Enabling recomputes the next run from now, so a schedule switched back on is not judged against
// a next run computed long before. Disabling keeps the stored time.
int set_enable(timer_app_list_t *list, const char *mac, const char *switch_name, int32_t timer_id, int multi,
               int enable) {
    if (!list) return -1;
    const time_t frame_now = timer_frame_now(list);
    Lock lk(list->oper_lock);
    timer_node_t *n = find_node_locked(list, mac, switch_name, timer_id, multi);
    if (!n) {
        ORVI_LOGW("haven't this timer node,mac %s,tid %d", mac ? mac : "", timer_id);
        return -1;
    }
    n->enable = enable;
    if (enable) next_from(*n, frame_now, false);
    return 0;
}
}  // namespace

// Acts on single-list schedules and passes no switch name.
int timer_node_enable(timer_app_list_t *list, const char *mac, int32_t timer_id) {
    return set_enable(list, mac, nullptr, timer_id, 0, 1);
}
int timer_node_disable(timer_app_list_t *list, const char *mac, int32_t timer_id) {
    return set_enable(list, mac, nullptr, timer_id, 0, 0);
}
// Acts on the schedule with this id inside the named switch group.
int timer_multiSwitch_node_enable(timer_app_list_t *list, const char *mac, const char *switch_name,
                                  int32_t timer_id) {
    return set_enable(list, mac, switch_name, timer_id, 1, 1);
}
int timer_multiSwitch_node_disable(timer_app_list_t *list, const char *mac, const char *switch_name,
                                   int32_t timer_id) {
    return set_enable(list, mac, switch_name, timer_id, 1, 0);
}

// Removes held entries for the MAC as well as its schedules. The device record itself stays,
// emptied, and keeps its switch mode for later adds. Returns -1 only when neither a record nor a
// held entry existed.
int timer_dev_timer_delete(timer_app_list_t *list, const char *mac) {
    if (!list || !mac) return -1;
    Lock lk(list->oper_lock);
    const std::string m = mac;
    const size_t held = list->held.size();
    list->held.erase(std::remove_if(list->held.begin(), list->held.end(),
                                    [&m](const timer_held_t &h) { return h.mac == m; }),
                     list->held.end());
    dev_timer_t *dev = timer_dev_timer_get(list, mac);
    if (!dev) return list->held.size() != held ? 0 : -1;
    dev->node.clear();
    dev->multi_node.clear();
    dev->timer_count = 0;
    return 0;
}

// Recomputes every schedule, enabled or not, from one reading of the clock. The count logged
// covers only schedules with a legal mask.
void timer_execute_time_refresh_all_impl(timer_app_list_t *list) {
    if (!list) return;
    const time_t frame_now = timer_frame_now(list);
    Lock lk(list->oper_lock);
    int n = 0;
    for (dev_timer_t &dev : list->dev_timer_list)
        for_each_node(dev, [&](timer_node_t &node) { n += next_from(node, frame_now, false) ? 1 : 0; });
    ORVI_LOGI("the next run of %d timer(s) recomputed from now", n);
}

std::string timer_app_list_get_Timedat_impl(timer_app_list_t *list) {
    if (!list) return "";
    Lock lk(list->oper_lock);
    return timedat_locked(list);
}

// Before the read-back this only marks a publication as held back and returns -1, so the broker's
// retained list is not replaced by a partial list. The text is built under the lock and posted
// after it is released.
int timer_app_list_publish_impl(timer_app_list_t *list) {
    if (!list) return -1;
    std::string text;
    {
        Lock lk(list->oper_lock);
        if (!list->reloaded) {
            ORVI_LOGI("timer list held back until the retained list is read");
            list->publish_held = true;
            return -1;
        }
        text = timedat_locked(list);
    }
    if (text.empty()) return -1;
    return orvi_event_post_text(ORVI_EVENT_TIMER_INFO, text) == 0 ? 0 : -1;
}

// Returns the number of entries added, 0 when a read-back has already happened, and -1 when the
// envelope or the document is malformed.
int timer_app_list_reload_impl(timer_app_list_t *list, const cJSON *payload) {
    if (!list) return -1;
    const cJSON *mac = cJSON_GetObjectItemCaseSensitive(payload, "mac");
    const cJSON *sub = cJSON_GetObjectItemCaseSensitive(payload, "sub");
    const cJSON *mid = cJSON_GetObjectItemCaseSensitive(payload, "mid");
    const cJSON *plain = cJSON_GetObjectItemCaseSensitive(payload, "plaintext");
    if (!cJSON_IsString(mac) || !sub || !mid || !cJSON_IsObject(plain)) {
        ORVI_LOGW("mac_json or sub_json or plaintext_json or mid is null!");
        return -1;
    }
    // The host publishes the list from its own identifier; the home MAC
    // names the home's list too.
    if (product_get_mac_str() != mac->valuestring && product_get_host_mac_str() != mac->valuestring) {
        ORVI_LOGW("the target isn't this machine!");
        return -1;
    }
    const char *t = orvi_json::str_of(plain, "t");
    if (!t) {
        ORVI_LOGW("jt is null!");
        return -1;
    }
    if (std::strcmp(t, "Timedat") != 0) {
        ORVI_LOGW("t isn't Timedat!");
        return -1;
    }
    const cJSON *entries = cJSON_GetObjectItemCaseSensitive(plain, "list");
    if (!cJSON_IsArray(entries)) {
        ORVI_LOGW("jinfolist is null ");
        return -1;
    }
    {
        // Once read, later retained copies are ignored. This includes the host's own publications
        // echoed back by the broker.
        Lock lk(list->oper_lock);
        if (list->reloaded) {
            ORVI_LOGI("timer list read back already: the host's own list is not read again");
            return 0;
        }
    }
    int added = 0;
    size_t waiting = 0;
    const cJSON *e;
    // The lock is taken separately for each step, because add_retained reaches
    // timer_node_Add_impl, which takes the same lock itself.
    cJSON_ArrayForEach(e, entries) {
        timer_held_t entry;
        if (!retained_entry(e, &entry)) continue;
        {
            Lock lk(list->oper_lock);
            if (deleted_early_locked(list, entry.mac, entry.timer_id)) {
                ORVI_LOGI("%s timer %d was deleted before the list was read back: not restored",
                          entry.mac.c_str(), entry.timer_id);
                continue;
            }
        }
        const int rc = add_retained(list, entry);
        if (rc == 0) {
            ++added;
        } else if (rc == -2) {
            ORVI_LOGI("%s timer %d set again since start: that one is kept", entry.mac.c_str(),
                      entry.timer_id);
        } else if (rc == -4) {
            ORVI_LOGW("the target devicer isn't exist,can not add the timer");
            Lock lk(list->oper_lock);
            const bool known = std::any_of(list->held.begin(), list->held.end(), [&](const timer_held_t &h) {
                return h.mac == entry.mac && h.timer_id == entry.timer_id;
            });
            if (!known && list->held.size() < kHeldMax) {
                list->held.push_back(entry);
                ++waiting;
            }
        } else {
            ORVI_LOGW("%s add %d timer failed ", entry.mac.c_str(), entry.timer_id);
        }
    }
    bool publish = false;
    {
        Lock lk(list->oper_lock);
        list->reloaded = true;
        // Publishes when a publication was held back or when anything was added, so the broker's
        // copy reflects what was actually kept.
        publish = list->publish_held || added > 0;
        list->publish_held = false;
    }
    ORVI_LOGI("timer list read back: %d added, %zu waiting for their device", added, waiting);
    if (publish) timer_app_list_publish_impl(list);
    return added;
}

// Ends the wait without a retained list, for example after TIMER_RELOAD_GRACE_MS. It does nothing
// if the list has already been read, and it releases any held publication.
void timer_app_list_reload_done(timer_app_list_t *list) {
    bool publish = false;
    {
        Lock lk(list->oper_lock);
        if (list->reloaded) return;
        list->reloaded = true;
        publish = list->publish_held;
        list->publish_held = false;
    }
    ORVI_LOGI("no retained timer list came: the host's own list is published from now on");
    if (publish) timer_app_list_publish_impl(list);
}

// Each attempt runs on a copy and outside the lock. Entries still waiting for their device stay
// held; any other result, success or failure, removes the entry, so a failing entry is not retried
// forever.
int timer_app_list_held_retry(timer_app_list_t *list) {
    std::vector<timer_held_t> held;
    {
        Lock lk(list->oper_lock);
        held = list->held;
    }
    int added = 0;
    std::vector<std::pair<std::string, int32_t>> done;
    for (const timer_held_t &e : held) {
        const int rc = add_retained(list, e);
        if (rc == -4) continue;
        if (rc == 0) {
            ++added;
            ORVI_LOGI("%s is registered: its timer %d is back", e.mac.c_str(), e.timer_id);
        } else {
            ORVI_LOGW("%s add %d timer failed ", e.mac.c_str(), e.timer_id);
        }
        done.emplace_back(e.mac, e.timer_id);
    }
    if (done.empty()) return 0;
    {
        Lock lk(list->oper_lock);
        list->held.erase(std::remove_if(list->held.begin(), list->held.end(),
                                        [&done](const timer_held_t &h) {
                                            return std::find(done.begin(), done.end(),
                                                             std::make_pair(h.mac, h.timer_id)) != done.end();
                                        }),
                         list->held.end());
    }
    // Reached whenever any entry left the held list, even if every add failed, because the
    // published list must drop those entries.
    timer_app_list_publish_impl(list);
    return added;
}

// Polls every 50 ms on the monotonic clock until the list has been read, returning -1 after
// wait_ms. With wait_ms 0 it checks only once.
int timer_app_list_settle(timer_app_list_t *list, unsigned wait_ms) {
    const uint64_t end = orvi_port_monotonic_ms() + wait_ms;
    for (;;) {
        {
            Lock lk(list->oper_lock);
            if (list->reloaded) break;
        }
        if (orvi_port_monotonic_ms() >= end) {
            ORVI_LOGW("timer list not read back within %u ms: the broker keeps its last list", wait_ms);
            return -1;
        }
        orvi_port_sleep_ms(50);
    }
    std::string text;
    {
        Lock lk(list->oper_lock);
        text = timedat_locked(list);
    }
    // No schedule: nothing to publish, as after a change.
    if (text.empty()) return 0;
    // Straight to the broker rather than through the event loop: the caller
    // copies the broker's store next and must find this list in it.
    return even_dev_ctrl_publish_text(text.c_str(), UDS_TYPE_TIMERINFO) == 0 ? 0 : -1;
}

size_t timer_app_list_held_count(timer_app_list_t *list) {
    Lock lk(list->oper_lock);
    return list->held.size();
}

// Returns -1 when there is no config or no object for the mid, and 5 when timers_max is absent,
// not a number, or outside 0..1000. Fractions are cut off, so 12.7 gives 12. A value of 0 passes
// here, but timer_node_Add_impl then refuses every add.
int orvi_timer_max_quantity_get_impl(const char *mid) {
    const std::shared_ptr<const cJSON> cfg = get_mid_config_json();
    if (!cfg) {
        ORVI_LOGW("mid config json is NULL");
        return -1;
    }
    const cJSON *entry = mid ? cJSON_GetObjectItemCaseSensitive(cfg.get(), mid) : nullptr;
    if (!cJSON_IsObject(entry)) {
        ORVI_LOGW("mid config json haven't mid[%s] key-value", mid ? mid : "");
        return -1;
    }
    const cJSON *max = cJSON_GetObjectItemCaseSensitive(entry, "timers_max");
    if (!cJSON_IsNumber(max)) return 5;
    const double v = max->valuedouble;
    return v >= 0 && v <= 1000 ? static_cast<int>(v) : 5;
}

// ---- Due check ----------------------------------------------------------------------------------

namespace {
// What one due run needs, copied out under the lock so the command can be sent after the lock is
// released.
struct due_t {
    std::string mac;
    int32_t timer_id;
    std::string cmd;
};

// What the due check at `frame_now` makes of one schedule of device `mac`:
// a run (into `due`), a one-time schedule's notice (into `notices`), its
// next run.
void timer_node_check(const std::string &mac, timer_node_t &n, time_t frame_now, int64_t now_min,
                      const struct tm &now_tm, std::vector<due_t> &due, std::vector<std::string> &notices) {
    // Disabled schedules are neither run nor recomputed.
    if (!n.enable) return;
    const bool missed = n.next_minute < now_min;
    // A next run in the past (the process was paused or the clock jumped ahead), or one more than
    // TIMER_NEXT_HORIZON_MIN minutes ahead (the clock was stepped back), is recomputed from now.
    // It can only run if its time is this very minute. Example: due at 08:00, checked at 08:01 on
    // a daily mask: today is past, so it moves to tomorrow and does not run now.
    if (missed || n.next_minute - now_min > TIMER_NEXT_HORIZON_MIN) {
        const struct tm was = n.date_active_next;
        if (!next_from(n, frame_now, false)) return;
        ORVI_LOGW("%s tid [%d] %s %4d-%02d-%02d %02d:%02d: next run recomputed", mac.c_str(), n.timer_id,
                  missed ? "missed its run of" : "runs far ahead of the clock, at", was.tm_year + 1900,
                  was.tm_mon + 1, was.tm_mday, was.tm_hour, was.tm_min);
        log_next("", n);
    }
    if (n.next_minute != now_min) return;
    // Checks happen every 20 seconds, so one minute is seen up to three times. last_minute keeps a
    // schedule from running twice when a change moves its next run back onto the minute just run.
    if (n.last_minute != now_min) {
        due.push_back({mac, n.timer_id, n.cmd});
        n.last_minute = now_min;
        n.date_actived = now_tm;
    } else {
        ORVI_LOGW("%s tid [%d] ran in this minute already", mac.c_str(), n.timer_id);
    }
    // A repeating schedule moves on with after_today, so a weekly one does not land on today
    // again. A one-time schedule is disabled and its notice queued, whether or not it ran in this
    // pass.
    if (n.date_config.pday != SINGLE) {
        if (next_from(n, frame_now, true)) log_next("", n);
    } else {
        n.enable = 0;
        notices.push_back(update_notice(mac, n));
    }
}
}  // namespace

// The frame time, minute index and breakdown are computed once, so every schedule is judged
// against the same minute. Returns the number of runs queued, not the number that succeeded.
int timer_app_check(timer_app_list_t *list, time_t now) {
    if (!list) return 0;
    const time_t frame_now = now + TIMER_FRAME_OFFSET;
    const int64_t now_min = minute_of(frame_now);
    const struct tm now_tm = broken_down(frame_now);
    std::vector<due_t> due;
    std::vector<std::string> notices;
    {
        Lock lk(list->oper_lock);
        for (dev_timer_t &dev : list->dev_timer_list)
            for_each_node(dev, [&](timer_node_t &n) {
                timer_node_check(dev.mac, n, frame_now, now_min, now_tm, due, notices);
            });
    }
    // Commands and notices go out after the lock is released. The list is then republished, since
    // next runs or enable flags have changed.
    for (const due_t &d : due)
        timer_node_operate(d.mac, d.timer_id, d.cmd);
    for (const std::string &text : notices)
        orvi_event_post_text(ORVI_EVENT_TIMER_BROADCAST, text);
    if (!due.empty() || !notices.empty()) timer_app_list_publish_impl(list);
    return static_cast<int>(due.size());
}

// Returns -1 for an empty or non-JSON command, an unregistered device, or a command without both
// "opt" and "p" arrays. Otherwise it returns 0 only when the device handler returns 0.
int timer_node_operate(const std::string &mac, int32_t timer_id, const std::string &cmd) {
    if (cmd.empty()) {
        ORVI_LOGW("cmd is NULL,mac %s,tid %d", mac.c_str(), timer_id);
        return -1;
    }
    json_ptr j(cJSON_Parse(cmd.c_str()));
    if (!j) {
        ORVI_LOGW("json_cmd is NULL,cmd:%s", cmd.c_str());
        return -1;
    }
    const orvi_subdev_ptr dev = product_get_subdev_form_host(mac.c_str());
    if (!dev) {
        ORVI_LOGW("[%s]haven't this device in devilist", mac.c_str());
        return -1;
    }
    const cJSON *opt = cJSON_GetObjectItemCaseSensitive(j.get(), "opt");
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(j.get(), "p");
    if (!cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
        ORVI_LOGW("%s tid %d: the action has no \"opt\" and \"p\" arrays", mac.c_str(), timer_id);
        return -1;
    }
    const orvi_subdev_fields_t f = orvi_subdev_snapshot(dev);
    // A gang of a multi-gang light is addressed by its switch's MAC.
    const std::string target = f.dev_type == DEV_TYPE_TOVRA && mac.size() == 14 ? mac.substr(0, 12) : mac;
    json_ptr packet = orvi_json::new_object();
    cJSON_AddStringToObject(packet.get(), "t", "cmd");
    // Deep copies, because the packet frees its own items while j still owns the originals.
    cJSON_AddItemToObject(packet.get(), "opt", cJSON_Duplicate(opt, 1));
    cJSON_AddItemToObject(packet.get(), "p", cJSON_Duplicate(p, 1));
    cJSON_AddStringToObject(packet.get(), "mac", target.c_str());
    cJSON_AddStringToObject(packet.get(), "sub", target.c_str());
    cJSON_AddStringToObject(packet.get(), "mid", std::string(orvi_field_view(f.mid)).c_str());
    const std::string text = print(packet.get());
    ORVI_LOGI("%s tid [%d] runs", mac.c_str(), timer_id);
    orvi_plain_write("************timer running*******************\n");
    orvi_plain_write("operate command:%s\n", text.c_str());
    const int rc = product_subdev_ctrl_handle(dev, text.c_str(), text.size());
    orvi_plain_write("************timer run done*******************\n");
    return rc == 0 ? 0 : -1;
}

// ---- Notices ------------------------------------------------------------------------------------

int timer_update_inform(const std::string &mac, const timer_node_t &node) {
    // Broadcasts the schedule's current state in the same UpdateTiming form the due check uses.
    return orvi_event_post_text(ORVI_EVENT_TIMER_BROADCAST, update_notice(mac, node));
}

// Broadcasts only the MAC and id of a deleted schedule under "t":"DeleteTiming".
int timer_delete_inform(const std::string &mac, int32_t timer_id) {
    json_ptr j = orvi_json::new_object();
    cJSON_AddStringToObject(j.get(), "t", "DeleteTiming");
    cJSON_AddStringToObject(j.get(), "mac", mac.c_str());
    cJSON_AddNumberToObject(j.get(), "timeid", timer_id);
    return orvi_event_post_text(ORVI_EVENT_TIMER_BROADCAST, print(j.get()));
}
