/*
 * Answers the production line testers' commands for simsvc. factory_service_handle claims
 * "Factory/cmd/can", "Factory/cmd/485" and "/jsonRequest/.../can" or ".../485" topics, and returns
 * false for every other topic so the caller handles it. A tester command is opened, and only one
 * carrying "on" gets a fixed reply over MQTT. A test node's command, opened with the host's random
 * key, is followed by a status event sent through the event broker's socket. Both paths first ask
 * silent(), which re-reads the control file on every call.
 */
#include "factory_service.h"

#include <cJSON.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "event_msg.h"
#include "local_mqtt.h"
#include "orvi_port.h"
#include "uds_client.h"

namespace {

// True when the control file holds the word "<bus>=silent"; a missing file yields no words, so the
// bus answers.
bool silent(const std::string &bus) {
    std::ifstream f(SIMSVC_FACTORY_CONTROL);
    std::string word;
    while (f >> word)
        if (word == bus + "=silent") return true;
    return false;
}

// One message on the board's event bus, as the line services send theirs.
bool bus_publish(const std::string &topic, const std::string &plain) {
    cJSON *payload = cJSON_Parse(plain.c_str());
    cJSON *msg = event_msg_send_aseemble(0, topic.c_str(), payload, "simsvc", "data", 0);
    if (!msg) return false;
    char *text = cJSON_PrintUnformatted(msg);
    cJSON_Delete(msg);
    if (!text) return false;
    // A fresh socket for each message, closed whether or not the send worked; a short write counts
    // as failure.
    const int fd = uds_client_build(orvi_path(EVENT_BROKER_PATH).c_str());
    const size_t n = strlen(text);
    const bool ok = fd >= 0 && uds_send(fd, text, n) == static_cast<int>(n);
    free(text);
    if (fd >= 0) close(fd);
    return ok;
}

}  // namespace

bool factory_service_handle(const board_keys &keys, const std::string &topic, const std::string &payload,
                            void (*say)(const char *fmt, ...)) {
    std::string bus;
    if (topic == "Factory/cmd/can" || topic == "Factory/cmd/485") {
        // Dropping the 12 characters of "Factory/cmd/" leaves "can" or "485".
        bus = topic.substr(12);
        board_package p = board_open_package(keys, payload);
        if (!p.opened) {
            say("recv %s (does not open): %s", topic.c_str(), payload.c_str());
            return true;
        }
        say("recv %s: %s", topic.c_str(), p.plain.c_str());
        // Only "on" is answered: a second answer would replace the first
        // timing in the host's document.
        if (p.plain.find("\"on\"") == std::string::npos) return true;
        if (silent(bus)) {
            say("factory: the %s tester is silent", bus.c_str());
            return true;
        }
        const std::string answer_topic = bus == "can" ? "Factory/can" : "Factory/485-1";
        const std::string answer = "{\"t\":\"on\",\"r\":200}";
        if (mqtt_event_publish(answer_topic.c_str(), answer.c_str(), answer.size(), 0) == 0)
            say("factory: %s -> %s", answer_topic.c_str(), answer.c_str());
        return true;
    }
    const size_t last = topic.rfind('/');
    // Only a last segment of "can" or "485" is claimed: "/jsonRequest/H/can" gives bus "can",
    // while a device MAC there returns false, leaving the command to the device handling.
    if (topic.compare(0, 13, "/jsonRequest/") != 0 || last == std::string::npos) return false;
    bus = topic.substr(last + 1);
    if (bus != "can" && bus != "485") return false;
    board_package p = board_open_package(keys, payload, keys.random_key);
    say("recv %s (a bus's test command): %s", topic.c_str(), p.opened ? p.plain.c_str() : p.note.c_str());
    // An unopened command is still claimed (true), so it is logged only here.
    if (!p.opened) return true;
    if (silent(bus)) {
        say("factory: the %s service is silent", bus.c_str());
        return true;
    }
    const std::string status_topic = bus + "/status";
    const std::string plain = "{\"t\":\"status\",\"bus\":\"" + bus + "\",\"r\":200}";
    say("factory: %s %s on the event bus", status_topic.c_str(), bus_publish(status_topic, plain) ? "sent" : "NOT sent");
    return true;
}
