// The waits between connection attempts. A home's first attempt after a loss
// falls anywhere in a 9 s window, so a fleet that lost its broker together
// reaches it at about a ninth of the fleet a second. Each retry after that
// waits 8 to 9 s, then half as long again after every further failure, up
// to the cap: the retries keep the spread the first draw gave (a narrow
// jitter around a common wait moves no home far from its place), and a
// broker back after a short outage sees every home within 9 s, each once.
#include <algorithm>
#include <cmath>
#include <functional>

#include "cloud_mqtt_parts.h"
#include "orvi_port.h"

namespace {
constexpr unsigned kFirstMinMs = 500, kFirstMaxMs = 9000;
constexpr unsigned kRetryMs = 9000;  // the longest first retry
constexpr double kGrowth = 1.5;
}  // namespace

unsigned cloud_backoff::next_ms(unsigned failures) {
    if (failures == 0) return std::uniform_int_distribution<unsigned>(kFirstMinMs, kFirstMaxMs)(rng_);
    const double grown = kRetryMs * std::pow(kGrowth, static_cast<double>(std::min(failures, 20u) - 1));
    const unsigned hi = grown >= CLOUD_BACKOFF_CAP_MS ? CLOUD_BACKOFF_CAP_MS : static_cast<unsigned>(grown);
    return std::uniform_int_distribution<unsigned>(hi - hi / 9, hi)(rng_);
}

uint64_t cloud_backoff_seed(const std::string &host_mac) {
    uint64_t seed = 0;
    // Without the kernel's bytes the identifier alone still tells hosts apart.
    if (!orvi_port_random_bytes(&seed, sizeof seed)) seed = 0x9e3779b97f4a7c15ull;
    return seed ^ std::hash<std::string>()(host_mac);
}
