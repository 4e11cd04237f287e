// Decimal text to f64, correctly rounded and locale-independent, and f64
// to the shortest decimal text that reads back.
//
// std::from_chars reports overflow and underflow alike; here a result too
// small for a subnormal reads as zero with its sign, and only a result too
// large for a finite f64 counts as overflow.
#pragma once

#include <string>
#include <string_view>

namespace korvane::platform {

enum class DecimalStatus { ok, overflow, invalid };

struct DecimalResult {
    double value;  // +-infinity on overflow, 0 when invalid
    DecimalStatus status;
};

// `text` must be, in full: an optional '-', digits with an optional '.'
// (at least one digit on either side of it), then an optional exponent
// 'e' or 'E' with an optional sign and at least one digit.
DecimalResult parse_decimal_f64(std::string_view text);

// Shortest text that reads back as `v`, as Python prints a float ("2.0",
// "0.25", "1e+308", "nan", "-inf").
std::string float_text(double v);

}  // namespace korvane::platform
