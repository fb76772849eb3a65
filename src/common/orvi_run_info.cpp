// The host run information. Both records sit under one lock and are filled
// into a local copy first, so a reader sees one whole refresh or the one
// before, never half of each.
#include "orvi_run_info.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "event_publish.h"
#include "orvi_json.h"
#include "orvi_lock_order.h"
#include "orvi_log.h"
#include "orvi_product.h"
#include "orvi_seam.h"
#include "orvi_so_config.h"
#include "product_subdev.h"

// Leaf: the records are copied in and out under it, nothing is called.
orvi::Mutex orvi_run_info_mu ORVI_LEAF_LOCK;

namespace {

constexpr long long kDay = 86400, kHour = 3600, kMinute = 60;

// The record last reported, which getters and the publish read; written only by refresh, whole,
// under the lock.
info_2_miniapp_t g_current GUARDED_BY(orvi_run_info_mu){};
info_2_miniapp_t g_compare GUARDED_BY(orvi_run_info_mu){};
// Set through set_host_run_time; the start time is the base of the run time while the clock is
// calibrated.
time_t g_start_time GUARDED_BY(orvi_run_info_mu) = 0;
time_t g_now_time GUARDED_BY(orvi_run_info_mu) = 0;
// Atomic and outside the lock: read while measuring, before the lock is taken.
std::atomic<int> g_net{0};
std::atomic<int (*)(void)> g_minutes{nullptr};

// The model code of the firmware identifier: between its "+" and the "V"
// of the version.
std::string model_code(void) {
    const std::string id = ORVI_FIRMWARE_ID;
    const size_t plus = id.find('+');
    // The last 'V' is taken, so a 'V' inside the model code stays in it: "A+BVCV2" gives "BVC".
    const size_t v = id.rfind('V');
    if (plus == std::string::npos || v == std::string::npos || v <= plus) return "";
    return id.substr(plus + 1, v - plus - 1);
}

// The IP text without the line break it may end in; nothing else is cut.
std::string ip_text(void) {
    std::string ip = product_get_LwIP_ip();
    if (!ip.empty() && ip.back() == '\n') ip.pop_back();
    return ip;
}

std::string so_version(void) {
    std::string ver;
    if (get_soVersion_by_mid(product_get_mid_str().c_str(), ver) != 0 || ver.empty())
        return ORVI_RUN_INFO_DEFAULT_SOVER;
    return ver;
}

struct bus_states {
    int can = 0;
    int unit = 0;
};

bus_states measure_buses(void) {
    bus_states b;
    const product_host_counts_t counts = product_get_host_counts();
    // With no local sub-devices both states stay 0 and both faults are logged.
    if (counts.localCnt > 0) {
        product_subdev_for_each([&](const orvi_subdev_ptr &dev) {
            // Each device is read under its own lock; any one online CAN device sets `can`, and
            // any online RS-485 device or gateway sets `unit`.
            orvi_subdev_locked(dev, [&](orvi_subdev_list_t &d) {
                if (!d.online) return;
                if (d.dev_type == DEV_TYPE_CAN) b.can = 1;
                if (d.dev_type == DEV_TYPE_485 || d.dev_type == DEV_TYPE_MJGATEWAY) b.unit = 1;
            });
        });
    }
    if (!b.can) ORVI_LOGI("@@@@@@@@@@@@@@@@ can fault! @@@@@@@@@@@@@@@@");
    if (!b.unit) ORVI_LOGI("@@@@@@@@@@@@@@@@ 485 fault! @@@@@@@@@@@@@@@@");
    return b;
}

// A fresh record, all but its run time.
info_2_miniapp_t measure(void) {
    info_2_miniapp_t r{};
    // The "V" and four characters fill seven of the eight bytes, leaving one for the terminator.
    host_run_info_copy(r.ver, sizeof r.ver, "V" + product_get_hidver().substr(0, 4));
    host_run_info_copy(r.ipv4, sizeof r.ipv4, ip_text());
    host_run_info_copy(r.soVer, sizeof r.soVer, so_version());
    const std::string code = model_code();
    host_run_info_copy(r.devMap, sizeof r.devMap, code);
    host_run_info_copy(r.devModel, sizeof r.devModel, code);
    r.systemStatus = 1;
    r.net = g_net.load();
    const bus_states b = measure_buses();
    r.can = b.can;
    r.unit = b.unit;
    return r;
}

// The record is measured before the lock is taken, since measuring walks the sub-devices under
// their locks and this lock is a leaf.
void refresh(void) {
    time_t now = 0;
    info_2_miniapp_t r = measure();
    long long seconds;
    if (product_get_time_calibration() == 2) {
        now = time(nullptr);
        time_t start;
        {
            orvi::MutexLock lk(orvi_run_info_mu);
            start = g_start_time;
        }
        // Start 1000 and now 4660 give 3660 s, "0天1时1分"; an unset start or a clock behind it gives
        // 0, shown as one minute.
        seconds = start > 0 && now > start ? static_cast<long long>(now - start) : 0;
        ORVI_LOGI("automatic caculte host tun time");
    } else {
        int (*minutes)(void) = g_minutes.load();
        // A null minutes source counts as 0 minutes.
        seconds = static_cast<long long>(minutes ? minutes() : 0) * kMinute;
        ORVI_LOGI("manual caculte host run time");
    }
    host_run_info_copy(r.runTime, sizeof r.runTime, host_run_time_text(seconds));
    orvi::MutexLock lk(orvi_run_info_mu);
    // The current time is stored only in the calibrated branch, where it was read.
    if (now) g_now_time = now;
    g_current = r;
}

// The new measurement is kept in g_compare and checked against the reported record in the order
// CAN, RS-485, IP, plug-in version; only the first difference is logged.
int compare_impl(void) {
    const info_2_miniapp_t m = measure();
    const char *what = nullptr;
    {
        orvi::MutexLock lk(orvi_run_info_mu);
        g_compare = m;
        if (m.can != g_current.can)
            what = "can status change";
        else if (m.unit != g_current.unit)
            what = "485 status change";
        else if (strcmp(m.ipv4, g_current.ipv4) != 0)
            what = "ip change";
        else if (strcmp(m.soVer, g_current.soVer) != 0)
            what = "soVer change";
    }
    if (!what) {
        ORVI_LOGI("host run info is not change");
        return 0;
    }
    ORVI_LOGI("%s", what);
    // Called after the lock's scope has closed because refresh takes the lock itself; it measures
    // again rather than reusing `m`.
    refresh();
    return 1;
}

info_2_miniapp_t current(void) {
    orvi::MutexLock lk(orvi_run_info_mu);
    return g_current;
}

// Before the first refresh the record is empty: the getters answer what
// the host knows now.
std::string ip_impl(void) {
    const info_2_miniapp_t r = current();
    return r.ipv4[0] ? std::string(r.ipv4) : ip_text();
}
std::string sover_impl(void) {
    const info_2_miniapp_t r = current();
    return r.soVer[0] ? std::string(r.soVer) : so_version();
}
int can_impl(void) {
    return current().can;
}
int rs485_impl(void) {
    return current().unit;
}
int net_impl(void) {
    return g_net.load();
}
int system_status_impl(void) {
    return 1;
}
// The flag picks which of the two times is written.
void run_time_impl(time_t t, int isStartTime) {
    orvi::MutexLock lk(orvi_run_info_mu);
    (isStartTime ? g_start_time : g_now_time) = t;
}

}  // namespace

// Positional, so the order must match the members of orvi_run_info_ops_t.
const orvi_run_info_ops_t orvi_run_info_ops = {
    refresh, compare_impl, ip_impl, sover_impl, can_impl, rs485_impl, net_impl, system_status_impl, run_time_impl,
};

namespace {
orvi_seam<orvi_run_info_ops_t> g_run_info(&orvi_run_info_ops);
}

void orvi_run_info_install(const orvi_run_info_ops_t *ops) {
    g_run_info.install(ops);
}

void orvi_run_info_set_minutes_source(int (*minutes)(void)) {
    g_minutes.store(minutes);
}

// For size 4 and "a天" (four bytes), n is 3, src[3] and src[2] are continuation bytes, so n backs
// off to 1 and only "a" is copied; the remaining bytes are zeroed, which terminates the text.
void host_run_info_copy(char *dst, size_t size, const std::string &src) {
    if (!dst || size == 0) return;
    size_t n = src.size() < size - 1 ? src.size() : size - 1;
    // Back off over continuation bytes so a character is kept whole or left out.
    if (n < src.size())
        while (n > 0 && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80) --n;
    memcpy(dst, src.data(), n);
    memset(dst + n, 0, size - n);
}

// 90061 s gives 1 day, 3661 s left gives 1 hour, and 61 s gives 1 minute: "1天1时1分". Leftover
// seconds are dropped, so 0 to 59 s reads as one minute.
std::string host_run_time_text(long long seconds) {
    if (seconds < 0) seconds = 0;
    long long days = seconds / kDay, hours = seconds % kDay / kHour, minutes = seconds % kHour / kMinute;
    if (days == 0 && hours == 0 && minutes == 0) minutes = 1;
    char text[96];
    snprintf(text, sizeof text, "%lld天%lld时%lld分", days, hours, minutes);
    return text;
}

info_2_miniapp_t host_run_info_snapshot(void) {
    return current();
}

void set_host_run_info(void) {
    g_run_info.get(&orvi_run_info_ops_t::set)();
}

int compare_host_run_info(void) {
    return g_run_info.get(&orvi_run_info_ops_t::compare)();
}

// It always returns 0; the state is read by the next measurement.
int set_host_net(int state) {
    // One line per connect or loss of the cloud link: rare, and what a field
    // engineer reads the host information's "net" against.
    ORVI_LOGI("host net state %d", state);
    g_net.store(state);
    return 0;
}

// The record is refreshed first; the column names and the values are two arrays kept in the same
// order, with the "485" column carrying `unit`, and the publish call's result is returned.
int hostInfo_response_publish(void) {
    set_host_run_info();
    const info_2_miniapp_t r = current();
    orvi_json::json_ptr cols(orvi_json::new_array()), dat(orvi_json::new_array());
    for (const char *name : {"devMap", "devModel", "ipv4", "ver", "soVer", "can", "485", "net", "systemStatus",
                             "runTime"})
        cJSON_AddItemToArray(cols.get(), cJSON_CreateString(name));
    for (const char *text : {r.devMap, r.devModel, r.ipv4, r.ver, r.soVer})
        cJSON_AddItemToArray(dat.get(), cJSON_CreateString(text));
    // The numbers follow the strings in the order can, unit, net, systemStatus, matching the names
    // above.
    for (int n : {r.can, r.unit, r.net, r.systemStatus}) cJSON_AddItemToArray(dat.get(), cJSON_CreateNumber(n));
    cJSON_AddItemToArray(dat.get(), cJSON_CreateString(r.runTime));
    std::unique_ptr<char, decltype(&cJSON_free)> c(cJSON_PrintUnformatted(cols.get()), &cJSON_free);
    std::unique_ptr<char, decltype(&cJSON_free)> d(cJSON_PrintUnformatted(dat.get()), &cJSON_free);
    if (!c || !d) ORVI_NO_MEM(0);
    ORVI_LOGI("[clos] is %s; dat is %s", c.get(), d.get());
    return event_type_1_publish("host/info/resp", c.get(), d.get(), 0, nullptr);
}

std::string get_host_ip_info(void) {
    return g_run_info.get(&orvi_run_info_ops_t::ip)();
}

std::string get_host_sover_info(void) {
    return g_run_info.get(&orvi_run_info_ops_t::sover)();
}

int get_host_can_info(void) {
    return g_run_info.get(&orvi_run_info_ops_t::can)();
}

int get_host_485_info(void) {
    return g_run_info.get(&orvi_run_info_ops_t::rs485)();
}

int get_host_net_info(void) {
    return g_run_info.get(&orvi_run_info_ops_t::net)();
}

int get_host_systemStatus_info(void) {
    return g_run_info.get(&orvi_run_info_ops_t::system_status)();
}

void set_host_run_time(time_t time, int isStartTime) {
    g_run_info.get(&orvi_run_info_ops_t::run_time)(time, isStartTime);
}
