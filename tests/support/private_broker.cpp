/*
 * Runs the machine's mosquitto as a child process for one test. The constructor finds the program,
 * makes a scratch folder and writes a configuration for a loopback listener on a free port.
 * start() forks and execs the broker, then polls until that port accepts connections. kill(),
 * pause() and resume() only signal the child. The destructor kills it and removes the folder's
 * files. The port is chosen once, so a start after kill() listens on the same port.
 */
#include "private_broker.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "loopback.h"

PrivateBroker::PrivateBroker() {
    // The first executable path wins; program_ stays empty when none is, and available() then
    // reports false.
    for (const char *p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"}) {
        if (access(p, X_OK) == 0) {
            program_ = p;
            break;
        }
    }
    char tmpl[] = "/tmp/orvi-broker-XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
    port_ = free_loopback_port();
    std::ofstream(dir_ + "/mosquitto.conf") << "listener " << port_ << " 127.0.0.1\n"
                                            << "allow_anonymous true\n"
                                            << "persistence false\n"
                                            << "max_queued_messages 0\n"
                                            << "log_dest stderr\n"
                                            << "log_type all\n";
}

PrivateBroker::~PrivateBroker() {
    kill();
    if (dir_.empty()) return;
    unlink((dir_ + "/mosquitto.conf").c_str());
    unlink((dir_ + "/broker.log").c_str());
    rmdir(dir_.c_str());
}

bool PrivateBroker::start() {
    if (!available() || dir_.empty() || port_ == 0) return false;
    if (pid_ > 0) return true;
    std::string conf = dir_ + "/mosquitto.conf";
    std::string log = dir_ + "/broker.log";
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // In the child, stdin reads /dev/null and stdout and stderr append to broker.log, which
        // log() reads; status 127 marks a failed redirect or exec.
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
        execl(program_.c_str(), "mosquitto", "-c", conf.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid < 0) return false;
    pid_ = pid;
    // Polls up to 200 times 25 ms apart, about 5 s in all; a child that already exited is reaped
    // and start() fails at once.
    for (int i = 0; i < 200; ++i) {
        if (loopback_listening(port_)) return true;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        usleep(25000);
    }
    // On timeout pid_ stays set, so kill() or the destructor still ends the child.
    return false;
}

void PrivateBroker::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    // The wait is retried while a signal interrupts it, so the killed child is reaped before pid_
    // is cleared.
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

void PrivateBroker::pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PrivateBroker::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::string PrivateBroker::log() const {
    std::ifstream f(dir_ + "/broker.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
