// The board's certificate authority and the certificate of the cloud's
// HTTPS services, made once with the openssl tool and kept under
// DIR/vboard/pki; the trust folder the board sees as its system trust store
// holds that authority alone; the board's /etc/hosts names the services.
#include <string>

#include "orvi_cloud_hosts.h"
#include "vboard.h"

namespace vboard {

namespace {

// Runs the openssl tool found on PATH with these arguments and returns run_wait's result: the exit
// status, 128 plus a signal number, or -1 when the tool cannot be found or started.
int openssl(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_wait(argv);
}

}  // namespace

std::string pki_dir(const Layout &l) {
    return l.vb + "/pki";
}

// The board's /etc/hosts text: the usual loopback lines, the firmware host at kFirmwareAddr, and
// the OTA version and IMS hosts at kVersionAddr, each of those in its plain, dev and test form.
std::string cloud_hosts_file() {
    return std::string("127.0.0.1\tlocalhost vboard\n::1\tlocalhost ip6-localhost ip6-loopback\n") + kFirmwareAddr +
           "\t" + ORVI_FIRMWARE_HOST + "\n" + kVersionAddr + "\t" + ORVI_OTA_VERSION_HOST + " " +
           ORVI_OTA_VERSION_HOST_DEV + " " + ORVI_OTA_VERSION_HOST_TEST + " " + ORVI_IMS_HOST + " " +
           ORVI_IMS_HOST_DEV + " " + ORVI_IMS_HOST_TEST + "\n";
}

bool pki_ensure(const Layout &l, std::string &err) {
    const std::string d = pki_dir(l);
    const std::string trust = d + "/trust";
    // Both files present means an earlier run finished, so nothing is redone. If either is
    // missing, the whole set is made again, including a new authority key.
    if (exists(d + "/server.crt") && exists(trust + "/ca-certificates.crt")) return true;
    if (!mkdirs(trust)) {
        err = "cannot create " + trust;
        return false;
    }
    const std::string ext = d + "/server.ext";
    // Every name that the hosts file maps is listed, so the one server certificate is valid for
    // all seven of them.
    const std::string san = std::string("subjectAltName=DNS:") + ORVI_FIRMWARE_HOST + ",DNS:" +
                            ORVI_OTA_VERSION_HOST + ",DNS:" + ORVI_OTA_VERSION_HOST_DEV + ",DNS:" +
                            ORVI_OTA_VERSION_HOST_TEST + ",DNS:" + ORVI_IMS_HOST + ",DNS:" + ORVI_IMS_HOST_DEV +
                            ",DNS:" + ORVI_IMS_HOST_TEST + "\n";
    if (!write_file(ext, san + "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")) {
        err = "cannot write " + ext;
        return false;
    }
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {"req", "-x509", "-days", "3650", "-subj", "/CN=vboard board CA",
                                   "-keyout", d + "/ca.key", "-out", d + "/ca.crt",
                                   "-addext", "basicConstraints=critical,CA:TRUE",
                                   "-addext", "keyUsage=critical,keyCertSign,cRLSign"};
    // The key options go right after "req -x509", giving "req -x509 -newkey ec ... -nodes -days
    // ...". -nodes leaves the key without a passphrase.
    ca.insert(ca.begin() + 2, ec.begin(), ec.end());
    std::vector<std::string> csr = {"req", "-subj", std::string("/CN=") + ORVI_FIRMWARE_HOST, "-keyout",
                                    d + "/server.key", "-out", d + "/server.csr"};
    csr.insert(csr.begin() + 1, ec.begin(), ec.end());
    const std::vector<std::string> sign = {"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.crt",
                                           "-CAkey", d + "/ca.key", "-CAcreateserial", "-days", "3650",
                                           "-extfile", ext, "-out", d + "/server.crt"};
    std::string ca_pem;
    // The order matters. The authority must exist before it signs the request. The trust folder
    // then gets a copy of the authority's certificate, and openssl rehash adds the hash-named
    // links that a directory lookup uses.
    if (openssl(ca) != 0 || openssl(csr) != 0 || openssl(sign) != 0 || !read_file(d + "/ca.crt", ca_pem) ||
        !write_file(trust + "/ca-certificates.crt", ca_pem) ||
        openssl({"rehash", trust}) != 0) {
        err = "cannot make the board's certificates in " + d + " (openssl)";
        return false;
    }
    return true;
}

}  // namespace vboard
