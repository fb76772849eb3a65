// simcloud: the maker's cloud for the virtual board, run in the board's LAN.
// It starts the cloud broker(s) (a real mosquitto each, with a password file
// and persistence, listening on the LAN address only) and serves the
// dispatch exchange: one request line in, the reply sealed with the default
// key out. Each dispatch connection plays the next mode of --modes (the last
// one repeats), so a test scripts the server's failures in order; each "ok"
// or "split" reply names the next broker of --broker-ports in turn. Like the
// maker's cloud it gives a host the time as soon as the host subscribes
// "time": a message {"time":"YYYY-MM-DD HH:MM:SS"} (UTC) on that topic,
// which is how the host calibrates its clock (--no-time: never).
#include <MQTTClient.h>
#include <arpa/inet.h>
#include <cJSON.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "simcloud_web.h"
#include "split_list.h"
#include "orvi_aes.h"
#include "orvi_product.h"

namespace {

// The settings from the command line. Each field starts at the value used when its option is
// absent.
struct options {
    std::string dir = "/tmp/simcloud";
    std::string listen = "192.0.2.1";
    int dis_port = 7000;
    std::vector<int> broker_ports{1884};
    std::string broker_host;  // the name the reply gives; the listen address by default
    std::string user = "cloud";
    std::string password = "cloudpw00000001";
    std::vector<std::string> modes{"ok"};
    bool no_broker = false;
    bool no_time = false;
    std::string web_pki;  // the HTTPS services' certificates; empty: none
};

const char kUsage[] =
    "usage: simcloud [--dir DIR] [--listen ADDR] [--dis-port N] [--broker-ports N[,N...]]\n"
    "                [--broker-host NAME] [--user U] [--password P] [--modes M[,M...]] [--no-broker]\n"
    "                [--no-time] [--web PKI]\n"
    "  modes, one per dispatch connection (the last repeats):\n"
    "    ok       the reply in one send        split    the reply in two sends 300 ms apart\n"
    "    silent   no reply; closed after 10 s  empty    closed at once without a word\n"
    "    garbage  a line that is not a reply   refused  the listener closes for 3 s\n"
    "  a client that subscribes \"time\" gets {\"time\":\"YYYY-MM-DD HH:MM:SS\"} (UTC) on it (--no-time: "
    "never)\n"
    "  --web PKI: also the HTTPS firmware server and version service (simcloud_web.cpp), with\n"
    "           PKI/server.crt and server.key; packages in DIR/fw, plug-in packages in DIR/so\n"
    "  files in DIR: broker-<port>.conf/.log/.pid, passwd, <port>/ (persistence), dispatch.log\n"
    "  signals: USR1 restarts every broker (a crash: killed, started on its persistence),\n"
    "           USR2 restarts them without their persistence (every session lost),\n"
    "           HUP kills them and starts them again on their persistence 8 s later (an outage)\n";

// The last signal before the dispatch loop checks the flag wins, and the loop resets the flag to 0
// before it acts on it.
volatile sig_atomic_t g_restart = 0;  // 1: keep persistence, 2: drop it, 3: an outage
void on_usr1(int) { g_restart = 1; }
void on_usr2(int) { g_restart = 2; }
void on_hup(int) { g_restart = 3; }

// Value-less flags come first. Every other option takes the next word, and a missing value or an
// unknown option returns false, which main turns into the usage and status 2. --help prints the
// usage and exits 0 at once.
bool parse(int argc, char **argv, options &o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help") {
            printf("%s", kUsage);
            exit(0);
        }
        if (a == "--no-broker") {
            o.no_broker = true;
            continue;
        }
        if (a == "--no-time") {
            o.no_time = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        std::string v = argv[++i];
        if (a == "--dir") o.dir = v;
        else if (a == "--listen") o.listen = v;
        else if (a == "--dis-port") o.dis_port = atoi(v.c_str());
        else if (a == "--broker-ports") {
            // A list replaces the default rather than adding to it: "--broker-ports 1884,1885"
            // gives {1884, 1885}. atoi turns a word that is not a number into 0.
            o.broker_ports.clear();
            for (const auto &p : split_list(v)) o.broker_ports.push_back(atoi(p.c_str()));
        } else if (a == "--broker-host") o.broker_host = v;
        else if (a == "--user") o.user = v;
        else if (a == "--password") o.password = v;
        else if (a == "--modes") o.modes = split_list(v);
        else if (a == "--web") o.web_pki = v;
        else return false;
    }
    // This is set after the loop, so --broker-host wins, and --listen in any position supplies the
    // default.
    if (o.broker_host.empty()) o.broker_host = o.listen;
    // The dispatch loop indexes modes with size() - 1 and broker_ports modulo its size, so both
    // lists must be non-empty.
    return !o.modes.empty() && !o.broker_ports.empty();
}

// Standard output is flushed per line so a test reading the pipe sees each line at once. A
// temporary stream opens dispatch.log, appends the line and closes for every call.
void log_line(const options &o, const std::string &line) {
    printf("simcloud: %s\n", line.c_str());
    fflush(stdout);
    std::ofstream(o.dir + "/dispatch.log", std::ios::app) << line << "\n";
}

// Writes this port's configuration, then forks and execs mosquitto in the child. The parent writes
// the child's pid to broker-<port>.pid and returns it for the restart and shutdown code in main.
pid_t start_broker(const options &o, int port) {
    const std::string p = std::to_string(port);
    const std::string conf = o.dir + "/broker-" + p + ".conf";
    // mkdir's result is ignored, so a persistence folder left from an earlier start is reused,
    // which the USR1 and HUP restarts rely on.
    mkdir((o.dir + "/" + p).c_str(), 0755);
    std::ofstream(conf) << "user root\n"
                        << "listener " << port << " " << o.listen << "\n"
                        << "allow_anonymous false\n"
                        << "password_file " << o.dir << "/passwd\n"
                        << "persistence true\n"
                        << "persistence_location " << o.dir << "/" << p << "/\n"
                        << "log_dest file " << o.dir << "/broker-" << p << ".log\n"
                        << "log_dest topic\n"
                        << "log_type all\n"
                        << "max_queued_messages 10000\n";
    pid_t pid = fork();
    if (pid == 0) {
        execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char *>(nullptr));
        // _exit rather than exit keeps the child from running the parent's exit handlers or
        // flushing copies of its stdio buffers.
        _exit(127);
    }
    std::ofstream(o.dir + "/broker-" + p + ".pid") << pid << "\n";
    return pid;
}

// The cloud's clock: each time a client subscribes "time" on a broker
// (the broker's own log, on "$SYS/broker/log/M/subscribe", says
// "<stamp>: <client> <qos> time"), the current time goes out on "time".
// One thread serves every broker (the client library's synchronous calls
// are not to be made from two threads at once) and reconnects whenever a
// broker restarts; `g_time_ready` counts the brokers it listens to, which
// the dispatch server waits for (a host subscribes as soon as it is told
// its broker).
std::atomic<int> g_time_ready{0};

// One connection to one broker. counted records whether this port has already been added to
// g_time_ready, so reconnecting after a broker restart does not count it twice.
struct time_link {
    int port = 0;
    MQTTClient client = nullptr;
    bool counted = false;
};

// Connects with the cloud's own user and password and subscribes to the broker's subscribe log. On
// any failure the client is destroyed and left null, so time_service tries again on its next pass.
bool time_connect(const options &o, time_link &l) {
    const std::string uri = "tcp://" + o.listen + ":" + std::to_string(l.port);
    const std::string id = "simcloud-time-" + std::to_string(l.port);
    if (MQTTClient_create(&l.client, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
        MQTTCLIENT_SUCCESS) {
        l.client = nullptr;
        return false;
    }
    MQTTClient_connectOptions co = MQTTClient_connectOptions_initializer;
    // A clean session: nothing queued for this client survives its reconnects.
    co.cleansession = 1;
    co.username = o.user.c_str();
    co.password = o.password.c_str();
    // Bounds each connection attempt, so an unreachable broker delays the pass over the other
    // brokers by a few seconds at most.
    co.connectTimeout = 3;
    if (MQTTClient_connect(l.client, &co) != MQTTCLIENT_SUCCESS ||
        MQTTClient_subscribe(l.client, "$SYS/broker/log/M/subscribe", 0) != MQTTCLIENT_SUCCESS) {
        MQTTClient_destroy(&l.client);
        return false;
    }
    // Only the first successful connection to a port raises the count.
    if (!l.counted) {
        l.counted = true;
        ++g_time_ready;
    }
    return true;
}

// Takes one log line of the broker (waiting `wait_ms` at most) and answers
// a subscription to "time".
void time_answer(const options &o, time_link &l, unsigned long wait_ms) {
    char *topic = nullptr;
    int tlen = 0;
    MQTTClient_message *m = nullptr;
    // A failed receive and a timeout without a message both end here. The topic is freed only if
    // the library set one.
    if (MQTTClient_receive(l.client, &topic, &tlen, &m, wait_ms) != MQTTCLIENT_SUCCESS || !m) {
        if (topic) MQTTClient_free(topic);
        return;
    }
    const std::string line(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
    MQTTClient_freeMessage(&m);
    MQTTClient_free(topic);
    // Only a subscription whose topic is exactly "time" ends in " time": "c1 1 time" is answered,
    // "c1 1 mytime" is not.
    if (line.size() < 5 || line.compare(line.size() - 5, 5, " time") != 0) return;
    char now[32];
    const time_t t = time(nullptr);
    struct tm u {};
    // gmtime_r gives UTC, which the format turns into "YYYY-MM-DD HH:MM:SS".
    gmtime_r(&t, &u);
    strftime(now, sizeof now, "%Y-%m-%d %H:%M:%S", &u);
    const std::string payload = std::string("{\"time\":\"") + now + "\"}";
    MQTTClient_deliveryToken tok = 0;
    // QoS 1, not retained. The wait of up to 3000 ms lets delivery finish before this link's next
    // receive.
    if (MQTTClient_publish(l.client, "time", static_cast<int>(payload.size()), payload.data(), 1, 0, &tok) ==
        MQTTCLIENT_SUCCESS)
        MQTTClient_waitForCompletion(l.client, tok, 3000);
    log_line(o, "time " + std::string(now) + " to a subscriber on port " + std::to_string(l.port));
}

// Each pass visits every link in turn: a lost connection is destroyed and retried, and a connected
// link waits up to 100 ms for one log line. When no broker is reachable the loop sleeps a second
// instead of spinning.
void time_service(const options &o) {
    std::vector<time_link> links(o.broker_ports.size());
    for (size_t k = 0; k < links.size(); ++k)
        links[k].port = o.broker_ports[k];
    for (;;) {
        bool listening = false;
        for (time_link &l : links) {
            if (l.client && !MQTTClient_isConnected(l.client)) MQTTClient_destroy(&l.client);
            if (!l.client && !time_connect(o, l)) continue;
            listening = true;
            time_answer(o, l, 100);
        }
        if (!listening) sleep(1);
    }
}

// Builds {"mqttInfo":{host, port, username, password}, "nluInfo":{nluHost, nluPort}}, passes the
// text through orvi_aes_encrypt with ORVI_DEFAULT_KEY, and puts the result into "pack" as it
// stands. No line end follows the reply.
std::string reply_for(const options &o, int port) {
    cJSON *inner = cJSON_CreateObject();
    cJSON *mqtt = cJSON_AddObjectToObject(inner, "mqttInfo");
    cJSON_AddStringToObject(mqtt, "host", o.broker_host.c_str());
    cJSON_AddNumberToObject(mqtt, "port", port);
    cJSON_AddStringToObject(mqtt, "username", o.user.c_str());
    cJSON_AddStringToObject(mqtt, "password", o.password.c_str());
    cJSON *nlu = cJSON_AddObjectToObject(inner, "nluInfo");
    cJSON_AddStringToObject(nlu, "nluHost", "nlu.simcloud");
    cJSON_AddNumberToObject(nlu, "nluPort", 9000);
    char *text = cJSON_PrintUnformatted(inner);
    std::string plain(text);
    cJSON_free(text);
    cJSON_Delete(inner);
    orvi_aes_encrypt(ORVI_DEFAULT_KEY, plain);
    return "{\"pack\":\"" + plain + "\"}";
}

int open_listener(const options &o) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // SO_REUSEADDR lets the "refused" mode bind the port again right after closing it, even while
    // old connections linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(o.dis_port));
    inet_pton(AF_INET, o.listen.c_str(), &a.sin_addr);
    // A failed bind or listen ends the whole process with status 1, including when the listener is
    // reopened after "refused".
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
        fprintf(stderr, "simcloud: cannot listen on %s:%d: %s\n", o.listen.c_str(), o.dis_port, strerror(errno));
        exit(1);
    }
    return fd;
}

}  // namespace

int main(int argc, char **argv) {
    options o;
    if (!parse(argc, argv, o)) {
        fprintf(stderr, "%s", kUsage);
        return 2;
    }
    // The sends below also pass MSG_NOSIGNAL. Ignoring SIGPIPE covers any other write to a socket
    // whose peer has gone.
    signal(SIGPIPE, SIG_IGN);
    mkdir(o.dir.c_str(), 0755);
    std::vector<pid_t> brokers;
    if (!o.no_broker) {
        const std::string pw = o.dir + "/passwd";
        // Each start recreates the password file empty and then adds the one user, so only --user
        // and --password can log in to the brokers.
        unlink(pw.c_str());
        std::ofstream(pw).close();
        std::string cmd = "mosquitto_passwd -b '" + pw + "' '" + o.user + "' '" + o.password + "'";
        if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "simcloud: mosquitto_passwd failed\n");
            return 1;
        }
        for (int port : o.broker_ports) brokers.push_back(start_broker(o, port));
        // The time service runs detached and never returns.
        if (!o.no_time) std::thread([&o] { time_service(o); }).detach();
        // Waits up to 300 × 100 ms = 30 s for the time service to listen on every broker, so a
        // host told its broker cannot subscribe "time" unanswered. After 30 s dispatch starts
        // anyway.
        for (int i = 0; !o.no_time && i < 300 && g_time_ready.load() < static_cast<int>(o.broker_ports.size()); ++i)
            usleep(100000);
    }
    // If the HTTPS services fail to start, the brokers already running are terminated before
    // exiting with 1.
    if (!o.web_pki.empty() && !web_start(o.dir, o.web_pki)) {
        for (pid_t b : brokers) kill(b, SIGTERM);
        web_stop();
        return 1;
    }
    int lfd = open_listener(o);
    log_line(o, "dispatch on " + o.listen + ":" + std::to_string(o.dis_port) + ", modes " +
                    std::to_string(o.modes.size()));
    // conn counts every dispatch connection to choose its mode. next_broker advances only on "ok"
    // and "split" replies, so failure modes do not move the broker rotation.
    size_t conn = 0, next_broker = 0;
    signal(SIGUSR1, on_usr1);
    signal(SIGUSR2, on_usr2);
    signal(SIGHUP, on_hup);
    for (;;) {
        // Every restart kills all brokers with SIGKILL and reaps them before starting them again,
        // as after a crash. HUP adds the 8 s gap, and USR2 deletes each broker's mosquitto.db
        // first.
        if (g_restart) {
            const bool drop = g_restart == 2, outage = g_restart == 3;
            g_restart = 0;
            for (size_t k = 0; k < brokers.size(); ++k) {
                kill(brokers[k], SIGKILL);
                // Reaping before restarting means the old process has exited and released its port
                // before the new broker binds it.
                waitpid(brokers[k], nullptr, 0);
            }
            if (outage) {
                log_line(o, "brokers down for 8 s");
                sleep(8);
            }
            for (size_t k = 0; k < brokers.size(); ++k) {
                const std::string p = std::to_string(o.broker_ports[k]);
                if (drop) unlink((o.dir + "/" + p + "/mosquitto.db").c_str());
                brokers[k] = start_broker(o, o.broker_ports[k]);
            }
            log_line(o, std::string("brokers restarted") + (drop ? " without persistence" : ""));
        }
        // The 200 ms timeout makes the loop check g_restart at least that often while no client
        // connects.
        pollfd pfd{lfd, POLLIN, 0};
        if (poll(&pfd, 1, 200) <= 0) continue;
        int c = accept(lfd, nullptr, nullptr);
        if (c < 0) {
            if (errno == EINTR) continue;
            // Any accept failure other than EINTR ends the loop, and main then terminates the
            // brokers and stops the web services.
            break;
        }
        // Example: with modes {"ok", "silent"}, connection 0 gets "ok", and connection 1 and every
        // later one get "silent".
        const std::string mode = o.modes[std::min(conn, o.modes.size() - 1)];
        ++conn;
        char buf[512];
        // A client that never sends still has its mode played after 5 s, with an empty request.
        // Only the first recv, up to 511 bytes, is taken, and its trailing CR and LF are stripped
        // for the log.
        timeval tv{5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n = recv(c, buf, sizeof buf - 1, 0);
        std::string req = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
        while (!req.empty() && (req.back() == '\n' || req.back() == '\r')) req.pop_back();
        std::string what = mode;
        if (mode == "ok" || mode == "split") {
            // Example: with ports {1884, 1885}, the sequence ok, garbage, split names 1884 and
            // then 1885.
            const int port = o.broker_ports[next_broker++ % o.broker_ports.size()];
            const std::string r = reply_for(o, port);
            what += " -> " + o.broker_host + ":" + std::to_string(port);
            if (mode == "ok") {
                send(c, r.data(), r.size(), MSG_NOSIGNAL);
            } else {
                // A 101-byte reply goes out as 50 bytes, a 300 ms pause, then 51 bytes, so the
                // client must join two reads.
                send(c, r.data(), r.size() / 2, MSG_NOSIGNAL);
                usleep(300000);
                send(c, r.data() + r.size() / 2, r.size() - r.size() / 2, MSG_NOSIGNAL);
            }
        } else if (mode == "garbage") {
            // 21 is the byte length of the literal.
            send(c, "garbage, not a reply\n", 21, MSG_NOSIGNAL);
        } else if (mode == "silent") {
            // A detached thread owns the socket and closes it after 10 s, so the loop keeps
            // accepting meanwhile. The continue skips the close below.
            std::thread([c] {
                sleep(10);
                close(c);
            }).detach();
            log_line(o, "request " + req + " : " + what);
            continue;
        } else if (mode == "refused") {
            // Closing the listener as well means new connections are refused during the 3 s sleep,
            // and restart signals wait until after it.
            close(c);
            close(lfd);
            log_line(o, "request " + req + " : refused, listener closed for 3 s");
            sleep(3);
            lfd = open_listener(o);
            continue;
        }
        // "empty" and any unrecognized mode reach here without sending anything, so the client
        // sees the connection closed with no data.
        log_line(o, "request " + req + " : " + what);
        close(c);
    }
    for (pid_t b : brokers) kill(b, SIGTERM);
    web_stop();
    return 0;
}
