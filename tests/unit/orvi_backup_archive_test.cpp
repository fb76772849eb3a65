// The backup archive in-process on a scratch board root: archives made and
// restored, opened and made by the openssl and tar commands, refused whole
// when anything in them is wrong, and commits cut short at every step.
#include "orvi_backup_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orvi_port.h"
#include "orvi_utils.h"
#include "scratch_root.h"

namespace fs = std::filesystem;

namespace {

const char kPass[] = "Ab3dEf6hIj9lMn0p";
const char kData[] = ORVI_BACKUP_DATA_DIR;
const char kOut[] = "/home/root/backup";
const char kStage[] = ORVI_BACKUP_STAGE_DIR;

// Every file (with its content) and folder under `dir`, by relative path.
using Tree = std::map<std::string, std::string>;

std::string file_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

Tree snapshot(const std::string &dir) {
    Tree t;
    if (!fs::exists(dir)) return t;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), dir).string();
        if (it->is_symlink()) {
            t[rel] = "<link>";
        } else if (it->is_directory()) {
            t[rel] = "<dir>";
        } else {
            t[rel] = file_text(it->path().string());
        }
    }
    return t;
}

std::string binary_blob(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return s;
}

void put(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

int run(const std::string &cmd) { return system(cmd.c_str()); }

std::string q(const std::string &s) { return orvi_shell_quote(s); }

class BackupArchive : public ::testing::Test {
  protected:
    ScratchRoot root;
    std::string data = root.path(kData);

    void SetUp() override {
        backup_archive_stop_commit_after(0);
        fs::create_directories(root.path(kOut));
    }
    void TearDown() override { backup_archive_stop_commit_after(0); }

    // A home: top-level files (binary, empty), the three archived folders
    // with nesting and an empty folder, a core dump, and a folder the archive
    // does not carry (which a restore leaves alone).
    void fill_home(unsigned seed) {
        fs::remove_all(data);
        put(data + "/orvi_params_extra.json", "{\"seed\":" + std::to_string(seed) + "}");
        put(data + "/sqlite2.db", binary_blob(70000 + seed, seed));
        put(data + "/empty", "");
        put(data + "/data/orvi_params.json", "{\"mac\":\"" + std::to_string(seed) + "\"}");
        put(data + "/data/lib/blob.bin", binary_blob(200 * 1024 + seed, seed + 1));
        put(data + "/configs/mosquitto.conf", "listener 1883\n");
        put(data + "/init/a/b/c/deep.txt", std::string(seed % 5, 'x'));
        fs::create_directories(data + "/data/empty_dir_" + std::to_string(seed));
        put(data + "/old_" + std::to_string(seed) + ".core", "core");
        put(data + "/compress/package.tar.gz", "pkg" + std::to_string(seed));
    }

    // The part of the folder an archive carries.
    Tree carried() {
        Tree t = snapshot(data);
        for (auto it = t.begin(); it != t.end();)
            it = (it->first.size() > 5 && it->first.compare(it->first.size() - 5, 5, ".core") == 0) ||
                         it->first.rfind("compress", 0) == 0
                     ? t.erase(it)
                     : std::next(it);
        return t;
    }

    std::string make(long seconds = 1700000000) {
        std::string path;
        EXPECT_EQ(0, backup_archive_make(kData, kOut, kPass, seconds, &path));
        return path;
    }

    std::string pass_file() {
        const std::string p = root.path("/tmp/pass");
        put(p, kPass);
        return p;
    }
};

// ---- Round trip ----------------------------------------------------------------

TEST_F(BackupArchive, RestoreGivesBackTheArchivedFolderAndLeavesTheRestAlone) {
    fill_home(1);
    const Tree want = carried();
    const std::string archive = make(1700000001);
    EXPECT_EQ(std::string(kOut) + "/1700000001_backup.tar", archive);
    // Only the archive is left in the folder it was made in.
    EXPECT_EQ((Tree{{"1700000001_backup.tar", snapshot(root.path(kOut))["1700000001_backup.tar"]}}),
              snapshot(root.path(kOut)));

    fill_home(2);
    fs::remove(data + "/empty");
    put(data + "/data/only_in_new_state", "x");
    ASSERT_EQ(0, backup_archive_stage(archive.c_str(), kPass, kStage));
    ASSERT_EQ(0, backup_archive_commit(kData, kStage));

    Tree got = carried();
    EXPECT_EQ(want, got);
    EXPECT_FALSE(fs::exists(root.path(kStage)));
    // The uncarried folder and the core dump are as the live folder had them.
    EXPECT_EQ("pkg2", snapshot(data + "/compress")["package.tar.gz"]);
    EXPECT_TRUE(fs::exists(data + "/old_2.core"));
    EXPECT_EQ(0, backup_archive_recover(kData));
    EXPECT_EQ(want, carried());
}

TEST_F(BackupArchive, MakeFailsCleanlyWithoutADataFolder) {
    fs::remove_all(data);
    std::string path = "unchanged";
    EXPECT_EQ(-1, backup_archive_make(kData, kOut, kPass, 5, &path));
    EXPECT_EQ("unchanged", path);
    EXPECT_TRUE(snapshot(root.path(kOut)).empty());
    EXPECT_EQ(-1, backup_archive_make(kData, kOut, "", 5, &path));
}

// ---- The openssl and tar commands, both ways ---------------------------------------

TEST_F(BackupArchive, ArchiveOpensWithTarAndOpenssl) {
    fill_home(3);
    const Tree want = carried();
    const std::string archive = root.path(make());
    const std::string x = root.path("/tmp/x"), y = root.path("/tmp/y");
    fs::create_directories(x);
    fs::create_directories(y);
    ASSERT_EQ(0, run("tar -xf " + q(archive) + " -C " + q(x)));
    const std::string inner = x + "/" ORVI_BACKUP_INNER_MEMBER;
    // The digest line is the one md5sum writes for the inner archive.
    std::string line = snapshot(x)[ORVI_BACKUP_MD5_MEMBER];
    ASSERT_GE(line.size(), 32u);
    ASSERT_EQ(0, run("md5sum " + q(inner) + " | grep -q '^" + line.substr(0, 32) + " '"));
    EXPECT_EQ("  /" ORVI_BACKUP_INNER_MEMBER "\n", line.substr(32));
    ASSERT_EQ(0, run("openssl enc -d -des3 -salt -pbkdf2 -pass file:" + q(pass_file()) + " -in " + q(inner) +
                     " | tar -xf - -C " + q(y)));
    EXPECT_EQ(want, snapshot(y + "/" ORVI_BACKUP_INNER_ROOT));
}

TEST_F(BackupArchive, ArchiveMadeWithTarAndOpensslIsRestored) {
    fill_home(4);
    const Tree want = carried();
    const std::string src = root.path("/tmp/src"), pack = root.path("/tmp/pack");
    fs::create_directories(src + "/home/root/backup");
    fs::create_directories(pack + "/home/root/backup");
    // A whole copy of the folder, its uncarried folder and core dump too:
    // those are left out of the restore.
    ASSERT_EQ(0, run("cp -a " + q(data) + " " + q(src + "/home/root/backup/domivault")));
    const std::string inner = pack + "/" ORVI_BACKUP_INNER_MEMBER;
    ASSERT_EQ(0, run("tar -cf - -C " + q(src) + " home/root/backup/domivault | openssl enc -des3 -salt -pbkdf2 -pass file:" +
                     q(pass_file()) + " -out " + q(inner)));
    ASSERT_EQ(0, run("md5sum " + q(inner) + " > " + q(inner + ".md5")));
    const std::string archive = std::string(kOut) + "/42_backup.tar";
    ASSERT_EQ(0, run("tar -cf " + q(root.path(archive)) + " -C " + q(pack) + " " ORVI_BACKUP_INNER_MEMBER
                     " " ORVI_BACKUP_MD5_MEMBER));

    fill_home(5);
    ASSERT_EQ(0, backup_archive_stage(archive.c_str(), kPass, kStage));
    ASSERT_EQ(0, backup_archive_commit(kData, kStage));
    EXPECT_EQ(want, carried());
    EXPECT_EQ("pkg5", snapshot(data + "/compress")["package.tar.gz"]);
    EXPECT_FALSE(fs::exists(data + "/old_4.core"));
}

// ---- Refusals ------------------------------------------------------------------

// One member of a hand-made tar archive.
struct Member {
    std::string name;
    std::string content;
    unsigned type;
    std::string link;  // symlink target or hard link target
    bool hard;
    Member(std::string n, std::string c = "", unsigned t = AE_IFREG, std::string l = "", bool h = false)
        : name(std::move(n)), content(std::move(c)), type(t), link(std::move(l)), hard(h) {}
};

bool write_tar(const std::string &path, const std::vector<Member> &members) {
    archive *a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    bool ok = archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
    for (const Member &m : members) {
        archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, 0644);
        if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
        if (m.type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
        if (m.hard) archive_entry_set_hardlink(e, m.link.c_str());
        archive_entry_set_size(e, m.type == AE_IFREG && !m.hard ? static_cast<la_int64_t>(m.content.size()) : 0);
        ok = ok && archive_write_header(a, e) == ARCHIVE_OK;
        if (m.type == AE_IFREG && !m.hard && !m.content.empty())
            ok = ok && archive_write_data(a, m.content.data(), m.content.size()) ==
                           static_cast<la_ssize_t>(m.content.size());
        archive_entry_free(e);
    }
    ok = ok && archive_write_close(a) == ARCHIVE_OK;
    archive_write_free(a);
    return ok;
}

const char kRoot[] = ORVI_BACKUP_INNER_ROOT "/";

class BackupArchiveRefusal : public BackupArchive {
  protected:
    // An archive around an inner archive of `members`, encrypted by the
    // openssl command; `line` replaces its digest line, `extra` adds outer members.
    std::string craft(const std::vector<Member> &members, const std::string *line = nullptr,
                      const std::vector<Member> &extra = {}) {
        const std::string plain = root.path("/tmp/inner.tar"), enc = root.path("/tmp/inner.des3");
        EXPECT_TRUE(write_tar(plain, members));
        EXPECT_EQ(0, run("openssl enc -des3 -salt -pbkdf2 -pass file:" + q(pass_file()) + " -in " + q(plain) +
                         " -out " + q(enc)));
        std::string digest_line = line ? *line : "";
        if (!line) {
            std::string md5;
            EXPECT_EQ(0, orvi_file_md5_hex("/tmp/inner.des3", md5));
            digest_line = md5 + "  /" ORVI_BACKUP_INNER_MEMBER "\n";
        }
        std::vector<Member> outer = {{ORVI_BACKUP_INNER_MEMBER, file_text(enc)}, {ORVI_BACKUP_MD5_MEMBER, digest_line}};
        outer.insert(outer.end(), extra.begin(), extra.end());
        const std::string out = std::string(kOut) + "/7_backup.tar";
        EXPECT_TRUE(write_tar(root.path(out), outer));
        return out;
    }
};

TEST_F(BackupArchiveRefusal, NothingOfABadArchiveIsStagedOrTouchesTheLiveFolder) {
    fill_home(6);
    const std::string good = make();
    const std::string good_bytes = file_text(root.path(good));
    const std::vector<Member> fine = {{kRoot, "", AE_IFDIR}, {std::string(kRoot) + "data/ok.txt", "ok"}};
    auto with = [&](const Member &bad) {
        std::vector<Member> m = fine;
        m.push_back(bad);
        return m;
    };
    const std::string pwned_line = "'; touch /tmp/pwned; '";
    const std::string pwned = "/tmp/pwned";
    const bool pwned_before = fs::exists(pwned);
    std::string wrong_line = std::string(32, 'a') + "  /" ORVI_BACKUP_INNER_MEMBER "\n";
    const std::string escape = root.path("/etc/x");

    struct Case {
        const char *what;
        std::function<std::string()> archive;
        const char *pass;
    } cases[] = {
        {"corrupt outer tar",
         [&] {
             std::string b = good_bytes;
             for (size_t i = 100; i < 160; ++i) b[i] = static_cast<char>(b[i] ^ 0x5a);
             put(root.path(std::string(kOut) + "/8_backup.tar"), b);
             return std::string(kOut) + "/8_backup.tar";
         },
         kPass},
        {"truncated archive",
         [&] {
             put(root.path(std::string(kOut) + "/9_backup.tar"), good_bytes.substr(0, good_bytes.size() / 2));
             return std::string(kOut) + "/9_backup.tar";
         },
         kPass},
        {"wrong pass phrase", [&] { return good; }, "not-the-key-0000"},
        {"wrong digest", [&] { return craft(fine, &wrong_line); }, kPass},
        {"digest file holding shell text", [&] { return craft(fine, &pwned_line); }, kPass},
        {"extra outer member", [&] { return craft(fine, nullptr, {{"home/root/backup/evil.sh", "#!/bin/sh\n"}}); },
         kPass},
        {"member ../../etc/x", [&] { return craft(with({"../../etc/x", "x"})); }, kPass},
        {"member under the root with ..", [&] { return craft(with({std::string(kRoot) + "../../../../etc/x", "x"})); },
         kPass},
        {"absolute member", [&] { return craft(with({"/etc/x", "x"})); }, kPass},
        {"absolute member under the root", [&] { return craft(with({std::string("/") + kRoot + "data/x", "x"})); },
         kPass},
        {"member outside the root", [&] { return craft(with({"home/root/other/x", "x"})); }, kPass},
        {"symlink member", [&] { return craft(with({std::string(kRoot) + "data/l", "", AE_IFLNK, "/etc"})); }, kPass},
        {"hard link member pointing out",
         [&] { return craft(with({std::string(kRoot) + "data/h", "", AE_IFREG, "/etc/passwd", true})); }, kPass},
        {"hard link member inside",
         [&] { return craft(with({std::string(kRoot) + "data/h", "", AE_IFREG, std::string(kRoot) + "data/ok.txt", true})); },
         kPass},
        {"device member", [&] { return craft(with({std::string(kRoot) + "data/null", "", AE_IFCHR})); }, kPass},
        {"an empty data folder", [&] { return craft({{kRoot, "", AE_IFDIR}}); }, kPass},
    };
    const Tree live = snapshot(data);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string archive = c.archive();
        EXPECT_EQ(-1, backup_archive_stage(archive.c_str(), c.pass, kStage));
        EXPECT_FALSE(fs::exists(root.path(kStage)));
        EXPECT_EQ(-1, backup_archive_commit(kData, kStage));
        EXPECT_EQ(live, snapshot(data));
        EXPECT_FALSE(fs::exists(escape));
        EXPECT_FALSE(fs::exists(root.path("/etc/passwd")));
    }
    EXPECT_EQ(pwned_before, fs::exists(pwned));
    // The same hand-made archive with nothing wrong in it goes through.
    ASSERT_EQ(0, backup_archive_stage(craft(fine).c_str(), kPass, kStage));
}

// ---- A commit cut short ------------------------------------------------------------

TEST_F(BackupArchive, CommitCutShortAtAnyStepLeavesTheWholeOldOrTheWholeNewFolder) {
    fill_home(7);
    const Tree new_state = carried();
    const std::string archive = make();
    fill_home(8);
    const Tree old_state = carried();

    // Cut before the marker: the stage is dropped and the old folder stays.
    ASSERT_EQ(0, backup_archive_stage(archive.c_str(), kPass, kStage));
    ASSERT_EQ(0, backup_archive_recover(kData));
    EXPECT_EQ(old_state, carried());
    EXPECT_FALSE(fs::exists(root.path(kStage)));

    // Cut after each step in turn, and the recovery itself cut after its
    // first step once, until the commit runs through.
    bool finished = false;
    for (int step = 1; step < 100 && !finished; ++step) {
        SCOPED_TRACE("cut after step " + std::to_string(step));
        fill_home(8);
        ASSERT_EQ(0, backup_archive_stage(archive.c_str(), kPass, kStage));
        backup_archive_stop_commit_after(step);
        finished = backup_archive_commit(kData, kStage) == 0;
        const Tree mid = carried();
        backup_archive_stop_commit_after(1);
        backup_archive_recover(kData);
        backup_archive_stop_commit_after(0);
        ASSERT_EQ(0, backup_archive_recover(kData));
        EXPECT_EQ(new_state, carried());
        EXPECT_FALSE(fs::exists(root.path(kStage)));
        EXPECT_EQ("pkg8", snapshot(data + "/compress")["package.tar.gz"]);
        if (finished) {
            EXPECT_EQ(new_state, mid);
        }
    }
    EXPECT_TRUE(finished);
}

TEST_F(BackupArchive, StagingAgainWhileACommitIsPendingIsRefused) {
    fill_home(9);
    const std::string archive = make();
    ASSERT_EQ(0, backup_archive_stage(archive.c_str(), kPass, kStage));
    backup_archive_stop_commit_after(1);
    ASSERT_EQ(-1, backup_archive_commit(kData, kStage));
    backup_archive_stop_commit_after(0);
    EXPECT_EQ(-1, backup_archive_stage(archive.c_str(), kPass, kStage));
    // A stage elsewhere is no stage recovery could find, and a folder that is
    // no stage is never emptied to stage into.
    EXPECT_EQ(-1, backup_archive_commit(kData, "/home/root/restore"));
    put(root.path("/home/root/restore/keep"), "k");
    EXPECT_EQ(-1, backup_archive_stage(archive.c_str(), kPass, "/home/root/restore"));
    EXPECT_TRUE(fs::exists(root.path("/home/root/restore/keep")));
    EXPECT_EQ(0, backup_archive_recover(kData));
}

// ---- Names -------------------------------------------------------------------------

TEST(BackupArchiveName, OnlyDigitsBeforeTheSuffix) {
    struct Case {
        const char *name;
        bool ok;
    } cases[] = {
        {"1_backup.tar", true},       {"1702345678_backup.tar", true}, {"0012_backup.tar", true},
        {"_backup.tar", false},       {"backup.tar", false},           {"12_backup.tar.md5", false},
        {"12_backup.tarx", false},    {"a12_backup.tar", false},       {"12_Backup.tar", false},
        {"12 _backup.tar", false},    {"-1_backup.tar", false},        {"../1_backup.tar", false},
        {"1_backup.tar/", false},     {"1;rm -rf _backup.tar", false}, {"", false},
        {"1_backup_backup.tar", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.ok, backup_archive_name_ok(c.name)) << c.name;
    EXPECT_FALSE(backup_archive_name_ok(nullptr));
}

TEST(BackupArchiveName, NewestIsTheLargestNumber) {
    ScratchRoot root;
    const std::string dir = "/home/root/restore";
    fs::create_directories(root.path(dir));
    std::string path;
    EXPECT_EQ(-1, backup_archive_newest(dir.c_str(), &path));
    for (const char *n : {"9_backup.tar", "10_backup.tar", "0100_backup.tar", "999_backup.tar.md5",
                          "99999_backup.tarx", "x99999_backup.tar"})
        put(root.path(dir + "/" + n), "");
    // Neither a folder nor a link is an archive to take.
    fs::create_directories(root.path(dir + "/100000_backup.tar"));
    fs::create_symlink("/etc/passwd", root.path(dir + "/200000_backup.tar"));
    ASSERT_EQ(0, backup_archive_newest(dir.c_str(), &path));
    EXPECT_EQ(dir + "/0100_backup.tar", path);
}

}  // namespace
