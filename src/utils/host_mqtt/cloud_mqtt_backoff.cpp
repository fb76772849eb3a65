// The waits between connection attempts. A home's first attempt after a loss
// falls anywhere in an 8 s window, so a fleet that lost its broker together
// reaches it at about an eighth of the fleet a second; the quick retries
// after it are 4 to 8.5 s apart, so whenever the broker returns each home's
// next attempt is at most 8.5 s away, and arrivals stay spread (a retry's
// wait is never shorter than half its longest). Once the quick retries are
// spent the broker is down for longer: the waits grow by half each time up
// to the cap.
#include <cmath>
#include <functional>

#include "cloud_mqtt_parts.h"
#include "orvi_port.h"

namespace {
constexpr unsigned kFirstMinMs = 500, kFirstMaxMs = 8500;
constexpr unsigned kQuickMinMs = 4000, kQuickMaxMs = 8500;
constexpr unsigned kQuickRetries = 5;
}  // namespace

unsigned cloud_backoff::next_ms(unsigned failures) {
    unsigned lo = kFirstMinMs, hi = kFirstMaxMs;
    if (failures > kQuickRetries) {
        const double grown = kQuickMaxMs * std::pow(1.5, static_cast<double>(failures - kQuickRetries));
        hi = grown >= CLOUD_BACKOFF_CAP_MS ? CLOUD_BACKOFF_CAP_MS : static_cast<unsigned>(grown);
        lo = hi / 2;
    } else if (failures > 0) {
        lo = kQuickMinMs;
        hi = kQuickMaxMs;
    }
    return std::uniform_int_distribution<unsigned>(lo, hi)(rng_);
}

uint64_t cloud_backoff_seed(const std::string &host_mac) {
    uint64_t seed = 0;
    // Without the kernel's bytes the identifier alone still tells hosts apart.
    if (!orvi_port_random_bytes(&seed, sizeof seed)) seed = 0x9e3779b97f4a7c15ull;
    return seed ^ std::hash<std::string>()(host_mac);
}
