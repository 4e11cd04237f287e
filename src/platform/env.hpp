// Environment variables, read by name. A variable that is unset or whose
// value is not valid UTF-8 counts as unset everywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform {

bool is_valid_utf8(std::string_view text);

// The variable's value; nullopt when unset or not valid UTF-8.
std::optional<std::string> env_value(const char* name);

// On only when the value is exactly "1".
bool env_exact_one(const char* name);

// Unset gives `fallback`; "0", and "false" or "off" in any letter case, give
// off; any other value (the empty one included) gives on.
bool env_switch(const char* name, bool fallback);

// An unsigned 64-bit decimal with an optional leading '+' and nothing else;
// anything else (empty, a lone sign, '-', other characters, a value past
// 2^64 - 1) gives `fallback`.
std::uint64_t env_count(const char* name, std::uint64_t fallback);

// A decimal floating-point number (optional sign, "inf" and "NaN" spellings
// accepted); text that does not parse gives `fallback`.
double env_number(const char* name, double fallback);

// The parsers behind env_count and env_number.
std::optional<std::uint64_t> parse_count(std::string_view text);
std::optional<double> parse_number(std::string_view text);

// ASCII case-insensitive equality (the words compared are ASCII, and no
// other character lower-cases to an ASCII letter of them).
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace korvane::platform
