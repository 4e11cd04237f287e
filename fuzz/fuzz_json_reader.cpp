// libFuzzer target for the JSON reader; build and run with fuzz/run.sh.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "persist/json_fuzz_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvane::fuzz_json::run_one(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
