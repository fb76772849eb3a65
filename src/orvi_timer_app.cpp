// The schedule service's seam: each entry runs the installed table's
// member, the service's own when none was installed.
#include "orvi_timer_app.h"

#include "orvi_seam.h"

namespace {
// The seam starts on the service's own table, so every entry below works before any install;
// orvi_timer_app_install swaps in another table, and null puts the service back.
orvi_seam<orvi_timer_app_ops_t> g_timer_app(&orvi_timer_app_ops);
}

void orvi_timer_app_install(const orvi_timer_app_ops_t *ops) {
    g_timer_app.install(ops);
}

// Each entry looks its member up on every call, so a table installed later takes effect on the
// next call. A member the installed table leaves null falls back to the service's own.
int server_timer_app(void) {
    return g_timer_app.get(&orvi_timer_app_ops_t::server_timer_app)();
}

int app_info_server(void) {
    return g_timer_app.get(&orvi_timer_app_ops_t::app_info_server)();
}

timer_node_ptr timer_node_create(int32_t timer_id, int pday, int hour, int min, int enable, const char *cmd) {
    return g_timer_app.get(&orvi_timer_app_ops_t::node_create)(timer_id, pday, hour, min, enable, cmd);
}

// The schedule arrives by value, so the caller gave it up on the call. It is moved on into the
// chosen member, which owns it whatever the result.
int timer_node_Add(timer_app_list_t *list, timer_node_ptr node, const char *mac, int isMultiSwitch,
                   int timers_max) {
    return g_timer_app.get(&orvi_timer_app_ops_t::node_add)(list, std::move(node), mac, isMultiSwitch,
                                                            timers_max);
}

int timer_node_Modify(timer_app_list_t *list, const char *mac, int32_t timer_id, int pday, int hour, int min,
                      int enable, const char *cmd, int isMultiSwitch) {
    return g_timer_app.get(&orvi_timer_app_ops_t::node_modify)(list, mac, timer_id, pday, hour, min, enable,
                                                               cmd, isMultiSwitch);
}

int timer_app_delete(timer_app_list_t *list, const char *mac, int32_t timer_id, int isMultiSwitch) {
    return g_timer_app.get(&orvi_timer_app_ops_t::app_delete)(list, mac, timer_id, isMultiSwitch);
}

int orvi_timer_max_quantity_get(const char *mid) {
    return g_timer_app.get(&orvi_timer_app_ops_t::max_quantity_get)(mid);
}

std::string timer_app_list_get_Timedat(timer_app_list_t *list) {
    return g_timer_app.get(&orvi_timer_app_ops_t::get_Timedat)(list);
}

// The seam routes even this void entry, so an installed table can observe or stop the refresh.
void timer_execute_time_refresh_all(timer_app_list_t *list) {
    g_timer_app.get (&orvi_timer_app_ops_t::refresh_all)(list);
}

int timer_app_list_publish(timer_app_list_t *list) {
    return g_timer_app.get(&orvi_timer_app_ops_t::list_publish)(list);
}

int timer_app_list_reload(timer_app_list_t *list, const cJSON *payload) {
    return g_timer_app.get(&orvi_timer_app_ops_t::list_reload)(list, payload);
}

// Routed through the seam like the rest, so an installed table's app_empty replaces the clearing
// and its publication.
int orvi_timer_app_empty(const char *mac) {
    return g_timer_app.get(&orvi_timer_app_ops_t::app_empty)(mac);
}
