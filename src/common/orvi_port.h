// The platform layer: board paths, the one command runner, files written
// atomically, clocks. Everything else reaches the board through here, so a
// test can move the board's root into a scratch directory and nothing else
// changes. Thread-safe; called from every thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Board paths. `orvi_path("/data/domivault/x")` is the path to open; on the
// board (and inside the virtual board) it is the path itself.
std::string orvi_path(std::string_view board_path);
// Tests only: put the board's root under `root` ("" restores the real root).
void orvi_port_set_root(const std::string &root);
std::string orvi_port_root(void);

// Quote one word for /bin/sh so that no character of it is interpreted.
std::string orvi_shell_quote(std::string_view word);

// The command runner. Every command the daemon runs goes through these two.
// `out` (may be null) receives standard output, at most `out_limit` bytes;
// standard error goes to the daemon's own. Returns the exit status (0..255),
// 128+signal when killed, or -1 when the command could not be started.
// A non-zero `timeout_ms` kills the command's process group when it expires.
// `in` is what the command reads on standard input (a confirmation a tool
// asks for), at most ORVI_RUN_IN_MAX bytes (more: -1, nothing started);
// empty: /dev/null.
#define ORVI_RUN_IN_MAX 4096
struct orvi_run_opts {
    std::string *out = nullptr;
    size_t out_limit = 1 << 20;
    unsigned timeout_ms = 0;
    std::string in;
};
int orvi_port_run_shell(const std::string &cmd, const orvi_run_opts &opts = {});
int orvi_port_run_argv(const std::vector<std::string> &argv, const orvi_run_opts &opts = {});

// Files. Paths given here are board paths already passed through orvi_path.
bool orvi_port_exists(const std::string &path);
long long orvi_port_file_size(const std::string &path);  // -1 when missing
// Reads at most `limit` bytes; false when the file cannot be opened.
bool orvi_port_read(const std::string &path, std::string &out, size_t limit = 16u << 20);
// Writes through a temporary file, fsync and rename: a reader or a power cut
// sees the old content or the new, never a mix.
bool orvi_port_write_atomic(const std::string &path, std::string_view data, unsigned mode = 0644);
// Appends, keeping the file under `cap` bytes by dropping its older half.
bool orvi_port_append_capped(const std::string &path, std::string_view data, size_t cap);

// Copies the regular file `src` into `dst` (created or truncated, mode
// 0644; neither may be a symbolic link) and flushes the copy to its medium,
// dropping it from the page cache so that a later read comes from the
// medium. A short write, a full medium or any read or write error is a
// failure, with errno telling which; a partial copy is left for the caller.
bool orvi_port_copy_file(const std::string &src, const std::string &dst);
// Removes everything below `dir`, not `dir` itself, with the C library:
// symbolic links are removed, never followed, and nothing below a file
// system mounted inside is touched. Returns how many entries could not be
// removed (0: all went), -1 when `dir` cannot be opened.
int orvi_port_empty_dir(const std::string &dir);

// The kernel's mount table, one entry per mount in the order they were
// made: of several entries at one mount point the last is the one seen.
// Texts come with their octal escapes ("\040") undone.
struct orvi_mount_t {
    unsigned major = 0, minor = 0;  // the mounted file system's device
    std::string root;               // the mount's root within that file system
    std::string mount_point;
    std::string fstype;
    std::string source;             // what was named as the source at mount time
};
// Entries of a "mountinfo" text; malformed lines are skipped.
std::vector<orvi_mount_t> orvi_mount_table_parse(std::string_view text);
// The process's mount table ("/proc/self/mountinfo", through orvi_path);
// false when it cannot be read.
bool orvi_port_mount_table(std::vector<orvi_mount_t> &out);
// The entry seen at `mount_point` (the last one there), or null.
const orvi_mount_t *orvi_mount_at(const std::vector<orvi_mount_t> &table, std::string_view mount_point);

// Clocks and sleeps (monotonic, immune to time setting).
uint64_t orvi_port_monotonic_ms(void);
void orvi_port_sleep_ms(unsigned ms);

// Fill `buf` with `n` bytes from the kernel's cryptographic source.
bool orvi_port_random_bytes(void *buf, size_t n);
