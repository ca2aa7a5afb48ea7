#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "CapturingLogger.h"
#include "Config.h"
#include "TempDir.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Schema 2 with a one-number body; remembers which version its reader was handed.
class NumberConfig : public Velmor::Config {
public:
    explicit NumberConfig(const std::string& file) : Velmor::Config(file, 2) {}
    std::string serialize() const override { return Velmor::Config::serialize() + std::to_string(value) + "\n"; }

    int value = 7;
    int seenVersion = -100;

protected:
    bool deserializeStream(std::istream& stream, int fileVersion) override {
        seenVersion = fileVersion;
        int read = 0;
        if (!(stream >> read)) return false;
        value = read;
        return true;
    }
    using Velmor::Config::deserializeStream;
};

class ConfigFile : public ::testing::Test {
protected:
    TempDir dir;
    CapturingLogger log{dir.file("log.txt")};
    std::string path = dir.file("app.conf");
};

TEST_F(ConfigFile, InitializeWritesDefaultsOnceAndReadsThemBack) {
    NumberConfig first(path);
    first.initialize();
    EXPECT_EQ(readFile(path), "2\n7\n");

    writeFile(path, "1 42");
    NumberConfig second(path);
    second.initialize();
    EXPECT_EQ(second.value, 42);
    EXPECT_EQ(second.seenVersion, 1);
    EXPECT_EQ(readFile(path), "1 42") << "an existing file is read, not rewritten";
}

TEST_F(ConfigFile, VersionRuleDecidesWhatReachesTheReader) {
    struct Case {
        const char* text;
        bool accepted;
        int seenVersion;  // -100: the reader was not called
        const char* error;
    } cases[] = {
        {"2 5", true, 2, nullptr},
        {"1 5", true, 1, nullptr},
        {"0 5", true, 0, nullptr},
        {"-3 5", true, -3, nullptr},
        {"3 5", false, -100, "deserializeStream: Config version mismatch. Expected: 2, got: 3"},
        {"", false, -100, "deserializeStream: Failed to read version number from config stream."},
        {"two 5", false, -100, "deserializeStream: Failed to read version number from config stream."},
        {"2", false, 2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(path, "2\n9\n");
        log.clear();
        NumberConfig config(path);
        EXPECT_EQ(config.update(c.text), c.accepted);
        EXPECT_EQ(config.seenVersion, c.seenVersion);
        EXPECT_EQ(readFile(path), c.accepted ? std::string(c.text) : "2\n9\n");
        if (c.accepted) {
            EXPECT_TRUE(log.errors().empty());
        } else {
            ASSERT_FALSE(log.errors().empty());
            if (c.error) {
                EXPECT_EQ(log.errors().front(), c.error);
            }
            EXPECT_EQ(log.errors().back(), "update: Failed to deserialize config string: " + std::string(c.text));
        }
    }
}

TEST_F(ConfigFile, StoresTheTextVerbatimAndLeavesNoTemporaryFile) {
    NumberConfig config(path);
    config.initialize();
    ASSERT_TRUE(config.update("1\n\n  13"));
    EXPECT_EQ(config.value, 13);
    EXPECT_EQ(readFile(path), "1\n\n  13");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2) << "app.conf and log.txt only";
}

TEST_F(ConfigFile, BaseConfigRefusesEveryText) {
    Velmor::Config config(path, 2);
    EXPECT_FALSE(config.update("2\n"));
    EXPECT_EQ(log.errors(), std::vector<std::string>{"update: Failed to deserialize config string: 2 "})
        << "the line break of the text is blanked in the log record";
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ConfigFile, UnwritableFileLeavesTheLiveSettingsUnchanged) {
    NumberConfig config(dir.file("missing-folder/app.conf"));
    EXPECT_FALSE(config.update("2 99"));
    EXPECT_EQ(config.value, 7);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"update: Failed to open config file for writing: " +
                                                     dir.file("missing-folder/app.conf")});
}

TEST(PackageConfig, ReadsQuotedValuesAndSkipsCommentsAndBadLines) {
    TempDir dir;
    CapturingLogger log(dir.file("log.txt"));
    writeFile(dir.file("package.conf"),
              "# a comment=with equals\n"
              "\n"
              "APPMAJORVERSION=\"1\"\n"
              "APPMINORVERSION  =  \"2\"\t\n"
              "APPMICROVERSION='3'\n"
              "EMPTY=\n"
              "SHORT=x\n"
              "NOEQUALS\n"
              "APPNAME=\"first\"\n"
              "APPNAME=\"velmor = kinetra\"\n"
              "APPID=\"\"\n");
    Velmor::PackageConfig package(dir.file("package.conf"));

    struct Case {
        const char* key;
        const char* value;
    } cases[] = {{"APPMAJORVERSION", "1"}, {"APPMINORVERSION", "2"}, {"APPMICROVERSION", "3"},
                 {"EMPTY", ""},         {"SHORT", ""},         {"APPNAME", "velmor = kinetra"},
                 {"# a comment", ""},   {"NOEQUALS", ""}};
    for (const Case& c : cases) EXPECT_EQ(package.getPackageConfigValue(c.key), c.value) << c.key;
    EXPECT_EQ(package.getVersion(), "1.2.3");
    EXPECT_EQ(package.getAppName(), "velmor = kinetra");
    EXPECT_EQ(package.getMajorVersion(), 1);
    EXPECT_EQ(package.getMinorVersion(), 2);
    EXPECT_EQ(package.getAppID(), 0) << "an empty id reads as 0 instead of throwing";
    EXPECT_EQ(log.errors(), std::vector<std::string>{"loadPackageConfig: Invalid line in package configuration file: NOEQUALS"});
}

TEST(PackageConfig, MissingFileGivesEmptyValues) {
    TempDir dir;
    CapturingLogger log(dir.file("log.txt"));
    Velmor::PackageConfig package(dir.file("none.conf"));
    EXPECT_EQ(package.getVersion(), "..");
    EXPECT_EQ(package.getMajorVersion(), 0);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
