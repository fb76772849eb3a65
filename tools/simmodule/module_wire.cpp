/*
 * Simulates the radio module the host talks to over its serial wire. It recognises the AT keywords
 * the host writes, queues each one's acknowledgement, and for control, bypass and IHG payloads
 * changes the simulated devices and queues their status reports. Devices come from word lists
 * through parse_device, which sizes their status from the model table, and replies are built by
 * frame and the helpers that wrap it. on_host_frame is the entry point: it matches the keyword
 * with host_keyword, checks any fixed length, then hands the payload to on_ctrl, on_bypass or
 * on_ihg. Replies and notes go into vectors the caller owns; nothing is sent from here.
 */
#include "module_wire.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace simmodule {
namespace {

// One row per model, found by exact string in model_info; parse_device sizes a device's status
// from len and writes first into status[0].
struct ModelInfo {
    const char *model;
    int len;        // status bytes
    uint8_t first;  // the class byte a fresh device reports first
};

// Status lengths are the ones the host normalises each model's report to;
// the class bytes are the ones the host itself writes into provisional
// records for these kinds of device.
const ModelInfo kModels[] = {
    {"80401", 5, 0x40},  {"80601", 5, 0x40},  {"80501", 8, 0x70},  {"70711", 8, 0x70},  {"70713", 8, 0x70},
    {"80802", 11, 0x80}, {"70314", 7, 0x60},  {"70315", 7, 0x60},  {"70361", 7, 0x60},  {"70362", 7, 0x60},
    {"70710", 7, 0x90},  {"70722", 7, 0x60},  {"70701", 4, 0x10},  {"70702", 4, 0x10},  {"70703", 4, 0x10},
    {"70704", 6, 0x10},  {"80205", 6, 0x50},  {"70720", 3, 0x20},  {"70721", 3, 0x20},  {"70726", 3, 0x20},
    {"70723", 15, 0x30}, {"70727", 2, 0x21},
};

// Linear scan with exact string match; nullptr for an unknown model, which then needs len= in its
// device words.
const ModelInfo *model_info(const std::string &model) {
    for (const ModelInfo &m : kModels)
        if (model == m.model) return &m;
    return nullptr;
}

// What the host writes, longest first where one keyword begins another.
struct HostKeyword {
    const char *keyword;
    // on_host_frame ignores a frame of any other total length, keyword included; AT+TYPE, for
    // example, must be 11 bytes, its 7 keyword bytes and 4 more.
    size_t fixed_len;  // 0: variable
};
const HostKeyword kHostKeywords[] = {
    {"AT+PAIRSTART", 14}, {"AT+PAIRSAVE", 11}, {"AT+PAIRSTOP", 11}, {"AT+SETINFO", 17}, {"AT+MONITOR", 12},
    {"AT+BYPASS", 0},     {"AT+TYPE", 11},     {"AT+CTRL", 0},      {"AT+IHG", 0},
};

// Three bytes high first: 01 02 03 gives 0x010203 (66051); the top byte of the result is always 0.
uint32_t id24(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2]; }

std::string num(unsigned v) { return std::to_string(v); }

// The payload operations of the host's builder library.
enum : uint8_t {
    OP_DEVICE_CONTROL = 0x01,
    OP_BACKLIGHT = 0x02,
    OP_GROUP_CONTROL = 0x03,
    OP_COLOUR_MODE = 0x04,
    OP_MODIFY_ROOM = 0x05,
    OP_STATUS_QUERY = 0x06,
    OP_SCENE_BIND_DEVICE = 0x07,
    OP_SCENE_REMOVE_DEVICE = 0x08,
    OP_SCENE_BIND_PANEL = 0x09,
    OP_SCENE_BIND_SUPER_PANEL = 0x0A,
    OP_SCENE_UNBIND_PANEL = 0x0B,
    OP_SCENE_CONTROL = 0x0C,
};
// OP_GROUP_CONTROL data must begin with the bytes A8 2A or the group command is refused.
constexpr uint16_t kGroupMagic = 0xA82A;
// on_ihg refuses a longer payload, counting its five header bytes.
constexpr size_t kMaxPayload = 50;

// True for 0x01 and 0x07 to 0x0B; on_ihg only notes a group flag that does not fit the address and
// still carries out the operation.
bool op_takes_group_flag(uint8_t op) {
    return op == OP_DEVICE_CONTROL || (op >= OP_SCENE_BIND_DEVICE && op <= OP_SCENE_UNBIND_PANEL);
}

}  // namespace

// -1 for a model missing from the table.
int model_status_len(const std::string &model) {
    const ModelInfo *m = model_info(model);
    return m ? m->len : -1;
}

// Lowercase, two digits a byte, no separators: {0x0A, 0xFF} gives "0aff".
std::string hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 0x0F];
    }
    return s;
}

// Blanks and colons are skipped anywhere, so "aa:bb cc" gives AA BB CC; any other non-hex
// character or an odd digit count fails before out is cleared, leaving it as it was.
bool parse_hex(const std::string &text, Bytes &out) {
    std::string h;
    for (char c : text) {
        if (isspace(static_cast<unsigned char>(c)) || c == ':') continue;
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
        h += c;
    }
    if (h.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < h.size(); i += 2) out.push_back(static_cast<uint8_t>(strtoul(h.substr(i, 2).c_str(), nullptr, 16)));
    return true;
}

// Words are ADDR MAC MODEL then options, where a repeated option wins over an earlier one. The
// status is zero-filled to its length, gets the model's class byte, then any status= bytes from
// byte 0 on, with bytes past the length dropped; initial keeps the result for a reset.
bool parse_device(const std::vector<std::string> &words, Device &d, std::string &err) {
    if (words.size() < 3) {
        err = "a device is ADDR MAC MODEL [silent] [room=N] [status=HEX] [len=N]";
        return false;
    }
    char *end = nullptr;
    // Base 0 takes decimal, 0x hex or leading-0 octal; end must reach the terminator, so "12ab" is
    // refused, as are 0 and values over 65535.
    const unsigned long addr = strtoul(words[0].c_str(), &end, 0);
    if (!end || *end || addr == 0 || addr > 0xFFFF) {
        err = "address " + words[0] + " is not 1..65535";
        return false;
    }
    d.addr = static_cast<uint16_t>(addr);
    Bytes mac;
    if (!parse_hex(words[1], mac) || mac.size() != 6) {
        err = "MAC " + words[1] + " is not 12 hex digits";
        return false;
    }
    memcpy(d.mac, mac.data(), 6);
    d.model = words[2];
    int len = model_status_len(d.model);
    Bytes status;
    bool have_status = false;
    for (size_t i = 3; i < words.size(); ++i) {
        const std::string &w = words[i];
        if (w == "silent") {
            d.silent = true;
        } else if (w.compare(0, 5, "room=") == 0) {
            // Not range-checked: the cast keeps the low byte, so room=300 gives room 44.
            d.room = static_cast<uint8_t>(strtoul(w.c_str() + 5, nullptr, 0));
        } else if (w.compare(0, 4, "len=") == 0) {
            // Overrides the model's length; atoi gives 0 for a non-number, which the check below
            // refuses.
            len = atoi(w.c_str() + 4);
        } else if (w.compare(0, 7, "status=") == 0) {
            if (!parse_hex(w.substr(7), status)) {
                err = "status " + w.substr(7) + " is not hex";
                return false;
            }
            have_status = true;
        } else {
            err = "unknown device word " + w;
            return false;
        }
    }
    // Checked after the loop so that len= can supply a length for a model the table lacks.
    if (len <= 0 || len > 24) {
        err = "model " + d.model + " has no known status length: give len=N (1..24)";
        return false;
    }
    d.status.assign(static_cast<size_t>(len), 0);
    const ModelInfo *m = model_info(d.model);
    if (m) d.status[0] = m->first;
    // status= starts at byte 0, so it also replaces the class byte set just above.
    if (have_status)
        for (size_t i = 0; i < status.size() && i < d.status.size(); ++i) d.status[i] = status[i];
    d.initial = d.status;
    return true;
}

// The keyword's characters without their terminator, then the fields.
Bytes frame(const char *keyword, const Bytes &fields) {
    Bytes f(keyword, keyword + strlen(keyword));
    f.insert(f.end(), fields.begin(), fields.end());
    return f;
}

// Raw report: byte 8 the count of bytes after it, byte 9 0xC1 for an
// address above 255 (0xC0 otherwise), bytes 12 and 13 the address (high,
// low), byte 14 the number of status bytes, the status from byte 15. The
// host reads seven status bytes of any device above 255, so such a report
// carries at least seven.
Bytes status_frame(const Device &d, size_t pad_to) {
    // Address 300 (0x012C) with 5 status bytes: padded to 7, giving keyword bytes 0..7, byte 9 C1,
    // bytes 12..13 01 2C, byte 14 7, status 15..21, 22 bytes in all, so byte 8 becomes 13.
    Bytes st = d.status;
    if (d.addr > 255 && st.size() < 7) st.resize(7, 0);
    Bytes f = frame("AT+MDATA", {0, static_cast<uint8_t>(d.addr > 255 ? 0xC1 : 0xC0), 0, 0,
                                 static_cast<uint8_t>(d.addr >> 8), static_cast<uint8_t>(d.addr & 0xFF),
                                 static_cast<uint8_t>(st.size())});
    f.insert(f.end(), st.begin(), st.end());
    if (pad_to > f.size()) f.resize(pad_to, 0);
    // Computed after padding so the count covers pad bytes; a count over 255 is clamped to 255.
    f[8] = static_cast<uint8_t>(f.size() - 9 > 255 ? 255 : f.size() - 9);
    return f;
}

// The id goes out as three bytes high first, so bits above 24 are dropped; a panel adds its
// address, high first, and the key.
Bytes scene_frame(uint8_t kind, uint32_t id, const Device *panel, uint8_t key) {
    Bytes f = frame("AT+SCENE", {kind, static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
                                 static_cast<uint8_t>(id)});
    if (panel) {
        f.push_back(static_cast<uint8_t>(panel->addr >> 8));
        f.push_back(static_cast<uint8_t>(panel->addr & 0xFF));
        f.push_back(key);
    }
    return f;
}

// Without a device the frame is the bare keyword, which is what autopair sends.
Bytes pair_frame(const Device *d) {
    Bytes f = frame("AT+PAIRSUCC");
    if (d) {
        f.insert(f.end(), d->mac, d->mac + 6);
        f.push_back(static_cast<uint8_t>(d->addr >> 8));
        f.push_back(static_cast<uint8_t>(d->addr & 0xFF));
    }
    return f;
}

// "AT+RSPC", a kind byte, a reserved byte, the MAC's length, then the MAC
// from byte 10.
Bytes mac_frame(const uint8_t mac[6]) {
    // Bytes 7, 8 and 9 are 01 00 06, since the keyword takes bytes 0 to 6.
    Bytes f = frame("AT+RSPC", {0x01, 0x00, 0x06});
    f.insert(f.end(), mac, mac + 6);
    return f;
}

// First device with the address; a later duplicate is never found.
Device *Module::find(uint16_t addr) {
    for (Device &d : devices)
        if (d.addr == addr) return &d;
    return nullptr;
}

// A prefix match, so bytes after the keyword are allowed. partial is set when the frame is shorter
// than some keyword and agrees with its start; it only matters on a false return, since a full
// match returns at once.
bool Module::host_keyword(const uint8_t *p, size_t n, std::string &keyword, size_t &fixed_len, bool &partial) {
    partial = false;
    for (const HostKeyword &k : kHostKeywords) {
        const size_t kl = strlen(k.keyword);
        if (n >= kl && memcmp(p, k.keyword, kl) == 0) {
            keyword = k.keyword;
            fixed_len = k.fixed_len;
            return true;
        }
        if (n < kl && memcmp(p, k.keyword, n) == 0) partial = true;
    }
    return false;
}

// Silent devices never report; every report is padded to long_len.
void Module::report(const Device &d, std::vector<Reply> &out) const {
    if (d.silent) return;
    out.push_back({status_frame(d, long_len), true});
}

// Copies the control bytes over the status from byte 0 on, as many as fit; the rest stays, and a
// report goes out even when n is 0.
void Module::apply(Device &d, const uint8_t *ctl, size_t n, std::vector<Reply> &out) const {
    for (size_t i = 0; i < n && i < d.status.size(); ++i) d.status[i] = ctl[i];
    report(d, out);
}

// A device confirms a scene command with its status whose first byte's
// low four bits are 2.
void Module::confirm(const Device &d, std::vector<Reply> &out) const {
    if (d.silent) return;
    // Changes a copy so the stored status keeps its low bits: a class byte 0x61 is reported as
    // 0x62 and stays 0x61.
    Device c = d;
    c.status[0] = static_cast<uint8_t>((c.status[0] & 0xF0) | 0x02);
    out.push_back({status_frame(c, long_len), true});
}

// Each device holding the id applies its bound bytes; silent devices are counted in the note
// though they report nothing.
void Module::run_scene(uint32_t id, std::vector<Reply> &out, std::vector<std::string> &notes) {
    unsigned n = 0;
    for (Device &d : devices) {
        auto it = d.scenes.find(id);
        if (it == d.scenes.end()) continue;
        ++n;
        apply(d, it->second.data(), it->second.size(), out);
    }
    notes.push_back("scene " + num(id) + " run on " + num(n) + " device(s)");
}

void Module::on_host_frame(const Bytes &f, std::vector<Reply> &out, std::vector<std::string> &notes) {
    std::string kw;
    size_t fixed = 0;
    bool partial = false;
    if (!host_keyword(f.data(), f.size(), kw, fixed, partial)) {
        notes.push_back("unknown frame ignored");
        return;
    }
    // The whole frame is measured, keyword included: AT+PAIRSTART must be its 12 keyword bytes and
    // 2 more.
    if (fixed && f.size() != fixed) {
        notes.push_back(kw + " of " + num(static_cast<unsigned>(f.size())) + " bytes (not " +
                        num(static_cast<unsigned>(fixed)) + ") ignored");
        return;
    }
    if (kw == "AT+TYPE") {
        // The type query is what tells the host who the module is: its MAC
        // follows the acknowledgement.
        out.push_back({frame("AT+ACKTYPE"), false});
        out.push_back({mac_frame(mac), false});
    } else if (kw == "AT+SETINFO") {
        // Bytes 11 to 14, present because of the 17-byte check; byte 10 and bytes 15 and 16 are
        // not read.
        network_key.assign(f.begin() + 11, f.begin() + 15);
        notes.push_back("network key " + hex(network_key));
        out.push_back({frame("AT+ACKSET"), false});
    } else if (kw == "AT+PAIRSTART") {
        pairing = true;
        out.push_back({frame("AT+ACKSTART"), false});
        if (autopair) {
            notes.push_back("paired at once (autopair)");
            // An AT+PAIRSUCC with no MAC or address follows the start acknowledgement at once.
            out.push_back({pair_frame(nullptr), true});
        }
    } else if (kw == "AT+PAIRSAVE") {
        out.push_back({frame("AT+ACKSAVE"), false});
    } else if (kw == "AT+PAIRSTOP") {
        pairing = false;
        // The stop acknowledgement carries one result byte after its keyword.
        out.push_back({frame("AT+ACKSTOP", {0x00}), false});
    } else if (kw == "AT+MONITOR") {
        // The 12-byte check guarantees f[10] exists; a wrong byte there is only noted and still
        // acknowledged.
        if (f[10] != ' ') notes.push_back("monitor frame without its blank");
        out.push_back({frame("AT+ACKMON"), false});
    } else if (kw == "AT+CTRL") {
        out.push_back({frame("AT+ACKCTRL"), false});
        // The acknowledgement is queued before any report on_ctrl adds; the payload starts after
        // the 7 keyword bytes and may be empty.
        on_ctrl(f.data() + 7, f.size() - 7, out, notes);
    } else if (kw == "AT+BYPASS") {
        out.push_back({frame("AT+ACKBYP"), false});
        on_bypass(f.data() + 9, f.size() - 9, out, notes);
    } else if (kw == "AT+IHG") {
        // Acknowledged even when the payload is then refused; a length byte of 6 needs a 13-byte
        // frame.
        out.push_back({frame("AT+ACKIHG"), false});
        if (f.size() < 7) {
            notes.push_back("AT+IHG without its length byte");
            return;
        }
        const size_t n = f[6];
        if (f.size() != 7 + n) {
            notes.push_back("AT+IHG length byte " + num(static_cast<unsigned>(n)) + " but " +
                            num(static_cast<unsigned>(f.size() - 7)) + " payload bytes: not applied");
            return;
        }
        on_ihg(f.data() + 7, n, out, notes);
    }
}

// Host-built control frames: [L, kind, address, ...]. The address is one
// byte for addresses up to 255; a frame one byte longer than that form
// carries it as two bytes, high first, which is how an address above 255
// is reached.
void Module::on_ctrl(const uint8_t *p, size_t n, std::vector<Reply> &out, std::vector<std::string> &notes) {
    // Any length byte is taken here: 04 0B 00 00 07 runs scene 7.
    if (n >= 5 && p[1] == 0x0B) {  // the factory test scene: [04 0B id(3)]
        run_scene(id24(p + 2), out, notes);
        return;
    }
    // The host's own form: a length byte, the kind 0x02 and one address
    // byte; above address 255 the kind is 0x82, the address two bytes (high
    // first) and the length byte one more.
    const bool wide = n >= 4 && p[1] == 0x82;
    if (n < 4 || (p[1] != 0x02 && !wide)) {
        notes.push_back("AT+CTRL payload " + hex(p, n) + " not understood");
        return;
    }
    size_t one_byte_form = 0;
    // The wide form's length byte is one more, so taking 1 off maps it to the one-byte form's: 05
    // 82 01 2C 01 gives lead 4, needs n 5 and reaches address 300.
    const uint8_t lead = static_cast<uint8_t>(wide ? p[0] - 1 : p[0]);
    switch (lead) {
    case 0x04: one_byte_form = 4; break;  // switch group on/off, or reset (0x90)
    case 0x05: one_byte_form = 6; break;  // room set: 0x80 key room
    case 0x08: one_byte_form = 9; break;  // curtain group: 00 percent 00 flag 00 00
    default: break;
    }
    // Lead 4 needs 4 bytes (length, kind, address, value), lead 5 needs 6, lead 8 needs 9, each
    // one more in the wide form.
    if (!one_byte_form || n != one_byte_form + (wide ? 1 : 0)) {
        notes.push_back("AT+CTRL payload " + hex(p, n) + " not understood");
        return;
    }
    const uint16_t addr = wide ? static_cast<uint16_t>(p[2] << 8 | p[3]) : p[2];
    const uint8_t *rest = p + (wide ? 4 : 3);
    Device *d = find(addr);
    if (!d) {
        notes.push_back("AT+CTRL for address " + num(addr) + ": no such device");
        return;
    }
    // Restores the status parse_device built and drops scene and key bindings; the room is kept.
    if (lead == 0x04 && rest[0] == 0x90) {
        d->status = d->initial;
        d->scenes.clear();
        d->keys.clear();
        notes.push_back("device " + num(addr) + " reset");
        report(*d, out);
    } else if (lead == 0x04) {
        // The switch value goes into status byte 1, after the class byte; a one-byte status is
        // unchanged but still reported.
        if (d->status.size() >= 2) d->status[1] = rest[0];
        report(*d, out);
    } else if (lead == 0x05) {
        // The room is rest[2]; the 0x80 at rest[0] is not checked.
        d->room = rest[2];
        notes.push_back("device " + num(addr) + " key " + num(rest[1]) + " room " + num(rest[2]));
        report(*d, out);
    } else {
        // The curtain percent, rest[1], goes into status byte 2.
        if (d->status.size() >= 3) d->status[2] = rest[1];
        report(*d, out);
    }
}

// Status query of a list: [00 40 mask high base bitmap...]; bit b of map
// byte i names address base + 8i + b. The host leaves the high byte 0, so
// base + 8i + b reaches past 255 only through the bit map.
void Module::on_bypass(const uint8_t *p, size_t n, std::vector<Reply> &out, std::vector<std::string> &notes) {
    if (n < 6 || p[0] != 0x00 || p[1] != 0x40) {
        notes.push_back("AT+BYPASS payload " + hex(p, n) + " not understood");
        return;
    }
    // The mask byte p[2] is not read. Base 0 with map bytes 05 01 names addresses 0, 2 and 8;
    // address 0 never matches, since parse_device refuses it.
    const unsigned base = static_cast<unsigned>(p[3]) << 8 | p[4];
    for (size_t i = 5; i < n; ++i)
        for (unsigned b = 0; b < 8; ++b) {
            if (!(p[i] >> b & 1)) continue;
            const unsigned a = base + static_cast<unsigned>(i - 5) * 8 + b;
            // A high base with a long map could pass 65535; those addresses are skipped.
            Device *d = a <= 0xFFFF ? find(static_cast<uint16_t>(a)) : nullptr;
            if (d) report(*d, out);
        }
}

void Module::on_ihg(const uint8_t *p, size_t n, std::vector<Reply> &out, std::vector<std::string> &notes) {
    if (n == 1 && p[0] == 0xFF) {
        notes.push_back("whole-network scene broadcast");
        return;
    }
    // Five header bytes are needed: op, address high and low, group flag, data count.
    if (n < 5 || n > kMaxPayload || p[0] == 0xFF) {
        notes.push_back("payload " + hex(p, n) + " not understood");
        return;
    }
    const uint8_t op = p[0];
    const uint16_t addr = static_cast<uint16_t>(p[1] << 8 | p[2]);
    const uint8_t group = p[3];
    const size_t dn = p[4];
    const uint8_t *data = p + 5;
    // An 8-byte payload must carry a data count of 3.
    if (5 + dn != n) {
        notes.push_back("payload data count " + num(static_cast<unsigned>(dn)) + " but " +
                        num(static_cast<unsigned>(n - 5)) + " data bytes: not applied");
        return;
    }
    if (op_takes_group_flag(op) && group != (addr > 255 ? 1 : 0))
        notes.push_back("payload group flag " + num(group) + " does not fit address " + num(addr));
    // Looks the address up and notes a miss, so each case below only acts on a found device.
    auto device = [&]() -> Device * {
        Device *d = find(addr);
        if (!d) notes.push_back("payload op " + num(op) + " for address " + num(addr) + ": no such device");
        return d;
    };
    // The least data count an operation reads; a shorter one is noted and skipped.
    auto need = [&](size_t k) {
        if (dn >= k) return true;
        notes.push_back("payload op " + num(op) + " with " + num(static_cast<unsigned>(dn)) + " data bytes: too short");
        return false;
    };
    switch (op) {
    case OP_DEVICE_CONTROL:
        if (Device *d = device()) apply(*d, data, dn, out);
        break;
    case OP_BACKLIGHT:
        if (!need(1)) break;
        if (Device *d = device()) {
            notes.push_back("device " + num(addr) + " backlight " + num(data[0]));
            report(*d, out);
        }
        break;
    case OP_GROUP_CONTROL: {
        if (!need(2)) break;
        const uint16_t magic = static_cast<uint16_t>(data[0] << 8 | data[1]);
        if (magic != kGroupMagic) {
            notes.push_back("group control without its magic word");
            break;
        }
        // The group command is the lights': it carries what follows a
        // light's class byte (power or brightness, or the colour bytes), so
        // the room's other devices let it pass.
        for (Device &d : devices) {
            // Address 0 means every room; only devices whose class byte is 0x60 or 0x90 take the
            // command.
            if ((addr != 0 && d.room != addr) || d.status.empty() || (d.status[0] != 0x60 && d.status[0] != 0x90))
                continue;
            // The bytes after the magic word go to the status from byte 1: with 4 data bytes,
            // data[2] and data[3] become status[1] and status[2].
            for (size_t i = 2; i < dn && i - 1 < d.status.size(); ++i) d.status[i - 1] = data[i];
            report(d, out);
        }
        break;
    }
    case OP_COLOUR_MODE:
        if (!need(1)) break;
        if (Device *d = device()) {
            // need(1) makes dn - 1 at least 0, so the colour bytes may be empty.
            notes.push_back("device " + num(addr) + " colour mode " + hex(data + 1, dn - 1) + " speed " + num(data[0]));
            report(*d, out);
        }
        break;
    case OP_MODIFY_ROOM:
        if (!need(1)) break;
        if (Device *d = device()) {
            d->room = data[0];
            report(*d, out);
        }
        break;
    case OP_STATUS_QUERY: {
        if (!need(2)) break;
        const size_t count = data[1];
        // data[0] is not read; each address takes two bytes, high first, so 2 addresses need 6
        // data bytes.
        if (dn != 2 + 2 * count) {
            notes.push_back("status query of " + num(static_cast<unsigned>(count)) + " addresses in " +
                            num(static_cast<unsigned>(dn)) + " data bytes");
            break;
        }
        for (size_t i = 0; i < count; ++i) {
            Device *d = find(static_cast<uint16_t>(data[2 + 2 * i] << 8 | data[3 + 2 * i]));
            if (d) report(*d, out);
        }
        break;
    }
    case OP_SCENE_BIND_DEVICE:
        if (!need(3)) break;
        if (Device *d = device()) {
            // The bytes after the 3-byte id are stored and applied; the confirmation is queued
            // first, so it carries the status as it was before.
            d->scenes[id24(data)] = Bytes(data + 3, data + dn);
            confirm(*d, out);
            apply(*d, data + 3, dn - 3, out);
        }
        break;
    case OP_SCENE_REMOVE_DEVICE:
        if (!need(3)) break;
        if (Device *d = device()) {
            d->scenes.erase(id24(data));
            confirm(*d, out);
        }
        break;
    case OP_SCENE_BIND_PANEL:
    case OP_SCENE_BIND_SUPER_PANEL:
        if (!need(4)) break;
        if (Device *d = device()) {
            // A key already bound is rebound to the new scene id.
            d->keys[data[3]] = id24(data);
            confirm(*d, out);
        }
        break;
    case OP_SCENE_UNBIND_PANEL:
        if (!need(4)) break;
        if (Device *d = device()) {
            d->keys.erase(data[3]);
            confirm(*d, out);
        }
        break;
    case OP_SCENE_CONTROL:
        if (!need(3)) break;
        // Runs on every device holding the id, whatever the address field says.
        run_scene(id24(data), out, notes);
        break;
    default: notes.push_back("payload op " + num(op) + " unknown"); break;
    }
}

}  // namespace simmodule
