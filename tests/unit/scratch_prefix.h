// A scratch Wine-style prefix for one test: $WINEPREFIX points at a new
// folder with an empty drive_c, the host layer has forgotten what it knew of
// folders, and the working directory is put back and the folder removed
// afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/host/host.h"

class ScratchPrefix : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/veltrane-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        prefix = pattern;
        drive = prefix + "/drive_c";
        ASSERT_EQ(mkdir(drive.c_str(), 0777), 0);
        setenv("WINEPREFIX", prefix.c_str(), 1);
        hostForgetFolders();
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        startFolder = cwd;
    }
    void TearDown() override {
        ASSERT_EQ(chdir(startFolder.c_str()), 0);
        ASSERT_EQ(std::system(("rm -rf '" + prefix + "'").c_str()), 0);
        hostForgetFolders();
    }
    std::string prefix, drive, startFolder;
};
