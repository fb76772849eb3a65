// The process's own descriptors are walked in the kernel's view
// (/proc/self/fd), not through the board's root: they are no board file.
#include "orvi_port_net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>

int orvi_port_tcp_nodelay_to(const std::string &uri, std::vector<int> *switched) {
    static const char kScheme[] = "tcp://";
    const bool schemed = uri.compare(0, sizeof kScheme - 1, kScheme) == 0;
    if (!schemed && uri.find("://") != std::string::npos) return -1;
    const std::string hostport = schemed ? uri.substr(sizeof kScheme - 1) : uri;
    const size_t colon = hostport.rfind(':');
    // The last colon splits host from port, and the length check allows one to five port digits,
    // so the digit loop below cannot overflow.
    if (colon == std::string::npos || colon + 1 >= hostport.size() || hostport.size() - colon > 6) return -1;
    in_addr addr{};
    if (inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &addr) != 1) return -1;
    unsigned long port = 0;
    for (size_t k = colon + 1; k < hostport.size(); ++k) {
        if (hostport[k] < '0' || hostport[k] > '9') return -1;
        port = port * 10 + static_cast<unsigned long>(hostport[k] - '0');
    }
    // Digits only, no sign or spaces; "0" and values above 65535 such as "70000" are refused.
    if (port == 0 || port > 65535) return -1;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir("/proc/self/fd"), closedir);
    if (!dir) return -1;
    // The directory stream's own descriptor appears in the listing and is skipped, as are "." and
    // "..", which fail the number parse.
    const int own = dirfd(dir.get());
    int found = 0;
    while (const dirent *e = readdir(dir.get())) {
        char *end = nullptr;
        const long fd = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd < 0 || fd == own) continue;
        // A descriptor closed or reused since the listing fails one of these
        // checks, or is a socket to the same peer all the same.
        int type = 0;
        socklen_t len = sizeof type;
        // SO_TYPE fails on anything that is not a socket, so files and pipes drop out here, and
        // UDP sockets drop out on the type.
        if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
            continue;
        sockaddr_in peer{};
        len = sizeof peer;
        // An unconnected socket fails getpeername; the address is compared in network order as
        // inet_pton gave it, the port after ntohs.
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&peer), &len) != 0 ||
            peer.sin_family != AF_INET || peer.sin_addr.s_addr != addr.s_addr || ntohs(peer.sin_port) != port)
            continue;
        int on = 0;
        len = sizeof on;
        // A socket that already has the option is counted but not put in `switched`, so that list
        // holds only the sockets changed by this call.
        if (getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on) {
            found++;
            continue;
        }
        on = 1;
        // A socket whose option cannot be set is neither counted nor listed.
        if (setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) continue;
        found++;
        if (switched) switched->push_back(static_cast<int>(fd));
    }
    return found;
}

bool orvi_port_tcp_ack_now(int fd) {
    const int on = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on) == 0;
}
