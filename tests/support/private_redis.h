// A private Redis store for tests and benchmarks of the host's Redis state:
// the machine's redis-server on a free loopback port with a password, its
// files in `dir` (a scratch folder of its own when empty), killed with the
// object. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <string>

class PrivateRedis {
  public:
    // `appendonly`: keep an append-only file under `dir`/appendonlydir, as
    // the board's store does (named "host.aof").
    explicit PrivateRedis(std::string password = "redis-test-psw", std::string dir = "",
                          bool appendonly = false);
    ~PrivateRedis();
    PrivateRedis(const PrivateRedis &) = delete;
    PrivateRedis &operator=(const PrivateRedis &) = delete;

    // False when no redis-server is installed.
    bool available() const { return !program_.empty(); }
    // Starts it; true once it answers on its port.
    bool start();
    // Asks it to shut down (SIGTERM: its files written) and waits until it ended.
    void stop();
    int port() const { return port_; }
    const std::string &password() const { return password_; }

  private:
    std::string program_, password_, dir_, log_;
    bool own_dir_ = false, appendonly_ = false;
    int port_ = 0;
    pid_t pid_ = -1;
};
