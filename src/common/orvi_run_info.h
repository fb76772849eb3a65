// The host run information: firmware and plug-in versions, IP address, CAN
// and RS-485 bus states, cloud link state and run time, as the periodic host
// status and the app's host information answer report them. Owns the two
// records (last reported, just measured) and the run-time record; any
// thread may call, each record is read and written whole under one lock.
#pragma once

#include <ctime>
#include <string>

// The plug-in version reported when the host's model has none recorded.
#define ORVI_RUN_INFO_DEFAULT_SOVER "V1.00.16"

// A record as reported. Texts are terminated; `runTime` is UTF-8.
typedef struct info_2_miniapp_s {
    char devMap[10];
    char devModel[10];
    char ipv4[16];  // "255.255.255.255" and its terminator
    char ver[8];
    char soVer[44];
    char sdCap[126];
    int can;
    int unit;
    int net;
    int systemStatus;
    char runTime[48];  // "%d天%d时%d分": three bytes a character
} info_2_miniapp_t;

// Refreshes the run information last reported.
void set_host_run_info(void);
// 1 when the CAN state, RS-485 state, IP address or plug-in version changed
// since last reported (the information is then refreshed), else 0.
int compare_host_run_info(void);
// Refreshes and publishes the app's host information on "host/info/resp".
// 0 or -1.
int hostInfo_response_publish(void);
// The cloud link state (1 up, 0 down) reported as "net".
int set_host_net(int state);

std::string get_host_ip_info(void);
std::string get_host_sover_info(void);
int get_host_can_info(void);
int get_host_485_info(void);
int get_host_net_info(void);
int get_host_systemStatus_info(void);
// The run-time record: the host's start time (`isStartTime` 1) or the
// current time (0), in epoch seconds.
void set_host_run_time(time_t time, int isStartTime);
// A copy of the record last reported.
info_2_miniapp_t host_run_info_snapshot(void);

// The run time "%d天%d时%d分" of `seconds`; 0 minutes reads as 1 minute.
std::string host_run_time_text(long long seconds);
// The text of `src` cut to fit `size` bytes with a terminator, never in the
// middle of a UTF-8 character.
void host_run_info_copy(char *dst, size_t size, const std::string &src);

// Start-up hands over the schedule service's count of minutes run, used
// while the clock is not synchronised (null: 0).
void orvi_run_info_set_minutes_source(int (*minutes)(void));

typedef struct orvi_run_info_ops_s {
    void (*set)(void);
    int (*compare)(void);
    std::string (*ip)(void);
    std::string (*sover)(void);
    int (*can)(void);
    int (*rs485)(void);
    int (*net)(void);
    int (*system_status)(void);
    void (*run_time)(time_t time, int isStartTime);
} orvi_run_info_ops_t;

// The run information itself.
extern const orvi_run_info_ops_t orvi_run_info_ops;
// Installs a table; null, or a member the table leaves null, is the run
// information's own.
void orvi_run_info_install(const orvi_run_info_ops_t *ops);
