/*
 * Reads environment variables and turns their text into switches, counts and floating-point
 * numbers. The typed readers get their text from env_value, which filters out unset and badly
 * encoded variables before any parsing. The parsers signal refused text with nullopt, and the
 * numeric readers replace that with the caller's fallback, so a bad setting raises no error.
 */
#include "platform/env.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/decimal.hpp"

namespace korvane::platform {

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0, n = text.size();
    while (i < n) {
        // Eight ASCII bytes at a time: the common case in names and keys.
        if (n - i >= 8) {
            std::uint64_t block;
            // memcpy permits a load from an unaligned address. Byte order does not matter, since
            // the mask tests the top bit of every byte alike.
            std::memcpy(&block, text.data() + i, 8);
            if ((block & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // Lead bytes C0 and C1 could only start overlong forms, and those above F4 only values
        // past U+10FFFF, so they fall through to the refusal along with stray continuation bytes.
        if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
        else return false;
        // A sequence cut off by the end of the text is refused here, before the loop can read past
        // it.
        if (n - i < len) return false;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::optional<std::string> env_value(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    std::string_view value(raw);
    if (!is_valid_utf8(value)) return std::nullopt;
    // Returns a copy, so the result does not depend on the environment's own storage staying
    // unchanged.
    return std::string(value);
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    // Equal lengths also keep b[i] in range in the loop.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool env_exact_one(const char* name) {
    auto v = env_value(name);
    return v && *v == "1";
}

bool env_switch(const char* name, bool fallback) {
    auto v = env_value(name);
    if (!v) return fallback;
    return !(*v == "0" || equals_ignore_ascii_case(*v, "false") || equals_ignore_ascii_case(*v, "off"));
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Without this check a lone "+" would skip the loop and read as 0.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the product cannot wrap. With value 1844674407370955161, a
        // next digit of 5 gives exactly 2^64 - 1 and passes; a 6 lowers the bound by one and is
        // refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<double> parse_number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        // The sign is taken off here because parse_decimal_f64 accepts no '+', and so that the
        // word comparisons see the bare word.
        text.remove_prefix(1);
    }
    double value;
    if (equals_ignore_ascii_case(text, "inf") || equals_ignore_ascii_case(text, "infinity")) {
        value = HUGE_VAL;
    } else if (equals_ignore_ascii_case(text, "nan")) {
        value = std::nan("");
    } else {
        // parse_decimal_f64 takes a '-' itself, so "--5" would otherwise read as 5.
        if (!text.empty() && text.front() == '-') return std::nullopt;  // no second sign
        DecimalResult r = parse_decimal_f64(text);
        if (r.status == DecimalStatus::invalid) return std::nullopt;
        value = r.value;  // overflow reads as infinity here
    }
    // Negating last keeps the sign of zero: "-0" gives -0.0.
    return negative ? -value : value;
}

std::uint64_t env_count(const char* name, std::uint64_t fallback) {
    auto v = env_value(name);
    if (!v) return fallback;
    return parse_count(*v).value_or(fallback);
}

double env_number(const char* name, double fallback) {
    auto v = env_value(name);
    if (!v) return fallback;
    // "1e999" yields infinity rather than the fallback, unlike env_count, where a value too large
    // falls back.
    return parse_number(*v).value_or(fallback);
}

}  // namespace korvane::platform
