// Archives the tests and benchmarks build themselves with libarchive: gzip'd
// tar members of any type (links and names that escape their folder
// included), as a package server could serve them. Header-only.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

struct archive_member {
    archive_member(std::string n, mode_t t = AE_IFREG, std::string c = "", std::string l = "", bool h = false)
        : name(std::move(n)), type(t), content(std::move(c)), link(std::move(l)), hard(h) {}
    std::string name;
    mode_t type;
    std::string content;
    std::string link;  // a symbolic link's target, or a hard link's
    bool hard;
};

// The members as a gzip'd tar, in memory.
inline std::string archive_bytes(const std::vector<archive_member> &members) {
    size_t size = 64 * 1024;
    for (const archive_member &m : members) size += m.content.size() + 1024;
    std::vector<char> buf(size);
    size_t used = 0;
    struct archive *a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    for (const archive_member &m : members) {
        struct archive_entry *e = archive_entry_new();
        const bool data = m.type == AE_IFREG && !m.hard;
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, m.type == AE_IFDIR ? 0755 : 0644);
        if (m.hard) archive_entry_set_hardlink(e, m.link.c_str());
        if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
        archive_entry_set_size(e, data ? static_cast<la_int64_t>(m.content.size()) : 0);
        archive_write_header(a, e);
        if (data) archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buf.data(), used);
}
