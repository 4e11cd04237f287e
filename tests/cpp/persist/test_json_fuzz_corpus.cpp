// Replays the checked-in fuzz seed corpus through the fuzz harness: valid
// seeds must read, write and read back the same; faulty ones must fail with
// a positioned error; none may crash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "persist/json_fuzz_harness.hpp"

namespace fs = std::filesystem;

namespace {

fs::path corpus_dir() {
    // Tests run from ctest get the data directory; a direct run finds the
    // corpus next to this source file.
    if (const char* data = std::getenv("KORVANE_TEST_DATA")) {
        fs::path p = fs::path(data) / ".." / ".." / "fuzz" / "corpus" / "json";
        if (fs::is_directory(p)) return p;
    }
    return fs::path(__FILE__).parent_path() / ".." / ".." / ".." / "fuzz" / "corpus" / "json";
}

}  // namespace

TEST(JsonFuzzCorpus, SeedsReplay) {
    fs::path dir = corpus_dir();
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    int valid = 0, faulty = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream buf;
        buf << in.rdbuf();
        const std::string doc = buf.str();
        const std::string name = entry.path().filename().string();
        int ok = korvane::fuzz_json::run_one(doc);
        if (name.rfind("err_", 0) == 0) {
            EXPECT_LT(ok, 2) << name;
            ++faulty;
        } else {
            EXPECT_EQ(ok, 2) << name;
            ++valid;
        }
    }
    EXPECT_GT(valid, 0);
    EXPECT_GT(faulty, 0);
}
