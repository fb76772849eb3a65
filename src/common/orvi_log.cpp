// Log lines are formatted whole into one buffer and leave in a single write
// to standard output, so lines from different threads never interleave.
// The time stamp is a cached epoch second refreshed by the one-second timer;
// it is broken down at print time so readers never see a torn struct.
//
// The log must survive a flood from outside: a line keeps at most
// ORVI_LOG_TEXT_MAX bytes of its message (received packets are logged as
// they came), and each warning or error call site may print a burst and then
// a steady trickle; what it could not print is counted and reported by its
// next line that gets through.
//
// Nor may outside text forge lines: what a conversion brings into a line
// (%s, %c: packets, topics, payloads, names, file contents) has its control
// characters escaped, so a packet holding a line feed cannot start a line of
// its own nor an escape byte steer a terminal. The format's own text is the
// program's and stays as it stands, line breaks included.
#include "orvi_log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>
#include <type_traits>

#include "orvi_lock_order.h"
#include "orvi_system.h"

std::atomic<int> orvi_set_log{ORVI_LOG_INFO};
std::atomic<int> log_level{48};

orvi::Mutex orvi_log_sites_mu;

void orvi_log_escape_append(std::string &out, const char *p, size_t n) {
    size_t clean = 0;  // start of the run of bytes taken as they are
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c >= 0x20 && c != 0x7f) continue;
        out.append(p + clean, i - clean);
        clean = i + 1;
        if (c == '\n') {
            out.append("\\n");
        } else if (c == '\r') {
            out.append("\\r");
        } else if (c == '\t') {
            out.append("\\t");
        } else {
            static const char kHex[] = "0123456789abcdef";
            const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
            out.append(esc, sizeof esc);
        }
    }
    out.append(p + clean, n - clean);
}

namespace {
// Epoch seconds of the last refresh, already shifted to UTC+8.
std::atomic<long long> g_real_time{0};

void write_all(const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(STDOUT_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// printf output of one conversion `spec` into `out`.
template <class T>
void append_one(std::string &out, const std::string &spec, T v) {
    char small[128];
    int n = snprintf(small, sizeof small, spec.c_str(), v);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
        return;
    }
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(n) + 1);
    snprintf(&out[at], static_cast<size_t>(n) + 1, spec.c_str(), v);
    out.resize(at + static_cast<size_t>(n));
}

// The text of one conversion (%s, %c) into `out`, escaped.
template <class T>
void append_one_escaped(std::string &out, const std::string &spec, T v) {
    std::string text;
    append_one(text, spec, v);
    orvi_log_escape_append(out, text.data(), text.size());
}

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kLongDouble, kIntMax, kSize, kPtrDiff };

// printf of `fmt` into `out`: the format's own text as it stands, the text
// of %s and %c conversions escaped, numbers as printf writes them. False
// (with `out` as it was) for a format it does not walk: one with positional
// arguments.
bool append_format(std::string &out, const char *fmt, va_list ap) {
    const size_t start = out.size();
    const int saved_errno = errno;
    const char *p = fmt;
    for (;;) {
        const char *pct = std::strchr(p, '%');
        if (!pct) {
            out.append(p);
            return true;
        }
        out.append(p, static_cast<size_t>(pct - p));
        p = pct + 1;
        if (*p == '%') {
            out.push_back('%');
            ++p;
            continue;
        }
        std::string spec = "%";
        bool plain = true;  // no flag, width, precision or length: "%s" as it stands
        while (*p && std::strchr("-+ #0'I", *p)) {
            spec.push_back(*p++);
            plain = false;
        }
        if (*p == '*') {
            spec += std::to_string(va_arg(ap, int));
            ++p;
            plain = false;
        } else {
            while (*p >= '0' && *p <= '9') {
                spec.push_back(*p++);
                plain = false;
            }
        }
        if (*p == '$') {
            out.resize(start);
            return false;
        }
        long precision = -1;
        if (*p == '.') {
            ++p;
            plain = false;
            if (*p == '*') {
                const int v = va_arg(ap, int);
                ++p;
                if (v >= 0) precision = v;
            } else {
                precision = 0;
                while (*p >= '0' && *p <= '9')
                    precision = std::min(precision * 10 + (*p++ - '0'), long{INT32_MAX});
            }
            if (precision >= 0) spec += "." + std::to_string(precision);
        }
        Length len = Length::kNone;
        const char *len_at = p;
        static const struct {
            char letter;
            Length len;
        } kOneLetter[] = {{'q', Length::kLongLong}, {'L', Length::kLongDouble}, {'j', Length::kIntMax},
                          {'z', Length::kSize},     {'t', Length::kPtrDiff}};
        if (*p == 'h') {
            len = *++p == 'h' ? (++p, Length::kChar) : Length::kShort;
        } else if (*p == 'l') {
            len = *++p == 'l' ? (++p, Length::kLongLong) : Length::kLong;
        } else {
            for (const auto &one : kOneLetter) {
                if (*p != one.letter) continue;
                len = one.len;
                ++p;
                break;
            }
        }
        spec.append(len_at, static_cast<size_t>(p - len_at));
        if (len != Length::kNone) plain = false;
        const char conv = *p;
        if (conv == '\0') return true;
        ++p;
        spec.push_back(conv);
        switch (conv) {
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X': {
                // The argument as its length makes it, signed or not.
                const bool is_signed = conv == 'd' || conv == 'i';
#define ORVI_LOG_INTEGER(S, U) \
    (is_signed ? append_one(out, spec, va_arg(ap, S)) : append_one(out, spec, va_arg(ap, U)))
                if (len == Length::kLong)
                    ORVI_LOG_INTEGER(long, unsigned long);
                else if (len == Length::kLongLong)
                    ORVI_LOG_INTEGER(long long, unsigned long long);
                else if (len == Length::kIntMax)
                    ORVI_LOG_INTEGER(intmax_t, uintmax_t);
                else if (len == Length::kSize)
                    ORVI_LOG_INTEGER(ssize_t, size_t);
                else if (len == Length::kPtrDiff)
                    ORVI_LOG_INTEGER(ptrdiff_t, std::make_unsigned_t<ptrdiff_t>);
                else
                    ORVI_LOG_INTEGER(int, unsigned);
#undef ORVI_LOG_INTEGER
                break;
            }
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (len == Length::kLongDouble)
                    append_one(out, spec, va_arg(ap, long double));
                else
                    append_one(out, spec, va_arg(ap, double));
                break;
            case 'p':
                append_one(out, spec, va_arg(ap, void *));
                break;
            case 'n':
                (void)va_arg(ap, void *);  // counts nothing into a log line
                break;
            case 'm': {
                const char *text = strerror(saved_errno);
                orvi_log_escape_append(out, text, std::strlen(text));
                break;
            }
            case 'c':
            case 'C':
                if (len == Length::kLong || conv == 'C')
                    append_one_escaped(out, spec, va_arg(ap, wint_t));
                else
                    append_one_escaped(out, spec, va_arg(ap, int));
                break;
            case 's':
            case 'S':
                if (len == Length::kLong || conv == 'S') {
                    append_one_escaped(out, spec, va_arg(ap, const wchar_t *));
                    break;
                }
                if (const char *s = va_arg(ap, const char *); !s) {
                    append_one_escaped(out, spec, s);
                } else if (plain) {
                    orvi_log_escape_append(out, s, std::strlen(s));
                } else if (spec == "%." + std::to_string(precision) + "s") {
                    orvi_log_escape_append(out, s, strnlen(s, static_cast<size_t>(precision)));
                } else {
                    append_one_escaped(out, spec, s);
                }
                break;
            default:
                out.append(spec);  // not a conversion: its text as written
                break;
        }
    }
}

// Appends the escaped printf output of `fmt` to `out`. A text longer than
// `cap` keeps its beginning and says how long it was.
void append_v(std::string &out, const char *fmt, va_list ap, size_t cap = ORVI_LOG_TEXT_MAX) {
    std::string text;
    va_list cp;
    va_copy(cp, ap);
    const bool walked = append_format(text, fmt, cp);
    va_end(cp);
    if (!walked) {
        // Positional arguments: formatted whole, and all of it escaped.
        va_copy(cp, ap);
        const int n = vsnprintf(nullptr, 0, fmt, cp);
        va_end(cp);
        if (n < 0) return;
        std::string whole(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(&whole[0], whole.size(), fmt, ap);
        orvi_log_escape_append(text, whole.data(), static_cast<size_t>(n));
    }
    out.append(text, 0, std::min(text.size(), cap));
    if (text.size() > cap) {
        char tail[64];
        int t = snprintf(tail, sizeof tail, "... (%zu bytes in all)", text.size());
        if (t > 0) out.append(tail, std::min(static_cast<size_t>(t), sizeof tail - 1));
    }
}

// Per call site budget of lines: a token bucket holding a burst of lines,
// refilled at a steady rate (orvi_log.h gives both by level).
struct Site {
    const char *func = nullptr;
    int line = 0;
    double tokens = 0;
    uint64_t last_ms = 0;
    unsigned long suppressed = 0;
};
constexpr size_t kSites = 512;  // a power of two
Site g_sites[kSites] GUARDED_BY(orvi_log_sites_mu);

uint64_t now_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// True when the line may print; `suppressed` receives how many lines of the
// site were held back since its last printed one.
bool site_admits(const char *func, int line, double burst, double rate, unsigned long &suppressed) {
    suppressed = 0;
    size_t h = (reinterpret_cast<uintptr_t>(func) >> 3) * 31u + static_cast<size_t>(line);
    uint64_t now = now_ms();
    orvi::MutexLock lk(orvi_log_sites_mu);
    Site *s = nullptr;
    for (size_t i = 0; i < kSites; ++i) {
        Site &c = g_sites[(h + i) & (kSites - 1)];
        if (c.func == func && c.line == line) {
            s = &c;
            break;
        }
        if (!c.func) {
            c.func = func;
            c.line = line;
            c.tokens = burst;
            c.last_ms = now;
            s = &c;
            break;
        }
    }
    if (!s) return true;  // more sites than slots: never hide a line for lack of room
    s->tokens = std::min(burst, s->tokens + static_cast<double>(now - s->last_ms) * rate / 1000.0);
    s->last_ms = now;
    if (s->tokens < 1) {
        ++s->suppressed;
        return false;
    }
    s->tokens -= 1;
    suppressed = s->suppressed;
    s->suppressed = 0;
    return true;
}
}  // namespace

void orvi_log_level_set(orvi_log_level_t level) {
    orvi_set_log.store(level);
}
orvi_log_level_t orvi_log_level_get(void) {
    return static_cast<orvi_log_level_t>(orvi_set_log.load());
}

void set_LOGLEVEL(int mask) {
    log_level.store(mask);
    orvi_plain_write("log_level is %d\n", mask);
}

void orvi_time_refresh(void) {
    g_real_time.store(static_cast<long long>(time(nullptr)) + 28800);
}

int orvi_time_stamp(char *buf, unsigned size) {
    time_t t = static_cast<time_t>(g_real_time.load(std::memory_order_relaxed));
    struct tm tmv {};
    localtime_r(&t, &tmv);
    return snprintf(buf, size, "[%4d-%2d-%2d %2d:%2d:%2d]", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                    tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
}

void orvi_time_display(int) {
    char stamp[64];
    int n = orvi_time_stamp(stamp, sizeof stamp);
    if (n > 0) write_all(stamp, static_cast<size_t>(n));
}

void orvi_log_vwrite(char letter, const char *func, int line, const char *fmt, va_list ap) {
    unsigned long suppressed = 0;
    const bool alarm = letter == 'W' || letter == 'E';
    if (!site_admits(func, line, alarm ? ORVI_LOG_BURST : ORVI_LOG_INFO_BURST,
                     alarm ? ORVI_LOG_RATE : ORVI_LOG_INFO_RATE, suppressed))
        return;
    // The message first, while errno is still the caller's (%m).
    std::string body;
    append_v(body, fmt, ap);
    std::string out;
    out.reserve(256);
    char head[160];
    int n = orvi_time_stamp(head, sizeof head);
    if (n > 0) out.append(head, static_cast<size_t>(n));
    n = snprintf(head, sizeof head, "[%c][%s][%d]: ", letter, func, line);
    if (n > 0) out.append(head, std::min(static_cast<size_t>(n), sizeof head - 1));
    if (suppressed) {
        // Said on a line of its own, so the line that follows keeps its text.
        std::string note = out;
        char text[96];
        int t = snprintf(text, sizeof text, "%lu more lines like the next were not logged\n", suppressed);
        if (t > 0) note.append(text, std::min(static_cast<size_t>(t), sizeof text - 1));
        out.insert(0, note);
    }
    out.append(body);
    out.push_back('\n');
    write_all(out.data(), out.size());
}

void orvi_log_write(char letter, const char *func, int line, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    orvi_log_vwrite(letter, func, line, fmt, ap);
    va_end(ap);
}

void orvi_board_log_write(int, const char *func, int line, const char *fmt, ...) {
    std::string body;
    va_list ap;
    va_start(ap, fmt);
    append_v(body, fmt, ap);
    va_end(ap);
    std::string out;
    char head[192];
    int n = orvi_time_stamp(head, sizeof head);
    if (n > 0) out.append(head, static_cast<size_t>(n));
    n = snprintf(head, sizeof head, "[%s %d]__func__[%s]:\n", func, line, func);
    if (n > 0) out.append(head, std::min(static_cast<size_t>(n), sizeof head - 1));
    out.append(body);
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    write_all(out.data(), out.size());
}

void orvi_plain_write(const char *fmt, ...) {
    std::string out;
    va_list ap;
    va_start(ap, fmt);
    // Never cut: these lines are the program's own (the banner, counters),
    // and what outside text they quote is escaped like everywhere else.
    append_v(out, fmt, ap, SIZE_MAX);
    va_end(ap);
    write_all(out.data(), out.size());
}

void orvi_no_mem(const char *func, int line, long size) {
    orvi_plain_write("\n\r [W][%s][%d]:<ORVI_ERR_NO_MEM> Malloc size: %ld, ptr: %p", func, line, size,
                     static_cast<void *>(nullptr));
    orvi_progress_exit("malloc failed!!!");
}
