// The log under a flood: a line keeps the beginning of a long text and says
// how long it was; one warning call site cannot fill the log, and what it
// held back is counted. And under forgery: text from outside cannot start a
// line of its own.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvi_log.h"

namespace {

// Splits captured output at each newline, so a count of one proves that a message produced a
// single line.
std::vector<std::string> lines_of(const std::string &out) {
    std::vector<std::string> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        v.push_back(line);
    return v;
}

// Each helper is its own log call site, so the rate limit applied to one does not touch the other
// or any direct ORVI_LOGW in a test.
void warn_packet(const std::string &packet) {
    ORVI_LOGW("packet: %s", packet.c_str());
}

void info_packet(const std::string &packet) {
    ORVI_LOGI("Root receive, data: %s", packet.c_str());
}

TEST(OrviLog, LongTextKeepsItsBeginningAndSaysHowLongItWas) {
    const std::string head = "Root receive, data: ";
    // Sizes of the whole message text: short, exactly the limit, one over, a flood packet.
    for (size_t size : {size_t{40}, size_t{ORVI_LOG_TEXT_MAX}, size_t{ORVI_LOG_TEXT_MAX + 1}, size_t{64 * 1024}}) {
        // The packet starts with the 9 characters {"t":"hb" and is padded with x, so head plus
        // packet is exactly size. For size 40, the 20-character head, those 9 characters and 11
        // x's give 40.
        std::string packet = "{\"t\":\"hb\"" + std::string(size - head.size() - 9, 'x');
        std::string text = head + packet;
        ASSERT_EQ(size, text.size());
        testing::internal::CaptureStdout();
        ORVI_LOGI("Root receive, data: %s", packet.c_str());
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(1u, lines_of(out).size()) << size;
        // At or under the limit, the whole text ends the line.
        if (size <= ORVI_LOG_TEXT_MAX) {
            EXPECT_NE(std::string::npos, out.find("]: " + text + "\n")) << size;
            continue;
        }
        // Over the limit, only the first ORVI_LOG_TEXT_MAX bytes are kept, followed by "... (N
        // bytes in all)" with the full length.
        EXPECT_NE(std::string::npos, out.find("]: " + text.substr(0, ORVI_LOG_TEXT_MAX) + "... (" +
                                              std::to_string(size) + " bytes in all)\n"))
            << size;
        // Even the 64 KiB packet leaves a line under the limit plus 200 bytes for prefix and
        // suffix.
        EXPECT_LT(out.size(), ORVI_LOG_TEXT_MAX + 200u);
    }
}

TEST(OrviLog, PlainLinesAreTheProgramsOwnAndNeverCut) {
    // orvi_plain_write is not cut: a banner three times the text limit comes back byte for byte.
    std::string banner(3 * ORVI_LOG_TEXT_MAX, '=');
    testing::internal::CaptureStdout();
    orvi_plain_write("%s\n", banner.c_str());
    EXPECT_EQ(banner + "\n", testing::internal::GetCapturedStdout());
}

// What one line shows of a text from outside, quoted through "%s".
struct EscapeCase {
    const char *what;
    std::string text;
    std::string shown;
};

// Names a case in gtest's output by its what field instead of dumping its bytes.
void PrintTo(const EscapeCase &c, std::ostream *os) {
    *os << c.what;
}

class OrviLogEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(OrviLogEscape, OutsideTextShowsItsControlCharactersEscaped) {
    const EscapeCase &c = GetParam();
    testing::internal::CaptureStdout();
    ORVI_LOGW("packet: %s", c.text.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    // Escaping keeps the whole forged text on the one line it was logged on.
    ASSERT_EQ(1u, lines_of(out).size()) << out;
    EXPECT_NE(std::string::npos, out.find("]: packet: " + c.shown + "\n")) << out;
}

// Bytes below 0x20, and 0x7f, become \n, \r, \t or \xNN. Backslashes, quotes, already-escaped JSON
// sequences, UTF-8 and other high bytes pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Texts, OrviLogEscape,
    ::testing::Values(
        EscapeCase{"a forged line", "nope\n[2026-01-01 00:00:00][E][main][1]: FORGED\n",
                   "nope\\n[2026-01-01 00:00:00][E][main][1]: FORGED\\n"},
        EscapeCase{"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        EscapeCase{"a terminal escape and delete", "\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        EscapeCase{"the other control bytes", "\x01\x08\x0b\x0c\x1f", "\\x01\\x08\\x0b\\x0c\\x1f"},
        EscapeCase{"JSON escapes, backslashes and UTF-8 stay", R"({"t":"hb","n":"\n \" \u0007 全屋"})",
                   R"({"t":"hb","n":"\n \" \u0007 全屋"})"},
        EscapeCase{"high bytes that are not UTF-8 stay", "\x80\xfe\xff", "\x80\xfe\xff"},
        EscapeCase{"nothing to escape", "plain text", "plain text"}));

TEST(OrviLog, TheFormatsOwnLineBreaksStayAndEveryConversionIsEscaped) {
    const std::string forged = "x\n[2026-01-01 00:00:00][E][main][1]: FORGED";
    struct Line {
        const char *what;
        std::string out;
        std::string want;
    };
    std::vector<Line> lines;
    // Runs one log call with stdout captured and stores the output beside the text it must
    // contain; the checks run after all calls.
    auto capture = [&](const char *what, const std::string &want, auto &&log) {
        testing::internal::CaptureStdout();
        log();
        lines.push_back({what, testing::internal::GetCapturedStdout(), want});
    };
    // The newline inside the %s argument is escaped, while the format's own \n\r stays, and the
    // logger's newline then ends the line.
    capture("a lighting line ends with the format's own line break", "]: [TOVRA]AT+X\\n :\n\r\n",
            [] { ORVI_LOGW("[TOVRA]%s :\n\r", "AT+X\n"); });
    capture("a bounded text", "]: data: ab\\ncd\\n|\n",
            [] { ORVI_LOGI("data: %.*s|", 6, "ab\ncd\nFORGED"); });
    // %c is escaped too: a newline as \n and a NUL as \x00.
    capture("a character", "]: c=\\n d=\\x00 e=A\n", [] { ORVI_LOGI("c=%c d=%c e=%c", '\n', '\0', 'A'); });
    capture("padded texts", "]: [   a\\tb][a\\tb   ]\n", [] { ORVI_LOGI("[%6s][%-6s]", "a\tb", "a\tb"); });
    // Every length modifier must be consumed and printed as printf would; fetching a wrong
    // argument size would shift all the numbers after it.
    capture("numbers as printf writes them",
            "]: -7 4294967295 ff -8000000000 18446744073709551615 42 1.5 0xff 100% 5 -3 250 -9 12 1e+06\n", [] {
                ORVI_LOGI("%d %u %x %lld %llu %zu %.1f %#x %d%% %ld %hd %hhu %jd %td %Lg", -7, 4294967295u, 255u,
                          -8000000000LL, 18446744073709551615ULL, size_t{42}, 1.5, 255u, 100, 5L, short{-3},
                          static_cast<unsigned char>(250), intmax_t{-9}, ptrdiff_t{12}, 1e6L);
            });
    // * takes width and precision from the arguments: width 5 and precision 2 of "abc" give three
    // spaces and ab.
    capture("widths and precisions from arguments", "]: [   ab][a\\nb]\n",
            [] { ORVI_LOGI("[%*.*s][%.*s]", 5, 2, "abc", 3, "a\nb"); });
    // %m prints the text for errno, set to ENOENT here.
    capture("the system's error text", "]: open: No such file or directory\n", [] {
        errno = ENOENT;
        ORVI_LOGW("open: %m");
    });
    // The board module's header ends in a line break of its own, and the message's argument after
    // it is still escaped.
    capture("a board-module line keeps its own line break", "[board_fn 1]__func__[board_fn]:\nmsg x\\ny\n",
            [] { orvi_board_log_write(BOARD_LOG_CLASS_16, "board_fn", 1, "msg %s", "x\ny"); });
    capture("a plain line escapes what it quotes", "Write: data (8 bytes): {\\n\"t\":1}\n",
            [] { orvi_plain_write("Write: data (%zu bytes): %.*s\n", size_t{8}, 8, "{\n\"t\":1}"); });
    // A leading \n\r in the format is kept as written.
    capture("the out-of-memory form's leading break stays", "\n\r [W][f][3]:",
            [] { orvi_plain_write("\n\r [W][%s][%d]:", "f", 3); });
    capture("a forged line stays inside its own", "]: Root receive, data: x\\n[2026-01-01 00:00:00]",
            [&] { ORVI_LOGI("Root receive, data: %.*s", static_cast<int>(forged.size()), forged.data()); });
    // Besides containing its expected text, no captured line may begin with the forged timestamp
    // prefix.
    for (const Line &l : lines) {
        EXPECT_NE(std::string::npos, l.out.find(l.want)) << l.what << ":\n" << l.out;
        for (const std::string &line : lines_of(l.out))
            EXPECT_NE(0u, line.rfind("[2026-01-01", 0)) << l.what << ": a forged line: " << line;
    }
}

TEST(OrviLog, ARepeatedWarningIsHeldBackAndCounted) {
    testing::internal::CaptureStdout();
    for (int i = 0; i < 5000; ++i)
        warn_packet("junk " + std::to_string(i));
    std::string flood = testing::internal::GetCapturedStdout();
    // A burst gets through, then the site is held to its steady rate.
    size_t printed = lines_of(flood).size();
    // The bound allows one fewer than ORVI_LOG_BURST lines, and fewer than 1000 of the 5000 calls
    // may print.
    EXPECT_GE(printed, static_cast<size_t>(ORVI_LOG_BURST) - 1);
    EXPECT_LT(printed, 1000u);
    // Lines carry the call site's function name in [W][warn_packet], which the late loop below
    // also searches for.
    EXPECT_NE(std::string::npos, flood.find("[W][warn_packet]"));
    // Information lines (every received packet writes one) have a larger
    // budget, but a flood of them is held back too.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 5000; ++i)
        info_packet("{} " + std::to_string(i));
    printed = lines_of(testing::internal::GetCapturedStdout()).size();
    // The information site is checked against its own burst and a looser ceiling of 2000.
    EXPECT_GE(printed, static_cast<size_t>(ORVI_LOG_INFO_BURST) - 1);
    EXPECT_LT(printed, 2000u);
    // Other call sites are not held back by them.
    testing::internal::CaptureStdout();
    ORVI_LOGW("another warning");
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("another warning"));

    // The site's next line that gets through says how many were not logged,
    // on a line of its own, and keeps its own text whole.
    std::string out;
    // Calls the held-back site until a line gets through, for up to 10 seconds, sleeping 50 ms
    // only while nothing has printed.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.find("[W][warn_packet]") == std::string::npos && std::chrono::steady_clock::now() < until) {
        testing::internal::CaptureStdout();
        warn_packet("late");
        out += testing::internal::GetCapturedStdout();
        if (out.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<std::string> lines = lines_of(out);
    // That first output is two lines: the count of held-back lines, then the message itself.
    ASSERT_EQ(2u, lines.size()) << out;
    EXPECT_NE(std::string::npos, lines[0].find("more lines like the next were not logged")) << out;
    EXPECT_NE(std::string::npos, lines[1].find("]: packet: late")) << out;
}

}  // namespace
