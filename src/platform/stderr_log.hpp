// Diagnostic lines on standard error, with locale-independent numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::platform {

// Fixed notation with six digits after the point, every integer digit
// written out (the largest finite f64 gives its full 309-digit expansion);
// "NaN" for NaN, "inf" / "-inf" for the infinities.
std::string format_fixed6(double value);

// Plain decimal integers.
std::string format_u64(std::uint64_t value);
std::string format_i64(std::int64_t value);

// "true" or "false".
inline const char* format_bool(bool value) { return value ? "true" : "false"; }

// Writes `text` and a line feed to standard error with a single write, so
// lines written by different threads do not interleave.
void write_stderr_line(std::string_view text);

}  // namespace korvane::platform
