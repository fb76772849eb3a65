// The cloud's publish queues. Status reports can arrive far faster than the
// cloud takes them: a subdevice's older status is worth nothing once a newer
// one waits, so the status queue keeps one message per topic, in the order
// of their latest arrival, and the index finds the one to replace at once.
#include <cstring>

#include "cloud_mqtt_parts.h"
#include "orvi_log.h"
#include "orvi_port.h"

// Example with home "AB": the own topic is "jsonStatus/AB". "jsonStatus/AB" and "jsonStatus/A" are
// prefixes of it, so they go to the control queue. "jsonStatus/AB/CD" is longer than it, so it is
// a subdevice status. A topic without "jsonStatus" is never a status.
bool cloud_pub_queues::is_status(const std::string &topic, const std::string &home_mac) {
    if (topic.find("jsonStatus") == std::string::npos) return false;
    const std::string own = "jsonStatus/" + home_mac;
    const bool prefix_of_own = topic.size() <= own.size() && own.compare(0, topic.size(), topic) == 0;
    return !prefix_of_own;
}

void cloud_pub_queues::push(mqtt_pub_msg_t m, const std::string &home_mac) {
    const bool status = is_status(m.topic, home_mac);
    orvi::MutexLock lk(mu_);
    // The sequence number is drawn under the lock from one counter for both queues, so it orders
    // every push; requeue() relies on it to put taken messages back in their old place.
    m.seq = ++seq_;
    cv_.signal_all();
    if (!status) {
        control_.push_back(std::move(m));
        return;
    }
    // A newer status for a waiting topic removes the old entry and is appended, so the topic moves
    // to the place of its latest arrival. The queue does not grow in this case.
    auto same = by_topic_.find(m.topic);
    if (same != by_topic_.end()) {
        status_.erase(same->second);
        by_topic_.erase(same);
    } else if (status_.size() >= CLOUD_STATUS_QUEUE_MAX) {
        by_topic_.erase(status_.back().topic);
        status_.pop_back();
        ORVI_LOGW("status queue size more than 5000,last one is skipped");
    }
    status_.push_back(std::move(m));
    // The index holds list iterators because a std::list iterator stays valid while other elements
    // are erased. A lookup then removes a topic's entry without a scan.
    by_topic_[status_.back().topic] = std::prev(status_.end());
}

bool cloud_pub_queues::take(mqtt_pub_msg_t &out) {
    return take(out, {});
}

// Control messages ignore `busy`. For statuses, the first entry in list order whose topic is not
// busy is taken, and its index entry goes with it.
bool cloud_pub_queues::take(mqtt_pub_msg_t &out, const std::set<std::string> &busy) {
    orvi::MutexLock lk(mu_);
    if (!control_.empty()) {
        out = std::move(control_.front());
        control_.pop_front();
        return true;
    }
    auto it = status_.begin();
    while (it != status_.end() && busy.count(it->topic)) ++it;
    if (it == status_.end()) return false;
    by_topic_.erase(it->topic);
    out = std::move(*it);
    status_.erase(it);
    return true;
}

void cloud_pub_queues::requeue_status_locked(mqtt_pub_msg_t m) {
    auto same = by_topic_.find(m.topic);
    if (same != by_topic_.end()) {
        // Example: a status with seq 12 is taken, then seq 15 arrives on the same topic.
        // Requeueing 12 finds 15 waiting and drops 12, because the newer report supersedes it.
        if (same->second->seq > m.seq) return;  // a newer one waits
        status_.erase(same->second);
        by_topic_.erase(same);
    }
    auto at = status_.begin();
    while (at != status_.end() && at->seq < m.seq) ++at;
    at = status_.insert(at, std::move(m));
    by_topic_[at->topic] = at;
    if (status_.size() > CLOUD_STATUS_QUEUE_MAX) {
        by_topic_.erase(status_.back().topic);
        status_.pop_back();
        ORVI_LOGW("status queue size more than 5000,last one is skipped");
    }
}

void cloud_pub_queues::requeue(std::vector<mqtt_pub_msg_t> taken, const std::string &home_mac) {
    if (taken.empty()) return;
    orvi::MutexLock lk(mu_);
    for (mqtt_pub_msg_t &m : taken) {
        if (is_status(m.topic, home_mac)) {
            requeue_status_locked(std::move(m));
            continue;
        }
        // Each control message is placed on its own before the first waiting message with a higher
        // seq, so the order of `taken` does not matter.
        auto at = control_.begin();
        while (at != control_.end() && at->seq < m.seq) ++at;
        control_.insert(at, std::move(m));
    }
    cv_.signal_all();
}

void cloud_pub_queues::wait(unsigned ms) {
    wait_for(ms, true, nullptr);
}

uint64_t cloud_pub_queues::pokes() const {
    orvi::MutexLock lk(mu_);
    return pokes_;
}

void cloud_pub_queues::wait_poke(uint64_t seen, unsigned ms) {
    wait_for(ms, false, &seen);
}

// The deadline is computed once, so spurious or unrelated wakeups only shorten the remaining wait.
// wait() compares against pokes_ as it is when the lock is taken; wait_poke() compares against the
// caller's earlier count, so a poke between pokes() and this call returns at once.
void cloud_pub_queues::wait_for(unsigned ms, bool any_message, const uint64_t *seen) {
    const uint64_t until = orvi_port_monotonic_ms() + ms;
    orvi::MutexLock lk(mu_);
    const uint64_t pokes = seen ? *seen : pokes_;
    while (!(any_message && (!control_.empty() || !status_.empty())) && pokes_ == pokes) {
        const uint64_t now = orvi_port_monotonic_ms();
        if (now >= until) return;
        cv_.wait_ms(mu_, static_cast<unsigned>(until - now));
    }
}

void cloud_pub_queues::poke() {
    orvi::MutexLock lk(mu_);
    pokes_++;
    cv_.signal_all();
}

size_t cloud_pub_queues::size(int which) const {
    orvi::MutexLock lk(mu_);
    return which == CLOUD_PUB_CONTROL ? control_.size() : status_.size();
}

std::vector<mqtt_pub_msg_t> cloud_pub_queues::pending(int which) const {
    orvi::MutexLock lk(mu_);
    if (which == CLOUD_PUB_CONTROL) return {control_.begin(), control_.end()};
    return {status_.begin(), status_.end()};
}

void cloud_pub_queues::clear() {
    orvi::MutexLock lk(mu_);
    control_.clear();
    status_.clear();
    by_topic_.clear();
}

int cloud_pub_msg_make(const char *topic, int qos, int retain, const char *payload, size_t length,
                       mqtt_pub_msg_t *out) {
    if (!topic || !payload || length == 0 || !out) {
        ORVI_LOGW("mqtt_publish_api: topic or payload is missing");
        return -1;
    }
    const size_t tlen = strnlen(topic, CLOUD_TOPIC_MAX + 1);
    if (tlen == 0 || tlen > CLOUD_TOPIC_MAX) {
        ORVI_LOGW("mqtt_publish_api: topic empty or longer than %d characters, not published",
                  CLOUD_TOPIC_MAX);
        return -1;
    }
    out->topic.assign(topic, tlen);
    out->qos = qos > 2 ? 2 : (qos < 0 ? 0 : qos);
    out->retain_flag = retain == 1 ? 1 : 0;
    out->payload.assign(payload, strnlen(payload, length));
    return 0;
}
