/*
 * Runs parse_decimal_f64 over a table of texts and checks status, value and sign for each. Exact
 * equality is intended: a result that is one rounding step off has to fail.
 */
#include "platform/decimal.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

namespace kp = korvane::platform;
using kp::DecimalStatus;

TEST(Decimal, ParsesCorrectlyRounded) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        double value;
        DecimalStatus status;
    };
    // 2e-324 is less than half the smallest subnormal, about 4.94e-324, and so rounds to zero.
    // 0.00001e314 is 1e309, above DBL_MAX, although its exponent alone does not show that. The
    // twenty-digit exponents do not fit in 64 bits and must still end as zero or infinity. Invalid
    // text leaves the value at 0.0.
    const Case cases[] = {
        {"0", 0.0, DecimalStatus::ok},
        {"-0", -0.0, DecimalStatus::ok},
        {"0.1", 0.1, DecimalStatus::ok},
        {"1e23", 1e23, DecimalStatus::ok},
        {"2.2250738585072014e-308", DBL_MIN, DecimalStatus::ok},
        {"4.9e-324", 4.9406564584124654e-324, DecimalStatus::ok},
        {"1.7976931348623157e308", DBL_MAX, DecimalStatus::ok},
        // Underflow keeps its sign; overflow is reported.
        {"2e-324", 0.0, DecimalStatus::ok},
        {"-1e-400", -0.0, DecimalStatus::ok},
        {"0.0000000001e-99999999999999999999", 0.0, DecimalStatus::ok},
        {"1.7976931348623159e308", inf, DecimalStatus::overflow},
        {"-1e400", -inf, DecimalStatus::overflow},
        {"100000000000000000000000e99999999999999999999", inf, DecimalStatus::overflow},
        {"0.00001e314", inf, DecimalStatus::overflow},
        {"0e999999999", 0.0, DecimalStatus::ok},
        {"", 0.0, DecimalStatus::invalid},
        {"-", 0.0, DecimalStatus::invalid},
        {".", 0.0, DecimalStatus::invalid},
        {"1e", 0.0, DecimalStatus::invalid},
        {"1e+", 0.0, DecimalStatus::invalid},
        {"+1", 0.0, DecimalStatus::invalid},
        {"nan", 0.0, DecimalStatus::invalid},
        {"1x", 0.0, DecimalStatus::invalid},
    };
    for (const auto& c : cases) {
        auto r = kp::parse_decimal_f64(c.text);
        EXPECT_EQ(r.status, c.status) << c.text;
        EXPECT_EQ(r.value, c.value) << c.text;
        // Needed because -0.0 and 0.0 compare equal.
        EXPECT_EQ(std::signbit(r.value), std::signbit(c.value)) << c.text;
    }
}
