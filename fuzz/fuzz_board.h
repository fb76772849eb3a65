// What every fuzz target stands on: the daemon's code in-process with the
// board's root moved into a scratch directory, the board tools resolving to
// the recording stand-ins and the subsystems still to come answering through
// the recording seams, as the unit tests run it. So an input that reaches a
// reboot, a factory reset or a shell command leaves a line in a log and
// nothing else. Each target calls fuzz_board() first; it sets up once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "intake_identity.h"
#include "scratch_root.h"

// The scratch board, made on the first call (it is removed when the
// process exits normally).
const ScratchRoot &fuzz_board(void);

// The identity the targets run under is the intake tests' (kHomeMac,
// kHostMac, kRandomKey, kHomeKey, kDevKey); one device is known by this MAC.
inline constexpr char kFuzzDevMac[] = "02aabb000001";

// The request path as start-up wires it (the handlers' real tables), the
// host's identity, the request queue, and every channel's writer and the
// publishers' sink throwing their bytes away. Once; then each call forgets
// what the previous input left queued or registered: the registry holds the
// known device alone (a UDP device with kDevKey).
void fuzz_request_path(void);
// Serves every request queued so far as the request task does; how many.
size_t fuzz_serve_requests(void);

// Hands `stream` to `feed(data, n)` as a line or a socket would, in reads of
// varying size: read k is `big` bytes when bit k % 8 of `sizes` is set, else
// 1 + k % `small`, so one byte of the input decides where the stream is cut.
template <class Feed>
void fuzz_reads(const std::string &stream, uint8_t sizes, size_t big, size_t small, Feed feed) {
    size_t at = 0;
    for (size_t k = 0; at < stream.size(); ++k) {
        const size_t want = (sizes >> (k % 8)) & 1 ? big : 1 + k % small;
        const size_t n = want < stream.size() - at ? want : stream.size() - at;
        feed(reinterpret_cast<const uint8_t *>(stream.data()) + at, n);
        at += n;
    }
}

// Reads a fuzz input as a few fields: each take() cuts the next field off
// the front up to a 0x00 byte (the last one runs to the end), so a seed
// written as "field\0field\0rest" stays readable and a mutation that moves a
// separator only moves text between fields.
class fuzz_fields {
  public:
    fuzz_fields(const uint8_t *data, size_t size) : p_(reinterpret_cast<const char *>(data)), n_(size) {}
    std::string take();
    // One byte of the input (0 when none is left), for a choice among a few.
    uint8_t pick();
    std::string rest() { return take_all(); }
    bool empty() const { return n_ == 0; }

  private:
    std::string take_all();
    const char *p_;
    size_t n_;
};
