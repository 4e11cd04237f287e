/*
 * Checks reading whole files and replacing them through a temporary file, on real files in a
 * directory made for each test. Contents are compared after a round trip, and the number of
 * directory entries shows whether a temporary file was left behind. Failures are compared by the
 * text of the FileError. Other tests cover permissions, symbolic links, devices and the removal of
 * temporary files left by processes that have ended.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.hpp"

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory. The name holds the process id and the test name, so test
// processes running side by side do not meet.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("korvane_files_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier run with the same process id may have left files behind, which would upset
        // the entry counts.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // The mode is put back first because files cannot be removed from a directory without write
    // permission.
    void TearDown() override {
        ::chmod(dir_.c_str(), 0755);
        fs::remove_all(dir_);
    }
    // Counts direct children only; what lies inside a subdirectory is not included.
    std::size_t entries() const { return std::size_t(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())); }
    fs::path dir_;
};

// Returns the FileError's text, or "" if fn did not throw one. It takes a plain function pointer,
// so the lambdas passed in cannot capture and receive the path as their argument.
std::string error_of(void (*fn)(const std::string&), const std::string& path) {
    try {
        fn(path);
    } catch (const FileError& e) {
        return e.what();
    }
    return "";
}

TEST_F(Files, WriteThenReadWholeFileAndReplace) {
    const std::string path = (dir_ / "m.json").string();
    std::string big(3 << 16, 'x');
    // A NUL in the middle shows that the length is kept and the content is not treated as a C
    // string.
    big[12345] = '\0';
    write_file_replacing(path, big);
    EXPECT_EQ(read_whole_file(path), big);
    // Shorter than the first content, so bytes left over from the old file would show.
    write_file_replacing(path, "short");
    EXPECT_EQ(read_whole_file(path), "short");
    EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST_F(Files, ReadingStopsAtAFirstByteNotAmongTheStarts) {
    const std::string path = (dir_ / "m.json").string();
    // The expected lengths below are whole blocks of 65536 bytes, so this has to agree with the
    // step in which the reader takes its input.
    const std::size_t block = 1 << 16;
    // (content, what the reader returns with starts "{[").
    const auto run = [](std::initializer_list<std::pair<std::size_t, char>> parts) {
        std::string out;
        for (const auto& [count, c] : parts) out.append(count, c);
        return out;
    };
    const std::string zeros(4 * block, '\0');
    const std::string blanks_then_x = run({{block + 10, ' '}, {1, 'x'}, {3 * block, 'y'}});
    const std::string record = run({{1, '\n'}, {1, '\t'}, {1, ' '}, {1, '{'}, {3 * block, 'z'}, {1, '}'}});
    const std::string array = run({{1, '['}, {2 * block, '1'}, {1, ']'}});
    const std::string blank(2 * block + 7, '\n');
    // The first byte that is not blank decides. The zeros fail in the first block, so 65536 of
    // 262144 bytes come back. The x stands at offset 65546, in the second block, so 131072 bytes
    // come back. The record starts with blanks before its brace and is read whole. A file of
    // blanks has no deciding byte and is read to its end.
    const struct {
        std::string content, read;
    } cases[] = {
        {zeros, zeros.substr(0, block)},
        {blanks_then_x, blanks_then_x.substr(0, 2 * block)},  // the block holding the x
        {record, record},
        {array, array},
        {blank, blank},
        {"", ""},
    };
    for (const auto& c : cases) {
        write_file_replacing(path, c.content);
        EXPECT_EQ(read_whole_file(path, "{["), c.read) << c.content.substr(0, 20);
        // Without a set of starts, the same files are read in full.
        EXPECT_EQ(read_whole_file(path), c.content);
    }
}

TEST_F(Files, NewFileTakesModeFromUmask) {
    const std::string path = (dir_ / "m.json").string();
    // The umask belongs to the whole process, so it is put back right after the write. A mask of
    // 027 takes group write and all access for others from 0666, which leaves 0640.
    mode_t old = ::umask(027);
    write_file_replacing(path, "{}");
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Files, FailedWriteLeavesTheOldFileAndNoTemporary) {
    EXPECT_EQ(error_of([](const std::string& p) { write_file_replacing(p, "x"); },
                       (dir_ / "missing" / "m.json").string()),
              "No such file or directory");
    const std::string path = (dir_ / "m.json").string();
    write_file_replacing(path, "old");
    // The target is a non-empty directory now: rename cannot replace it.
    const std::string as_dir = (dir_ / "d").string();
    fs::create_directories(dir_ / "d" / "inner");
    EXPECT_NE(error_of([](const std::string& p) { write_file_replacing(p, "new"); }, as_dir), "");
    EXPECT_EQ(read_whole_file(path), "old");
    // The two entries are m.json and d, so the failed rename left no temporary file beside them.
    EXPECT_EQ(entries(), 2u);
}

TEST_F(Files, NulInPathIsRefusedBeforeOpening) {
    // Passed on as a C string, this path would end at "a" and name a different file. The count of
    // zero entries below shows that no such file was created.
    const std::string path = (dir_ / "a").string() + std::string(1, '\0') + "b";
    EXPECT_EQ(error_of([](const std::string& p) { write_file_replacing(p, "x"); }, path), NUL_IN_PATH_TEXT);
    EXPECT_EQ(error_of([](const std::string& p) { read_whole_file(p); }, path), NUL_IN_PATH_TEXT);
    EXPECT_EQ(entries(), 0u);
}

TEST_F(Files, MissingFileGivesTheSystemText) {
    EXPECT_EQ(error_of([](const std::string& p) { read_whole_file(p); }, (dir_ / "none").string()),
              "No such file or directory");
}

TEST_F(Files, ReadRefusesWhatIsNeitherAFileNorAFifo) {
    // /dev/zero would be read without end.
    const auto read_error = [](const std::string& p) { return error_of([](const std::string& q) { read_whole_file(q); }, p); };
    EXPECT_EQ(read_error("/dev/zero"), NOT_A_FILE_TEXT);
    // Refused by its kind, even though reading it would end at once.
    EXPECT_EQ(read_error("/dev/null"), NOT_A_FILE_TEXT);
    EXPECT_EQ(read_error(dir_.string()), "Is a directory");
    // Through a symbolic link, the kind of what it names counts.
    fs::create_symlink("/dev/zero", dir_ / "zero.json");
    EXPECT_EQ(read_error((dir_ / "zero.json").string()), NOT_A_FILE_TEXT);
    write_file_replacing((dir_ / "m.json").string(), "{}");
    fs::create_symlink(dir_ / "m.json", dir_ / "link.json");
    EXPECT_EQ(read_whole_file((dir_ / "link.json").string()), "{}");
}

TEST_F(Files, NonRegularTargetIsWrittenDirectly) {
    // /dev/null exists and is not a regular file: written in place, never renamed over.
    write_file_replacing("/dev/null", "discarded");
    struct stat st;
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    // Still a character device, so no regular file was put in its place.
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(Files, SymlinkTargetReplacesTheFileItNames) {
    const fs::path real = dir_ / "real.json";
    write_file_replacing(real.string(), "old");
    fs::create_symlink(real, dir_ / "link.json");
    write_file_replacing((dir_ / "link.json").string(), "new");
    // The link itself stays, and the new content reaches the file it names.
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
    EXPECT_EQ(read_whole_file(real.string()), "new");
}

}  // namespace
}  // namespace korvane::platform

namespace korvane::platform {
namespace {

// A temporary file is removed only if its name fits the target and its process has ended. The test
// makes one such file and several that each miss a single condition.
TEST_F(Files, ReplacingRemovesOnlyTempFilesOfDeadSavesToTheTarget) {
    pid_t child = ::fork();
    // _exit leaves without running the test program's exit handlers or flushing its copied output
    // buffers a second time.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);  // its pid now names no process
    const std::string dead = std::to_string(child), live = std::to_string(::getpid());
    auto touch = [&](const std::string& name) { std::ofstream(dir_ / name) << "partial"; };
    // The name is a dot, the target's file name, ".tmp-", the process id and 16 lowercase
    // hexadecimal digits.
    const std::string stale = ".m.json.tmp-" + dead + "-00112233aabbccdd";
    // In order: a process that is still running (this one), another target, 15 digits instead of
    // 16, uppercase digits, and an unrelated name.
    const std::vector<std::string> kept = {".m.json.tmp-" + live + "-00112233aabbccdd",
                                           ".n.json.tmp-" + dead + "-00112233aabbccdd",
                                           ".m.json.tmp-" + dead + "-00112233aabbccd",
                                           ".m.json.tmp-" + dead + "-00112233AABBCCDD", "other"};
    touch(stale);
    for (const std::string& k : kept) touch(k);
    write_file_replacing((dir_ / "m.json").string(), "{}");
    EXPECT_FALSE(fs::exists(dir_ / stale));
    for (const std::string& k : kept) EXPECT_TRUE(fs::exists(dir_ / k)) << k;
    // The one extra entry is m.json, so the save's own temporary file is gone too.
    EXPECT_EQ(entries(), kept.size() + 1);
}

}  // namespace
}  // namespace korvane::platform
