/*
 * Runs redis-server as a child process for tests. The constructor picks the program, a data folder
 * and a free loopback port. start() builds the command line from the password, folder and
 * append-only choice, forks, execs and polls until the port answers. stop() ends the server
 * gracefully; the destructor kills it, deletes its log and removes the folder only when it was
 * made here. A folder given by the caller is kept, so its files can be read by a later object.
 */
#include "private_redis.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback.h"

PrivateRedis::PrivateRedis(std::string password, std::string dir, bool appendonly)
    : password_(std::move(password)), dir_(std::move(dir)), appendonly_(appendonly) {
    for (const char *p : {"/usr/bin/redis-server", "/usr/local/bin/redis-server", "/usr/sbin/redis-server"}) {
        if (access(p, X_OK) == 0) {
            program_ = p;
            break;
        }
    }
    // Only a folder created here sets own_dir_, which makes the destructor delete it.
    if (dir_.empty()) {
        char tmpl[] = "/tmp/orvi-redis-XXXXXX";
        if (mkdtemp(tmpl)) {
            dir_ = tmpl;
            own_dir_ = true;
        }
    }
    port_ = free_loopback_port();
    // The log name joins the process id and the port, so servers started by different test
    // processes write different files.
    log_ = "/tmp/orvi-redis-" + std::to_string(getpid()) + "-" + std::to_string(port_) + ".log";
}

PrivateRedis::~PrivateRedis() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    unlink(log_.c_str());
    if (own_dir_) {
        const std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
}

bool PrivateRedis::start() {
    if (!available() || dir_.empty() || port_ == 0) return false;
    if (pid_ > 0) return true;
    std::vector<std::string> args = {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1"};
    // An empty value for --save turns off Redis snapshots; only the append-only file, when chosen,
    // writes data on its own.
    args.insert(args.end(), {"--requirepass", password_, "--dir", dir_, "--save", ""});
    args.insert(args.end(), {"--dbfilename", "host.rdb", "--logfile", log_});
    if (appendonly_) {
        args.insert(args.end(), {"--appendonly", "yes", "--appendfilename", "host.aof", "--appenddirname",
                                 "appendonlydir"});
    } else {
        args.insert(args.end(), {"--appendonly", "no"});
    }
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDWR);
        // Every standard stream goes to /dev/null; the server's own output goes to log_ through
        // --logfile.
        if (in < 0 || dup2(in, 0) < 0 || dup2(in, 1) < 0 || dup2(in, 2) < 0) _exit(127);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(program_.c_str(), argv.data());
        _exit(127);
    }
    if (pid < 0) return false;
    pid_ = pid;
    // Up to 400 polls 25 ms apart, about 10 s; a child that exited is reaped and start() fails at
    // once.
    for (int i = 0; i < 400; ++i) {
        if (loopback_listening(port_)) return true;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

void PrivateRedis::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}
