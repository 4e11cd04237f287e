/*
 * Converts between decimal text and doubles. Parsing runs in a fixed order: the grammar check
 * comes first, std::from_chars then does the conversion, and the text is scanned a second time
 * only when the result is out of range. That second scan does no validation of its own, so it
 * depends on the grammar check having passed. Formatting is independent of parsing, and no state
 * is kept between calls.
 */
#include "platform/decimal.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace korvane::platform {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` (already known to match the grammar) lies above 1 in
// magnitude, judged from the decimal power of its leading non-zero digit.
// A value out of the f64 range is either above ~1.8e308 or below ~4.9e-324,
// so this tells overflow from underflow.
bool magnitude_at_least_one(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    std::int64_t lead_power = INT64_MIN;  // power of ten of the leading non-zero digit
    // In "250" the 2 sets lead_power to 0 and the next two digits raise this to 2, so the leading
    // digit stands for 10^2.
    std::int64_t int_digits_after = 0;
    bool in_fraction = false;
    std::int64_t frac_index = 0;
    for (; i < text.size() && (is_digit(text[i]) || text[i] == '.'); ++i) {
        char c = text[i];
        if (c == '.') {
            in_fraction = true;
            continue;
        }
        if (!in_fraction) {
            if (lead_power != INT64_MIN) ++int_digits_after;
            else if (c != '0') lead_power = 0;
        } else {
            ++frac_index;
            // In "0.05" the 5 is the second fraction digit, giving -2. Fraction powers start at
            // -1, so a lead_power of 0 can only come from an integer digit.
            if (lead_power == INT64_MIN && c != '0') lead_power = -frac_index;
        }
    }
    if (lead_power == INT64_MIN) return false;  // all zeros
    if (lead_power == 0) lead_power = int_digits_after;
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        for (; i < text.size(); ++i) {
            // Saturate: anything past 10^17 is far outside the f64 range.
            if (exponent < 100'000'000'000'000'000) exponent = exponent * 10 + (text[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    // "0.001e400" gives -3 + 400 = 397, an overflow; "1e-400" gives -400, an underflow.
    return lead_power + exponent >= 0;
}

bool matches_grammar(std::string_view t) {
    std::size_t i = 0, n = t.size();
    if (i < n && t[i] == '-') ++i;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < n && is_digit(t[i])) ++i, ++int_digits;
    if (i < n && t[i] == '.') {
        ++i;
        while (i < n && is_digit(t[i])) ++i, ++frac_digits;
    }
    // Refuses "", "-" and ".", while "5." and ".5" pass.
    if (int_digits + frac_digits == 0) return false;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < n && is_digit(t[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == n;
}

}  // namespace

DecimalResult parse_decimal_f64(std::string_view text) {
    // Keeps out "inf" and "nan", which from_chars would accept, and guarantees that text.front()
    // below has a character to read.
    if (!matches_grammar(text)) return {0.0, DecimalStatus::invalid};
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                     std::chars_format::general);
    bool negative = text.front() == '-';
    // from_chars leaves `value` unmodified here, so the result is built from the sign and the
    // magnitude alone.
    if (ec == std::errc::result_out_of_range) {
        if (magnitude_at_least_one(text)) {
            return {negative ? -HUGE_VAL : HUGE_VAL, DecimalStatus::overflow};
        }
        return {negative ? -0.0 : 0.0, DecimalStatus::ok};
    }
    if (ec != std::errc() || ptr != text.data() + text.size()) return {0.0, DecimalStatus::invalid};
    return {value, DecimalStatus::ok};
}

std::string float_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[32];
    // The shortest form of a double needs at most 24 characters, so the buffer suffices. No
    // terminating NUL is written; r.ptr marks the end.
    auto r = std::to_chars(buf, buf + sizeof(buf), v);
    std::string s(buf, r.ptr);
    // Turns "2" into "2.0", while "0.25" and "1e+308" stay as they are. Infinities and NaN have
    // returned earlier, so they gain no suffix.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

}  // namespace korvane::platform
