/*
 * Text parsing for the firmware upgrade: the header block of an HTTP answer, a Content-Range
 * value, the size carried in a download URL's last segment, digests and md5sum-style lines, the
 * version numbers in a card file name and in a firmware id, and archive member names. Only
 * ota_file_md5 reads a file. The download loop and the card upgrade feed raw text in and act on
 * the fields and flags that come out. When the text does not fit, the parsers return false, 0 or
 * an empty field rather than a partial guess.
 */
#include "orvi_ota_parts.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "orvi_ota.h"
#include "orvi_port.h"
#include "orvi_utils.h"

namespace {

std::string trim(const std::string &s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool iequals(const std::string &a, const char *b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    // Equal only when both strings end together, so "none" does not match "nonexistent".
    return i == a.size() && !b[i];
}

bool all_digits(const std::string &s, size_t max_len) {
    // Capping the length keeps strtoull and strtoll on the digits from overflowing: 18 decimal
    // digits stay below 10^18.
    return !s.empty() && s.size() <= max_len &&
           s.find_first_not_of("0123456789") == std::string::npos;
}

// The "filename" parameter of a header value (quoted or not); "" when none.
std::string filename_param(const std::string &value) {
    size_t pos = 0;
    while (pos < value.size()) {
        size_t semi = value.find(';', pos);
        std::string part = trim(value.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
        pos = semi == std::string::npos ? value.size() : semi + 1;
        const size_t eq = part.find('=');
        if (eq == std::string::npos || !iequals(trim(part.substr(0, eq)), "filename")) continue;
        std::string v = trim(part.substr(eq + 1));
        // Surrounding quotes are stripped; a value with only one quote keeps it.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
    }
    return "";
}

// Length of the version number "D[.D]" (1 to 4 digits, then optionally a
// point and 1 to 6 digits) that starts `s`; 0 when none does.
size_t version_prefix(const std::string &s) {
    size_t i = 0;
    while (i < s.size() && i < 5 && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == 0 || i > 4) return 0;
    if (i < s.size() && s[i] == '.') {
        size_t j = i + 1;
        while (j < s.size() && j - i <= 7 && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
        if (j - i - 1 >= 1 && j - i - 1 <= 6) return j;
    }
    return i;
}

// A decimal number of at most 18 digits at `pos`, up to `end` (exclusive).
bool number_at(const std::string &s, size_t pos, size_t end, uint64_t &out) {
    // Empty spans and those over 18 digits are refused, keeping the value inside uint64_t.
    if (end <= pos || end - pos > 18) return false;
    const std::string digits = s.substr(pos, end - pos);
    if (!all_digits(digits, 18)) return false;
    out = std::strtoull(digits.c_str(), nullptr, 10);
    return true;
}

}  // namespace

ota_head_t ota_head_parse(const std::string &head, std::vector<std::string> *lines) {
    ota_head_t h;
    std::istringstream in(head);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        if (line.empty()) continue;
        if (lines) lines->push_back(line);
        if (line.compare(0, 5, "HTTP/") == 0) {
            // A new response (after a redirect or an interim answer) starts afresh.
            h = ota_head_t{};
            const size_t sp = line.find(' ');
            // Example: "HTTP/1.1 206 Partial Content" gives 206.
            if (sp != std::string::npos) h.status = std::strtol(line.c_str() + sp + 1, nullptr, 10);
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = trim(line.substr(0, colon));
        const std::string value = trim(line.substr(colon + 1));
        if (iequals(name, "Accept-Ranges")) {
            h.ranges_none = iequals(value, "none");
        } else if (iequals(name, "Md5")) {
            h.md5 = value;
        } else if (iequals(name, "ETag")) {
            // Only a quoted tag is kept; a weak W/"..." tag or an unquoted one reads as none, and
            // the download's resume check then ignores ETags.
            h.etag = value.size() >= 2 && value.front() == '"' && value.back() == '"' ? value : "";
        } else if (iequals(name, "Content-Range")) {
            h.content_range = value;
        } else if (iequals(name, "Content-Length")) {
            // A length that is not plain digits, or is longer than 18 digits, reads as -1.
            h.content_length = all_digits(value, 18) ? std::strtoll(value.c_str(), nullptr, 10) : -1;
        } else {
            // Any other header with a filename parameter, such as Content-Disposition, sets the
            // name; of several, the last wins.
            const std::string f = filename_param(value);
            if (!f.empty()) h.filename = f;
        }
    }
    return h;
}

bool ota_content_range_parse(const std::string &value, uint64_t &first, uint64_t &last, int64_t &total) {
    const std::string v = trim(value);
    if (v.size() < 6 || !iequals(v.substr(0, 5), "bytes")) return false;
    size_t p = 5;
    if (v[p] != ' ' && v[p] != '\t') return false;
    while (p < v.size() && (v[p] == ' ' || v[p] == '\t')) ++p;
    const size_t dash = v.find('-', p);
    const size_t slash = v.find('/', p);
    if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
    uint64_t t = 0;
    if (!number_at(v, p, dash, first) || !number_at(v, dash + 1, slash, last)) return false;
    if (v.compare(slash + 1, std::string::npos, "*") == 0) {
        total = -1;
    } else if (number_at(v, slash + 1, v.size(), t)) {
        total = static_cast<int64_t>(t);
    } else {
        return false;
    }
    if (last < first) return false;
    // The last byte must lie inside a known total, so "bytes 0-1000/1000" is refused.
    return total < 0 || last < static_cast<uint64_t>(total);
}

uint64_t ota_url_size(const std::string &url) {
    const size_t slash = url.rfind('/');
    const std::string last = slash == std::string::npos ? url : url.substr(slash + 1);
    // A last segment of digits is the package size, e.g. ".../5242880" gives 5242880; any other
    // URL gives 0, which the download treats as no known size.
    return all_digits(last, 18) ? std::strtoull(last.c_str(), nullptr, 10) : 0;
}

bool ota_is_md5(const std::string &text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

bool ota_sd_file_version(const std::string &name, double &version) {
    // The one form of a card's upgrade file: nothing may stand before or after it.
    static const std::string head = "U_" ORVI_OTA_MODEL_CODE "BV", tail = ".tar.gz";
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string v = name.substr(head.size(), name.size() - head.size() - tail.size());
    if (version_prefix(v) != v.size()) return false;
    // Example: "U_HC01BV1.25.tar.gz" gives 1.25; "U_HC01BV1.25x.tar.gz" is refused because the
    // version prefix stops short of the whole text.
    version = std::strtod(v.c_str(), nullptr);
    return true;
}

bool ota_running_version(const std::string &firmware_id, double &version) {
    // The last 'V' and the last ".img" bracket the version, and only its leading number is read:
    // "...V2.10.img" gives 2.1, so versions compare as decimals, not as dotted parts.
    const size_t v = firmware_id.rfind('V');
    const size_t img = firmware_id.rfind(".img");
    if (v == std::string::npos || img == std::string::npos || img <= v + 1) return false;
    const std::string text = firmware_id.substr(v + 1, img - v - 1);
    const size_t n = version_prefix(text);
    if (n == 0) return false;
    version = std::strtod(text.substr(0, n).c_str(), nullptr);
    return true;
}

bool ota_archive_member_ok(const std::string &member) {
    if (member.empty() || member[0] == '/' || member.find('\0') != std::string::npos) return false;
    size_t pos = 0;
    while (pos <= member.size()) {
        size_t slash = member.find('/', pos);
        if (slash == std::string::npos) slash = member.size();
        // Only a whole ".." component is refused: "a/../b" fails while "a/..b" passes; setting pos
        // to size + 1 ends the loop after the last component.
        if (member.compare(pos, slash - pos, "..") == 0 && slash - pos == 2) return false;
        pos = slash + 1;
    }
    return true;
}

std::string ota_member_name(const std::string &member) {
    std::string m = member;
    // Every leading "./" goes, e.g. "././fw.bin" gives "fw.bin".
    while (m.compare(0, 2, "./") == 0)
        m.erase(0, 2);
    return m;
}

bool ota_md5_line_parse(const std::string &line, std::string &digest, std::string &path) {
    std::string l = line;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
        l.pop_back();
    // The line needs 32 hex digits, a space, then a space or '*' (md5sum's text and binary
    // markers), followed by at least one path character.
    if (l.size() < 35 || !ota_is_md5(l.substr(0, 32)) || l[32] != ' ' || (l[33] != ' ' && l[33] != '*'))
        return false;
    digest = l.substr(0, 32);
    path = l.substr(34);
    return !path.empty();
}

int ota_file_md5(const char *path, std::string &out) {
    // Streamed by the utilities: a package of any size costs one buffer.
    return orvi_file_md5_hex(path, out);
}
