// The menu builder's loader and folders on the host, run by root with a
// second user (uid 4242) owning some of the files: which are taken, and
// which refused. Skipped when not root, as nothing can be given to her.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/desktop.h"
#include "platform/host/walk.h"

namespace {

const uid_t kHer = 4242;

// A scratch folder of root's, 0755, removed afterwards; HOME and the XDG
// folders are put back.
class BuilderRule : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root";
        }
        char pattern[] = "/tmp/veltrane-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        scratch = pattern;
        ASSERT_EQ(chmod(scratch.c_str(), 0755), 0);
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "PATH"}) {
            const char* value = std::getenv(name);
            kept.push_back({name, value != nullptr ? value : ""});
        }
    }
    void TearDown() override {
        for (auto& variable : kept) setenv(variable.first, variable.second.c_str(), 1);
        if (!scratch.empty()) {
            ASSERT_EQ(std::system(("rm -rf '" + scratch + "'").c_str()), 0);
        }
    }
    // Makes the folder at `path` with the mode, owner and group given.
    void folder(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(chown(path.c_str(), owner, group), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    // Makes a file, or a link when `target` is set, owned by `owner`.
    void file(const std::string& path, mode_t mode, uid_t owner, gid_t group,
              const std::string& target = "") {
        if (target.empty()) {
            FILE* made = std::fopen(path.c_str(), "w");
            ASSERT_NE(made, nullptr) << path;
            std::fclose(made);
            ASSERT_EQ(chmod(path.c_str(), mode), 0);
        } else {
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
        }
        ASSERT_EQ(lchown(path.c_str(), owner, group), 0);
    }
    std::string scratch;
    std::vector<std::pair<const char*, std::string>> kept;
};

// (label, how the data folder stands, its mode, whether hers, its group,
// whether the builder may write there). "folder": the data folder itself;
// "link": a link (hers or root's) to a folder of root's, 0700; "missing":
// not there, in a folder as given.
struct FolderCase {
    const char* label;
    const char* layout;
    mode_t mode;
    bool hers;
    gid_t group;
    bool safe;
};

const FolderCase kFolderCases[] = {
    {"root's, 0700", "folder", 0700, false, 0, true},
    {"root's, 0755", "folder", 0755, false, 0, true},
    {"root's, others may write", "folder", 0777, false, 0, false},
    {"root's, sticky, others may write", "folder", 01777, false, 0, false},
    {"root's, writable by another group", "folder", 0770, false, kHer, false},
    {"hers", "folder", 0700, true, kHer, false},
    {"root's link", "link", 0, false, 0, true},
    {"her link", "link", 0, true, kHer, false},
    {"missing in root's 0700", "missing", 0700, false, 0, true},
    {"missing in root's sticky 1777", "missing", 01777, false, 0, false},
    {"missing in root's, writable by another group", "missing", 0770, false, kHer, false},
    {"missing in hers", "missing", 0755, true, kHer, false},
};

// Each case as the data folder, HOME and the configuration folder root's
// own: the first check (nothing made), then the one before a builder
// starts, which makes a missing folder, 0700.
TEST_F(BuilderRule, DataFolderMustBeTheUsersOwnAndWritableByNoOneElse) {
    std::string home = scratch + "/home";
    folder(home, 0700, 0, 0);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    int index = 0;
    for (const FolderCase& row : kFolderCases) {
        std::string place = scratch + "/" + std::to_string(index++);
        std::string data = place + "/data";
        uid_t owner = row.hers ? kHer : 0;
        folder(place, 0755, 0, 0);
        if (std::string(row.layout) == "folder") folder(data, row.mode, owner, row.group);
        if (std::string(row.layout) == "link") {
            folder(place + "/target", 0700, 0, 0);
            file(data, 0, owner, row.group, place + "/target");
        }
        if (std::string(row.layout) == "missing") {
            ASSERT_EQ(chown(place.c_str(), owner, row.group), 0);
            ASSERT_EQ(chmod(place.c_str(), row.mode), 0);
        }
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        EXPECT_EQ(builderFoldersAreSafe(false), row.safe) << row.label;
        EXPECT_EQ(builderFoldersAreSafe(true), row.safe) << row.label << ", made";
        struct stat made = {};
        if (row.safe && std::string(row.layout) == "missing") {
            EXPECT_TRUE(stat(data.c_str(), &made) == 0 && (made.st_mode & 07777) == 0700)
                << row.label;
        }
    }
}

// (label, what stands at bin/wine, its mode, whether hers, its group,
// whether it is taken as the loader). "file": a file; "her folder": a
// file of root's in a folder of hers; "link to hers", "link to root's": a
// link (hers or root's) to a file of hers or root's, 0755.
struct LoaderCase {
    const char* label;
    const char* layout;
    mode_t mode;
    bool hers;
    gid_t group;
    bool taken;
};

const LoaderCase kLoaderCases[] = {
    {"root's file", "file", 0755, false, 0, true},
    {"root's file others may write", "file", 0757, false, 0, false},
    {"root's file writable by another group", "file", 0775, false, kHer, false},
    {"her file", "file", 0755, true, kHer, false},
    {"root's file in her folder", "her folder", 0755, false, 0, false},
    {"root's link to root's file", "link to root's", 0, false, 0, true},
    {"root's link to her file", "link to hers", 0, false, 0, false},
    {"her link to root's file", "link to root's", 0, true, kHer, false},
};

// Each case opened by openLoader; one taken is the very file at the end
// of its links.
TEST_F(BuilderRule, LoaderMustPassTheRuleAndBeWritableByNoOneElse) {
    int index = 0;
    for (const LoaderCase& row : kLoaderCases) {
        std::string place = scratch + "/" + std::to_string(index++);
        std::string layout = row.layout;
        uid_t owner = row.hers ? kHer : 0;
        folder(place, 0755, layout == "her folder" ? kHer : 0, 0);
        std::string loader = place + "/wine";
        std::string end = loader;
        if (layout == "file" || layout == "her folder") file(loader, row.mode, owner, row.group);
        if (layout.compare(0, 4, "link") == 0) {
            end = place + "/real-wine";
            file(end, 0755, layout == "link to hers" ? kHer : 0, 0);
            file(loader, 0, owner, row.group, end);
        }
        int opened = openLoader(loader);
        struct stat got = {}, want = {};
        bool same = opened >= 0 && fstat(opened, &got) == 0 && stat(end.c_str(), &want) == 0 &&
                    got.st_ino == want.st_ino;
        EXPECT_EQ(opened >= 0, row.taken) << row.label;
        if (row.taken) {
            EXPECT_TRUE(same) << row.label;
        }
        if (opened >= 0) close(opened);
    }
}

// Her folder first on PATH, with a loader in it: the search passes it by
// and takes root's, further on.
TEST_F(BuilderRule, LoaderSearchPassesARefusedEntryBy) {
    folder(scratch + "/hers", 0755, kHer, kHer);
    file(scratch + "/hers/wine", 0755, kHer, kHer);
    folder(scratch + "/roots", 0755, 0, 0);
    file(scratch + "/roots/wine", 0755, 0, 0);
    setenv("PATH", (scratch + "/hers:" + scratch + "/roots").c_str(), 1);
    std::string found;
    int opened = findLoaderOnPath("wine", &found);
    EXPECT_GE(opened, 0);
    EXPECT_EQ(found, scratch + "/roots/wine");
    if (opened >= 0) close(opened);
}

}  // namespace
