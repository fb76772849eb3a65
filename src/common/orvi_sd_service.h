// The SD card service: watches the card slot, mounts the card and copies to
// and from it. Not built yet: until start-up installs it, nothing starts and
// the call says "not built". Called once, by start-up.
#pragma once

// Starts the slot monitor. 0 or -1.
int orvi_sd_service_init(void);

// Where the card is mounted while it is used.
#define ORVI_SD_MNT_PATH "/home/root/sdcard"
// 0 when a card is present and mounted (mounting it if needed), else -1.
int orvi_sd_check(void);

typedef struct orvi_sd_service_ops_s {
    int (*init)(void);
    int (*check)(void);
} orvi_sd_service_ops_t;

extern const orvi_sd_service_ops_t orvi_sd_service_not_built;
// Start-up installs the SD card service; null puts "not built" back.
void orvi_sd_service_install(const orvi_sd_service_ops_t *ops);
