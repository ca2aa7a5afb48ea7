#pragma once

// A test that runs in a scratch working directory with a ./localdata folder, where the program's logger
// writes; the previous working directory comes back after the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "TempDir.h"

class ScratchWorkingDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
        std::filesystem::create_directories(dir.file("localdata"));
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(previous), 0); }

    TempDir dir;
    char previous[4096] = {};
};
