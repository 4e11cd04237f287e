/*
 * Checks the environment helpers: the raw value, UTF-8 validation, and the readers for flags,
 * switches, counts and numbers. The tests set one process-wide variable through a scope guard and
 * call a helper while the guard lives. Since they share that variable, they cannot run at the same
 * time in threads of one process.
 */
#include "platform/env.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace kp = korvane::platform;

namespace {

constexpr const char* kVar = "KORVANE_TEST_ENV_VALUE";

// Sets (or unsets, with nullptr) the test variable for one scope.
class ScopedEnv {
public:
    explicit ScopedEnv(const char* value) {
        if (value) setenv(kVar, value, 1);
        else unsetenv(kVar);
    }
    // Unsets the variable instead of restoring an earlier value, so the next scope starts from
    // unset.
    ~ScopedEnv() { unsetenv(kVar); }
};

}  // namespace

TEST(Env, ValueUnsetEmptyAndInvalidUtf8) {
    {
        ScopedEnv e(nullptr);
        EXPECT_EQ(kp::env_value(kVar), std::nullopt);
    }
    {
        // A variable set to the empty string is distinct from an unset one.
        ScopedEnv e("");
        EXPECT_EQ(kp::env_value(kVar), std::optional<std::string>(""));
    }
    {
        ScopedEnv e("caf\xc3\xa9");
        EXPECT_EQ(kp::env_value(kVar), std::optional<std::string>("caf\xc3\xa9"));
    }
    {
        // The byte 0xff occurs nowhere in valid UTF-8.
        ScopedEnv e("bad\xff");
        EXPECT_EQ(kp::env_value(kVar), std::nullopt);
        EXPECT_TRUE(kp::env_switch(kVar, true));  // counts as unset
        EXPECT_FALSE(kp::env_switch(kVar, false));
    }
}

TEST(Env, Utf8Validation) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Overlong forms spend more bytes than needed: c0 af would decode to "/". f4 90 80 80 would be
    // U+110000, just past the last code point U+10FFFF. A lone c3 lacks its continuation byte, and
    // a lone 80 has no lead byte.
    const Case cases[] = {
        {"plain", true},       {"\xc3\xa9", true},       {"\xe2\x82\xac", true}, {"\xf0\x9f\x98\x80", true},
        {"\xc0\xaf", false},   {"\xe0\x80\xaf", false},  {"\xed\xa0\x80", false},  // overlong, overlong, surrogate
        {"\xf4\x90\x80\x80", false},  {"\xc3", false},   {"\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(kp::is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Env, ExactOneAndSwitch) {
    struct Case {
        const char* value;
        bool exact_one;
        bool switch_default_on;
        bool switch_default_off;
    };
    // The default counts only when the variable is unset. Once set, "0", "false" and "off" switch
    // off whatever their case, and the other values switch on, even "" and "00". The exact test
    // accepts nothing but "1", so " 1" fails it.
    const Case cases[] = {
        {nullptr, false, true, false}, {"1", true, true, true},     {"0", false, false, false},
        {"", false, true, true},       {"true", false, true, true}, {"FALSE", false, false, false},
        {"False", false, false, false}, {"oFf", false, false, false}, {"00", false, true, true},
        {" 1", false, true, true},     {"yes", false, true, true},
    };
    for (const auto& c : cases) {
        ScopedEnv e(c.value);
        // Streaming a null char pointer is not allowed, so the unset case gets a label of its own.
        std::string label = c.value ? c.value : "(unset)";
        EXPECT_EQ(kp::env_exact_one(kVar), c.exact_one) << label;
        EXPECT_EQ(kp::env_switch(kVar, true), c.switch_default_on) << label;
        EXPECT_EQ(kp::env_switch(kVar, false), c.switch_default_off) << label;
    }
}

TEST(Env, Count) {
    struct Case {
        const char* value;
        std::uint64_t expected;
    };
    // Digits with at most one leading plus are read, and leading zeros are fine. Other text falls
    // back to 32, as does 18446744073709551616, which is one above the largest 64-bit value; it
    // neither wraps nor saturates.
    const Case cases[] = {
        {nullptr, 32}, {"7", 7}, {"+7", 7}, {"0", 0}, {"007", 7}, {"", 32}, {"+", 32}, {"-1", 32},
        {"-0", 32}, {"1.0", 32}, {" 7", 32}, {"7 ", 32}, {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 32}, {"++7", 32},
    };
    for (const auto& c : cases) {
        ScopedEnv e(c.value);
        EXPECT_EQ(kp::env_count(kVar, 32), c.expected) << (c.value ? c.value : "(unset)");
    }
}

TEST(Env, Number) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* value;
        double expected;
    };
    // Too large a number becomes an infinity instead of falling back to 2.5; the fallback is for
    // unset or malformed text, including hexadecimal, a decimal comma and surrounding blanks.
    const Case cases[] = {
        {nullptr, 2.5}, {"3", 3.0},        {"0.5", 0.5},   {"-1.25", -1.25}, {"+4", 4.0},
        {"1e3", 1000.0}, {".5", 0.5},      {"5.", 5.0},    {"1e400", inf},   {"-1e400", -inf},
        {"inf", inf},   {"-Infinity", -inf}, {"abc", 2.5}, {"", 2.5},        {"1e", 2.5},
        {" 1", 2.5},    {"1,5", 2.5},      {"+-1", 2.5},   {"0x10", 2.5},
    };
    for (const auto& c : cases) {
        ScopedEnv e(c.value);
        EXPECT_EQ(kp::env_number(kVar, 2.5), c.expected) << (c.value ? c.value : "(unset)");
    }
    // NaN is tested apart from the table because it is unequal to itself and EXPECT_EQ would fail.
    ScopedEnv e("NaN");
    EXPECT_TRUE(std::isnan(kp::env_number(kVar, 2.5)));
    EXPECT_EQ(kp::parse_number("1e-400"), std::optional<double>(0.0));
    EXPECT_TRUE(std::signbit(*kp::parse_number("-1e-400")));
}
