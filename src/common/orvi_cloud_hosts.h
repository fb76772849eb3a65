// The host names of the cloud's HTTPS services: the version service of each
// stage (the dispatch host name chooses: "kf" development, "ts" test, else
// production) and the firmware download host its "upgrade" URLs name. The
// virtual board serves them under these names. Constants only.
#pragma once

inline constexpr char ORVI_OTA_VERSION_HOST_DEV[] = "ota-kf.orvicloud.test";
inline constexpr char ORVI_OTA_VERSION_HOST_TEST[] = "ota-ts.orvicloud.test";
inline constexpr char ORVI_OTA_VERSION_HOST[] = "ota.orvicloud.test";
inline constexpr char ORVI_FIRMWARE_HOST[] = "fw.orvicloud.test";

// The installation-and-maintenance service that keeps the host's backup
// archives, per stage as the restore request names it ("kf" development,
// "test" test, else production), and what the host signs and seals its
// requests with there: the integrator id, the signing key (the "vc" header)
// and the body key (AES-128-ECB, Base64). The virtual board serves all
// three stages under these names.
inline constexpr char ORVI_IMS_HOST_DEV[] = "ims-kf.orvicloud.test";
inline constexpr char ORVI_IMS_HOST_TEST[] = "ims-ts.orvicloud.test";
inline constexpr char ORVI_IMS_HOST[] = "ims.orvicloud.test";
inline constexpr char ORVI_IMS_THIRD_ID[] = "640217";
inline constexpr char ORVI_IMS_SIGN_KEY[] = "Hq7vTz";
inline constexpr char ORVI_IMS_BODY_KEY[] = "m4Rk9pLw2XcV8nQe";
