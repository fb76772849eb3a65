// Archives are read twice: once to judge every member, once to write. A
// refused archive therefore leaves no half of itself behind.
#include "orvi_so_package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "orvi_log.h"
#include "orvi_ota_parts.h"
#include "orvi_port.h"

namespace {

// Deleters for the archive handles, so every early return in the two passes frees its reader or
// writer.
struct reader_closer {
    void operator()(struct archive *a) const { archive_read_free(a); }
};
struct writer_closer {
    void operator()(struct archive *a) const { archive_write_free(a); }
};
using reader_ptr = std::unique_ptr<struct archive, reader_closer>;
using writer_ptr = std::unique_ptr<struct archive, writer_closer>;

// Accepts any compression filter libarchive knows, but only tar and GNU tar formats, read in 64
// KiB blocks. Returns null (logged) when the file cannot be opened as an archive.
reader_ptr open_reader(const std::string &path) {
    reader_ptr a(archive_read_new());
    if (!a) ORVI_NO_MEM(0);
    archive_read_support_filter_all(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        ORVI_LOGW("%s cannot be read as an archive: %s", path.c_str(), archive_error_string(a.get()));
        a.reset();
    }
    return a;
}

// The member's name without "./" steps at its start; empty when there is
// nothing else ("./" itself).
std::string member_name(struct archive_entry *e) {
    const char *p = archive_entry_pathname(e);
    return p ? ota_member_name(p) : std::string();
}

// Judges every member. True when the archive may be written out.
bool members_ok(const std::string &path, std::vector<std::string> *files) {
    reader_ptr a = open_reader(path);
    if (!a) return false;
    struct archive_entry *e = nullptr;
    int count = 0;
    long long bytes = 0;
    int rc;
    // The loop stops on anything other than ARCHIVE_OK, including ARCHIVE_WARN, and the check
    // after it then treats that as damage.
    while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
        const char *raw = archive_entry_pathname(e);
        const std::string name = member_name(e);
        const mode_t type = archive_entry_filetype(e);
        // Counted before any other check, so even an archive of refused members stops at the
        // limit.
        if (++count > SO_PACKAGE_MEMBERS_MAX) {
            ORVI_LOGW("%s holds more than %d members: refused", path.c_str(), SO_PACKAGE_MEMBERS_MAX);
            return false;
        }
        // Hard links, symbolic links and every type other than a plain file or a folder refuse the
        // whole package.
        if (archive_entry_hardlink(e) || archive_entry_symlink(e) || (type != AE_IFREG && type != AE_IFDIR)) {
            ORVI_LOGW("%s: member \"%s\" is a link or no plain file: the package is refused", path.c_str(),
                      raw ? raw : "");
            return false;
        }
        // Only a folder entry naming the archive's own root ("./" or ".") is exempt from the name
        // checks; a plain file with such a name is refused.
        const bool root = (name.empty() || name == ".") && type == AE_IFDIR;
        // The raw name must pass ota_archive_member_ok and leave a non-empty name once its leading
        // "./" steps are removed.
        if (!root && (!raw || !ota_archive_member_ok(raw) || name.empty())) {
            ORVI_LOGW("%s: member \"%s\" would land outside its folder: the package is refused", path.c_str(),
                      raw ? raw : "");
            return false;
        }
        if (type == AE_IFREG) {
            // Only plain files count toward the size limit, and a negative stated size counts as
            // 0.
            bytes += archive_entry_size(e) > 0 ? archive_entry_size(e) : 0;
            if (bytes > SO_PACKAGE_BYTES_MAX) {
                ORVI_LOGW("%s unpacks to more than %lld bytes: refused", path.c_str(), SO_PACKAGE_BYTES_MAX);
                return false;
            }
            // Only plain files are listed; folders are created but not reported.
            if (files) files->push_back(name);
        }
        archive_read_data_skip(a.get());
    }
    if (rc != ARCHIVE_EOF) {
        ORVI_LOGW("%s is damaged: %s", path.c_str(), archive_error_string(a.get()));
        return false;
    }
    return true;
}

// Copies data block by block with its offsets, so holes in sparse members stay holes. Ending short
// of ARCHIVE_EOF is a failure.
bool write_member(struct archive *in, struct archive *out, struct archive_entry *e) {
    if (archive_write_header(out, e) != ARCHIVE_OK) return false;
    const void *buf;
    size_t size;
    la_int64_t offset;
    int rc;
    while ((rc = archive_read_data_block(in, &buf, &size, &offset)) == ARCHIVE_OK)
        if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK) return false;
    if (rc != ARCHIVE_EOF) return false;
    return archive_write_finish_entry(out) == ARCHIVE_OK;
}

}  // namespace

int so_archive_unpack(const std::string &archive, const std::string &dest, std::vector<std::string> *files) {
    std::vector<std::string> names;
    // The names come from the judging pass and reach `files` only after every member is written.
    if (!members_ok(archive, &names)) return -1;
    reader_ptr in = open_reader(archive);
    if (!in) return -1;
    writer_ptr out(archive_write_disk_new());
    if (!out) ORVI_NO_MEM(0);
    // Modes as the umask makes them: a package sets no special bits. Every
    // member is written under the folder's absolute path (the daemon never
    // changes its working folder), so absolute paths cannot be refused here:
    // a member's own absolute name was refused by the first pass.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    struct archive_entry *e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(in.get(), &e)) == ARCHIVE_OK) {
        const std::string name = member_name(e);
        // The root entry is skipped: `dest` itself is not created or changed here.
        if (name.empty() || name == ".") continue;
        // Each member is written at `dest` plus "/" plus its cleaned name. Example: "./lib/a.so"
        // into "/tmp/pkg" becomes "/tmp/pkg/lib/a.so".
        archive_entry_set_pathname(e, (dest + "/" + name).c_str());
        if (!write_member(in.get(), out.get(), e)) {
            ORVI_LOGW("%s: \"%s\" cannot be written into %s: %s", archive.c_str(), name.c_str(), dest.c_str(),
                      archive_error_string(out.get()));
            return -1;
        }
    }
    if (rc != ARCHIVE_EOF) {
        ORVI_LOGW("%s is damaged: %s", archive.c_str(), archive_error_string(in.get()));
        return -1;
    }
    // The writer must also close cleanly, since libarchive sets deferred folder attributes on
    // close.
    if (archive_write_close(out.get()) != ARCHIVE_OK) return -1;
    if (files) *files = std::move(names);
    return 0;
}

// Writes the copy beside the target first and renames it over the target, so on one filesystem a
// reader sees either the old file or the whole new one. Example: "/usr/lib/x.so" is staged as
// "/usr/lib/x.so.new".
int so_file_replace(const std::string &src, const std::string &dst) {
    const std::string beside = dst + ".new";
    if (!orvi_port_copy_file(src, beside)) {
        ORVI_LOGW("%s cannot be written: %s", beside.c_str(), strerror(errno));
        // On either failure the staged copy is removed and `dst` is left as it was.
        unlink(beside.c_str());
        return -1;
    }
    if (rename(beside.c_str(), dst.c_str()) != 0) {
        ORVI_LOGW("%s cannot take the place of %s: %s", beside.c_str(), dst.c_str(), strerror(errno));
        unlink(beside.c_str());
        return -1;
    }
    return 0;
}
