// The subcommand table and the option, input and error helpers every
// subcommand shares, so all of them read and fail the same way.
#include "orvictl.h"

#include <cJSON.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "local_mqtt.h"

// A function-local static, so registrations run from other files' static initializers before main
// always find the table constructed, whatever order the files are initialized in.
std::map<std::string, orvictl_command> &orvictl_commands(void) {
    static std::map<std::string, orvictl_command> table;
    return table;
}

// emplace keeps the first entry for a name: registering the same name again leaves the table
// unchanged and returns false.
bool orvictl_register(const orvictl_command &cmd) {
    return orvictl_commands().emplace(cmd.name, cmd).second;
}

void orvictl_print_usage(const orvictl_command &cmd, FILE *to) {
    fprintf(to, "usage: orvictl %s\n  %s\n", cmd.usage, cmd.summary);
}

int orvictl_usage_error(const orvictl_command &cmd, const std::string &message) {
    fprintf(stderr, "orvictl %s: %s\n", cmd.name, message.c_str());
    orvictl_print_usage(cmd);
    return ORVICTL_USAGE;
}

int orvictl_fail(const orvictl_command &cmd, const std::string &message) {
    fprintf(stderr, "orvictl %s: %s\n", cmd.name, message.c_str());
    return ORVICTL_FAIL;
}

orvictl_options::orvictl_options(const orvictl_command &cmd, std::vector<std::string> names)
    : cmd_(cmd), names_(std::move(names)) {}

// Words are taken as option-value pairs, while "-h" or "--help" may appear anywhere and only sets
// the flag. Example: {"--i", "3", "--key=abc"} stores i="3" and key="abc".
bool orvictl_options::parse(const std::vector<std::string> &args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "-h" || a == "--help") {
            help_ = true;
            continue;
        }
        // A lone "--" or any word not starting with "--" is refused, so a subcommand using this
        // parser takes no positional arguments.
        if (a.compare(0, 2, "--") != 0 || a.size() == 2) {
            orvictl_usage_error(cmd_, "unexpected argument '" + a + "'");
            return false;
        }
        std::string name = a.substr(2);
        std::string value;
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.erase(eq);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            orvictl_usage_error(cmd_, "option --" + name + " needs a value");
            return false;
        }
        if (std::find(names_.begin(), names_.end(), name) == names_.end()) {
            orvictl_usage_error(cmd_, "unknown option --" + name);
            return false;
        }
        // A repeated option keeps its last value.
        values_[name] = value;
    }
    return true;
}

std::string orvictl_options::get(const std::string &name, const std::string &fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
}

// Each chunk is checked against the limit before it is appended, so out never grows beyond limit.
// EINTR retries the read, and end of input ends with success, empty input included.
bool orvictl_read_stdin(const orvictl_command &cmd, std::string &out, size_t limit) {
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            orvictl_fail(cmd, std::string("cannot read standard input: ") + strerror(errno));
            return false;
        }
        if (out.size() + static_cast<size_t>(n) > limit) {
            orvictl_fail(cmd, "standard input is larger than " + std::to_string(limit) + " bytes");
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string orvictl_trim(const std::string &s) {
    const char *blanks = " \t\r\n";
    size_t b = s.find_first_not_of(blanks);
    // An empty or all-blank string gives "".
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

bool orvictl_key_ok(const orvictl_command &cmd, const std::string &key) {
    // size() counts bytes, so a key with multibyte UTF-8 characters is measured in bytes.
    if (key.size() == 16) return true;
    orvictl_usage_error(cmd, "--key must be exactly 16 characters (got " + std::to_string(key.size()) + ")");
    return false;
}

// strtol skips leading whitespace and takes a sign. The *end test refuses trailing text, so "12x"
// fails, and "" fails even though strtol gives 0. v is written even when the answer is false.
bool orvictl_parse_long(const std::string &s, long lo, long hi, long &v) {
    char *end = nullptr;
    v = strtol(s.c_str(), &end, 10);
    return !s.empty() && end && *end == '\0' && v >= lo && v <= hi;
}

// A null value or a failed print both give "".
std::string orvictl_print(const cJSON *j) {
    char *t = j ? cJSON_PrintUnformatted(j) : nullptr;
    std::string s = t ? t : "";
    cJSON_free(t);
    return s;
}

// A command that keeps one of these on its stack shuts the local MQTT transport down on every
// return path.
orvictl_transport_closer::~orvictl_transport_closer() {
    local_mqtt_shutdown();
}
