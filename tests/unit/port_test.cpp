/*
 * Exercises the platform port layer end to end. Shell quoting is checked by passing words through
 * a real shell, and the process runner by its exit statuses, timeout and standard input. Atomic
 * file writes are checked by reading the file back, and TCP no-delay by its effect on loopback
 * sockets chosen by peer URI. Each test first makes a ScratchRoot so that any paths it uses fall
 * under a scratch board root.
 */
#include <gtest/gtest.h>

#include "loopback.h"
#include "orvi_port.h"
#include "orvi_port_net.h"
#include "scratch_root.h"

TEST(Port, ShellQuoteKeepsEveryCharacterLiteral) {
    ScratchRoot root;
    // The words hold a single quote, shell separators, both forms of command substitution, double
    // quotes with a backslash, and the empty word. printf %s prints its argument with no newline
    // added, so out equals word only when the quoted word reached printf as one literal argument.
    for (std::string word : {"plain", "it's", "a b;rm -rf /", "$(reboot)", "`id`", "\"q\"\\", ""}) {
        std::string out;
        orvi_run_opts o;
        o.out = &out;
        ASSERT_EQ(0, orvi_port_run_shell("printf %s " + orvi_shell_quote(word), o));
        EXPECT_EQ(word, out);
    }
}

TEST(Port, RunnerReportsExitStatusAndTimesOut) {
    ScratchRoot root;
    // The shell's own exit code comes back as given. A tool that cannot be started gives -1 rather
    // than a shell status.
    EXPECT_EQ(3, orvi_port_run_shell("exit 3"));
    EXPECT_EQ(-1, orvi_port_run_argv({"/nonexistent/tool"}));
    orvi_run_opts o;
    o.timeout_ms = 200;
    // The child is cut off after 200 ms, well before its 10 s sleep ends. Only a status of 128 or
    // more is required, so the exact value for a stopped child is left open.
    EXPECT_GE(orvi_port_run_shell("sleep 10", o), 128);
}

// A confirmation a tool asks for reaches its standard input, then end of
// file; without one it reads nothing; too much is refused unstarted.
TEST(Port, RunnerFeedsStandardInput) {
    ScratchRoot root;
    struct Case {
        std::string in;
        int status;
        std::string out;
    } cases[] = {
        {"y\n", 0, "got [y] then end\n"},
        {"", 0, "got [] then end\n"},
        {std::string(ORVI_RUN_IN_MAX + 1, 'y'), -1, ""},
    };
    for (const Case &c : cases) {
        std::string out;
        orvi_run_opts o;
        o.out = &out;
        o.in = c.in;
        o.timeout_ms = 10000;
        // The script reads one line into a; the second read fails at end of file and the echo
        // runs. Empty input also gets the echo, with a left empty. Input longer than
        // ORVI_RUN_IN_MAX gives -1 and no output at all. The 10 s timeout turns a child stuck
        // waiting for input into a failure instead of a hang.
        EXPECT_EQ(c.status, orvi_port_run_argv({"sh", "-c", "read a; read b || echo \"got [$a] then end\""}, o))
            << c.in.size();
        EXPECT_EQ(c.out, out) << c.in.size();
    }
}

TEST(Port, AtomicWriteReplacesWhole) {
    ScratchRoot root;
    std::string p = root.path("/tmp/f");
    ASSERT_TRUE(orvi_port_write_atomic(p, "one"));
    ASSERT_TRUE(orvi_port_write_atomic(p, "two"));
    std::string s;
    ASSERT_TRUE(orvi_port_read(p, s));
    EXPECT_EQ("two", s);
}

// Only the sockets to the named peer send without delay, whatever board
// root a test moved the paths to; a URI that names no IPv4 peer is refused.
TEST(Port, NoDelayIsSetOnTheSocketsToThePeerOnly) {
    ScratchRoot root;
    int port_a = 0, port_b = 0;
    const int listen_a = loopback_listener(&port_a), listen_b = loopback_listener(&port_b);
    ASSERT_GE(listen_a, 0);
    ASSERT_GE(listen_b, 0);
    const int to_a = loopback_connect(port_a), to_b = loopback_connect(port_b);
    ASSERT_GE(to_a, 0);
    ASSERT_GE(to_b, 0);
    // A fresh connection starts with no-delay off, so the true read later can come only from the
    // call.
    ASSERT_FALSE(tcp_nodelay_on(to_a));

    EXPECT_EQ(1, orvi_port_tcp_nodelay_to("tcp://127.0.0.1:" + std::to_string(port_a)));
    EXPECT_TRUE(tcp_nodelay_on(to_a));
    EXPECT_FALSE(tcp_nodelay_on(to_b));
    // A well-formed URI whose address matches no connected socket gives 0 and changes nothing.
    // Malformed ones give -1, as in the loop below.
    EXPECT_EQ(0, orvi_port_tcp_nodelay_to("tcp://127.0.0.2:" + std::to_string(port_b)));
    EXPECT_FALSE(tcp_nodelay_on(to_b));
    // The form the MQTT library reports a connection in.
    EXPECT_EQ(1, orvi_port_tcp_nodelay_to("127.0.0.1:" + std::to_string(port_b)));
    EXPECT_TRUE(tcp_nodelay_on(to_b));

    const int to_c = loopback_connect(port_a);
    ASSERT_GE(to_c, 0);
    const std::string a = std::to_string(port_a);
    // The refused forms are: empty, another scheme, a host name instead of an IPv4 literal, no
    // port, an empty port, port 0, port 65536, trailing text, a negative port, and extra leading
    // digits. to_c connects to port_a and stays off, so a refused URI touches no socket, not even
    // one it would otherwise match.
    for (const std::string &uri : {std::string(), "ssl://127.0.0.1:" + a, "ws://127.0.0.1:" + a, "tcp://localhost:" + a,
                                  std::string("tcp://127.0.0.1"), std::string("tcp://127.0.0.1:"),
                                  std::string("tcp://127.0.0.1:0"), std::string("tcp://127.0.0.1:65536"),
                                  "tcp://127.0.0.1:" + a + "x", "tcp://127.0.0.1:-" + a, "tcp://127.0.0.1:9999" + a})
        EXPECT_EQ(-1, orvi_port_tcp_nodelay_to(uri)) << uri;
    EXPECT_FALSE(tcp_nodelay_on(to_c));
    for (int fd : {to_a, to_b, to_c, listen_a, listen_b}) close(fd);
}
