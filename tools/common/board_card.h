// The board's SD slot as the virtual board makes it: a card is in while its
// device file exists (the daemon's card device, in the board's own /dev),
// and its files live in the card folder, which the board's `mount`
// stand-in binds on the daemon's mount point. The state file keeps
// "present" while a card is in, so the board's boot puts the device file
// back after a stop and start, as a card left in the slot stays in.
#pragma once

#include "orvi_sd_service.h"

constexpr const char *kBoardCardDevice = ORVI_SD_CARD_DEVICE;
constexpr const char *kBoardCardDir = "/vboard/sdcard";  // DIR/vboard/sdcard outside the board
constexpr const char *kBoardCardState = "/vboard/state/sdcard";
