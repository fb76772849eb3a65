// A broker that speaks only MQTT 3.1, for tests of the clients' protocol
// pinning: it listens on a free loopback port, answers every CONNECT with
// "unacceptable protocol version" and notes the protocol level each one
// asked for. Ended with the object.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "loopback.h"

class OldBroker {
  public:
    OldBroker() {
        fd_ = loopback_listener(&port_);
        t_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                unsigned char b[256];
                const ssize_t n = recv(c, b, sizeof b, 0);
                // type, length (one byte here), protocol name, level.
                if (n > 4 && b[0] == 0x10) {
                    const size_t name = static_cast<size_t>(b[2]) << 8 | b[3];
                    if (static_cast<size_t>(n) > 4 + name) {
                        std::lock_guard<std::mutex> lk(mu_);
                        levels_.push_back(b[4 + name]);
                    }
                    const unsigned char refuse[] = {0x20, 0x02, 0x00, 0x01};
                    send(c, refuse, sizeof refuse, MSG_NOSIGNAL);
                }
                close(c);
            }
        });
    }
    ~OldBroker() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        if (t_.joinable()) t_.join();
    }
    int port() const { return port_; }
    std::vector<int> levels() {
        std::lock_guard<std::mutex> lk(mu_);
        return levels_;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::thread t_;
    std::mutex mu_;
    std::vector<int> levels_;
};

