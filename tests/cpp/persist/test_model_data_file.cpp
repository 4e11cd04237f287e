// tests/data/small_model.json is the writer's document of the hand-built
// fixture model; the Python tests load it before any training exists. This
// test keeps the file identical to what the writer produces today (set
// KORVANE_REWRITE_TEST_DATA=1 to rewrite it after a deliberate change).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "persist/model_fixture.hpp"
#include "persist/model_reader.hpp"
#include "persist/model_validate.hpp"
#include "persist/model_writer.hpp"
#include "platform/files.hpp"

namespace korvane::persist {
namespace {

std::filesystem::path data_file() {
    return std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "data" / "small_model.json";
}

TEST(ModelDataFile, CheckedInDocumentIsTheWritersOutput) {
    const std::string expected = write_model_snapshot(korvane::testing::fixture_model());
    if (const char* rewrite = std::getenv("KORVANE_REWRITE_TEST_DATA"); rewrite && std::string(rewrite) == "1")
        platform::write_file_replacing(data_file().string(), expected);
    EXPECT_EQ(platform::read_whole_file(data_file().string()), expected);
    EXPECT_EQ(validate_model(read_model_snapshot(expected).model), "");
}

}  // namespace
}  // namespace korvane::persist
