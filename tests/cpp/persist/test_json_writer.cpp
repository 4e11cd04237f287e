/*
 * Pins the exact text the JSON writer gives for numbers, strings and nested containers, and checks
 * that printed floats read back to the same bits. The number and string tests append to a fresh
 * string and compare it with a table, while the round-trip test hands the text on to JsonReader.
 * The structure test drives one JsonWriter through a whole document, where a key call must come
 * before its value and a begin call needs its matching end.
 */
#include "persist/json_writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "persist/json_reader.hpp"

namespace kp = korvane::persist;

namespace {

std::string f64_json(double v) {
    std::string s;
    kp::append_f64(s, v);
    return s;
}

std::string f32_json(float v) {
    std::string s;
    kp::append_f32(s, v);
    return s;
}

}  // namespace

TEST(JsonWriter, F64Text) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        const char* text;
    };
    // The rows sit on both sides of the switch between plain and exponent form: 0.00001 and 1e15
    // stay plain, 1e-6 and 1e16 get an exponent. Whole numbers in plain form keep a ".0", and NaN
    // and the infinities become null since JSON has no number for them.
    const Case cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {123456.75, "123456.75"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e-7, "1.5e-7"},
        {0.1 + 0.2, "0.30000000000000004"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {2.0, "2.0"},
        {1e20, "1e+20"},
        {123.0, "123.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {12345678901234567890.0, "1.2345678901234567e+19"},
        {0.000123, "0.000123"},
        {-1.25e-300, "-1.25e-300"},
        {std::nan(""), "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(f64_json(c.value), c.text) << c.text;
    EXPECT_EQ(kp::f64_text(2.0), "2.0");
}

TEST(JsonWriter, F32Text) {
    struct Case {
        float value;
        const char* text;
    };
    // Floats switch form at other sizes than doubles: 1e12 and 0.000001 stay plain here, 1e13 and
    // 1e-7 do not.
    const Case cases[] = {
        {1e12f, "1000000000000.0"},
        {1e13f, "1e+13"},
        {0.000001f, "0.000001"},
        {1e-7f, "1e-7"},
        {0.1f, "0.1"},
        {1.0f / 3.0f, "0.33333334"},
        {16777216.0f, "16777216.0"},
        {FLT_MAX, "3.4028235e+38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {-0.0f, "-0.0"},
        {std::nanf(""), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        // Shortest f32 digits 7.038531e-26 do not survive decimal -> f64 ->
        // f32; one more digit does.
        {std::bit_cast<float>(std::uint32_t(0x15AE43FD)), "7.0385307e-26"},
        {std::bit_cast<float>(std::uint32_t(0x95AE43FD)), "-7.0385307e-26"},
    };
    for (const auto& c : cases) EXPECT_EQ(f32_json(c.value), c.text) << c.text;
}

TEST(JsonWriter, FloatsReadBackExactly) {
    // The fixed seed gives the same bit patterns on every run, so a failure can be repeated.
    std::mt19937_64 gen(12345);
    for (int i = 0; i < 200000; ++i) {
        std::uint64_t bits = gen();
        double d = std::bit_cast<double>(bits);
        // NaN and infinities are written as null, which leaves no number to read back.
        if (std::isfinite(d)) {
            std::string s = f64_json(d);
            kp::JsonReader r(s);
            double back = r.read_f64();
            // Comparing bits rather than values also catches a lost sign on zero, since -0.0 ==
            // 0.0 holds.
            ASSERT_EQ(std::bit_cast<std::uint64_t>(back), bits) << s;
        }
        // Bits 17 to 48 of the same draw serve as the float pattern, so one draw covers both
        // widths.
        auto fbits = static_cast<std::uint32_t>(bits >> 17);
        float f = std::bit_cast<float>(fbits);
        if (std::isfinite(f)) {
            std::string s = f32_json(f);
            kp::JsonReader r(s);
            ASSERT_EQ(std::bit_cast<std::uint32_t>(r.read_f32()), fbits) << s;
        }
    }
}

TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string in;
        const char* out;
    };
    // The row with the NUL byte needs its explicit length, because a std::string built from a bare
    // literal stops at the first NUL and would be empty. Byte 0x7f, the slash and UTF-8 bytes pass
    // through unescaped.
    const Case cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("x\x01y\x1f", 4), "\"x\\u0001y\\u001f\""},
        {std::string("\0", 1), "\"\\u0000\""},
        {"\x7f/caf\xc3\xa9", "\"\x7f/caf\xc3\xa9\""},
    };
    for (const auto& c : cases) {
        std::string s;
        kp::append_json_string(s, c.in);
        EXPECT_EQ(s, c.out);
    }
}

TEST(JsonWriter, IntegersAndStructure) {
    std::string out;
    // The calls below give no commas or colons, so the writer has to know whether a container
    // already holds an entry, also after a nested one has closed.
    kp::JsonWriter w(out);
    w.begin_object();
    w.key("u");
    w.u64(UINT64_MAX);
    w.key("i8");
    w.i64(-128);
    w.key("zero");
    w.u64(0);
    w.key("list");
    w.begin_array();
    w.begin_array();
    w.end_array();
    w.boolean(true);
    w.null();
    w.string("");
    w.f64(-0.0);
    w.end_array();
    w.key("map");
    w.begin_object();
    // Integer keys come out quoted, as JSON keys must be strings. The magnitude of INT64_MIN,
    // 9223372036854775808, does not fit a signed 64-bit integer, so plain negation cannot produce
    // its digits.
    w.key_i64(INT64_MIN);
    w.f64(1.0);
    w.key_i64(7);
    w.begin_object();
    w.end_object();
    w.end_object();
    w.key("prior");
    w.begin_object();
    w.key("mean");
    w.f64(0.0);
    w.key("edges");
    w.begin_array();
    w.end_array();
    w.end_object();
    w.end_object();
    EXPECT_EQ(out,
              "{\"u\":18446744073709551615,\"i8\":-128,\"zero\":0,\"list\":[[],true,null,\"\",-0.0],"
              "\"map\":{\"-9223372036854775808\":1.0,\"7\":{}},\"prior\":{\"mean\":0.0,\"edges\":[]}}");
}
