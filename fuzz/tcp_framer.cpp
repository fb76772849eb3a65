// The TCP client channel's line framer and the paced intake behind it: a
// byte stream arriving in reads of any size, each line it yields judged as
// a possible request and queued behind one of a few senders, then served.
// The input: a byte of read sizes, then the stream.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_board.h"
#include "orvi_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_board();
    fuzz_fields in(data, size);
    const uint8_t sizes = in.pick();
    const std::string stream = in.rest();

    orvi_line_framer_t f;
    orvi_fair_queue_t q;
    q.per_source = 3;
    q.max_total = 8;
    std::string line;
    size_t turn = 0;
    fuzz_reads(stream, sizes, 700, 37, [&](const uint8_t *p, size_t n) {
        // A receive takes no more than the buffer has room for; the rest
        // waits for the next one.
        while (n > 0) {
            const size_t room = orvi_line_framer_space(&f);
            if (room == 0) abort();  // a full buffer must always give way
            const size_t m = std::min(room, n);
            memcpy(f.buf + f.len, p, m);
            orvi_line_framer_commit(&f, m);
            p += m;
            n -= m;
            while (orvi_line_framer_next(&f, line)) {
                if (line.size() > ORVI_TCP_CLIENT_LINE_MAX || line.find('\n') != std::string::npos) abort();
                if (!orvi_intake_could_be_request(line)) continue;
                request_type_t r;
                r.data = line;
                orvi_fair_queue_push(&q, std::string(1, static_cast<char>('a' + turn++ % 4)), std::move(r));
            }
            if (f.len > ORVI_TCP_CLIENT_LINE_MAX) abort();
        }
    });
    size_t served = 0;
    request_type_t out;
    while (orvi_fair_queue_pop(&q, out))
        ++served;
    if (served > 8 || !orvi_fair_queue_empty(&q)) abort();
    return 0;
}
