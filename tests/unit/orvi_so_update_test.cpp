// The plug-in package updates in process: version texts, topics, URLs and
// extensions as they come from outside, the model list and its walk, the
// packages unpacked and installed on a scratch board (archives built here
// with libarchive, the sample plug-ins from the build).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive_testing.h"
#include "orvi_aes.h"
#include "orvi_codec.h"
#include "orvi_field.h"
#include "orvi_mid_config.h"
#include "orvi_product.h"
#include "orvi_so_config.h"
#include "orvi_so_package.h"
#include "orvi_so_update.h"
#include "orvi_utils.h"
#include "scratch_root.h"

namespace {

// Folder in the build tree with the sample plug-in packages, both the packed .tar.gz files and
// unpacked copies such as codec_90001_v2, whose bytes the tests compare installed libraries
// against.
const std::string kPackages = ORVI_BINARY_DIR "/lib/so_packages";

// Reads a whole file as raw bytes. A file that cannot be opened yields an empty string rather than
// an error, so callers that need real content assert it is not empty.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using member = archive_member;

// The temporary stream is destroyed at the end of this statement, which flushes and closes the
// archive before the next line hands its path to the code under test.
void write_archive(const std::string &path, const std::vector<member> &members) {
    std::ofstream(path, std::ios::binary) << archive_bytes(members);
}

// Each test gets a fresh ScratchRoot, an empty plug-in configuration and an empty subscription
// list. The shared device info is swapped for model 70502 and a fixed home MAC, and TearDown puts
// the saved copy back.
class SoUpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears subscriptions left by an earlier test, so so_sub_collect only returns topics this
        // test registered.
        so_sub_list_reset();
        // An empty object means no versions are recorded, which is why version() returns "" until
        // a test records one.
        root_.write(ORVI_SO_CONFIG_PATH, "{}");
        ASSERT_EQ(0, orvi_so_config_load());
        // Archives built by the tests are written through temp(), so this folder must exist before
        // any of them.
        ASSERT_EQ(0, create_directories(SO_TEMP_DIR));
        {
            // The device info is a shared global, so it is copied and changed only while its mutex
            // is held.
            orvi::MutexLock lk(orvi_dev_info_mutex());
            saved_ = orvi_dev_info;
            // Model 70502 is the host's id against which BundleIsRecognisedByTheExactModelId sends
            // 705021, an id that merely contains it.
            orvi_field_set(orvi_dev_info.mid_str, "70502");
            orvi_field_set(orvi_dev_info.home_mac_str, "HOME000000000001");
        }
    }
    void TearDown() override {
        so_sub_list_reset();
        // Held until the function returns, covering the restore on the next line.
        orvi::MutexLock lk(orvi_dev_info_mutex());
        orvi_dev_info = saved_;
    }
    // Gives a host path for writing files directly. root_.read and root_.exists take the board
    // path instead.
    std::string lib(const std::string &name) const { return root_.path(std::string(SO_LIB_DIR "/") + name); }
    std::string temp(const std::string &name) const { return root_.path(std::string(SO_TEMP_DIR "/") + name); }
    // Failure of the lookup and a missing record both come out as "", so tests compare against ""
    // for "no version".
    static std::string version(const char *mid) {
        std::string v;
        return get_soVersion_by_mid(mid, v) == 0 ? v : "";
    }
    ScratchRoot root_;
    orvi_dev_info_t saved_;
};

// so_version_compare returns 1, -1 or 0 by comparing three numbers numerically, so "1.10.0" beats
// "1.9.99" although it sorts lower as text. It returns -2 for any text that is not one optional V
// or v followed by exactly three dot-separated numbers, and for null.
TEST_F(SoUpdateTest, VersionsCompareByTheirThreeNumbers) {
    const struct {
        const char *a, *b;
        int want;
    } cases[] = {
        {"V1.2.10", "1.2.9", 1}, {"1.2.9", "v1.2.10", -1}, {"V2.0.0", "2.0.0", 0}, {"1.10.0", "1.9.99", 1},
        {"1.2", "1.2.0", -2},    {"1.2.0", "1.2", -2},     {"1.2.3x", "1.2.3", -2}, {"1..3", "1.0.3", -2},
        {"", "1.0.0", -2},       {"VV1.0.0", "1.0.0", -2}, {"-1.0.0", "1.0.0", -2}, {"1.0.0 ", "1.0.0", -2},
    };
    for (const auto &c : cases) EXPECT_EQ(c.want, so_version_compare(c.a, c.b)) << c.a << " " << c.b;
    EXPECT_EQ(-2, so_version_compare(nullptr, "1.0.0"));
}

// A topic splits only as firmware/<mid>_<code>/<n>, where n is digits or the word "number".
// Missing or empty parts, a sign, a fourth level, spaces, shell characters, a 10-digit number or a
// 16-digit mid all make it fail.
TEST_F(SoUpdateTest, TopicsSplitOnlyWhenEveryPartIsOurs) {
    std::string mid, code, number;
    ASSERT_TRUE(so_topic_split("firmware/90001_OH7050200/number", mid, code, number));
    EXPECT_EQ("90001", mid);
    EXPECT_EQ("OH7050200", code);
    EXPECT_EQ("number", number);
    ASSERT_TRUE(so_topic_split("firmware/90001_OH7050200/42", mid, code, number));
    EXPECT_EQ("42", number);
    for (const char *bad : {"firmware/90001_OH7050200", "firmware/90001/3", "firmware/_OH7050200/3",
                            "firmware/90001_/3", "firmware/90001_OH7050200/", "firmware/90001_OH7050200/-3",
                            "firmware/90001_OH7050200/1234567890", "firmware/90001_OH7050200/3/4",
                            "firmware/../lib_OH7050200/3", "firmware/9 0_OH7050200/3",
                            "firmware/90001_OH7050200/3;reboot", "firmware/1234567890123456_X/3",
                            "firmware/90001_OH$(id)/3", "other/90001_OH7050200/3"})
        EXPECT_FALSE(so_topic_split(bad, mid, code, number)) << bad;
    // A number far too long to fit any integer type is refused, not wrapped.
    EXPECT_FALSE(so_topic_split("firmware/90001_OH7050200/" + std::string(100, '1'), mid, code, number));
}

// The digest is the value of the m parameter and must be exactly 32 hex digits, in either case.
// Other parameters may follow after &, but 4 or 33 characters, or a non-hex one, are refused.
TEST_F(SoUpdateTest, DigestComesFromTheUrl) {
    std::string md5;
    EXPECT_TRUE(so_url_md5("https://h/so/lib90001.tar.gz?m=0123456789abcdef0123456789ABCDEF", md5));
    EXPECT_EQ("0123456789abcdef0123456789ABCDEF", md5);
    EXPECT_TRUE(so_url_md5("https://h/so/x?m=0123456789abcdef0123456789abcdef&t=1", md5));
    for (const char *bad : {"https://h/so/x", "https://h/so/x?m=", "https://h/so/x?m=0123",
                            "https://h/so/x?m=0123456789abcdef0123456789abcdefg",
                            "https://h/so/x?m=0123456789abcdef0123456789abcdeZ"})
        EXPECT_FALSE(so_url_md5(bad, md5)) << bad;
}

// The hardware version is looked up among the excluded MACs too (what the
// cloud sends), and in "unsupportVer" when that list is present.
TEST_F(SoUpdateTest, ExtensionNamesTheHostByMacOrVersion) {
    // The host is named by its MAC in supportMac or its version in supportVer, where a v prefix is
    // allowed. Either exclusion list, including a version listed in unsupportMac, overrides that.
    // Non-string list items are skipped, and an empty object or invalid JSON names nobody.
    const std::string mac = "HOME000000000001", ver = "1.0.3";
    const struct {
        const char *ext;
        bool want;
    } cases[] = {
        {R"({"supportMac":["HOME000000000001"]})", true},
        {R"({"supportMac":["HOME000000000002"]})", false},
        {R"({"supportVer":["v1.0.3"]})", true},
        {R"({"supportVer":["V1.0.4"]})", false},
        {R"({"supportMac":["HOME000000000001"],"unsupportMac":["HOME000000000001"]})", false},
        {R"({"supportMac":["HOME000000000001"],"unsupportMac":["V1.0.3"]})", false},
        {R"({"supportMac":["HOME000000000001"],"unsupportVer":["1.0.3"]})", false},
        {R"({"supportMac":[1,null,"HOME000000000001"]})", true},
        {R"({})", false},
        {"not json", false},
    };
    for (const auto &c : cases) EXPECT_EQ(c.want, so_extension_check(c.ext, mac, ver)) << c.ext;
}

// A list [1,2,2,3] and then [3,4]: the list topic and 1, 2, 3, then only 4.
TEST_F(SoUpdateTest, NumberedTopicsAreSubscribedOnce) {
    // The first add gives the list topic plus 1, 2 and 3, with the duplicate 2 only once.
    // Collecting drains, so a second collect is empty. The later {3,4} only adds 4, and an empty
    // list adds nothing.
    ASSERT_EQ(0, so_mqtt_sub_list_add("90001", {1, 2, 2, 3}));
    EXPECT_EQ((std::vector<std::string>{"firmware/90001_OH7050200/number", "firmware/90001_OH7050200/1",
                                        "firmware/90001_OH7050200/2", "firmware/90001_OH7050200/3"}),
              so_sub_collect());
    EXPECT_TRUE(so_sub_collect().empty());
    ASSERT_EQ(0, so_mqtt_sub_list_add("90001", {3, 4}));
    EXPECT_EQ(std::vector<std::string>{"firmware/90001_OH7050200/4"}, so_sub_collect());
    ASSERT_EQ(0, so_mqtt_sub_list_add("90001", {}));
    EXPECT_TRUE(so_sub_collect().empty());
    // A malformed model id is refused with -1 and registers nothing, not even its list topic.
    for (const char *bad : {"", "90_01", "../lib", "1234567890123456", "a b"})
        EXPECT_EQ(-1, so_mqtt_sub_list_add(bad, {1})) << bad;
    EXPECT_TRUE(so_sub_collect().empty());
}

// A list payload as it arrives: sealed with the default key; one payload
// adds a bounded number of topics, whatever it holds.
TEST_F(SoUpdateTest, ListPayloadIsBounded) {
    // 1000 valid numbers followed by a negative, a too-large, a string and a fraction item. The
    // plaintext is encrypted in place with the default key, as a real payload arrives.
    std::string list = "[";
    for (int i = 0; i < 1000; ++i) list += std::to_string(i) + ",";
    list += "-1,1e12,\"7\",3.5]";
    const std::string key = product_get_default_key();
    ASSERT_EQ(0, orvi_aes_encrypt(key.c_str(), list));
    so_message_handle("firmware/90002_OH7050200/number", list);
    const std::vector<std::string> topics = so_sub_collect();
    // One list topic plus SO_LIST_PAYLOAD_MAX numbers. Element 1 being /0 shows the numbers are
    // taken from the front of the payload.
    EXPECT_EQ(static_cast<size_t>(1 + SO_LIST_PAYLOAD_MAX), topics.size());
    EXPECT_EQ("firmware/90002_OH7050200/0", topics.at(1));
    // Ten further payloads each hold SO_LIST_PAYLOAD_MAX fresh numbers and an already known 0. The
    // running total is capped at SO_NUMBERS_MAX, so only SO_NUMBERS_MAX minus the first payload's
    // share comes out.
    for (int round = 0; round < 10; ++round) {
        std::string more = "[";
        for (int i = 0; i < SO_LIST_PAYLOAD_MAX; ++i) more += std::to_string(100 + round * 100 + i) + ",";
        more += "0]";
        ASSERT_EQ(0, orvi_aes_encrypt(key.c_str(), more));
        so_message_handle("firmware/90002_OH7050200/number", more);
    }
    EXPECT_EQ(static_cast<size_t>(SO_NUMBERS_MAX - SO_LIST_PAYLOAD_MAX), so_sub_collect().size());
}

// Registering while the walk runs: every topic comes out exactly once.
TEST_F(SoUpdateTest, ListIsSafeToAppendWhileWalked) {
    // The adder registers 200 distinct model ids ("70" up to "7199"), each with one number, so 400
    // topics exist in all. The main thread collects while they are added and once more after join.
    // Sorting and adjacent_find then prove that no topic was seen twice.
    std::vector<std::string> seen;
    std::thread adder([] {
        for (int i = 0; i < 200; ++i) so_mqtt_sub_list_add(("7" + std::to_string(i)).c_str(), {i % SO_NUMBERS_MAX});
    });
    for (int i = 0; i < 200; ++i)
        for (const std::string &t : so_sub_collect()) seen.push_back(t);
    adder.join();
    for (const std::string &t : so_sub_collect()) seen.push_back(t);
    EXPECT_EQ(400u, seen.size());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen.end(), std::adjacent_find(seen.begin(), seen.end()));
}

// All cases unpack into the same folder; mkdir just fails harmlessly once it exists. A refusal
// must leave nothing behind, including "a", the valid member that precedes the hard link.
TEST_F(SoUpdateTest, ArchivesWithMembersOutsideTheirFolderOrLinksAreRefused) {
    const struct {
        const char *what;
        std::vector<member> members;
    } cases[] = {
        {"dot-dot", {{"lib90001.so", AE_IFREG, "x"}, {"../x", AE_IFREG, "evil"}}},
        {"dot-dot inside", {{"a/../../x", AE_IFREG, "evil"}}},
        {"absolute", {{"/tmp/x", AE_IFREG, "evil"}}},
        {"symlink", {{"lib90001.so", AE_IFLNK, "", "/etc/passwd"}}},
        {"hard link", {{"a", AE_IFREG, "x"}, {"lib90001.so", AE_IFREG, "", "/etc/passwd", true}}},
        {"device", {{"dev", AE_IFCHR, ""}}},
        {"fifo", {{"fifo", AE_IFIFO, ""}}},
    };
    const std::string dest = root_.path("/tmp/unpack");
    for (const auto &c : cases) {
        mkdir(dest.c_str(), 0755);
        const std::string pkg = temp("bad.tar.gz");
        write_archive(pkg, c.members);
        std::vector<std::string> files;
        EXPECT_EQ(-1, so_archive_unpack(pkg, dest, &files)) << c.what;
        EXPECT_TRUE(files.empty()) << c.what;
        EXPECT_FALSE(root_.exists("/tmp/unpack/lib90001.so")) << c.what;
        EXPECT_FALSE(root_.exists("/tmp/x")) << c.what;
        EXPECT_FALSE(root_.exists("/tmp/unpack/a")) << c.what;
    }
    // Directory members are created but not listed, and the "./" prefix is dropped, so only "a/b"
    // is reported.
    write_archive(temp("good.tar.gz"), {{"./", AE_IFDIR}, {"./a", AE_IFDIR}, {"./a/b", AE_IFREG, "bee"}});
    std::vector<std::string> files;
    ASSERT_EQ(0, so_archive_unpack(temp("good.tar.gz"), dest, &files));
    EXPECT_EQ(std::vector<std::string>{"a/b"}, files);
    EXPECT_EQ("bee", root_.read("/tmp/unpack/a/b"));
}

// The new library takes the old one's place by a rename: a process that has
// the old file open keeps reading the old bytes.
TEST_F(SoUpdateTest, LibraryIsReplacedBesideNotOverwritten) {
    // The stream opened on the old file before the update still reads the old bytes afterwards.
    // This holds only if the new library arrived as a different file renamed over the path, not as
    // a rewrite of the same file.
    const std::string old_lib = slurp(ORVI_BINARY_DIR "/lib/lib90001.so");
    ASSERT_FALSE(old_lib.empty());
    std::ofstream(lib("lib90001.so"), std::ios::binary) << old_lib;
    std::ifstream held(lib("lib90001.so"), std::ios::binary);
    ASSERT_EQ(0, so_file_update_handle(kPackages + "/lib90001.tar.gz", "90001", ""));
    const std::string new_lib = slurp(kPackages + "/codec_90001_v2/lib90001.so");
    EXPECT_EQ(new_lib, slurp(lib("lib90001.so")));
    std::stringstream s;
    s << held.rdbuf();
    EXPECT_EQ(old_lib, s.str());
    EXPECT_FALSE(root_.exists(SO_LIB_DIR "/lib90001.so.new"));
}

// A library that does not load, or lacks an entry point, is not installed
// and the recorded version stays.
TEST_F(SoUpdateTest, UnusableLibraryIsNotInstalled) {
    // Two bodies are tried: plain text that is no library, and a real library that lacks the
    // required entry. Each must fail with the old file and the recorded 1.0.0 left unchanged.
    ASSERT_EQ(0, update_so_version("90001", "1.0.0"));
    std::ofstream(lib("lib90001.so")) << "old";
    const std::string no_entry = slurp(ORVI_BINARY_DIR "/lib/lib90002.so");  // lacks json_to_hex
    for (const std::string &body : {std::string("not a library"), no_entry}) {
        write_archive(temp("pkg.tar.gz"), {{"lib90001.so", AE_IFREG, body}});
        EXPECT_EQ(-1, so_file_update_handle(temp("pkg.tar.gz"), "90001", ""));
        EXPECT_EQ("old", root_.read(SO_LIB_DIR "/lib90001.so"));
        EXPECT_EQ("1.0.0", version("90001"));
    }
}

// Only the host's own model id makes a package a bundle: one whose id merely
// contains it is a single library.
TEST_F(SoUpdateTest, BundleIsRecognisedByTheExactModelId) {
    // Because 705021 is not the host's 70502, the package is installed as the single library
    // lib705021.so.
    const std::string body = slurp(kPackages + "/codec_90001_v2/lib90001.so");
    write_archive(temp("705021.tar.gz"), {{"lib705021.so", AE_IFREG, body}});
    ASSERT_EQ(0, so_file_update_handle(temp("705021.tar.gz"), "705021", ""));
    EXPECT_EQ(body, slurp(lib("lib705021.so")));
}

// The ordinary bundle: its configuration archive gives the versions, the
// model configuration it brings is reloaded, each newer library installed.
TEST_F(SoUpdateTest, BundleInstallsNewerLibrariesAndTheModelConfiguration) {
    // With 1.5.0 recorded for 90001, the bundle's 2.0.0 is newer and 90006 is new, so both are
    // installed.
    ASSERT_EQ(0, update_so_version("90001", "1.5.0"));
    ASSERT_EQ(0, so_file_update_handle(kPackages + "/70502.tar.gz", "70502", ""));
    EXPECT_EQ("2.0.0", version("90001"));
    EXPECT_EQ("1.0.0", version("90006"));
    EXPECT_EQ(slurp(kPackages + "/codec_90001_v2/lib90001.so"), slurp(lib("lib90001.so")));
    EXPECT_TRUE(root_.exists(SO_LIB_DIR "/lib90006.so"));
    std::shared_ptr<const cJSON> mids = get_mid_config_json();
    EXPECT_TRUE(cJSON_GetObjectItemCaseSensitive(mids.get(), "90006"));
    // The same bundle again changes nothing.
    std::ofstream(lib("lib90006.so")) << "kept";
    ASSERT_EQ(0, so_file_update_handle(kPackages + "/70502.tar.gz", "70502", ""));
    EXPECT_EQ("kept", root_.read(SO_LIB_DIR "/lib90006.so"));
}

// Covering all (a special version): the bundle's configuration replaces the
// one in memory before the save, and the model configuration is reloaded.
TEST_F(SoUpdateTest, CoveringBundleKeepsItsConfiguration) {
    // A recorded 9.9.9 would normally block 2.0.0. The special version "5" makes the bundle's
    // configuration win anyway, and 9.9.9 disappears from the saved file.
    ASSERT_EQ(0, update_so_version("90001", "9.9.9"));
    ASSERT_EQ(0, so_file_update_handle(kPackages + "/70502.tar.gz", "70502", "5"));
    EXPECT_EQ("2.0.0", version("90001"));
    EXPECT_EQ("1.0.0", version("90006"));
    const std::string saved = root_.read(ORVI_SO_CONFIG_PATH);
    EXPECT_NE(std::string::npos, saved.find("90006")) << saved;
    EXPECT_EQ(std::string::npos, saved.find("9.9.9")) << saved;
    std::shared_ptr<const cJSON> mids = get_mid_config_json();
    EXPECT_TRUE(cJSON_GetObjectItemCaseSensitive(mids.get(), "90006"));
    EXPECT_TRUE(root_.exists(SO_LIB_DIR "/lib90006.so"));
}

TEST_F(SoUpdateTest, UrlWithoutDigestChangesNothing) {
    // The URL carries no m digest, so the task fails before anything is fetched: no version is
    // recorded and no temporary package is left.
    EXPECT_EQ(-1, soFile_update_task("90001", "0.0", "2.0.0", "https://so.invalid/lib90001.tar.gz", ""));
    EXPECT_EQ("", version("90001"));
    EXPECT_FALSE(root_.exists(SO_TEMP_DIR "/90001.tar.gz"));
}

}  // namespace
