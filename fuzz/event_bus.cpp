// The event bus's stream splitter: an unframed byte stream cut into whole
// JSON objects, fed in reads of any size, with a small bound so over-long
// and over-deep objects are dropped as often as they are kept. Whatever
// the cut, every frame taken is one balanced object within the bound.
// The input: a byte of read sizes, then the stream.
#include <cJSON.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_board.h"
#include "uds_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_board();
    fuzz_fields in(data, size);
    const uint8_t sizes = in.pick();
    const std::string stream = in.rest();

    uds_frame_splitter_t s;
    uds_frame_splitter_reset(&s);
    s.limit = 64 + (sizes & 0x3f) * 4;
    std::vector<std::string> frames;
    fuzz_reads(stream, sizes, 98, 13, [&](const uint8_t *p, size_t n) {
        uds_frame_split(&s, reinterpret_cast<const char *>(p), n, frames);
    });
    for (const std::string &f : frames) {
        if (f.empty() || f.front() != '{' || f.back() != '}' || f.size() > s.limit) abort();
        // A frame is handed on as text a JSON reader may be given.
        cJSON_Delete(cJSON_ParseWithLength(f.data(), f.size()));
    }
    return 0;
}
