// The host names of the cloud's HTTPS services: the version service of each
// stage (the dispatch host name chooses: "kf" development, "ts" test, else
// production) and the firmware download host its "upgrade" URLs name. The
// virtual board serves them under these names. Constants only.
#pragma once

inline constexpr char ORVI_OTA_VERSION_HOST_DEV[] = "ota-kf.orvicloud.test";
inline constexpr char ORVI_OTA_VERSION_HOST_TEST[] = "ota-ts.orvicloud.test";
inline constexpr char ORVI_OTA_VERSION_HOST[] = "ota.orvicloud.test";
inline constexpr char ORVI_FIRMWARE_HOST[] = "fw.orvicloud.test";
