// The firmware upgrade's text readers (response heads, Content-Range, the
// size in a URL, card file names, archive members), the digest check, the
// start-up check of a leftover package, and the card upgrade against a fake
// card service with a recording installer.
#include "orvi_ota.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "orvi_cloud_hosts.h"
#include "orvi_ota_parts.h"
#include "orvi_product.h"
#include "orvi_sd_service.h"
#include "orvi_utils.h"
#include "orvi_testing.h"
#include "scratch_root.h"

namespace {

// ---- Response heads -------------------------------------------------------------------

TEST(OtaHead, HeaderLinesAreReadAsHttpDefinesThem) {
    // What ota_head_parse must return for each head: whether Accept-Ranges is none, and the Md5,
    // filename and strong ETag values, each empty when absent.
    struct Case {
        const char *head;
        bool ranges_none;
        const char *md5;
        const char *filename;
        const char *etag;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nAccept-Ranges:none\r\n\r\n", true, "", "", ""},
        // The blank real servers write after the colon, any case of the name.
        {"HTTP/1.1 200 OK\r\nAccept-Ranges: none\r\n\r\n", true, "", "", ""},
        {"HTTP/1.1 200 OK\r\naccept-ranges:   None \r\n\r\n", true, "", "", ""},
        {"HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\n\r\n", false, "", "", ""},
        {"HTTP/1.1 200 OK\r\nX-Note: Accept-Ranges: none\r\n\r\n", false, "", "", ""},
        {"HTTP/1.1 200 OK\r\nMd5:  0123456789abcdef0123456789ABCDEF \r\n", false,
         "0123456789abcdef0123456789ABCDEF", "", ""},
        {"HTTP/1.1 200 OK\r\nmd5:0123456789abcdef0123456789abcdef\r\n", false, "0123456789abcdef0123456789abcdef",
         "", ""},
        {"HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"OH7050200+HC01.tar.gz\"\r\n", false, "",
         "OH7050200+HC01.tar.gz", ""},
        {"HTTP/1.1 200 OK\r\ncontent-disposition: attachment;filename=OH7050200+HC01.tar.gz\r\n", false, "",
         "OH7050200+HC01.tar.gz", ""},
        {"HTTP/1.1 200 OK\r\nETag: \"65a1-2000\"\r\n", false, "", "", "\"65a1-2000\""},
        // A weak validator cannot vouch for a byte range.
        {"HTTP/1.1 200 OK\r\nETag: W/\"65a1-2000\"\r\n", false, "", "", ""},
        // After a redirect only the last answer counts.
        {"HTTP/1.1 302 Found\r\nMd5: 0123456789abcdef0123456789abcdef\r\nAccept-Ranges: none\r\n\r\n"
         "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\n\r\n",
         false, "", "", ""},
    };
    for (const Case &c : cases) {
        // Header names match in any case and values are trimmed of surrounding blanks; a name that
        // appears inside another header's value does not count.
        const ota_head_t h = ota_head_parse(c.head);
        EXPECT_EQ(c.ranges_none, h.ranges_none) << c.head;
        EXPECT_EQ(c.md5, h.md5) << c.head;
        EXPECT_EQ(c.filename, h.filename) << c.head;
        EXPECT_EQ(c.etag, h.etag) << c.head;
    }
}

TEST(OtaHead, ContentRangeIsTakenOnlyWhole) {
    // One Content-Range value; total is -1 when the length is given as *.
    struct Case {
        const char *value;
        bool ok;
        uint64_t first, last;
        int64_t total;
    } cases[] = {
        {"bytes 100-199/200", true, 100, 199, 200},
        {"bytes 0-0/*", true, 0, 0, -1},
        {"Bytes  5-9/10", true, 5, 9, 10},
        {"bytes 100-199/150", false, 0, 0, 0},
        {"bytes 200-100/300", false, 0, 0, 0},
        {"bytes */200", false, 0, 0, 0},
        {"bytes 100-/200", false, 0, 0, 0},
        {"items 1-2/3", false, 0, 0, 0},
        {"bytes 1-2/3 junk", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    // A value is taken only whole: unit bytes in any case, first not above last, last below a
    // known total, both ends present and nothing trailing. "bytes 100-199/150" fails because 199
    // is not below 150.
    for (const Case &c : cases) {
        uint64_t first = 0, last = 0;
        int64_t total = 0;
        // On failure the outputs are not checked.
        ASSERT_EQ(c.ok, ota_content_range_parse(c.value, first, last, total)) << c.value;
        if (!c.ok) continue;
        EXPECT_EQ(c.first, first) << c.value;
        EXPECT_EQ(c.last, last) << c.value;
        EXPECT_EQ(c.total, total) << c.value;
    }
}

// ota_url_size reads the last path segment as a size only when it is all digits and no query
// follows; otherwise it returns 0, as the cases show for a negative and a 20-digit segment.
TEST(OtaHead, ExpectedSizeIsTheUrlsLastSegmentWhenItIsANumber) {
    struct Case {
        const char *url;
        uint64_t size;
    } cases[] = {
        {"https://fw.example.test/fw/abc/OH.tar.gz/1048576", 1048576},
        {"https://fw.example.test/1", 1},
        {"https://fw.example.test/fw/OH.tar.gz", 0},
        {"https://fw.example.test/fw/1048576?sig=1", 0},
        {"https://fw.example.test/fw/", 0},
        {"https://fw.example.test/fw/-5", 0},
        {"https://fw.example.test/fw/12345678901234567890", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.size, ota_url_size(c.url)) << c.url;
}

TEST(OtaHead, VersionServiceFollowsTheDispatchHostName) {
    // A dispatch host of the dis-kf form selects the dev version host and dis-ts the test host.
    // Any other host, here a bare address, gets the default host with the part number after
    // /svr/wifiModule/Lastversion/.
    EXPECT_NE(std::string::npos, ota_version_url("dis-kf.example.test").find(ORVI_OTA_VERSION_HOST_DEV));
    EXPECT_NE(std::string::npos, ota_version_url("dis-ts.example.test").find(ORVI_OTA_VERSION_HOST_TEST));
    EXPECT_EQ(std::string("https://") + ORVI_OTA_VERSION_HOST + "/svr/wifiModule/Lastversion/" ORVI_OTA_PART_NUMBER,
              ota_version_url("192.0.2.1"));
}

// ---- Card names and archives ---------------------------------------------------------------

TEST(OtaCard, OnlyTheUpgradeFileFormIsTaken) {
    // Card file names are U_HC01BV, a version with at most one dot, then .tar.gz and nothing more.
    struct Case {
        const char *name;
        bool ok;
        double version;
    } cases[] = {
        {"U_HC01BV1.110.tar.gz", true, 1.110},
        {"U_HC01BV1.tar.gz", true, 1.0},
        {"U_HC01BV2.5.tar.gz", true, 2.5},
        {"U_HC01BV1.110.tar.gz.md5", false, 0},
        {"xU_HC01BV1.110.tar.gz", false, 0},
        {"U_HC02BV1.110.tar.gz", false, 0},
        {"U_HC01BV1.110.tar.gz;reboot", false, 0},
        {"U_HC01BV$(reboot).tar.gz", false, 0},
        {"U_HC01BV1.1'; reboot; '.tar.gz", false, 0},
        {"U_HC01BV../1.1.tar.gz", false, 0},
        {"U_HC01BV1.110.tar.gz ", false, 0},
        {"U_HC01BV.tar.gz", false, 0},
        {"U_HC01BV1.1.1.tar.gz", false, 0},
    };
    // Shell characters, path parts, a trailing blank or suffix, another board code, an empty
    // version or two dots all make ota_sd_file_version false; a bare integer such as 1 gives 1.0.
    for (const Case &c : cases) {
        double v = -1;
        ASSERT_EQ(c.ok, ota_sd_file_version(c.name, v)) << c.name;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(c.version, v) << c.name;
        }
    }
}

// The version is the number between V and .img in the firmware identifier: 1.107 from
// OH7050200+HC01V1.107.img, and false when no number follows V or V is missing.
TEST(OtaCard, RunningVersionComesFromTheFirmwareIdentifier) {
    double v = 0;
    ASSERT_TRUE(ota_running_version("OH7050200+HC01V1.107.img", v));
    EXPECT_DOUBLE_EQ(1.107, v);
    // The build's own identifier must read as 1.0.
    ASSERT_TRUE(ota_running_version(ORVI_FIRMWARE_ID, v));
    EXPECT_DOUBLE_EQ(1.0, v);
    EXPECT_FALSE(ota_running_version("OH7050200+HC01Vx.img", v));
    EXPECT_FALSE(ota_running_version("OH7050200+HC01", v));
}

TEST(OtaCard, ArchiveMembersStayInsideTheirFolder) {
    struct Case {
        const char *member;
        bool ok;
    } cases[] = {
        {"OH7050200+HC01.tar.gz", true},
        {"./OH7050200+HC01.tar.gz", true},
        {"notes/readme..txt", true},
        {"..", false},
        {"../evil", false},
        {"a/../../evil", false},
        {"a/..", false},
        {"/etc/passwd", false},
        {"", false},
    };
    // Members must stay inside the extraction folder. Any segment that is exactly .., an absolute
    // path or an empty name is refused, while .. inside a name such as readme..txt is accepted.
    for (const Case &c : cases)
        EXPECT_EQ(c.ok, ota_archive_member_ok(c.member)) << c.member;
    // ota_member_name drops every leading ./ segment.
    EXPECT_EQ("OH7050200+HC01.tar.gz", ota_member_name("././OH7050200+HC01.tar.gz"));
}

// ---- On a scratch board ----------------------------------------------------------------------

std::string md5_of_text(const std::string &text) {
    // Lower-case hex digest of a string, the form md5sum writes, so it compares directly with
    // digest lines and the installer's log.
    return md5_to_hex_string_small(text);
}

class OtaBoard : public ::testing::Test {
  protected:
    // Creates the folders the upgrade writes into. The fake installer appends to installer.log
    // beside itself: its arguments, the .md5 file's line and the md5sum of the package it finds in
    // compress.
    void SetUp() override {
        mkdir(root_.path("/data/domivault/compress").c_str(), 0755);
        mkdir(root_.path("/run").c_str(), 0755);
        // The installer records how it was called and what it found.
        root_.write(ORVI_OTA_INSTALLER,
                    "#!/bin/sh\n"
                    "d=\"${0%/*}/compress\"\n"
                    "{ echo \"args: $*\"; echo \"md5file: $(cat \"$d/" ORVI_OTA_PACKAGE ".md5\")\";\n"
                    "  echo \"package: $(md5sum < \"$d/" ORVI_OTA_PACKAGE "\" | cut -c1-32)\"; } >> \"${0%/*}/installer.log\"\n");
        // Made executable so the code under test can run it.
        chmod(root_.path(ORVI_OTA_INSTALLER).c_str(), 0755);
    }
    // Empty when the installer never ran.
    std::string installer_log() const { return root_.read("/data/domivault/installer.log"); }
    // A gzip'd tar at the board path `archive` holding `members` (name, text).
    void make_archive(const std::string &archive, const std::vector<std::pair<std::string, std::string>> &members) {
        // Builds the members in a fresh source folder, then tars them with -P so names such as
        // ../escaped are stored as given.
        const std::string src = root_.path("/tmp/archive-src");
        ASSERT_EQ(0, system(("rm -rf '" + src + "' && mkdir -p '" + src + "'").c_str()));
        std::string names;
        for (const auto &m : members) {
            const std::string p = src + "/" + m.first;
            ASSERT_EQ(0, system(("mkdir -p \"$(dirname '" + p + "')\"").c_str()));
            std::ofstream(p) << m.second;
            names += " '" + m.first + "'";
        }
        ASSERT_EQ(0, system(("tar -czf '" + root_.path(archive) + "' -C '" + src + "' -P" + names).c_str()));
    }
    ScratchRoot root_;
};

TEST_F(OtaBoard, DigestCheckPassesOnTheDigestItself) {
    root_.write(ORVI_OTA_PACKAGE_PATH, "firmware bytes");
    struct Case {
        const char *what;
        std::string line;
        int want;
    } cases[] = {
        {"matching", md5_of_text("firmware bytes") + "  " ORVI_OTA_PACKAGE_PATH "\n", 0},
        {"upper case", "", 0},
        {"other digest", md5_of_text("other") + "  " ORVI_OTA_PACKAGE_PATH "\n", -1},
        // An output that merely says OK somewhere never passes.
        {"OK in a name", md5_of_text("other") + "  /data/domivault/compress/OK\n", -1},
        {"no such file", md5_of_text("firmware bytes") + "  /data/domivault/compress/none\n", -1},
        {"not a digest line", "OK\n", -1},
    };
    // Filled in after the array because it needs md5_to_hex_string, whose form the case name calls
    // upper case; md5_verify must accept it too.
    cases[1].line = md5_to_hex_string("firmware bytes") + "  " ORVI_OTA_PACKAGE_PATH "\n";
    // A real file named OK, so the "OK in a name" line points at an existing file whose path ends
    // in OK.
    root_.write("/data/domivault/compress/OK", "OK");
    for (const Case &c : cases) {
        root_.write(ORVI_OTA_MD5_PATH, c.line);
        EXPECT_EQ(c.want, md5_verify(ORVI_OTA_MD5_PATH)) << c.what;
    }
    // A missing digest file fails.
    EXPECT_EQ(-1, md5_verify("/data/domivault/compress/missing.md5"));
    // host_ota_md5File_make writes the package digest in md5sum's form: digest, two spaces, path,
    // newline.
    EXPECT_EQ(0, host_ota_md5File_make());
    EXPECT_EQ(md5_of_text("firmware bytes") + "  " ORVI_OTA_PACKAGE_PATH "\n", root_.read(ORVI_OTA_MD5_PATH));
}

// What the start-up check keeps and deletes.
TEST_F(OtaBoard, StartupCheckKeepsAVerifiedPackageAndAPartialItsRecordDescribes) {
    const std::string body = "the whole firmware package";
    const std::string good = md5_of_text(body) + "  " ORVI_OTA_PACKAGE_PATH "\n";
    // A resume record for the 26-byte body: the url's last segment gives the same size 26, and md5
    // is the body's digest.
    const std::string record = "{\"url\":\"https://fw/x/26\",\"size\":26,\"md5\":\"" + md5_of_text(body) +
                               "\",\"etag\":\"\"}";
    struct Case {
        const char *what;
        const char *package;  // null: none
        const char *md5;      // null: none
        const char *rec;      // null: none
        int want;
        bool package_left;
    } cases[] = {
        {"no package", nullptr, nullptr, nullptr, -1, false},
        {"verified", "the whole firmware package", good.c_str(), nullptr, 0, true},
        {"no digest file", "the whole firmware package", nullptr, nullptr, -1, false},
        {"digest fails", "the whole firmware pack4ge", good.c_str(), nullptr, -1, false},
        {"partial with its record", "the whole", good.c_str(), record.c_str(), -1, true},
        {"complete but wrong, with a record", "the whole firmware pack4ge", good.c_str(), record.c_str(), -1, false},
    };
    // Each case starts with no package, no digest file and no record.
    for (const Case &c : cases) {
        for (const char *f : {ORVI_OTA_PACKAGE_PATH, ORVI_OTA_MD5_PATH, ORVI_OTA_RESUME_FILE})
            unlink(root_.path(f).c_str());
        if (c.package) root_.write(ORVI_OTA_PACKAGE_PATH, c.package);
        if (c.md5) root_.write(ORVI_OTA_MD5_PATH, c.md5);
        if (c.rec) root_.write(ORVI_OTA_RESUME_FILE, c.rec);
        // A package is kept when it verifies, or when it is a partial of 9 of the record's 26
        // bytes. A full-length package that fails its digest is deleted even with a record.
        EXPECT_EQ(c.want, ota_package_verify()) << c.what;
        EXPECT_EQ(c.package_left, root_.exists(ORVI_OTA_PACKAGE_PATH)) << c.what;
    }
}

TEST_F(OtaBoard, ArchiveIsUnpackedVerifiedAndHandedToTheInstaller) {
    make_archive("/tmp/good.tar.gz", {{ORVI_OTA_PACKAGE, "new firmware"}});
    // A stale file in the upgrade folder must be cleared before unpacking.
    root_.write(ORVI_OTA_DIR "/stale", "old");
    // The installer is run with ota once the unpacked package and its written digest line are in
    // place.
    ASSERT_EQ(0, ota_from_assignment_file("/tmp/good.tar.gz"));
    EXPECT_FALSE(root_.exists(ORVI_OTA_DIR "/stale"));
    const std::string log = installer_log();
    EXPECT_NE(std::string::npos, log.find("args: ota")) << log;
    EXPECT_NE(std::string::npos, log.find("md5file: " + md5_of_text("new firmware") + "  " ORVI_OTA_PACKAGE_PATH))
        << log;
    EXPECT_NE(std::string::npos, log.find("package: " + md5_of_text("new firmware"))) << log;
}

TEST_F(OtaBoard, ArchiveThatWouldEscapeOrNamesAnotherPackageIsRefused) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> members;
    } cases[] = {
        {"a member above the folder", {{ORVI_OTA_PACKAGE, "x"}, {"../escaped", "x"}}},
        {"the package name with more after it", {{ORVI_OTA_PACKAGE ".old", "x"}}},
        {"another package", {{"OH7050200+HC02.tar.gz", "x"}}},
    };
    // Each bad archive returns -1, writes nothing above the folder or as the package, and never
    // reaches the installer.
    for (const Case &c : cases) {
        make_archive("/tmp/bad.tar.gz", c.members);
        EXPECT_EQ(-1, ota_from_assignment_file("/tmp/bad.tar.gz")) << c.what;
        EXPECT_FALSE(root_.exists("/data/domivault/escaped")) << c.what;
        EXPECT_FALSE(root_.exists(ORVI_OTA_PACKAGE_PATH)) << c.what;
    }
    EXPECT_EQ("", installer_log());
}

// ---- The card upgrade, against a card service that says a card is in ----------------------

std::atomic<int> g_card_checks{0};
int card_in() {
    ++g_card_checks;
    return 0;
}

class OtaCardBoard : public OtaBoard {
  protected:
    void SetUp() override {
        OtaBoard::SetUp();
        // Creates the card mount folder and swaps in card_in. TearDown clears the hook so it does
        // not outlive the fixture.
        ASSERT_EQ(0, system(("mkdir -p '" + root_.path(ORVI_SD_MOUNT_DIR) + "'").c_str()));
        ota_sd_card_check_for_test(card_in);
    }
    void TearDown() override { ota_sd_card_check_for_test(nullptr); }
    void card_file(const std::string &name, const std::string &content) {
        make_archive(std::string(ORVI_SD_MOUNT_DIR) + "/" + name, {{ORVI_OTA_PACKAGE, content}});
    }
    std::string installed() const {
        const std::string log = installer_log();
        // Digest of the most recently installed package: the 32 characters after the last
        // "package: " in the installer log.
        const size_t at = log.rfind("package: ");
        return at == std::string::npos ? "" : log.substr(at + 9, 32);
    }
};

TEST_F(OtaCardBoard, NewestVersionOrTheOneAskedForIsInstalled) {
    card_file("U_HC01BV1.106.tar.gz", "fw 1.106");
    card_file("U_HC01BV1.108.tar.gz", "fw 1.108");
    card_file("U_HC01BV1.110.tar.gz", "fw 1.110");
    // A null version takes the highest of the three, 1.110; a given version takes that exact file.
    ASSERT_EQ(0, ota_from_sd_handle(nullptr));
    EXPECT_EQ(md5_of_text("fw 1.110"), installed());
    const double wanted = 1.108;
    ASSERT_EQ(0, ota_from_sd_handle(&wanted));
    EXPECT_EQ(md5_of_text("fw 1.108"), installed());
    // The upgrade flag is back to 0 once the installs finish.
    EXPECT_EQ(0, ota_flag_get());
}

TEST_F(OtaCardBoard, HostileNamesAreNeverTakenAndNothingRuns) {
    const std::string marker = root_.path("/tmp/ran");
    for (const std::string &name :
         {std::string("U_HC01BV9.9.tar.gz;touch '") + marker + "'", std::string("U_HC01BV$(touch ") + marker + ").tar.gz",
          std::string("U_HC01BV9'9.tar.gz"), std::string("x;U_HC01BV9.9.tar.gz")}) {
        std::ofstream(root_.path(ORVI_SD_MOUNT_DIR) + "/" + name) << "junk";
    }
    // Names that fail the name form are skipped. With no usable file the call still returns 0, the
    // installer is not run and no injected command creates the marker.
    EXPECT_EQ(0, ota_from_sd_handle(nullptr));
    EXPECT_EQ("", installer_log());
    EXPECT_FALSE(root_.exists("/tmp/ran"));
}

TEST_F(OtaCardBoard, CardDigestBesideThePackageMustMatch) {
    card_file("U_HC01BV1.200.tar.gz", "fw 1.200");
    // A .md5 file beside the package holding another digest makes the upgrade fail before
    // installing.
    root_.write(std::string(ORVI_SD_MOUNT_DIR) + "/U_HC01BV1.200.tar.gz.md5", md5_of_text("tampered") + "\n");
    EXPECT_EQ(-1, ota_from_sd_handle(nullptr));
    EXPECT_EQ("", installer_log());
    std::string digest;
    ASSERT_EQ(0, ota_file_md5(ORVI_SD_MOUNT_DIR "/U_HC01BV1.200.tar.gz", digest));
    // The real digest followed by the file name, md5sum style, lets the same package install.
    root_.write(std::string(ORVI_SD_MOUNT_DIR) + "/U_HC01BV1.200.tar.gz.md5", digest + "  U_HC01BV1.200.tar.gz\n");
    EXPECT_EQ(0, ota_from_sd_handle(nullptr));
    EXPECT_EQ(md5_of_text("fw 1.200"), installed());
}

// A cloud download and a card upgrade never run at once; each refusal
// changes nothing.
TEST_F(OtaCardBoard, CloudAndCardUpgradesExcludeEachOther) {
    card_file("U_HC01BV1.300.tar.gz", "fw 1.300");
    // While the cloud owns the upgrade, both the card path and a download return -1 without
    // installing.
    ASSERT_TRUE(ota_claim(OTA_OWNER_CLOUD));
    EXPECT_EQ(1, ota_is_upgrading());
    EXPECT_EQ(-1, ota_from_sd_handle(nullptr));
    EXPECT_EQ(-1, orvi_ota_ops.download("https://fw.example.test/x/1"));
    EXPECT_EQ("", installer_log());
    ota_release(OTA_OWNER_CLOUD);
    // With the card owning it, a download is refused and the flag stays 1.
    ASSERT_TRUE(ota_claim(OTA_OWNER_CARD));
    EXPECT_EQ(-1, orvi_ota_ops.download("https://fw.example.test/x/1"));
    EXPECT_EQ(1, ota_flag_get());
    ota_release(OTA_OWNER_CARD);
    // After release, the card upgrade runs and leaves no owner.
    EXPECT_EQ(0, ota_from_sd_handle(nullptr));
    EXPECT_EQ(md5_of_text("fw 1.300"), installed());
    EXPECT_EQ(0, ota_owner());
}

}  // namespace
