// HTTP(S) transfers through libcurl: a response head, a small body into
// memory, a body streamed into a file at a given offset. Every transfer
// verifies its TLS peer against the system trust store (on the board, the
// board's own) and speaks only HTTP and HTTPS, redirects included. Stateless;
// any thread may call, each call owns its transfer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What every transfer reports. `code` is libcurl's result (0: the transfer
// completed), `error` its text; `status` the last HTTP status seen (0 when
// none came); `head` the response head of the last response (after any
// redirect): its status line and header lines, each ending in CRLF.
struct orvi_http_result {
    int code = -1;
    std::string error;
    long status = 0;
    std::string head;
};

struct orvi_http_limits {
    long timeout_s = 0;          // whole transfer; 0: none
    long connect_timeout_s = 30;
    long low_speed_bytes = 0;    // abort below this many bytes a second ...
    long low_speed_time_s = 0;   // ... for this long (0: never)
};

// A HEAD request: no body is fetched. An HTTP status of 400 or more counts
// as a failed transfer (code CURLE_HTTP_RETURNED_ERROR).
orvi_http_result orvi_http_head(const std::string &url, const orvi_http_limits &limits);

// A GET whose body (at most `limit` bytes) lands in `body`.
orvi_http_result orvi_http_get(const std::string &url, const orvi_http_limits &limits, std::string &body,
                               size_t limit = 64 * 1024);

// A GET whose body goes to the sink. `range_from` > 0 asks for the bytes
// from there on ("Range: bytes=N-"), with "If-Range: <if_range>" when that
// is not empty. Before the first byte of the body the sink's `begin` learns
// the status and the response head and answers whether to take the body
// (false aborts the transfer). `write` takes each piece (false aborts);
// `progress` is told the bytes received so far and the total announced for
// this response (0 when unknown).
struct orvi_http_sink {
    std::function<bool(long status, const std::string &head)> begin;
    std::function<bool(const char *data, size_t n)> write;
    std::function<void(uint64_t now, uint64_t total)> progress;
};
orvi_http_result orvi_http_fetch(const std::string &url, const orvi_http_limits &limits, uint64_t range_from,
                                 const std::string &if_range, orvi_http_sink &sink);

// A POST of `body` (with the extra header lines `headers`, "Name: value")
// whose answer goes to the sink as with orvi_http_fetch.
orvi_http_result orvi_http_post(const std::string &url, const orvi_http_limits &limits,
                                const std::vector<std::string> &headers, const std::string &body,
                                orvi_http_sink &sink);

// A multipart form POST: each part a text field, or a file streamed from
// `file_path` (a path to open) with its base name as the file name. The
// answer (at most `limit` bytes) lands in `answer`.
struct orvi_http_form_part {
    std::string name;
    std::string text;
    std::string file_path;  // not empty: the part is this file
};
orvi_http_result orvi_http_post_form(const std::string &url, const orvi_http_limits &limits,
                                     const std::vector<std::string> &headers,
                                     const std::vector<orvi_http_form_part> &parts, std::string &answer,
                                     size_t limit = 64 * 1024);

// libcurl's result code of an aborted write or begin, of an HTTP error status.
int orvi_http_code_write_aborted(void);
int orvi_http_code_http_error(void);
