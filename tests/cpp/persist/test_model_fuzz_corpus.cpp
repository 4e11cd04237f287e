// Replays the model fuzz target's seed corpus: saved models must read,
// validate, walk and write back the same; faulty seeds must be refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "persist/model_fuzz_harness.hpp"
#include "platform/files.hpp"

namespace fs = std::filesystem;

TEST(ModelFuzzCorpus, SeedsReplay) {
    const fs::path dir = fs::path(__FILE__).parent_path() / ".." / ".." / ".." / "fuzz" / "corpus" / "model";
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    int valid = 0, faulty = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string doc = korvane::platform::read_whole_file(entry.path().string());
        const std::string name = entry.path().filename().string();
        const int outcome = korvane::fuzz_model::run_one(doc);
        if (name.rfind("err_", 0) == 0) {
            EXPECT_LT(outcome, 2) << name;
            ++faulty;
        } else {
            EXPECT_EQ(outcome, 2) << name;
            ++valid;
        }
    }
    EXPECT_GT(valid, 0);
    EXPECT_GT(faulty, 0);
}
