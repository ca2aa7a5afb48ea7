/*
 * Exercises Config's file handling through NumberConfig, a schema-2 subclass whose body is one
 * integer. initialize reads the file or stores the defaults, and update parses a text and, only
 * when it is accepted, writes the current settings back in the current schema. Cases that need
 * mounts, another user or a redirected stderr run in a child through exitCodeInChild, so those
 * changes end with it. The child returns a bit set of faults as its exit code, or kCannotArrange,
 * which becomes a skip. Further tests cover links, device nodes, temporary copy names, leftover
 * copies at start, and PackageConfig's key=value reading.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "CapturingLogger.h"
#include "ChildProcess.h"
#include "Config.h"
#include "Logger.h"
#include "TempDir.h"

namespace {

// Returns the whole file as bytes; a missing or unreadable file reads as empty.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text) {
    // Truncates and writes; a failure to open is not reported.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Schema 2 with a one-number body; remembers which version its reader was handed.
class NumberConfig : public Velmor::Config {
public:
    // Passes schema version 2 to the base.
    explicit NumberConfig(const std::string& file) : Velmor::Config(file, 2) {}
    // The base writes the version header and the value follows on its own line, giving "2\n7\n"
    // for the defaults.
    std::string serialize() const override { return Velmor::Config::serialize() + std::to_string(value) + "\n"; }

    int value = 7;
    // Stays -100 unless deserializeStream was called.
    int seenVersion = -100;

protected:
    // The version is recorded before parsing, so a body that fails to parse still shows which
    // version reached the reader.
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
    // Each test gets its own temp folder, a log captured there, and the config path inside it.
    std::string path = dir.file("app.conf");
};

TEST_F(ConfigFile, InitializeWritesDefaultsOnceAndReadsThemBack) {
    NumberConfig first(path);
    first.initialize();
    EXPECT_EQ(readFile(path), "2\n7\n");

    // A version-1 file reaches the reader and is read as it stands, with no upgrade written.
    writeFile(path, "1 42");
    NumberConfig second(path);
    second.initialize();
    EXPECT_EQ(second.value, 42);
    EXPECT_EQ(second.seenVersion, 1);
    EXPECT_EQ(readFile(path), "1 42") << "an existing file is read, not rewritten";
}

// Versions up to 2, including 0 and negatives, are passed to the reader. A newer version or a
// missing number stops before it. "2" alone reaches the reader, which then fails on the missing
// body.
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
        // The file is reset each case, so a rejection shows as the file left exactly as written.
        writeFile(path, "2\n9\n");
        log.clear();
        NumberConfig config(path);
        EXPECT_EQ(config.update(c.text), c.accepted);
        EXPECT_EQ(config.seenVersion, c.seenVersion);
        EXPECT_EQ(readFile(path), c.accepted ? config.serialize() : "2\n9\n");
        if (c.accepted) {
            EXPECT_TRUE(log.errors().empty());
        } else {
            ASSERT_FALSE(log.errors().empty());
            if (c.error) {
                EXPECT_EQ(log.errors().front(), c.error);
            }
            // Whatever the cause, the last error is update's summary quoting the text.
            EXPECT_EQ(log.errors().back(), "update: Failed to deserialize config string: " + std::string(c.text));
        }
    }
}

TEST_F(ConfigFile, StoresTheSettingsTheTextLeavesAndNoTemporaryFile) {
    NumberConfig config(path);
    config.initialize();
    // A version-1 text with blank lines and spaces is accepted and stored again as version 2.
    ASSERT_TRUE(config.update("1\n\n  13"));
    EXPECT_EQ(config.value, 13);
    EXPECT_EQ(readFile(path), "2\n13\n") << "what the settings now are, in the current schema";
    // Exactly two entries, so no temporary copy is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2) << "app.conf and log.txt only";
}

// The base reader refuses any text, and the file is never created.
TEST_F(ConfigFile, BaseConfigRefusesEveryText) {
    Velmor::Config config(path, 2);
    EXPECT_FALSE(config.update("2\n"));
    EXPECT_EQ(log.errors(), std::vector<std::string>{"update: Failed to deserialize config string: 2 "})
        << "the line break of the text is blanked in the log record";
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Exit code of a child that could not set up what the test needs.
const int kCannotArrange = 99;

// In the child: a mount namespace of its own with a small tmpfs over the folder.
bool mountSmallTmpfs(const std::string& folder, const char* options) {
    // Creates the folder, moves into a new mount namespace and makes every mount private, so the
    // tmpfs does not propagate back to the parent. It then mounts the tmpfs. Any failing step
    // returns false.
    std::filesystem::create_directories(folder);
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", folder.c_str(), "tmpfs", 0, options) == 0;
}

struct UnwritableCase {
    const char* name;
    const char* file;                                 // in the test's folder
    std::function<bool(const std::string&)> arrange;  // in a child; false: cannot be arranged here
    const char* error;
};

// Only the name is printed in test output.
void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

class UnwritableFile : public ConfigFile, public ::testing::WithParamInterface<UnwritableCase> {};

// A text whose file cannot be put in place changes nothing: not the file, not the live settings.
TEST_P(UnwritableFile, LeavesTheSettingsAsTheyWere) {
    const UnwritableCase& c = GetParam();
    const std::string file = dir.file(c.file);
    writeFile(dir.file("app.conf"), "2\n9\n");
    // Runs in a child so that mounts and namespaces vanish with it. Faults come back as bits in
    // the exit code.
    const int code = exitCodeInChild([&] {
        NumberConfig config(file);
        config.initialize();
        // initialize runs first, so the arrange step breaks a path that initialize has already
        // dealt with.
        if (!c.arrange(file)) return kCannotArrange;
        log.clear();
        // What stands at the path: a folder in the file's place stays one.
        auto contents = [&] { return std::filesystem::is_directory(file) ? "<folder>" : readFile(file); };
        const std::string before = contents();
        const int valueBefore = config.value;
        int faults = 0;
        faults |= config.update("2 99") ? 1 : 0;
        faults |= config.value != valueBefore ? 2 : 0;
        faults |= contents() != before ? 4 : 0;
        // Expects exactly one error, starting with the case's message followed by the full path.
        faults |= log.errors().size() != 1 || log.errors()[0].rfind(c.error + file, 0) != 0 ? 8 : 0;
        return faults;
    });
    if (code == kCannotArrange) GTEST_SKIP() << "needs a private mount namespace (root)";
    EXPECT_EQ(code, 0) << "1: accepted, 2: live value changed, 4: file changed, 8: not the one error line";
}

INSTANTIATE_TEST_SUITE_P(
    ConfigFile, UnwritableFile,
    ::testing::Values(
        UnwritableCase{"MissingFolder", "missing-folder/app.conf", [](const std::string&) { return true; },
                       "update: Failed to open config file for writing: "},
        UnwritableCase{"FolderAtTheFilesPath", "app.conf",
                       [](const std::string& file) {
                           // The file is replaced by a folder holding an entry, so rename cannot
                           // replace it.
                           std::filesystem::remove(file);
                           return std::filesystem::create_directories(file + "/inside");
                       },
                       "update: Failed to write config file: "},
        UnwritableCase{"FullFileSystem", "full/app.conf",
                       [](const std::string& file) {
                           const std::string folder = std::filesystem::path(file).parent_path();
                           // A 16 KiB tmpfs, then filler written block by block until the stream
                           // fails, leaving little or no free space.
                           if (!mountSmallTmpfs(folder, "size=16k")) return false;
                           writeFile(file, "2\n9\n");
                           std::ofstream filler(folder + "/filler", std::ios::binary);
                           const std::string block(4096, 'f');
                           for (int i = 0; i < 64 && filler; ++i) {
                               filler.write(block.data(), static_cast<std::streamsize>(block.size())).flush();
                           }
                           return true;
                       },
                       "update: Failed to write config file: "},
        UnwritableCase{"ReadOnlyFileSystem", "readonly/app.conf",
                       [](const std::string& file) {
                           const std::string folder = std::filesystem::path(file).parent_path();
                           if (!mountSmallTmpfs(folder, "size=16k")) return false;
                           writeFile(file, "2\n9\n");
                           // Remounted read-only after the file is in place.
                           return mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
                       },
                       "update: Failed to open config file for writing: "}),
    [](const ::testing::TestParamInfo<UnwritableCase>& info) { return std::string(info.param.name); });

// The tail shared by every message that reports the file was kept and defaults are in use.
const std::string kKeptTail = ". Running on the default settings; the file is left as it is.";

struct RefusedCase {
    const char* name;
    std::function<void(const std::string&)> arrange;
    bool asNobody;  // read without root's right to read anything
    int value;      // after the start
    // The start's error lines, "{}" standing for the file's path.
    std::vector<std::string> errors;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedFile : public ConfigFile, public ::testing::WithParamInterface<RefusedCase> {};

// A file that exists but cannot be read or is refused is reported with its name and kept; the defaults
// stay in force.
TEST_P(RefusedFile, IsReportedAndKept) {
    const RefusedCase& c = GetParam();
    // Arranged in the parent before the child starts. A link's target is never read as "before",
    // because it leads to an endless device.
    c.arrange(path);
    const std::string before = std::filesystem::is_symlink(path) ? "" : readFile(path);
    std::vector<std::string> expected = c.errors;
    for (std::string& line : expected) {
        const size_t at = line.find("{}");
        // The "{}" placeholder becomes the actual path.
        if (at != std::string::npos) line.replace(at, 2, path);
    }
    const int code = exitCodeInChild(
        [&] {
            log.clear();
            // Only root can write the file as one user and read it as another.
            if (c.asNobody && (geteuid() != 0 || setresgid(65534, 65534, 65534) != 0 ||
                               setresuid(65534, 65534, 65534) != 0)) {
                return kCannotArrange;
            }
            {
                // This scope ends the config's lifetime before the log is checked.
                NumberConfig config(path);
                config.initialize();
                if (config.value != c.value) return 1;
            }
            if (log.errors() == expected) return 0;
            for (const std::string& line : log.errors()) std::cerr << "logged: " << line << "\n";
            return 2;
        },
        5);
    if (code == kCannotArrange) GTEST_SKIP() << "needs root, to read as another user";
    EXPECT_EQ(code, 0) << "1: wrong value, 2: not the expected error lines, -1: did not finish";
    if (std::filesystem::is_symlink(path)) {
        // The link is kept and still leads to the same device.
        EXPECT_EQ(std::filesystem::read_symlink(path), "/dev/zero");
    } else {
        EXPECT_EQ(readFile(path), before) << "the file is never replaced with the defaults";
    }
}

// "2 42" padded with spaces to exactly kMaxFileSize bytes is accepted; one more byte is refused.
// The messages below give that limit as 65536.
const std::string kAtLimit = "2 42" + std::string(Velmor::Config::kMaxFileSize - 4, ' ');
const std::string kNotValid = "initialize: Config file {} is not a valid configuration" + kKeptTail;
const std::string kNoVersion = "deserializeStream: Failed to read version number from config stream.";

INSTANTIATE_TEST_SUITE_P(
    ConfigFile, RefusedFile,
    ::testing::Values(
        RefusedCase{"ExactlyAtTheSizeLimit", [](const std::string& file) { writeFile(file, kAtLimit); }, false, 42,
                    {}},
        RefusedCase{"OneByteOverTheSizeLimit", [](const std::string& file) { writeFile(file, kAtLimit + " "); },
                    false, 7, {"initialize: Config file {} is larger than 65536 bytes" + kKeptTail}},
        RefusedCase{"LinkToAnEndlessDevice",
                    [](const std::string& file) { std::filesystem::create_symlink("/dev/zero", file); }, false, 7,
                    {"initialize: Config file {} is larger than 65536 bytes" + kKeptTail}},
        RefusedCase{"NoRightToReadIt",
                    [](const std::string& file) {
                        // The file has owner-only rights, so the other user in the child cannot
                        // read it.
                        writeFile(file, "2 42");
                        chmod(file.c_str(), 0600);
                        // The folder itself stays open to the reader.
                        chmod(std::filesystem::path(file).parent_path().c_str(), 0777);
                    },
                    true, 7, {"initialize: Failed to read config file {}: Permission denied" + kKeptTail}},
        RefusedCase{"Junk", [](const std::string& file) { writeFile(file, "config please"); }, false, 7,
                    {kNoVersion, kNotValid}},
        RefusedCase{"Empty", [](const std::string& file) { writeFile(file, ""); }, false, 7, {kNoVersion, kNotValid}},
        RefusedCase{"NulBytes", [](const std::string& file) { writeFile(file, std::string(64, '\0')); }, false, 7,
                    {kNoVersion, kNotValid}},
        RefusedCase{"NewerSchema", [](const std::string& file) { writeFile(file, "3 42"); }, false, 7,
                    {"deserializeStream: Config version mismatch. Expected: 2, got: 3", kNotValid}}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// Settings kept on another volume through a link: the link stays and the file it leads to takes the new
// text, with the mode it had; a link to a file not there yet gets that file.
TEST_F(ConfigFile, LinkStaysAndItsFileTakesTheTextWithItsMode) {
    const std::string elsewhere = dir.file("elsewhere");
    const std::string target = elsewhere + "/app.conf";
    std::filesystem::create_directories(elsewhere);
    struct Case {
        const char* name;
        std::string link;  // what path links to; empty: path is the file itself
        bool targetExists;
    } cases[] = {
        {"plain file", "", true},
        {"absolute link", target, true},
        {"relative link", "elsewhere/app.conf", true},
        {"link to a file not there yet", target, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        std::filesystem::remove(target);
        const std::string file = c.link.empty() ? path : target;
        // The target's mode is set only when it exists beforehand.
        const mode_t mode = 0604;  // not what any usual umask gives a new file
        if (c.targetExists) {
            writeFile(file, "2\n9\n");
            ASSERT_EQ(chmod(file.c_str(), mode), 0);
        }
        if (!c.link.empty()) std::filesystem::create_symlink(c.link, path);

        NumberConfig config(path);
        config.initialize();
        // An existing target is only read. A missing one is created through the link with the
        // defaults.
        EXPECT_EQ(readFile(file), c.targetExists ? "2\n9\n" : "2\n7\n");
        ASSERT_TRUE(config.update("2 13"));
        EXPECT_EQ(readFile(file), "2\n13\n");
        if (c.link.empty()) {
            EXPECT_FALSE(std::filesystem::is_symlink(path));
        } else {
            ASSERT_TRUE(std::filesystem::is_symlink(path));
            EXPECT_EQ(std::filesystem::read_symlink(path), c.link);
        }
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        if (c.targetExists) {
            // The rewritten file keeps the mode it had.
            EXPECT_EQ(st.st_mode & 07777, mode);
        }
        // With a link, the folder holds only the target. With a plain file, nothing is ever
        // written there.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere), {}), c.link.empty() ? 0 : 1)
            << "no copy left beside the file";
    }
}

// The names the writer's copies take, fixed: the first is taken by what the test planted there.
int g_suffixCalls = 0;
// The first call returns "Taken1". Later calls return "Free12", "Free13" and so on, because the
// counter has already been incremented when the name is built.
std::string plantedThenFreeSuffix() {
    return g_suffixCalls++ == 0 ? "Taken1" : "Free" + std::to_string(10 + g_suffixCalls);
}

// A copy is only ever made as a new file: a link or another name of a file planted at the very name
// it would take is left alone, and the copy takes the next name.
TEST_F(ConfigFile, TemporaryCopyNeverWritesThroughWhatIsAtItsName) {
    const std::string outside = dir.file("outside.txt");
    // The copy's name is the path plus ".new-" and the suffix.
    const std::string taken = path + ".new-Taken1";
    struct Case {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"link to a file outside", [&] { std::filesystem::create_symlink(outside, taken); }},
        {"second name of a file outside", [&] { std::filesystem::create_hard_link(outside, taken); }},
    };
    struct SuffixSeam {
        // Installs the fixed suffix source for the update only. The destructor restores the
        // default even when an assertion leaves the scope early.
        SuffixSeam() { Velmor::setTemporarySuffixSource(&plantedThenFreeSuffix); }
        ~SuffixSeam() { Velmor::setTemporarySuffixSource(nullptr); }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(taken);
        writeFile(outside, "keep");
        NumberConfig config(path);
        config.initialize();
        c.plant();
        {
            SuffixSeam seam;
            // Reset so that the first name tried is the planted one.
            g_suffixCalls = 0;
            ASSERT_TRUE(config.update("2 13"));
            EXPECT_GE(g_suffixCalls, 2) << "the planted name was tried first";
        }
        EXPECT_EQ(readFile(outside), "keep");
        EXPECT_EQ(readFile(taken), "keep") << "what was planted is still there";
        EXPECT_FALSE(std::filesystem::is_symlink(path));
        EXPECT_EQ(readFile(path), "2\n13\n");
    }
}

// A link in the file's place is followed, but a device or FIFO it leads to is someone else's: an update
// is refused and the node stays. The log's purge goes through the same writer.
TEST_F(ConfigFile, UpdateNeverReplacesADeviceOrFifoBehindALink) {
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> make;
        mode_t type;
    } cases[] = {
        {"FIFO", [](const std::string& node) { return mkfifo(node.c_str(), 0600) == 0; }, S_IFIFO},
        {"a private twin of /dev/null",
         [](const std::string& node) { return mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }, S_IFCHR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The node name is made unique from the case's index in the array.
        const std::string node = dir.file("node" + std::to_string(&c - cases));
        if (!c.make(node)) {
            ADD_FAILURE() << "cannot make the node: " << std::strerror(errno);
            continue;
        }
        std::filesystem::remove(path);
        std::filesystem::create_symlink(node, path);
        // Counted so any copy left by the refused update shows up as an extra entry.
        const size_t filesBefore = static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir.path()), {}));
        NumberConfig config(path);
        log.clear();
        EXPECT_FALSE(config.update("2 99"));
        EXPECT_EQ(config.value, 7);
        EXPECT_EQ(log.errors(), std::vector<std::string>{"update: Failed to open config file for writing: " + path +
                                                         " (" + node + " is not a regular file)"});
        // A purge writer opened on the same link must refuse as well.
        EXPECT_FALSE(Velmor::FileReplacement(path, ".purge-").isOpen()) << "the log's writer";
        struct stat st {};
        // lstat on the node itself confirms it still has its original type.
        ASSERT_EQ(lstat(node.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type) << "the node was replaced";
        EXPECT_TRUE(std::filesystem::is_symlink(path));
        EXPECT_EQ(static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir.path()), {})), filesBefore)
            << "a copy was left";
    }
}

// Defaults that cannot be stored are said, on stderr too when the log lies on the same volume.
TEST_F(ConfigFile, DefaultsThatCannotBeStoredAreSaid) {
    struct Case {
        const char* what;
        bool readOnly;
        const char* reason;
    } cases[] = {
        {"a full volume", false, "No space left on device"},
        {"a read-only volume", true, "Read-only file system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir.file(std::string("volume") + std::to_string(&c - cases));
        const std::string file = folder + "/app.conf";
        const std::string said = dir.file("stderr" + std::to_string(&c - cases));
        const std::string line =
            "initialize: Failed to store the default settings in " + file + " (" + c.reason + "). Running on them unstored.";
        const int code = exitCodeInChild([&] {
            // Everything from here on runs in the child's own mount namespace.
            if (!mountSmallTmpfs(folder, "size=16k")) return kCannotArrange;
            if (c.readOnly) {
                if (mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return kCannotArrange;
            } else {
                std::ofstream filler(folder + "/filler", std::ios::binary);
                const std::string block(4096, 'f');
                // Filled until the stream fails, so storing the defaults runs out of space.
                for (int i = 0; i < 64 && filler; ++i) filler.write(block.data(), static_cast<std::streamsize>(block.size())).flush();
            }
            int faults = 0;
            {
                log.clear();
                NumberConfig config(file);
                config.initialize();
                // Exactly this one error line is expected, and no file may be left.
                faults |= log.errors() != std::vector<std::string>{line} ? 1 : 0;
                faults |= std::filesystem::exists(file) ? 2 : 0;
            }
            {
                // A logger whose file is on the same volume.
                const int fd = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                // stderr now goes to the file named by said, so the parent can read what was
                // printed after the child exits.
                if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) return kCannotArrange;
                // This logger's own file lies on the same full or read-only volume, so the line is
                // expected on stderr as well.
                Velmor::Logger onTheVolume("halden_test", folder + "/log.txt");
                Velmor::useLogger(onTheVolume);
                NumberConfig config(file);
                config.initialize();
                // The capturing log is restored before the logger on the stack is destroyed.
                Velmor::useLogger(log);
            }
            return faults;
        });
        if (code == kCannotArrange) GTEST_SKIP() << "needs a private mount namespace (root)";
        EXPECT_EQ(code, 0) << "1: not the one error line, 2: a file was left";
        // The parent reads the stderr file once the child has finished.
        EXPECT_NE(readFile(said).find(line + "\n"), std::string::npos) << readFile(said);
    }
}

// A copy left by an update killed before its rename is removed at the next start; other files are not.
TEST_F(ConfigFile, LeftoverCopiesGoAtStart) {
    // Has the form of a copy the writer makes, so initialize removes it.
    writeFile(path + ".new-Ab12Cd", "2 1");
    writeFile(path + ".new-keep", "mine");  // not a name the writer makes
    NumberConfig config(path);
    config.initialize();
    EXPECT_FALSE(std::filesystem::exists(path + ".new-Ab12Cd"));
    EXPECT_EQ(readFile(path + ".new-keep"), "mine");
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
    // The last APPNAME wins, and an equals sign inside quotes is kept. A comment, a line with no
    // equals sign, and SHORT=x all read as empty.
    for (const Case& c : cases) EXPECT_EQ(package.getPackageConfigValue(c.key), c.value) << c.key;
    EXPECT_EQ(package.getVersion(), "1.2.3");
    EXPECT_EQ(package.getAppName(), "velmor = kinetra");
    EXPECT_EQ(package.getMajorVersion(), 1);
    EXPECT_EQ(package.getMinorVersion(), 2);
    EXPECT_EQ(package.getAppID(), 0) << "an empty id reads as 0 instead of throwing";
    // Only the line without an equals sign is logged; comments and blank lines pass silently.
    EXPECT_EQ(log.errors(), std::vector<std::string>{"loadPackageConfig: Invalid line in package configuration file: NOEQUALS"});
}

TEST(PackageConfig, MissingFileGivesEmptyValues) {
    TempDir dir;
    CapturingLogger log(dir.file("log.txt"));
    Velmor::PackageConfig package(dir.file("none.conf"));
    // A missing file gives three empty parts, hence "..", and 0 for the numbers, without any log
    // line.
    EXPECT_EQ(package.getVersion(), "..");
    EXPECT_EQ(package.getMajorVersion(), 0);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
