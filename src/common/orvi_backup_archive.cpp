// The backup archive. Both tar levels go through libarchive and the inner
// archive's encryption through OpenSSL's EVP interface, in the format of
// `openssl enc -des3 -salt -pbkdf2` ("Salted__", an 8-byte salt, then
// des-ede3-cbc under a key and IV drawn from PBKDF2-HMAC-SHA256 with 10000
// rounds), so an engineer can still open an archive with the openssl and tar
// commands. Everything is streamed in fixed blocks; no shell runs here.
#include "orvi_backup_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "orvi_log.h"
#include "orvi_port.h"
#include "orvi_utils.h"

namespace {

// The commit's bookkeeping inside the stage: the copy to move in, the old
// contents moved aside, the marker that decides, and the sign that every old
// entry is aside (so a rerun knows which phase it is in).
const char kNewDir[] = "/new";
const char kOldDir[] = "/old";
const char kMarker[] = "/commit";
const char kAsideDone[] = "/aside";
// The received inner archive while its digest is checked.
const char kInnerCopy[] = "/inner.des3";

const char kSaltMagic[] = "Salted__";
constexpr size_t kSaltLen = 8;
constexpr int kPbkdf2Rounds = 10000;
constexpr size_t kKeyLen = 24;
constexpr size_t kIvLen = 8;
constexpr size_t kBlock = 64 * 1024;
// A digest line is one "md5sum" line; anything longer is not one.
constexpr size_t kMd5LineMax = 4096;

std::atomic<int> g_stop_after{0};

struct Fd {
    int fd;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct ReadFree {
    void operator()(archive *a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive *a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry *e) const { archive_entry_free(e); }
};
struct CipherFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using ReadArchive = std::unique_ptr<archive, ReadFree>;
using WriteArchive = std::unique_ptr<archive, WriteFree>;
using Entry = std::unique_ptr<archive_entry, EntryFree>;
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

bool ends_with(const std::string &s, const char *suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string trim_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// The last component of a path without trailing slashes.
std::string fs_name(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What of the data folder an archive carries and a commit replaces: its
// top-level regular files (not the core dumps, not the stage) and three of
// its folders. Anything else in it is left where it is.
bool covered_dir(const std::string &name) {
    return name == "init" || name == "data" || name == "configs";
}
bool covered_file(const std::string &name) {
    return name != ORVI_BACKUP_STAGE_NAME && !ends_with(name, ".core");
}

bool write_all(int fd, const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

ssize_t read_some(int fd, void *buf, size_t n) {
    for (;;) {
        const ssize_t r = ::read(fd, buf, n);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

bool fsync_path(const std::string &path, bool dir) {
    Fd fd(::open(path.c_str(), (dir ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW));
    return fd.fd >= 0 && ::fsync(fd.fd) == 0;
}

bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Names in `dir` (without "." and ".."), sorted so archives and commits
// come out the same run after run. False when the folder cannot be read.
bool list_dir(const std::string &dir, std::vector<std::string> &names) {
    names.clear();
    std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return false;
    while (const dirent *e = ::readdir(d.get())) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    return true;
}

int remove_one(const char *path, const struct stat *, int type, struct FTW *) {
    return (type == FTW_DP ? ::rmdir(path) : ::unlink(path)) == 0 || errno == ENOENT ? 0 : -1;
}

// Removes `path` and everything under it, never following a link. True when
// nothing is left.
bool remove_tree(const std::string &path) {
    if (!exists(path)) return true;
    if (::nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS) != 0) {
        ORVI_LOGW("%s: cannot be removed: %s", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Everything written to the file system holding `path` on the medium, so a
// rename of the staged copy after a power cut finds its content there too.
// One flush of the file system costs one journal commit, where a sync of each
// staged file would cost one apiece.
bool sync_file_system(const std::string &path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.fd >= 0 && ::syncfs(fd.fd) == 0;
}

std::string to_hex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 0x0f]);
    }
    return out;
}

std::string digest_hex(EVP_MD_CTX *md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md, out, &len) != 1) return {};
    return to_hex(out, len);
}

Digest md5_start() {
    Digest md(EVP_MD_CTX_new());
    if (md && EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) md.reset();
    return md;
}

// The cipher of `openssl enc -des3 -pbkdf2` keyed from the pass phrase and salt.
Cipher des3_start(const char *pass, const unsigned char *salt, bool encrypt) {
    unsigned char kiv[kKeyLen + kIvLen];
    if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(strlen(pass)), salt, kSaltLen, kPbkdf2Rounds, EVP_sha256(),
                          sizeof kiv, kiv) != 1)
        return nullptr;
    Cipher c(EVP_CIPHER_CTX_new());
    if (c && EVP_CipherInit_ex(c.get(), EVP_des_ede3_cbc(), nullptr, kiv, kiv + kKeyLen, encrypt ? 1 : 0) != 1)
        c.reset();
    OPENSSL_cleanse(kiv, sizeof kiv);
    return c;
}

// ---- Making -----------------------------------------------------------------

// The inner archive's sink: encrypts what libarchive writes into the file and
// digests the encrypted bytes as they leave.
struct EncryptSink {
    int fd = -1;
    Cipher cipher;
    Digest md5;
    std::vector<unsigned char> out = std::vector<unsigned char>(kBlock + 16);
    bool emit(const unsigned char *p, size_t n) {
        return write_all(fd, p, n) && EVP_DigestUpdate(md5.get(), p, n) == 1;
    }
    bool start(const char *pass) {
        unsigned char head[sizeof kSaltMagic - 1 + kSaltLen];
        memcpy(head, kSaltMagic, sizeof kSaltMagic - 1);
        if (!orvi_port_random_bytes(head + sizeof kSaltMagic - 1, kSaltLen)) return false;
        cipher = des3_start(pass, head + sizeof kSaltMagic - 1, true);
        md5 = md5_start();
        return cipher && md5 && emit(head, sizeof head);
    }
    bool put(const void *data, size_t n) {
        const unsigned char *p = static_cast<const unsigned char *>(data);
        while (n > 0) {
            const size_t chunk = std::min(n, kBlock);
            int len = 0;
            if (EVP_CipherUpdate(cipher.get(), out.data(), &len, p, static_cast<int>(chunk)) != 1) return false;
            if (!emit(out.data(), static_cast<size_t>(len))) return false;
            p += chunk;
            n -= chunk;
        }
        return true;
    }
    bool finish(std::string *digest) {
        int len = 0;
        if (EVP_CipherFinal_ex(cipher.get(), out.data(), &len) != 1 || !emit(out.data(), static_cast<size_t>(len)))
            return false;
        *digest = digest_hex(md5.get());
        return !digest->empty();
    }
};

la_ssize_t encrypt_write(archive *, void *client, const void *buf, size_t n) {
    return static_cast<EncryptSink *>(client)->put(buf, n) ? static_cast<la_ssize_t>(n) : -1;
}

bool entry_header(archive *a, const std::string &name, const struct stat &st) {
    Entry e(archive_entry_new());
    if (!e) return false;
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), S_ISDIR(st.st_mode) ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), st.st_mode & 07777);
    archive_entry_set_size(e.get(), S_ISDIR(st.st_mode) ? 0 : st.st_size);
    archive_entry_set_mtime(e.get(), st.st_mtime, 0);
    archive_entry_set_uid(e.get(), st.st_uid);
    archive_entry_set_gid(e.get(), st.st_gid);
    if (archive_write_header(a, e.get()) != ARCHIVE_OK) {
        ORVI_LOGW("%s: %s", name.c_str(), archive_error_string(a));
        return false;
    }
    return true;
}

// One regular file into the archive, as much of it as its size said when it
// was opened (a store that grows meanwhile is cut there; one that shrank is
// refused rather than padded).
bool add_file(archive *a, const std::string &path, const std::string &name) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) {
        ORVI_LOGW("%s: cannot be read: %s", path.c_str(), strerror(errno));
        return false;
    }
    if (!entry_header(a, name, st)) return false;
    std::unique_ptr<char[]> buf(new char[kBlock]);
    off_t left = st.st_size;
    while (left > 0) {
        const ssize_t r = read_some(fd.fd, buf.get(), static_cast<size_t>(std::min<off_t>(left, kBlock)));
        if (r <= 0) {
            ORVI_LOGW("%s: changed while it was archived", path.c_str());
            return false;
        }
        if (archive_write_data(a, buf.get(), static_cast<size_t>(r)) != r) {
            ORVI_LOGW("%s: %s", name.c_str(), archive_error_string(a));
            return false;
        }
        left -= r;
    }
    return true;
}

// A folder and everything under it; links, devices and pipes are left out,
// as a restore would refuse them.
bool add_tree(archive *a, const std::string &path, const std::string &name, const struct stat &st) {
    if (!entry_header(a, name + "/", st)) return false;
    std::vector<std::string> names;
    if (!list_dir(path, names)) {
        ORVI_LOGW("%s: cannot be listed: %s", path.c_str(), strerror(errno));
        return false;
    }
    for (const std::string &n : names) {
        const std::string p = path + "/" + n;
        struct stat cst {};
        if (::lstat(p.c_str(), &cst) != 0) continue;  // gone since the listing
        if (S_ISREG(cst.st_mode)) {
            if (!add_file(a, p, name + "/" + n)) return false;
        } else if (S_ISDIR(cst.st_mode)) {
            if (!add_tree(a, p, name + "/" + n, cst)) return false;
        } else {
            ORVI_LOGW("%s: neither a file nor a folder, left out", p.c_str());
        }
    }
    return true;
}

// The inner archive of the data folder's copy, encrypted into `out`; its
// digest (of the encrypted bytes) in `digest`.
bool write_inner(const std::string &data_dir, const std::string &out, const char *pass, std::string *digest) {
    struct stat st {};
    std::vector<std::string> names;
    if (::stat(data_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !list_dir(data_dir, names)) {
        ORVI_LOGW("%s: no data folder to back up", data_dir.c_str());
        return false;
    }
    EncryptSink sink;
    Fd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    sink.fd = fd.fd;
    if (fd.fd < 0 || !sink.start(pass)) {
        ORVI_LOGW("%s: cannot be written: %s", out.c_str(), strerror(errno));
        return false;
    }
    WriteArchive a(archive_write_new());
    if (!a || archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
        archive_write_open(a.get(), &sink, nullptr, encrypt_write, nullptr) != ARCHIVE_OK) {
        ORVI_LOGW("inner archive: %s", a ? archive_error_string(a.get()) : "no memory");
        return false;
    }
    if (!entry_header(a.get(), ORVI_BACKUP_INNER_ROOT "/", st)) return false;
    for (const std::string &n : names) {
        const std::string p = data_dir + "/" + n;
        const std::string member = ORVI_BACKUP_INNER_ROOT "/" + n;
        struct stat cst {};
        if (::lstat(p.c_str(), &cst) != 0) continue;
        if (S_ISREG(cst.st_mode) && covered_file(n)) {
            if (!add_file(a.get(), p, member)) return false;
        } else if (S_ISDIR(cst.st_mode) && covered_dir(n)) {
            if (!add_tree(a.get(), p, member, cst)) return false;
        }
    }
    if (archive_write_close(a.get()) != ARCHIVE_OK) {
        ORVI_LOGW("inner archive: %s", archive_error_string(a.get()));
        return false;
    }
    // No sync: the file is a scratch copy, read back at once and removed.
    if (!sink.finish(digest)) {
        ORVI_LOGW("%s: cannot be finished: %s", out.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// The outer archive: the encrypted inner archive and its digest line.
bool write_outer(const std::string &out, const std::string &inner, const std::string &md5_line, long seconds) {
    Fd in(::open(inner.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat ist {};
    Fd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (in.fd < 0 || ::fstat(in.fd, &ist) != 0 || fd.fd < 0) {
        ORVI_LOGW("%s: cannot be written: %s", out.c_str(), strerror(errno));
        return false;
    }
    WriteArchive a(archive_write_new());
    if (!a || archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
        archive_write_open_fd(a.get(), fd.fd) != ARCHIVE_OK) {
        ORVI_LOGW("outer archive: %s", a ? archive_error_string(a.get()) : "no memory");
        return false;
    }
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_mtime = seconds;
    st.st_size = ist.st_size;
    if (!entry_header(a.get(), ORVI_BACKUP_INNER_MEMBER, st)) return false;
    std::unique_ptr<char[]> buf(new char[kBlock]);
    for (off_t left = ist.st_size; left > 0;) {
        const ssize_t r = read_some(in.fd, buf.get(), kBlock);
        if (r <= 0 || archive_write_data(a.get(), buf.get(), static_cast<size_t>(r)) != r) {
            ORVI_LOGW("outer archive: the inner archive could not be copied");
            return false;
        }
        left -= r;
    }
    st.st_size = static_cast<off_t>(md5_line.size());
    if (!entry_header(a.get(), ORVI_BACKUP_MD5_MEMBER, st) ||
        archive_write_data(a.get(), md5_line.data(), md5_line.size()) != static_cast<la_ssize_t>(md5_line.size()) ||
        archive_write_close(a.get()) != ARCHIVE_OK || ::fsync(fd.fd) != 0) {
        ORVI_LOGW("outer archive: %s", archive_error_string(a.get()));
        return false;
    }
    return true;
}

// ---- Reading ----------------------------------------------------------------

// The digest of an "md5sum" line: 32 hexadecimal digits, two separating
// characters (blank and blank or "*"), a name, one line. Anything else is no
// digest line and is refused as it stands.
bool md5_line_digest(const std::string &text, std::string *digest) {
    if (text.size() < 35 || text[32] != ' ' || (text[33] != ' ' && text[33] != '*')) return false;
    for (size_t i = 0; i < 32; ++i)
        if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
    const size_t nl = text.find('\n');
    if (nl != std::string::npos && nl + 1 != text.size()) return false;
    digest->assign(text, 0, 32);
    std::transform(digest->begin(), digest->end(), digest->begin(),
                   [](char c) { return static_cast<char>(tolower(static_cast<unsigned char>(c))); });
    return true;
}

// Reads the outer archive whole: exactly the two members, each once, both
// regular files; the inner one digested (and copied to `inner_copy` unless
// that is empty) and its digest matched against the digest line.
bool read_outer(const std::string &path, const std::string &inner_copy, std::string *digest) {
    ReadArchive a(archive_read_new());
    if (!a || archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
        archive_read_open_filename(a.get(), path.c_str(), kBlock) != ARCHIVE_OK) {
        ORVI_LOGW("%s: not an archive: %s", path.c_str(), a ? archive_error_string(a.get()) : "no memory");
        return false;
    }
    bool have_inner = false, have_line = false;
    std::string line, inner_digest;
    std::unique_ptr<char[]> buf(new char[kBlock]);
    for (;;) {
        archive_entry *e = nullptr;
        const int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
            ORVI_LOGW("%s: damaged: %s", path.c_str(), archive_error_string(a.get()));
            return false;
        }
        const char *name = archive_entry_pathname(e);
        const std::string n = name ? name : "";
        const bool is_inner = n == ORVI_BACKUP_INNER_MEMBER, is_line = n == ORVI_BACKUP_MD5_MEMBER;
        if ((!is_inner && !is_line) || (is_inner && have_inner) || (is_line && have_line) ||
            archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr) {
            ORVI_LOGW("%s: unexpected member \"%s\"", path.c_str(), n.c_str());
            return false;
        }
        Digest md5 = is_inner ? md5_start() : nullptr;
        Fd out(is_inner && !inner_copy.empty()
                   ? ::open(inner_copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                   : -1);
        if ((is_inner && !md5) || (is_inner && !inner_copy.empty() && out.fd < 0)) {
            ORVI_LOGW("%s: cannot be unpacked: %s", path.c_str(), strerror(errno));
            return false;
        }
        for (;;) {
            const la_ssize_t got = archive_read_data(a.get(), buf.get(), kBlock);
            if (got < 0) {
                ORVI_LOGW("%s: damaged: %s", path.c_str(), archive_error_string(a.get()));
                return false;
            }
            if (got == 0) break;
            const size_t g = static_cast<size_t>(got);
            if (is_line) {
                if (line.size() + g > kMd5LineMax) {
                    ORVI_LOGW("%s: the digest file is no digest line", path.c_str());
                    return false;
                }
                line.append(buf.get(), g);
            } else if (EVP_DigestUpdate(md5.get(), buf.get(), g) != 1 ||
                       (out.fd >= 0 && !write_all(out.fd, buf.get(), g))) {
                ORVI_LOGW("%s: cannot be unpacked: %s", path.c_str(), strerror(errno));
                return false;
            }
        }
        if (is_inner) inner_digest = digest_hex(md5.get());
        have_inner |= is_inner;
        have_line |= is_line;
    }
    std::string want;
    if (!have_inner || !have_line) {
        ORVI_LOGW("%s: lacks %s", path.c_str(), have_inner ? ORVI_BACKUP_MD5_MEMBER : ORVI_BACKUP_INNER_MEMBER);
        return false;
    }
    if (!md5_line_digest(line, &want)) {
        ORVI_LOGW("%s: the digest file is no digest line", path.c_str());
        return false;
    }
    if (inner_digest.empty() || inner_digest != want) {
        ORVI_LOGW("%s: the inner archive's digest %s is not %s", path.c_str(), inner_digest.c_str(), want.c_str());
        return false;
    }
    if (digest) *digest = inner_digest;
    return true;
}

// The inner archive's source for libarchive: the encrypted file decrypted
// block by block. A wrong pass phrase or a damaged file shows as a padding
// failure at the end, if the tar reader has not refused the garbage before.
struct DecryptSource {
    Fd fd;
    Cipher cipher;
    std::vector<unsigned char> in = std::vector<unsigned char>(kBlock);
    std::vector<unsigned char> out = std::vector<unsigned char>(kBlock + 16);
    bool done = false;
    bool bad = false;
    bool start(const std::string &path, const char *pass) {
        fd.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        unsigned char head[sizeof kSaltMagic - 1 + kSaltLen];
        size_t have = 0;
        while (fd.fd >= 0 && have < sizeof head) {
            const ssize_t r = read_some(fd.fd, head + have, sizeof head - have);
            if (r <= 0) break;
            have += static_cast<size_t>(r);
        }
        if (have != sizeof head || memcmp(head, kSaltMagic, sizeof kSaltMagic - 1) != 0) return false;
        cipher = des3_start(pass, head + sizeof kSaltMagic - 1, false);
        return cipher != nullptr;
    }
    // The next decrypted bytes: their count, 0 at the end, -1 on failure.
    ssize_t next(const void **buf) {
        *buf = out.data();
        while (!done && !bad) {
            const ssize_t r = read_some(fd.fd, in.data(), in.size());
            int len = 0;
            if (r < 0) {
                bad = true;
            } else if (r == 0) {
                done = true;
                if (EVP_CipherFinal_ex(cipher.get(), out.data(), &len) != 1) bad = true;
                return bad ? -1 : len;
            } else if (EVP_CipherUpdate(cipher.get(), out.data(), &len, in.data(), static_cast<int>(r)) != 1) {
                bad = true;
            } else if (len > 0) {
                return len;
            }
        }
        return bad ? -1 : 0;
    }
    // Reads to the end, so the padding is checked even when the tar reader
    // stopped at its end-of-archive blocks.
    bool drain() {
        const void *p = nullptr;
        ssize_t r;
        while ((r = next(&p)) > 0) {
        }
        return r == 0;
    }
};

la_ssize_t decrypt_read(archive *a, void *client, const void **buf) {
    const ssize_t r = static_cast<DecryptSource *>(client)->next(buf);
    if (r < 0) archive_set_error(a, EINVAL, "decryption failed (wrong pass phrase or damaged archive)");
    return r;
}

// The inner member's path below the data folder's copy ("" for the copy's
// own folder), or false when the member may not be unpacked: absolute,
// outside the copy, or with an empty, "." or ".." component.
bool inner_relative(const char *name, std::string *rel) {
    if (!name) return false;
    std::string n = name;
    const std::string root = ORVI_BACKUP_INNER_ROOT;
    if (n.compare(0, root.size(), root) != 0) return false;
    n.erase(0, root.size());
    if (!n.empty() && n[0] != '/') return false;  // "domivaultX/..."
    while (!n.empty() && n.back() == '/')
        n.pop_back();
    if (!n.empty()) n.erase(0, 1);
    *rel = n;
    size_t start = 0;
    while (!n.empty()) {
        const size_t slash = n.find('/', start);
        const std::string part = n.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}

// Unpacks the decrypted inner archive into `dest`, checking every member
// before anything of it is written.
bool unpack_inner(const std::string &inner, const char *pass, const std::string &dest) {
    DecryptSource src;
    if (!src.start(inner, pass)) {
        ORVI_LOGW("the inner archive is not in the encrypted format");
        return false;
    }
    ReadArchive a(archive_read_new());
    WriteArchive disk(archive_write_disk_new());
    if (!a || !disk || archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
        archive_read_open(a.get(), &src, nullptr, decrypt_read, nullptr) != ARCHIVE_OK) {
        ORVI_LOGW("inner archive: %s", a ? archive_error_string(a.get()) : "no memory");
        return false;
    }
    archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    size_t members = 0;
    for (;;) {
        archive_entry *e = nullptr;
        int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
            ORVI_LOGW("inner archive: %s", archive_error_string(a.get()));
            return false;
        }
        // Kept: the entry's own name goes when the entry is renamed below.
        const char *entry_name = archive_entry_pathname(e);
        const std::string name = entry_name ? entry_name : "";
        std::string rel;
        const auto type = archive_entry_filetype(e);
        if (!entry_name || !inner_relative(entry_name, &rel) || archive_entry_hardlink(e) != nullptr ||
            (type != AE_IFREG && type != AE_IFDIR)) {
            ORVI_LOGW("inner archive: member \"%s\" refused", name.c_str());
            return false;
        }
        if (rel.empty()) continue;
        const std::string top = rel.substr(0, rel.find('/'));
        const bool nested = rel.find('/') != std::string::npos || type == AE_IFDIR;
        if (nested ? !covered_dir(top) : !covered_file(top)) {
            ORVI_LOGW("inner archive: member \"%s\" is no part of the data folder, left out", name.c_str());
            continue;
        }
        archive_entry_set_pathname(e, (dest + "/" + rel).c_str());
        const mode_t perm = archive_entry_perm(e) & 0777;
        archive_entry_set_perm(e, type == AE_IFDIR ? (perm | 0700) : perm);
        r = archive_write_header(disk.get(), e);
        const void *block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        while (r == ARCHIVE_OK && (r = archive_read_data_block(a.get(), &block, &size, &offset)) == ARCHIVE_OK) {
            if (archive_write_data_block(disk.get(), block, size, offset) != ARCHIVE_OK) r = ARCHIVE_FATAL;
        }
        if (r != ARCHIVE_EOF || archive_write_finish_entry(disk.get()) != ARCHIVE_OK) {
            const char *why = archive_error_string(a.get());
            if (!why) why = archive_error_string(disk.get());
            ORVI_LOGW("inner archive: member \"%s\": %s", name.c_str(), why ? why : "cannot be unpacked");
            return false;
        }
        ++members;
    }
    if (archive_write_close(disk.get()) != ARCHIVE_OK || !src.drain()) {
        ORVI_LOGW("inner archive: decryption failed (wrong pass phrase or damaged archive)");
        return false;
    }
    if (members == 0) {
        ORVI_LOGW("inner archive: holds no copy of the data folder");
        return false;
    }
    return true;
}

// ---- Committing -------------------------------------------------------------

// Counts the commit's steps for the test seam: true when the commit must
// stop here as if the power went.
struct Steps {
    int done = 0;
    const int stop_after = g_stop_after.load(std::memory_order_relaxed);
    bool stop() { return ++done == stop_after; }
};

bool move(const std::string &from, const std::string &to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    ORVI_LOGW("%s -> %s: %s", from.c_str(), to.c_str(), strerror(errno));
    return false;
}

// The commit from its marker on. Each phase can rerun after a power cut at
// any point: entries move one by one with atomic renames, the old ones all
// aside (then "aside" is written) before any new one comes in.
int roll_forward(const std::string &data, const std::string &stage, Steps &steps) {
    const std::string old_dir = stage + kOldDir, new_dir = stage + kNewDir;
    std::vector<std::string> names;
    if (!exists(stage + kAsideDone)) {
        if (::mkdir(old_dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
        if (!list_dir(data, names)) return -1;
        for (const std::string &n : names) {
            struct stat st {};
            if (::lstat((data + "/" + n).c_str(), &st) != 0) continue;
            if (!(S_ISREG(st.st_mode) && covered_file(n)) && !(S_ISDIR(st.st_mode) && covered_dir(n))) continue;
            if (!remove_tree(old_dir + "/" + n) || !move(data + "/" + n, old_dir + "/" + n)) return -1;
            if (steps.stop()) return -1;
        }
        if (!fsync_path(data, true) || !fsync_path(old_dir, true) ||
            !orvi_port_write_atomic(stage + kAsideDone, "aside\n", 0600))
            return -1;
        if (steps.stop()) return -1;
    }
    if (!list_dir(new_dir, names)) return -1;
    for (const std::string &n : names) {
        // Only a writer that was not stopped can have made one meanwhile.
        if (!remove_tree(data + "/" + n) || !move(new_dir + "/" + n, data + "/" + n)) return -1;
        if (steps.stop()) return -1;
    }
    if (!fsync_path(data, true) || ::unlink((stage + kMarker).c_str()) != 0 || !fsync_path(stage, true)) return -1;
    if (steps.stop()) return -1;
    if (!remove_tree(stage) || !fsync_path(data, true)) return -1;
    return steps.stop() ? -1 : 0;
}

}  // namespace

void backup_archive_stop_commit_after(int step) {
    g_stop_after.store(step, std::memory_order_relaxed);
}

int backup_archive_make(const char *data_dir, const char *out_dir, const char *pass, long seconds,
                        std::string *archive_path) {
    if (!data_dir || !out_dir || !pass || !*pass || seconds < 0 || !archive_path) {
        ORVI_LOGW("backup archive: invalid arguments");
        return -1;
    }
    const std::string name = std::to_string(seconds) + ORVI_BACKUP_NAME_SUFFIX;
    const std::string out = trim_slashes(orvi_path(out_dir));
    const std::string final_path = out + "/" + name, tmp = out + "/." + name + ".part",
                      inner = out + "/." + name + ".inner";
    std::string digest, check;
    const bool ok = write_inner(trim_slashes(orvi_path(data_dir)), inner, pass, &digest) &&
                    write_outer(tmp, inner, digest + "  /" ORVI_BACKUP_INNER_MEMBER "\n", seconds) &&
                    read_outer(tmp, "", &check) && check == digest;
    ::unlink(inner.c_str());
    const bool moved = ok && move(tmp, final_path);
    // An archive whose name may not survive a power cut is no backup to report.
    if (!moved || !fsync_path(out, true)) {
        ::unlink((moved ? final_path : tmp).c_str());
        ORVI_LOGW("%s created error", final_path.c_str());
        return -1;
    }
    *archive_path = trim_slashes(out_dir) + "/" + name;
    ORVI_LOGI("%s created, inner digest %s", archive_path->c_str(), digest.c_str());
    return 0;
}

int backup_archive_stage(const char *archive_path, const char *pass, const char *stage_dir) {
    if (!archive_path || !pass || !*pass || !stage_dir || !*stage_dir) {
        ORVI_LOGW("backup stage: invalid arguments");
        return -1;
    }
    const std::string stage = trim_slashes(orvi_path(stage_dir));
    // The stage is emptied first: a path that is not a stage is never emptied.
    if (fs_name(stage) != ORVI_BACKUP_STAGE_NAME) {
        ORVI_LOGW("%s is no restore stage", stage_dir);
        return -1;
    }
    if (exists(stage + kMarker)) {
        ORVI_LOGW("%s: a commit is pending, not staged again", stage.c_str());
        return -1;
    }
    const bool ok = remove_tree(stage) && ::mkdir(stage.c_str(), 0700) == 0 &&
                    ::mkdir((stage + kNewDir).c_str(), 0755) == 0 &&
                    read_outer(orvi_path(archive_path), stage + kInnerCopy, nullptr) &&
                    unpack_inner(stage + kInnerCopy, pass, stage + kNewDir);
    ::unlink((stage + kInnerCopy).c_str());
    if (!ok) {
        remove_tree(stage);
        ORVI_LOGW("%s refused, nothing restored", archive_path);
        return -1;
    }
    ORVI_LOGI("%s staged in %s", archive_path, stage_dir);
    return 0;
}

int backup_archive_commit(const char *data_dir, const char *stage_dir) {
    if (!data_dir || !stage_dir) return -1;
    const std::string data = trim_slashes(orvi_path(data_dir)), stage = trim_slashes(orvi_path(stage_dir));
    // Recovery finds the stage by its name alone.
    if (stage != data + "/" ORVI_BACKUP_STAGE_NAME) {
        ORVI_LOGW("%s is not the stage of %s", stage_dir, data_dir);
        return -1;
    }
    struct stat st {};
    if (::lstat((stage + kNewDir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || exists(stage + kMarker)) {
        ORVI_LOGW("%s: nothing staged to commit", stage_dir);
        return -1;
    }
    Steps steps;
    if (!sync_file_system(stage) ||
        !orvi_port_write_atomic(stage + kMarker, "commit\n", 0600)) {
        ORVI_LOGW("%s: the staged copy cannot be made durable", stage_dir);
        return -1;
    }
    if (steps.stop()) return -1;
    if (roll_forward(data, stage, steps) != 0) {
        ORVI_LOGW("%s: commit into %s unfinished; start-up completes it", stage_dir, data_dir);
        return -1;
    }
    ORVI_LOGI("%s now holds the restored copy", data_dir);
    return 0;
}

int backup_archive_recover(const char *data_dir) {
    if (!data_dir) return -1;
    const std::string data = trim_slashes(orvi_path(data_dir));
    const std::string stage = data + "/" ORVI_BACKUP_STAGE_NAME;
    if (!exists(stage)) return 0;
    Steps steps;
    if (exists(stage + kMarker)) {
        ORVI_LOGW("%s: completing an interrupted restore", data_dir);
        if (roll_forward(data, stage, steps) != 0) {
            ORVI_LOGE("%s: the interrupted restore cannot be completed", data_dir);
            return -1;
        }
        return 0;
    }
    ORVI_LOGI("%s: removing an unfinished restore stage", data_dir);
    return remove_tree(stage) ? 0 : -1;
}

bool backup_archive_commit_pending(const char *data_dir) {
    if (!data_dir) return false;
    return exists(trim_slashes(orvi_path(data_dir)) + "/" ORVI_BACKUP_STAGE_NAME + kMarker);
}

bool backup_archive_name_ok(const char *name) {
    if (!name) return false;
    const size_t len = strlen(name), suffix = strlen(ORVI_BACKUP_NAME_SUFFIX);
    if (len <= suffix || strcmp(name + len - suffix, ORVI_BACKUP_NAME_SUFFIX) != 0) return false;
    return std::all_of(name, name + len - suffix, [](char c) { return c >= '0' && c <= '9'; });
}

int backup_archive_newest(const char *dir, std::string *path) {
    if (!dir || !path) return -1;
    const std::string d = trim_slashes(dir);
    std::vector<std::string> names;
    if (!list_dir(orvi_path(d), names)) return -1;
    std::string best;
    for (const std::string &n : names) {
        struct stat st {};
        if (!backup_archive_name_ok(n.c_str()) || ::lstat(orvi_path(d + "/" + n).c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        if (best.empty() || compare_numeric_strings(n.substr(0, n.size() - strlen(ORVI_BACKUP_NAME_SUFFIX)).c_str(),
                                                    best.substr(0, best.size() - strlen(ORVI_BACKUP_NAME_SUFFIX)).c_str()) > 0)
            best = n;
    }
    if (best.empty()) return -1;
    *path = d + "/" + best;
    return 0;
}
