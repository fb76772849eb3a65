/*
 * Runs every HTTP(S) request through one path: easy_for applies the shared options (protocols, TLS
 * checks, timeouts, capture of the head), transfer adds fail-on-error and the caller's own setup,
 * runs the blocking perform, and finish fills the result. A response body goes either into a
 * size-capped string (on_body) or to a caller's sink (on_fetch, on_progress), which first learns
 * the status and the head. Header lists, MIME forms and body state are locals of the calling
 * function, so they outlive the perform inside transfer. The only shared state is the once-only
 * global init.
 */
#include "orvi_http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace {

// libcurl's global set-up is not thread-safe; it runs once, whoever comes first.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct easy_deleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct slist_deleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
using easy_ptr = std::unique_ptr<CURL, easy_deleter>;
using slist_ptr = std::unique_ptr<curl_slist, slist_deleter>;

// The head of the last response: a new status line starts a new head (a
// redirect's or an interim response's head is dropped).
size_t on_header(char *data, size_t size, size_t n, void *user) {
    std::string &head = *static_cast<std::string *>(user);
    const size_t len = size * n;
    // A status line starts with "HTTP/" (also "HTTP/2"), so after a 301 and then a 200, head holds
    // only the 200's lines.
    if (len >= 5 && std::string(data, 5) == "HTTP/") head.clear();
    head.append(data, len);
    // Returning anything but len would make libcurl abort the transfer.
    return len;
}

easy_ptr easy_for(const std::string &url, const orvi_http_limits &limits, std::string &head, char *errbuf) {
    global_init();
    easy_ptr c(curl_easy_init());
    // A null handle goes back as is; transfer turns it into an error.
    if (!c) return c;
    CURL *e = c.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // Only the web: a URL from the cloud never opens a local file or another protocol.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    // A sixth redirect makes the transfer fail instead of being followed.
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    // The peer is always verified: name and chain, against the trust store.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its timeouts, which matters when any thread may run a
    // transfer.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // The buffer must outlive the perform; transfer's stack array does.
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &head);
    if (limits.timeout_s > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT, limits.timeout_s);
    if (limits.connect_timeout_s > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_s);
    // Both settings apply together: bytes 1024 and time 30 abort a transfer that stays under 1024
    // bytes a second for 30 seconds.
    if (limits.low_speed_time_s > 0) {
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, limits.low_speed_time_s);
    }
    return c;
}

// The status is read even on failure, so a 404 under FAILONERROR gives code
// CURLE_HTTP_RETURNED_ERROR and status 404. libcurl's detailed buffer text is preferred; when it
// is empty, the generic text for the code is used.
orvi_http_result finish(CURL *e, CURLcode rc, const char *errbuf, orvi_http_result &r) {
    r.code = rc;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &r.status);
    if (rc != CURLE_OK) r.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return r;
}

struct body_sink {
    std::string *body;
    size_t limit;
};
size_t on_body(char *data, size_t size, size_t n, void *user) {
    body_sink &s = *static_cast<body_sink *>(user);
    const size_t len = size * n;
    // Returning 0 aborts with CURLE_WRITE_ERROR. With limit 65536, a held 65000 bytes and a
    // 1000-byte piece, 66000 exceeds the limit, so the transfer stops and body keeps the 65000
    // bytes. A total exactly equal to limit is accepted.
    if (s.body->size() + len > s.limit) return 0;  // a body larger than asked for is refused
    s.body->append(data, len);
    return len;
}

struct fetch_state {
    orvi_http_sink *sink;
    const std::string *head;
    CURL *easy;
    // Makes begin run once, at the first body piece; a response with an empty body never reaches
    // begin.
    bool begun = false;
};
size_t on_fetch(char *data, size_t size, size_t n, void *user) {
    fetch_state &s = *static_cast<fetch_state *>(user);
    const size_t len = size * n;
    if (!s.begun) {
        s.begun = true;
        long status = 0;
        curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &status);
        if (s.sink->begin && !s.sink->begin(status, *s.head)) {
            // Refusal reports as CURLE_WRITE_ERROR, the code orvi_http_code_write_aborted returns.
            return 0;
        }
    }
    if (s.sink->write && !s.sink->write(data, len)) return 0;
    return len;
}
int on_progress(void *user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    fetch_state &s = *static_cast<fetch_state *>(user);
    // Calls before any byte has arrived are skipped. now counts the bytes of this response only,
    // so a fetch from offset 1000 starts again at 0.
    if (s.sink->progress && now > 0) s.sink->progress(static_cast<uint64_t>(now), static_cast<uint64_t>(total));
    return 0;
}

}  // namespace

namespace {

// The body of the transfer `e` goes to the sink `st` points at.
void to_sink(CURL *e, const std::string &head, fetch_state &st) {
    st.head = &head;
    st.easy = e;
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_fetch);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &st);
    // Without this, libcurl never calls the progress function set above.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    // Asks for larger receive pieces, so write is called less often.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
}

}  // namespace

// Lets callers compare result codes without including libcurl.
int orvi_http_code_write_aborted(void) {
    return CURLE_WRITE_ERROR;
}
int orvi_http_code_http_error(void) {
    return CURLE_HTTP_RETURNED_ERROR;
}

namespace {

// One transfer: the common settings, then the caller's, then the transfer.
// Everything `setup` points libcurl at must live until this returns.
orvi_http_result transfer(const std::string &url, const orvi_http_limits &limits,
                          const std::function<void(CURL *, const std::string &head)> &setup) {
    orvi_http_result r;
    // Zeroed so that finish can tell whether libcurl wrote a message.
    char errbuf[CURL_ERROR_SIZE] = {0};
    easy_ptr c = easy_for(url, limits, r.head, errbuf);
    if (!c) {
        r.error = "no transfer handle";
        return r;
    }
    // A status of 400 or more ends the transfer as failed.
    curl_easy_setopt(c.get(), CURLOPT_FAILONERROR, 1L);
    // Runs after the common settings, so it may override them, as orvi_http_post_form does with
    // the URL.
    setup(c.get(), r.head);
    return finish(c.get(), curl_easy_perform(c.get()), errbuf, r);
}

}  // namespace

orvi_http_result orvi_http_head(const std::string &url, const orvi_http_limits &limits) {
    // The head is still collected through on_header.
    return transfer(url, limits, [](CURL *e, const std::string &) { curl_easy_setopt(e, CURLOPT_NOBODY, 1L); });
}

orvi_http_result orvi_http_get(const std::string &url, const orvi_http_limits &limits, std::string &body,
                               size_t limit) {
    // Cleared first, so old content of a reused string never counts against limit.
    body.clear();
    body_sink s{&body, limit};
    return transfer(url, limits, [&](CURL *e, const std::string &) {
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
    });
}

orvi_http_result orvi_http_fetch(const std::string &url, const orvi_http_limits &limits, uint64_t range_from,
                                 const std::string &if_range, orvi_http_sink &sink) {
    fetch_state st{&sink, nullptr, nullptr};
    slist_ptr headers;
    // range_from 1000 gives "1000-", sent as "Range: bytes=1000-". With range_from 0 the whole
    // body is asked for and if_range is ignored.
    const std::string range = std::to_string(range_from) + "-";
    return transfer(url, limits, [&](CURL *e, const std::string &head) {
        if (range_from > 0) {
            curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
            // The list is held at function scope so that it lives until the perform ends.
            if (!if_range.empty()) headers.reset(curl_slist_append(nullptr, ("If-Range: " + if_range).c_str()));
            if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
        }
        to_sink(e, head, st);
    });
}

namespace {

// If an append fails, the loop stops and the lines added so far are kept: of three headers, a
// failure on the second sends only the first.
slist_ptr header_list(const std::vector<std::string> &headers) {
    curl_slist *l = nullptr;
    for (const std::string &h : headers) {
        curl_slist *next = curl_slist_append(l, h.c_str());
        if (!next) break;
        l = next;
    }
    return slist_ptr(l);
}

struct mime_deleter {
    void operator()(curl_mime *m) const { curl_mime_free(m); }
};
using mime_ptr = std::unique_ptr<curl_mime, mime_deleter>;

}  // namespace

orvi_http_result orvi_http_post(const std::string &url, const orvi_http_limits &limits,
                                const std::vector<std::string> &headers, const std::string &body,
                                orvi_http_sink &sink) {
    fetch_state st{&sink, nullptr, nullptr};
    slist_ptr list = header_list(headers);
    return transfer(url, limits, [&](CURL *e, const std::string &head) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        // libcurl reads the body from this pointer during the perform; the caller's body outlives
        // it. The explicit size allows zero bytes inside the body.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        if (list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
        to_sink(e, head, st);
    });
}

orvi_http_result orvi_http_post_form(const std::string &url, const orvi_http_limits &limits,
                                     const std::vector<std::string> &headers,
                                     const std::vector<orvi_http_form_part> &parts, std::string &answer,
                                     size_t limit) {
    answer.clear();
    body_sink s{&answer, limit};
    slist_ptr list = header_list(headers);
    mime_ptr mime;
    bool parts_ok = true;
    orvi_http_result r = transfer(url, limits, [&](CURL *e, const std::string &) {
        mime.reset(curl_mime_init(e));
        for (const orvi_http_form_part &p : parts) {
            // A failed curl_mime_init leaves mime null, so the first part fails the form.
            curl_mimepart *part = mime ? curl_mime_addpart(mime.get()) : nullptr;
            if (!part || curl_mime_name(part, p.name.c_str()) != CURLE_OK) {
                parts_ok = false;
                break;
            }
            // A file part is read while it is sent, never held whole.
            const CURLcode rc = p.file_path.empty()
                                    ? curl_mime_data(part, p.text.data(), p.text.size())
                                    : curl_mime_filedata(part, p.file_path.c_str());
            if (rc != CURLE_OK) {
                parts_ok = false;
                break;
            }
        }
        if (!parts_ok) {
            // Nothing is sent for a form that could not be built whole.
            curl_easy_setopt(e, CURLOPT_URL, "");
            return;
        }
        curl_easy_setopt(e, CURLOPT_MIMEPOST, mime.get());
        if (list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
    });
    // Gives a refused form a text when libcurl left none.
    if (!parts_ok && r.error.empty()) r.error = "form part refused";
    return r;
}
