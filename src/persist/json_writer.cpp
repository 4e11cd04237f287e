/*
 * Produces compact JSON text by appending to a string. The free append functions turn one number
 * or string into its JSON spelling, and the JsonWriter methods wrap them with punctuation. Each
 * key, value or opening bracket first passes through before_value, which decides on a comma from a
 * stack of per-container flags and a pending-key flag. Callers must pair each begin with its
 * matching end and follow each key with one value, as nothing here checks the nesting.
 */
#include "persist/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>


namespace korvane::persist {

namespace {

// Shortest digits and decimal exponent of a finite non-zero value, from the
// scientific form "d.ddde±XX" that to_chars gives.
struct Digits {
    // Not null-terminated; n gives the length. At most 17 digits arrive: shortest f64 text needs
    // no more, and the f32 retries stop at 16 digits after the point.
    char digits[32];
    int n = 0;
    int exponent = 0;
    bool negative = false;
};

// Drops the point and trailing zeros but keeps at least one digit, so "-1.250e+02" becomes digits
// 125, exponent 2, negative.
Digits split_scientific(const char* first, const char* last) {
    Digits d;
    const char* p = first;
    if (*p == '-') {
        d.negative = true;
        ++p;
    }
    for (; p < last && *p != 'e'; ++p)
        if (*p != '.') d.digits[d.n++] = *p;
    while (d.n > 1 && d.digits[d.n - 1] == '0') --d.n;
    ++p;  // 'e'
    // from_chars rejects a leading '+', so it is stepped over; a '-' is parsed as part of the
    // number.
    std::from_chars(*p == '+' ? p + 1 : p, last, d.exponent);
    return d;
}

// The value is d.ddd times ten to the e. Exponents within the two inclusive bounds are written
// positionally, others with an exponent.
void append_digits(std::string& out, const Digits& d, int min_positional, int max_positional) {
    if (d.negative) out.push_back('-');
    const int n = d.n, e = d.exponent;
    if (e >= min_positional && e <= max_positional) {
        // No fractional digits remain: 15 with e = 3 gives 1500.0. The ".0" keeps the text a
        // floating number.
        if (e >= n - 1) {
            out.append(d.digits, n);
            out.append(std::size_t(e - (n - 1)), '0');
            out.append(".0");
        } else if (e >= 0) {
            // The point falls inside the digits: 125 with e = 1 gives 12.5.
            out.append(d.digits, std::size_t(e + 1));
            out.push_back('.');
            out.append(d.digits + e + 1, std::size_t(n - e - 1));
        } else {
            // Below one, -e - 1 zeros come first: 125 with e = -3 gives 0.00125.
            out.append("0.");
            out.append(std::size_t(-e - 1), '0');
            out.append(d.digits, n);
        }
        return;
    }
    out.push_back(d.digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(d.digits + 1, std::size_t(n - 1));
    }
    out.push_back('e');
    // to_chars writes a minus sign but no plus, so the plus is added here, as in 1e+16.
    if (e > 0) out.push_back('+');
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof(buf), e);
    out.append(buf, r.ptr);
}

bool zero_text(std::string& out, double value) {
    if (value != 0.0) return false;
    // Negative zero compares equal to 0.0, so only signbit can preserve its sign.
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return true;
}

// Whether `text` reads back to `value` by the reader's f32 rule.
bool f32_survives(const char* first, const char* last, float value) {
    double wide = 0.0;
    std::from_chars(first, last, wide);  // to_chars text is always in range
    return static_cast<float>(wide) == value;
}

}  // namespace

void append_f64(std::string& out, double value) {
    // JSON has no NaN or infinity. The reader turns null into NaN, so an infinity does not survive
    // a round trip.
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    if (zero_text(out, value)) return;
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
    append_digits(out, split_scientific(buf, r.ptr), -5, 15);
}

void append_f32(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    if (zero_text(out, value)) return;
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
    if (!f32_survives(buf, r.ptr, value)) {
        // The shortest f32 digits can sit on the far side of an f64 rounding
        // boundary; add digits until the double rounding lands back.
        Digits shortest = split_scientific(buf, r.ptr);
        // Precision counts digits after the point, so starting at n already adds one digit.
        // Precision 16 gives 17 significant digits, enough to recover any double and therefore the
        // widened float exactly.
        for (int precision = shortest.n; precision <= 16; ++precision) {
            r = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific, precision);
            if (f32_survives(buf, r.ptr, value)) break;
        }
    }
    // Splits the buffer again because the loop may have replaced the shortest text; zeros added by
    // a longer precision are trimmed there.
    append_digits(out, split_scientific(buf, r.ptr), -6, 12);
}

std::string f64_text(double value) {
    std::string s;
    append_f64(s, value);
    return s;
}

void append_u64(std::string& out, std::uint64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof(buf), value);
    out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof(buf), value);
    out.append(buf, r.ptr);
}

void append_json_string(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes copied unchanged
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed and
        // be taken for control characters. They are copied unchanged.
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case 0x08: out.append("\\b"); break;
            case 0x09: out.append("\\t"); break;
            case 0x0A: out.append("\\n"); break;
            case 0x0C: out.append("\\f"); break;
            case 0x0D: out.append("\\r"); break;
            default:
                out.append("\\u00");
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
        }
    }
    // Flushes the tail after the last escape, or the whole text if nothing was escaped.
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

void JsonWriter::before_value() {
    // The comma was settled when the key was written, so its value only clears the flag.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // At top level the stack is empty and no separator is written.
    if (!first_.empty()) {
        if (!first_.back()) out_.push_back(',');
        first_.back() = 0;
    }
}

void JsonWriter::begin_object() {
    // Must run before the push, so that the comma is judged against the parent container and not
    // the new one.
    before_value();
    out_.push_back('{');
    first_.push_back(1);
}

void JsonWriter::end_object() {
    out_.push_back('}');
    first_.pop_back();
}

void JsonWriter::begin_array() {
    before_value();
    out_.push_back('[');
    first_.push_back(1);
}

void JsonWriter::end_array() {
    out_.push_back(']');
    first_.pop_back();
}

void JsonWriter::key(std::string_view name) {
    before_value();
    append_json_string(out_, name);
    out_.push_back(':');
    after_key_ = true;
}

void JsonWriter::key_i64(std::int64_t key) {
    before_value();
    out_.push_back('"');
    append_i64(out_, key);
    out_.append("\":");
    after_key_ = true;
}

void JsonWriter::null() {
    before_value();
    out_.append("null");
}

void JsonWriter::boolean(bool value) {
    before_value();
    out_.append(value ? "true" : "false");
}

void JsonWriter::f64(double value) {
    before_value();
    append_f64(out_, value);
}

void JsonWriter::f32(float value) {
    before_value();
    append_f32(out_, value);
}

void JsonWriter::u64(std::uint64_t value) {
    before_value();
    append_u64(out_, value);
}

void JsonWriter::i64(std::int64_t value) {
    before_value();
    append_i64(out_, value);
}

void JsonWriter::string(std::string_view value) {
    before_value();
    append_json_string(out_, value);
}

}  // namespace korvane::persist
