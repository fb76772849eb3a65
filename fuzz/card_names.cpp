// Names the card upgrade reads from outside: the card's file names (the
// upgrade-file form and its version), the firmware identifier's version,
// the members an archive lists and the digest lines beside them, and the
// mount table the card service finds the card in. Each line of the input
// is tried as every kind of name; the whole input as a mount table.
#include <string>
#include <string_view>

#include "fuzz_board.h"
#include "orvi_ota_parts.h"
#include "orvi_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        double version = 0;
        ota_sd_file_version(line, version);
        ota_running_version(line, version);
        if (ota_archive_member_ok(line)) ota_member_name(line);
        std::string digest, path;
        if (ota_md5_line_parse(line, digest, path) && !ota_is_md5(digest)) abort();
        at = end + 1;
    }
    orvi_mount_table_parse(std::string_view(text));
    return 0;
}
