// The cloud's HTTPS services for the virtual board, in its LAN:
//
// The firmware server: nginx (TLS with the board's certificate) on
// 192.0.2.2:443, packages from DIR/fw. A download URL names the way the
// server behaves, the digest its head gives ("Md5"), the file, and last the
// size the host expects (the host reads it there):
//   /fw/MD5/NAME/SIZE           nginx as deployed: HEAD, ETag, Range and If-Range
//   /noranges/MD5/NAME/SIZE     "Accept-Ranges: none"; every answer the whole file
//   /slow/RATE/MD5/NAME/SIZE    at most RATE bytes a second
//   /e404/..., /e500/...        that status
//   /so/NAME?m=MD5              a plug-in package from DIR/so, as the package
//                               server offers it (the digest is the host's to check)
// and, passed by nginx to simcloud's own server (192.0.2.2:8081, nothing
// buffered on the way), what nginx cannot do:
//   /cut/N1,N2,.../MD5/NAME/SIZE    the k-th GET of this URL breaks off when
//                               it reaches the file's byte N_k; later GETs run
//                               whole; ranges are served (206) as usual
//   /cut200/N1,.../MD5/NAME/SIZE    the same, but a range request is answered
//                               200 with the whole file (the head still says
//                               "Accept-Ranges: bytes")
//   /cutnone/N1,.../MD5/NAME/SIZE   the same cuts from a server that says
//                               "Accept-Ranges: none" and answers every GET whole
//   /stall/N/MD5/NAME/SIZE      every GET stops sending at byte N and holds
//                               the connection (10 minutes at most)
// nginx logs each request to DIR/web.log: "METHOD URI range=RANGE
// status=STATUS sent=BODY_BYTES", and with its end time and duration in
// seconds to DIR/web-time.log: "MSEC METHOD URI status=STATUS sent=BYTES time=SECONDS".
//
// The version service: simcloud on 192.0.2.3:443 (TLS), GET
// /svr/wifiModule/Lastversion/PART answers DIR/version.json, or
// {"r":200,"ver":"1.10"} while there is none; each request is logged to
// DIR/version.log.
//
// The maintenance service: the same server under the maintenance host names,
// archives kept in DIR/ims as ID.tar (and ID.mac, the host that sent it).
//   POST /api/host/file/hostUpload    multipart "data" (sealed {"mac"}) and
//                                     "file"; answers {"errorCode":0,"result":
//                                     sealed {"code":0,"id":ID}}
//   POST /api/host/file/hostDownload  body sealed {"mac","id"}: the archive
//   GET  /api/host/file/download?data={"mac","nonce_str","sign"}: the newest
//                                     archive of any host
// Both POSTs must carry "thirdId", "action", "t", "r" and "vc" (MD5 of the
// signing key, action, t, r and the sealed text); anything else is refused
// with 403. DIR/ims/mode (one word, read at each request) makes the service
// "refuse" (errorCode 1), "fail" (HTTP 500), "stall" (hold a download after
// its first 1,024 bytes for up to 10 minutes), "corrupt" (serve the archive
// with bytes in its middle changed) or "truncate" (announce the whole
// archive, send half, close). Every request is logged to DIR/ims.log:
// "METHOD PATH -> RESULT".
#include "simcloud_web.h"

#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "orvi_aes.h"
#include "orvi_cloud_hosts.h"
#include "orvi_utils.h"
#include "split_list.h"

namespace {

constexpr const char *kFirmwareListen = "192.0.2.2";
constexpr int kFaultPort = 8081;
constexpr const char *kVersionListen = "192.0.2.3";
constexpr int kHttpsPort = 443;
constexpr const char *kDefaultVersion = R"({"r":200,"ver":"1.10"})";

pid_t g_nginx = -1;

std::string nginx_conf(const std::string &dir, const std::string &pki) {
    const std::string fw = dir + "/fw";
    // The head lines every firmware answer carries.
    const std::string heads = "        add_header Md5 $md5;\n"
                              "        add_header Content-Disposition \"attachment; filename=\\\"$name\\\"\";\n";
    const std::string file = "(?<md5>[0-9a-fA-F]{32})/(?<name>[^/]+)/[0-9]+$";
    std::ostringstream c;
    c << "user root;\nworker_processes 1;\ndaemon off;\npid " << dir << "/nginx.pid;\n"
      << "error_log " << dir << "/nginx-error.log warn;\n"
      << "events { worker_connections 128; }\n"
      << "http {\n"
      << "    log_format fw '$request_method $request_uri range=$http_range status=$status sent=$body_bytes_sent';\n"
      << "    access_log " << dir << "/web.log fw;\n"
      // When each request ended and how long it took, for the benchmarks.
      << "    log_format fwtime '$msec $request_method $request_uri status=$status sent=$body_bytes_sent "
         "time=$request_time';\n"
      << "    access_log " << dir << "/web-time.log fwtime;\n"
      << "    client_body_temp_path " << dir << "/nginx-tmp/body;\n"
      << "    proxy_temp_path " << dir << "/nginx-tmp/proxy;\n"
      << "    fastcgi_temp_path " << dir << "/nginx-tmp/fastcgi;\n"
      << "    uwsgi_temp_path " << dir << "/nginx-tmp/uwsgi;\n"
      << "    scgi_temp_path " << dir << "/nginx-tmp/scgi;\n"
      << "    default_type application/octet-stream;\n    sendfile on;\n"
      << "    server {\n"
      << "        listen " << kFirmwareListen << ":" << kHttpsPort << " ssl;\n"
      << "        server_name " << ORVI_FIRMWARE_HOST << ";\n"
      << "        ssl_certificate " << pki << "/server.crt;\n"
      << "        ssl_certificate_key " << pki << "/server.key;\n"
      << "        root " << fw << ";\n"
      << "        location ~ \"^/fw/" << file << "\" {\n" << heads << "            try_files /$name =404;\n        }\n"
      << "        location ~ \"^/noranges/" << file << "\" {\n" << heads
      << "            max_ranges 0;\n            add_header Accept-Ranges none;\n"
      << "            try_files /$name =404;\n        }\n"
      << "        location ~ \"^/slow/(?<rate>[0-9]+)/" << file << "\" {\n" << heads
      << "            limit_rate $rate;\n            try_files /$name =404;\n        }\n"
      << "        location /so/ { alias " << dir << "/so/; }\n"
      << "        location /e404/ { return 404; }\n"
      << "        location /e500/ { return 500; }\n"
      << "        location ~ \"^/(cut|cut200|cutnone|stall)/\" {\n"
      << "            proxy_pass http://" << kFirmwareListen << ":" << kFaultPort << ";\n"
      << "            proxy_buffering off;\n            proxy_http_version 1.1;\n"
      << "            proxy_read_timeout 15m;\n        }\n"
      << "        location / { return 404; }\n"
      << "    }\n}\n";
    return c.str();
}

bool start_nginx(const std::string &dir, const std::string &pki) {
    const std::string conf = dir + "/nginx.conf";
    mkdir((dir + "/fw").c_str(), 0755);
    mkdir((dir + "/so").c_str(), 0755);
    mkdir((dir + "/nginx-tmp").c_str(), 0755);
    std::ofstream(conf) << nginx_conf(dir, pki);
    g_nginx = fork();
    if (g_nginx == 0) {
        const std::string prefix = dir + "/";
        execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), static_cast<char *>(nullptr));
        execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), static_cast<char *>(nullptr));
        fprintf(stderr, "simcloud: cannot run nginx (package nginx-light)\n");
        _exit(127);
    }
    return g_nginx > 0;
}

// ---- What nginx cannot do -------------------------------------------------------------

std::mutex g_gets_mu;
std::map<std::string, size_t> g_gets;  // GETs of each URL so far

void serve_fault(const std::string &fw, const httplib::Request &req, httplib::Response &res) {
    const std::string mode = req.matches[1], name = req.matches[4];
    const std::string path = fw + "/" + name;
    struct stat st {};
    if (name.find('/') != std::string::npos || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        res.status = 404;
        return;
    }
    std::vector<size_t> offsets;
    for (const std::string &n : split_list(req.matches[2])) offsets.push_back(std::stoull(n));
    size_t stop_at = 0;  // 0: the answer runs whole
    if (req.method == "GET") {
        std::lock_guard<std::mutex> lk(g_gets_mu);
        const size_t k = g_gets[req.path]++;
        if (mode == "stall")
            stop_at = offsets.empty() ? 0 : offsets[0];
        else if (k < offsets.size())
            stop_at = offsets[k];
    }
    res.set_header("Md5", req.matches[3]);
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    res.set_header("Accept-Ranges", mode == "cutnone" ? "none" : "bytes");
    if ((mode == "cut200" || mode == "cutnone") && req.has_header("Range")) {
        // The server ignores the range: the library must not apply it either.
        const_cast<httplib::Request &>(req).ranges.clear();
        res.status = 200;
    }
    const bool stall = mode == "stall";
    res.set_content_provider(
        static_cast<size_t>(st.st_size), "application/gzip",
        [path, stop_at, stall](size_t offset, size_t length, httplib::DataSink &sink) {
            std::ifstream in(path, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(offset));
            std::vector<char> buf(64 * 1024);
            size_t pos = offset;
            const size_t end = offset + length;
            while (pos < end) {
                if (stop_at > 0 && pos >= stop_at) {
                    if (!stall) return false;
                    for (int i = 0; i < 6000 && sink.is_writable(); ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    return false;
                }
                size_t want = std::min(buf.size(), end - pos);
                if (stop_at > pos) want = std::min(want, stop_at - pos);
                in.read(buf.data(), static_cast<std::streamsize>(want));
                const size_t got = static_cast<size_t>(in.gcount());
                if (got == 0 || !sink.write(buf.data(), got)) return false;
                pos += got;
            }
            return true;
        });
}

void version_answer(const std::string &dir, const httplib::Request &req, httplib::Response &res) {
    std::ifstream f(dir + "/version.json");
    std::stringstream body;
    body << f.rdbuf();
    const std::string text = f ? body.str() : kDefaultVersion;
    res.set_content(text, "application/json");
    std::ofstream(dir + "/version.log", std::ios::app) << req.method << " " << req.path << " -> " << text << "\n";
}

// ---- The maintenance service ------------------------------------------------------------

std::mutex g_ims_mu;

std::string slurp_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream b;
    b << f.rdbuf();
    return b.str();
}

void ims_log(const std::string &dir, const httplib::Request &req, const std::string &result) {
    std::lock_guard<std::mutex> lk(g_ims_mu);
    std::ofstream(dir + "/ims.log", std::ios::app) << req.method << " " << req.path << " -> " << result << "\n";
}

std::string ims_mode(const std::string &ims) {
    std::string m = slurp_file(ims + "/mode");
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return m;
}

// The signature check of a POST over the sealed text `sealed`.
bool ims_signed(const httplib::Request &req, const char *action, const std::string &sealed, std::string &why) {
    for (const char *h : {"thirdId", "action", "t", "r", "vc"})
        if (!req.has_header(h)) {
            why = std::string("no ") + h;
            return false;
        }
    if (req.get_header_value("thirdId") != ORVI_IMS_THIRD_ID) why = "thirdId";
    else if (req.get_header_value("action") != action) why = "action";
    else if (req.get_header_value("vc") !=
             md5_to_hex_string_small(std::string(ORVI_IMS_SIGN_KEY) + action + req.get_header_value("t") +
                                     req.get_header_value("r") + sealed))
        why = "vc";
    return why.empty();
}

// The plain JSON of a sealed text, or null.
cJSON *ims_open(const std::string &sealed) {
    std::string text = sealed;
    if (orvi_aes_decrypt(ORVI_IMS_BODY_KEY, text) != 0) return nullptr;
    return cJSON_Parse(text.c_str());
}

long ims_next_id(const std::string &ims) {
    long id = 1;
    while (access((ims + "/" + std::to_string(id) + ".tar").c_str(), F_OK) == 0) ++id;
    return id;
}

void ims_upload(const std::string &dir, const httplib::Request &req, httplib::Response &res) {
    const std::string ims = dir + "/ims";
    std::string why;
    const std::string data = req.has_file("data") ? req.get_file_value("data").content : "";
    if (!ims_signed(req, "installMaintainHostFileUpload", data, why) || !req.has_file("file")) {
        res.status = 403;
        ims_log(dir, req, "refused " + (why.empty() ? std::string("no file") : why));
        return;
    }
    cJSON *j = ims_open(data);
    const cJSON *mac = cJSON_GetObjectItemCaseSensitive(j, "mac");
    const std::string m = cJSON_IsString(mac) ? mac->valuestring : "";
    cJSON_Delete(j);
    if (m.empty()) {
        res.status = 403;
        ims_log(dir, req, "refused data");
        return;
    }
    const std::string mode = ims_mode(ims);
    if (mode == "fail") {
        res.status = 500;
        ims_log(dir, req, "failed");
        return;
    }
    if (mode == "refuse") {
        res.set_content(R"({"errorCode":1,"result":"refused"})", "application/json");
        ims_log(dir, req, "refused by mode");
        return;
    }
    long id = 0;
    {
        std::lock_guard<std::mutex> lk(g_ims_mu);
        id = ims_next_id(ims);
        std::ofstream(ims + "/" + std::to_string(id) + ".tar", std::ios::binary) << req.get_file_value("file").content;
        std::ofstream(ims + "/" + std::to_string(id) + ".mac") << m;
    }
    std::string result = "{\"code\":0,\"id\":" + std::to_string(id) + "}";
    orvi_aes_encrypt(ORVI_IMS_BODY_KEY, result);
    res.set_content("{\"errorCode\":0,\"result\":\"" + result + "\"}", "application/json");
    ims_log(dir, req, "stored id=" + std::to_string(id) + " mac=" + m + " size=" +
                          std::to_string(req.get_file_value("file").content.size()));
}

void ims_serve(const std::string &dir, const std::string &path, const httplib::Request &req,
               httplib::Response &res) {
    const std::string mode = ims_mode(dir + "/ims");
    if (mode == "fail") {
        res.status = 500;
        ims_log(dir, req, "failed");
        return;
    }
    std::string body = slurp_file(path);
    if (mode == "corrupt" && body.size() > 64) {
        for (size_t i = body.size() / 2; i < body.size() / 2 + 16; ++i) body[i] = static_cast<char>(body[i] ^ 0x5a);
    }
    ims_log(dir, req, "served " + path.substr(path.rfind('/') + 1) + " mode=" + (mode.empty() ? "-" : mode));
    const size_t stop = mode == "truncate" ? body.size() / 2 : mode == "stall" ? std::min<size_t>(1024, body.size()) : 0;
    const bool stall = mode == "stall";
    auto shared = std::make_shared<std::string>(std::move(body));
    res.set_content_provider(shared->size(), "application/octet-stream",
                             [shared, stop, stall](size_t offset, size_t length, httplib::DataSink &sink) {
                                 size_t end = offset + length;
                                 if (stop > 0 && end > stop) end = stop;
                                 if (end > offset && !sink.write(shared->data() + offset, end - offset)) return false;
                                 if (stop > 0 && offset + length > stop) {
                                     for (int i = 0; stall && i < 6000 && sink.is_writable(); ++i)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                     return false;
                                 }
                                 return true;
                             });
}

void ims_download(const std::string &dir, const httplib::Request &req, httplib::Response &res) {
    std::string why;
    if (!ims_signed(req, "installMaintainHostFileDownload", req.body, why)) {
        res.status = 403;
        ims_log(dir, req, "refused " + why);
        return;
    }
    cJSON *j = ims_open(req.body);
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(j, "id");
    const cJSON *mac = cJSON_GetObjectItemCaseSensitive(j, "mac");
    const long n = cJSON_IsNumber(id) ? static_cast<long>(id->valuedouble) : 0;
    const std::string m = cJSON_IsString(mac) ? mac->valuestring : "";
    cJSON_Delete(j);
    const std::string path = dir + "/ims/" + std::to_string(n) + ".tar";
    if (n <= 0 || access(path.c_str(), R_OK) != 0 || slurp_file(dir + "/ims/" + std::to_string(n) + ".mac") != m) {
        res.status = 404;
        ims_log(dir, req, "no archive id=" + std::to_string(n) + " mac=" + m);
        return;
    }
    ims_serve(dir, path, req, res);
}

void ims_get(const std::string &dir, const httplib::Request &req, httplib::Response &res) {
    const long last = ims_next_id(dir + "/ims") - 1;
    if (!req.has_param("data") || last <= 0) {
        res.status = 404;
        ims_log(dir, req, "nothing to serve");
        return;
    }
    ims_serve(dir, dir + "/ims/" + std::to_string(last) + ".tar", req, res);
}

}  // namespace

bool web_start(const std::string &dir, const std::string &pki) {
    if (!start_nginx(dir, pki)) return false;
    const std::string fw = dir + "/fw";
    auto *faults = new httplib::Server;  // lives as long as simcloud
    faults->Get(R"(/(cut|cut200|cutnone|stall)/([0-9,]+)/([0-9a-fA-F]{32})/([^/]+)/[0-9]+)",
                [fw](const httplib::Request &req, httplib::Response &res) { serve_fault(fw, req, res); });
    if (!faults->bind_to_port(kFirmwareListen, kFaultPort)) {
        fprintf(stderr, "simcloud: cannot listen on %s:%d\n", kFirmwareListen, kFaultPort);
        return false;
    }
    std::thread([faults] { faults->listen_after_bind(); }).detach();
    auto *version = new httplib::SSLServer((pki + "/server.crt").c_str(), (pki + "/server.key").c_str());
    if (!version->is_valid()) {
        fprintf(stderr, "simcloud: the version service has no usable certificate in %s\n", pki.c_str());
        return false;
    }
    mkdir((dir + "/ims").c_str(), 0755);
    version->Post("/api/host/file/hostUpload",
                  [dir](const httplib::Request &req, httplib::Response &res) { ims_upload(dir, req, res); });
    version->Post("/api/host/file/hostDownload",
                  [dir](const httplib::Request &req, httplib::Response &res) { ims_download(dir, req, res); });
    version->Get("/api/host/file/download",
                 [dir](const httplib::Request &req, httplib::Response &res) { ims_get(dir, req, res); });
    version->Get(R"(/svr/wifiModule/Lastversion/([^/]+))",
                 [dir](const httplib::Request &req, httplib::Response &res) { version_answer(dir, req, res); });
    if (!version->bind_to_port(kVersionListen, kHttpsPort)) {
        fprintf(stderr, "simcloud: cannot listen on %s:%d\n", kVersionListen, kHttpsPort);
        return false;
    }
    std::thread([version] { version->listen_after_bind(); }).detach();
    return true;
}

void web_stop() {
    if (g_nginx > 0) {
        kill(g_nginx, SIGTERM);
        waitpid(g_nginx, nullptr, 0);
        g_nginx = -1;
    }
}
