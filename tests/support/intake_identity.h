// The host identity the request intake's tests (and the fuzz targets that
// drive the intake) run under: fixed home and host identifiers and keys,
// written straight into the identity record, nothing persisted.
#pragma once

#include "orvi_field.h"
#include "orvi_product.h"

namespace intake_test {

inline const char kHomeMac[] = "HOME0000000000A1";
inline const char kHostMac[] = "HOST0000000000B2";
inline const char kRandomKey[] = "rand0123456789ab";
inline const char kHomeKey[] = "home0123456789ab";
inline const char kDevKey[] = "dev00123456789ab";

inline void set_identity() {
    orvi::MutexLock lk(orvi_dev_info_mutex());
    orvi_field_set(orvi_dev_info.home_mac_str, kHomeMac);
    orvi_field_set(orvi_dev_info.host_mac_str, kHostMac);
    orvi_field_set(orvi_dev_info.random_key, kRandomKey);
    orvi_field_set(orvi_dev_info.home_key, kHomeKey);
    orvi_field_set(orvi_dev_info.default_key, ORVI_DEFAULT_KEY);
    orvi_dev_info.is_connected = 0;
}

}  // namespace intake_test
