// Platform access for the daemon's sockets that a client library keeps to
// itself. Thread-safe; called from the libraries' callback threads.
#pragma once

#include <string>
#include <vector>

// The MQTT client library keeps its sockets to itself and has no option for
// Nagle's algorithm, which holds a short publish behind the previous
// packet's unacknowledged segment for as long as the peer delays its
// acknowledgement (tens of ms). This finds the process's connected TCP
// sockets whose peer is `uri` ("tcp://<IPv4>:<port>", or without the
// scheme as the library reports a connection) and turns the algorithm off
// on each. How many sockets to that peer it found; -1 for a URI of another
// form or when the process's descriptors cannot be listed. The descriptors
// it had to switch (a socket connected since the last call) go to
// `*switched` when given.
int orvi_port_tcp_nodelay_to(const std::string &uri, std::vector<int> *switched = nullptr);

// The same hold on the peer's side: a peer that runs Nagle's algorithm
// holds its next packet until this host acknowledges the last one, which
// the kernel delays while it waits for data to carry the acknowledgement.
// This sends what the TCP socket `fd` owes at once. False when `fd` is no
// TCP socket.
bool orvi_port_tcp_ack_now(int fd);
