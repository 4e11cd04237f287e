// libFuzzer target for whole model documents; build and run with
// fuzz/run.sh model.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "persist/model_fuzz_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvane::fuzz_model::run_one(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
