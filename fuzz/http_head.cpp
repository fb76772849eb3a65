// What a firmware server's response head says: the head cut into lines and
// read (status, ranges, file name, digest, tag, range, length), the
// Content-Range it carries and the digest checked, and the size a URL
// names. The input: the head, 0x00, a URL.
#include <string>
#include <vector>

#include "fuzz_board.h"
#include "orvi_ota_parts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_fields in(data, size);
    const std::string head = in.take();
    const std::string url = in.rest();
    std::vector<std::string> lines;
    const ota_head_t h = ota_head_parse(head, &lines);
    uint64_t first = 0, last = 0;
    int64_t total = 0;
    if (ota_content_range_parse(h.content_range, first, last, total) && first > last) abort();
    ota_is_md5(h.md5);
    ota_url_size(url);
    return 0;
}
