/*
 * Reads JSON directly from one in-memory document with a single cursor, pos_, building no tree:
 * the caller asks for the kind of value it expects and gets it or a JsonError carrying line and
 * column. Value reads start with peek, which skips whitespace and leaves the cursor on the next
 * byte. A container is entered with a begin call, stepped through with a next call and closed
 * afterwards, while first_[depth_] tells whether its first entry is still due. The fail helpers
 * all throw, and the code after their calls relies on that.
 */
#include "persist/json_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "persist/json_writer.hpp"
#include "platform/decimal.hpp"
#include "platform/env.hpp"

namespace korvane::persist {

namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedQuote = "expected `\"`";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kNumericKey = "invalid value: expected key to be a number in quotes";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kHexEnd = "unexpected end of hex escape";
constexpr const char* kRecursion = "recursion limit exceeded";

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is no hex digit, which read_hex4 turns into an error.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes a code point in one to four bytes, with six bits in each byte after the first: 0xE9
// becomes 0xC3 0xA9. It checks nothing itself. decode_escape keeps unpaired surrogates away from
// it, and its largest pair gives 0x10FFFF, which still fits four bytes.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// A decoded string as shown in reading errors: double quotes, backslash
// escapes for quotes, backslashes and control characters.
std::string quoted_for_error(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : s) {
        // Unsigned, because with a signed char the bytes of a UTF-8 sequence would be negative and
        // pass for control characters in the test below.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    // The upper digit is left out when it is zero: byte 0x1B is shown with the
                    // digits 1b, byte 0x07 with just 7.
                    if (c >= 16) out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                    out += "}";
                } else {
                    out.push_back(ch);
                }
        }
    }
    out += "\"";
    return out;
}

std::string with_position(const std::string& text, std::uint64_t line, std::uint64_t column) {
    std::string s = text;
    s += " at line ";
    append_u64(s, line);
    s += " column ";
    append_u64(s, column);
    return s;
}

}  // namespace

// The text is kept both ways: with its position for what() and message_, and bare in text_ beside
// the separate line and column.
JsonError::JsonError(const std::string& text, std::uint64_t line, std::uint64_t column)
    : std::runtime_error(with_position(text, line, column)),
      message_(with_position(text, line, column)),
      text_(text),
      line_(line),
      column_(column) {}

// --- errors -----------------------------------------------------------------

void JsonReader::fail_syntax_at(const char* text, std::size_t position) { fail_at(text, position); }

// For a byte that was peeked at but not consumed: the extra one counts that byte into the column.
// At the end of the document there is no such byte, hence the cap.
void JsonReader::fail_syntax(const char* text) { fail_at(text, std::min(doc_.size(), pos_ + 1)); }

// For a value that was read correctly but is not acceptable, so the position is simply how far the
// cursor has come.
void JsonReader::fail_value(const std::string& text) { fail_at(text, pos_); }

void JsonReader::fail_at(const std::string& text, std::size_t position) {
    std::uint64_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < position; ++i) {
        if (doc_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    throw JsonError(text, line, position - line_start);
}

std::string JsonReader::describe_number(const JsonNumber& n) {
    std::string s;
    switch (n.kind) {
        case JsonNumber::unsigned_int:
            s = "integer `";
            append_u64(s, n.u);
            break;
        case JsonNumber::negative_int:
            s = "integer `";
            append_i64(s, n.i);
            break;
        case JsonNumber::floating:
            s = "floating point `";
            append_f64(s, n.f);
            break;
    }
    s += "`";
    return s;
}

// Names the value that was found instead of the expected one. A scalar is read to its end first,
// so a malformed one raises its own syntax error and the reported position lies after it. An array
// or object is not read at all, and the position stays in front of its bracket.
void JsonReader::fail_invalid_type(std::string_view expectation) {
    std::string found;
    switch (peek()) {
        // No break is needed, since the call throws.
        case -1: fail_syntax(kEofValue);
        case 'n':
            consume();
            parse_ident("ull");
            found = "null";
            break;
        case 't':
            consume();
            parse_ident("rue");
            found = "boolean `true`";
            break;
        case 'f':
            consume();
            parse_ident("alse");
            found = "boolean `false`";
            break;
        case '"': {
            consume();
            std::string scratch;
            found = "string " + quoted_for_error(parse_string_body(scratch));
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (peek() == '-' || is_digit(peek())) {
                found = describe_number(read_number());
                break;
            }
            fail_syntax(kExpectedValue);
    }
    fail_value("invalid type: " + found + ", expected " + std::string(expectation));
}

void JsonReader::fail_invalid_length(std::size_t count, std::string_view expectation) {
    std::string s = "invalid length ";
    append_u64(s, count);
    s += ", expected ";
    s += expectation;
    fail_value(s);
}

// --- low level ----------------------------------------------------------------

int JsonReader::peek() {
    // The skipped whitespace is stored back to pos_ on both exits, so a repeated peek returns the
    // same byte without scanning again.
    const char* d = doc_.data();
    const std::size_t n = doc_.size();
    std::size_t p = pos_;
    while (p < n) {
        char c = d[p];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
            pos_ = p;
            // The cast keeps a byte of 0xFF from coming back as -1, the mark for the end of the
            // document.
            return static_cast<unsigned char>(c);
        }
        ++p;
    }
    pos_ = p;
    return -1;
}

void JsonReader::enter() {
    // Checked before the increment, so the index into first_ never passes kMaxDepth. The callers
    // enter before they consume the bracket, so the error points at the bracket that went too
    // deep.
    if (depth_ >= kMaxDepth) fail_syntax(kRecursion);
    ++depth_;
    first_[depth_] = true;
}

// Matches the rest of a literal whose first letter the caller has consumed. It does not look at
// what follows: in "nullx" the x is left for the next read to reject.
void JsonReader::parse_ident(const char* rest) {
    for (; *rest; ++rest) {
        if (pos_ == doc_.size()) fail_syntax_at(kEofValue, pos_);
        // The cursor moves before the comparison is acted on, so the error position includes the
        // wrong byte.
        if (doc_[pos_++] != *rest) fail_syntax_at(kExpectedIdent, pos_);
    }
}

// Checks a number against the JSON grammar and collects its sign, its integer digits and whether
// it has a fraction or exponent. Nothing is converted here, so skip_value can use it alone. The
// cursor must stand on a byte of the document, as the first byte is read without an end check; the
// callers have already seen a minus or a digit there.
JsonReader::NumberScan JsonReader::scan_number() {
    // The cursor lives in a local while scanning: stores to pos_ through
    // `this` would otherwise be repeated for every digit.
    const char* d = doc_.data();
    const std::size_t n = doc_.size();
    std::size_t p = pos_;
    NumberScan s{p, false, false, false, 0};
    auto fail = [&](std::size_t position) {
        pos_ = p;
        fail_syntax_at(kInvalidNumber, position);
    };
    if (d[p] == '-') {
        s.negative = true;
        ++p;
    }
    // A minus was the last byte of the document.
    if (p == n) fail(n);
    if (d[p] == '0') {
        ++p;
        // A leading zero must stand alone: 0 and 0.5 pass, 01 fails at the 1.
        if (p < n && is_digit(d[p])) fail(p + 1);
    } else if (is_digit(d[p])) {
        // Up to 19 digits cannot overflow a u64; only longer runs are checked.
        std::uint64_t m = 0;
        const std::size_t first = p;
        for (; p < n && is_digit(d[p]); ++p) {
            auto digit = static_cast<std::uint64_t>(d[p] - '0');
            // The next step fits exactly when m <= (UINT64_MAX - digit) / 10. With m =
            // 1844674407370955161 a digit 5 still gives UINT64_MAX, while a 6 sets the flag. The
            // flag then stays set, but the remaining digits are still passed over so that the
            // cursor ends behind the number.
            if (p - first >= 19 && (s.overflow || m > (UINT64_MAX - digit) / 10)) {
                s.overflow = true;
                continue;
            }
            m = m * 10 + digit;
        }
        s.magnitude = m;
    } else {
        fail(p + 1);
    }
    if (p < n && d[p] == '.') {
        ++p;
        const std::size_t first = p;
        while (p < n && is_digit(d[p])) ++p;
        // At least one digit must follow the point. If the document ends there, no offending byte
        // exists to be counted, hence the cap at n.
        if (p == first) fail(std::min(n, p + 1));
        s.floating = true;
    }
    if (p < n && (d[p] == 'e' || d[p] == 'E')) {
        ++p;
        if (p < n && (d[p] == '+' || d[p] == '-')) ++p;
        if (p == n) fail(n);
        if (!is_digit(d[p])) fail(p + 1);
        while (p < n && is_digit(d[p])) ++p;
        s.floating = true;
    }
    pos_ = p;
    return s;
}

// Keeps integers exact where they fit: 0 to 2^64-1 as unsigned, -1 to -2^63 as negative. A number
// with a fraction or exponent, or an integer beyond those ranges, becomes a double, so
// 18446744073709551616 is reported as floating.
JsonNumber JsonReader::read_number() {
    NumberScan s = scan_number();
    JsonNumber num{JsonNumber::floating};
    if (!s.floating && !s.overflow) {
        if (!s.negative) {
            num.kind = JsonNumber::unsigned_int;
            num.u = s.magnitude;
            return num;
        }
        constexpr std::uint64_t kMinMagnitude = std::uint64_t(1) << 63;
        if (s.magnitude != 0 && s.magnitude <= kMinMagnitude) {
            num.kind = JsonNumber::negative_int;
            // 2^63 has no positive counterpart in a signed 64-bit integer, so this one magnitude
            // is mapped directly instead of being negated.
            num.i = s.magnitude == kMinMagnitude ? INT64_MIN : -static_cast<std::int64_t>(s.magnitude);
            return num;
        }
        if (s.magnitude == 0) {  // -0 is a floating-point number
            num.f = -0.0;
            return num;
        }
    }
    // The scan has already set the extent and checked the grammar, so the parser gets exactly the
    // number's own bytes.
    auto r = platform::parse_decimal_f64(doc_.substr(s.start, pos_ - s.start));
    if (r.status != platform::DecimalStatus::ok) fail_syntax_at(kOutOfRange, pos_);
    num.f = r.value;
    return num;
}

// --- strings --------------------------------------------------------------------

std::uint32_t JsonReader::read_hex4() {
    // Exactly four digits are read, highest first, so 00e9 gives 0xE9.
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        if (pos_ == doc_.size()) fail_syntax_at(kEofString, pos_);
        int h = hex_value(doc_[pos_++]);
        if (h < 0) fail_syntax_at(kHexEnd, pos_);
        v = (v << 4) | std::uint32_t(h);
    }
    return v;
}

void JsonReader::decode_escape(std::string& scratch) {
    const std::size_t n = doc_.size();
    // The caller has already consumed the backslash.
    if (pos_ == n) fail_syntax_at(kEofString, n);
    char c = doc_[pos_++];
    switch (c) {
        case '"': scratch.push_back('"'); return;
        case '\\': scratch.push_back('\\'); return;
        case '/': scratch.push_back('/'); return;
        case 'b': scratch.push_back('\b'); return;
        case 'f': scratch.push_back('\f'); return;
        case 'n': scratch.push_back('\n'); return;
        case 'r': scratch.push_back('\r'); return;
        case 't': scratch.push_back('\t'); return;
        case 'u': break;
        default: fail_syntax_at(kInvalidEscape, pos_);
    }
    std::uint32_t cp = read_hex4();
    // A low surrogate is only valid as the second half of a pair, and that half is read further
    // down.
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail_syntax_at(kInvalidCodePoint, pos_);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate must be followed by the escape of a low one.
        for (char expected : {'\\', 'u'}) {
            if (pos_ == n) fail_syntax_at(kEofString, n);
            if (doc_[pos_++] != expected) fail_syntax_at(kLoneSurrogate, pos_);
        }
        std::uint32_t low = read_hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail_syntax_at(kLoneSurrogate, pos_);
        // Each half carries ten bits. The pair D83D, DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(scratch, cp);
}

// Reads from just after the opening quote to just past the closing one. Without escapes the result
// is a view into the document and scratch is left alone; with escapes it is a view into scratch
// and holds only until scratch is next changed.
std::string_view JsonReader::parse_string_body(std::string& scratch) {
    const std::size_t n = doc_.size();
    const char* data = doc_.data();
    std::size_t start = pos_;
    bool escaped = false;
    for (;;) {
        while (pos_ < n) {
            auto c = static_cast<unsigned char>(data[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        if (pos_ == n) fail_syntax_at(kEofString, n);
        char c = data[pos_];
        if (c == '"') {
            std::string_view text;
            if (escaped) {
                // Adds the plain run since the last escape; the earlier ones are already in
                // scratch.
                scratch.append(data + start, pos_ - start);
                text = scratch;
            } else {
                text = doc_.substr(start, pos_ - start);  // no copy without escapes
            }
            ++pos_;
            // Tested on the decoded text as a whole, so the error position is behind the closing
            // quote and not at the bad byte.
            if (!platform::is_valid_utf8(text)) fail_syntax_at(kInvalidCodePoint, pos_);
            return text;
        }
        if (c == '\\') {
            if (!escaped) {
                // Cleared at the first escape only, since later ones extend the same text.
                scratch.clear();
                escaped = true;
            }
            // Plain bytes are copied a run at a time. For a, an escaped newline, b: "a" is added
            // here, decode_escape adds the newline, and start moves on to the b.
            scratch.append(data + start, pos_ - start);
            ++pos_;
            decode_escape(scratch);
            start = pos_;
            continue;
        }
        fail_syntax_at(kControlChar, pos_ + 1);
    }
}

// Finds the end of a string nobody needs. Escapes are checked for their form only: surrogates are
// not paired and the bytes are not tested as UTF-8, unlike in parse_string_body.
void JsonReader::skip_string_body() {
    const std::size_t n = doc_.size();
    for (;;) {
        while (pos_ < n) {
            auto c = static_cast<unsigned char>(doc_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        if (pos_ == n) fail_syntax_at(kEofString, n);
        char c = doc_[pos_++];
        if (c == '"') return;
        if (c != '\\') fail_syntax_at(kControlChar, pos_);
        if (pos_ == n) fail_syntax_at(kEofString, n);
        c = doc_[pos_++];
        // strchr also matches the terminator of its list, so a zero byte needs its own test in the
        // branch below.
        if (c == 'u') {
            read_hex4();
        } else if (!std::strchr("\"\\/bfnrt", c) || c == '\0') {
            fail_syntax_at(kInvalidEscape, pos_);
        }
    }
}

// --- scalar kinds --------------------------------------------------------------

double JsonReader::read_float(const char* expectation) {
    int c = peek();
    if (c == -1) fail_syntax(kEofValue);
    // null stands for NaN, for which JSON has no number.
    if (c == 'n') {
        consume();
        parse_ident("ull");
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (c != '-' && !is_digit(c)) fail_invalid_type(expectation);
    JsonNumber num = read_number();
    switch (num.kind) {
        // Integers beyond 2^53 may round here.
        case JsonNumber::unsigned_int: return static_cast<double>(num.u);
        case JsonNumber::negative_int: return static_cast<double>(num.i);
        default: return num.f;
    }
}

double JsonReader::read_f64() { return read_float(expect::f64); }

float JsonReader::read_f32() {
    // Beyond the f32 range: the infinity of its sign; NaN stays NaN.
    return static_cast<float>(read_float(expect::f32));
}

std::uint64_t JsonReader::read_unsigned(std::uint64_t max, const char* expectation) {
    int c = peek();
    if (c == -1) fail_syntax(kEofValue);
    if (c != '-' && !is_digit(c)) fail_invalid_type(expectation);
    JsonNumber num = read_number();
    // Only a plain integer qualifies. 3.0 and 1e2 are floating and give a type error, as does an
    // integer too large for 64 bits; -1 or a number above max gives a value error.
    if (num.kind == JsonNumber::unsigned_int && num.u <= max) return num.u;
    const char* what = num.kind == JsonNumber::floating ? "invalid type: " : "invalid value: ";
    fail_value(what + describe_number(num) + ", expected " + expectation);
}

std::int8_t JsonReader::read_i8() {
    int c = peek();
    if (c == -1) fail_syntax(kEofValue);
    if (c != '-' && !is_digit(c)) fail_invalid_type(expect::i8);
    JsonNumber num = read_number();
    // The two signs arrive as different kinds, so each bound is tested on its own field.
    if (num.kind == JsonNumber::unsigned_int && num.u <= 127) return static_cast<std::int8_t>(num.u);
    if (num.kind == JsonNumber::negative_int && num.i >= -128) return static_cast<std::int8_t>(num.i);
    const char* what = num.kind == JsonNumber::floating ? "invalid type: " : "invalid value: ";
    fail_value(what + describe_number(num) + ", expected " + expect::i8);
}

bool JsonReader::read_bool() {
    int c = peek();
    if (c == -1) fail_syntax(kEofValue);
    if (c == 't') {
        consume();
        parse_ident("rue");
        return true;
    }
    if (c == 'f') {
        consume();
        parse_ident("alse");
        return false;
    }
    fail_invalid_type(expect::boolean);
}

std::string_view JsonReader::read_string(std::string& scratch) {
    int c = peek();
    if (c == -1) fail_syntax(kEofValue);
    if (c != '"') fail_invalid_type(expect::string);
    consume();
    return parse_string_body(scratch);
}

std::string JsonReader::read_string() {
    std::string scratch;
    // Copied here because the view may point into the local scratch.
    return std::string(read_string(scratch));
}

bool JsonReader::read_null() {
    // Anything else, the end of the document included, is left unread for the caller's next read
    // to handle or report.
    if (peek() != 'n') return false;
    consume();
    parse_ident("ull");
    return true;
}

// --- arrays ---------------------------------------------------------------------

void JsonReader::begin_array(const char* expectation) {
    int c = peek();
    if (c == -1) fail_syntax(kEofValue);
    if (c != '[') fail_invalid_type(expectation);
    enter();
    consume();
}

// Takes the comma between elements and leaves the cursor on the next value, or on the closing
// bracket, which end_array consumes. For [1,2] it returns true at the 1, true at the 2, then
// false. Each element must be read completely before the next call.
bool JsonReader::next_element() {
    int c = peek();
    if (c == -1) fail_syntax(kEofList);
    if (c == ']') return false;
    // The flag is kept per depth, so reading a nested container does not disturb its parent's.
    if (first_[depth_]) {
        first_[depth_] = false;
        return true;
    }
    if (c != ',') fail_syntax(kExpectedListEnd);
    consume();
    c = peek();
    if (c == ']') fail_syntax(kTrailingComma);
    if (c == -1) fail_syntax(kEofValue);
    return true;
}

// Can also be called after a fixed number of elements, without a last next_element; elements left
// over are then an error. A comma is looked behind only to tell a trailing comma from further
// content.
void JsonReader::end_array() {
    int c = peek();
    if (c == ']') {
        consume();
        leave();
        return;
    }
    if (c == ',') {
        consume();
        fail_syntax(peek() == ']' ? kTrailingComma : kTrailingCharacters);
    }
    if (c == -1) fail_syntax(kEofList);
    fail_syntax(kTrailingCharacters);
}

// --- objects --------------------------------------------------------------------

void JsonReader::begin_object(const char* expectation) {
    int c = peek();
    if (c == -1) fail_syntax(kEofValue);
    if (c != '{') fail_invalid_type(expectation);
    enter();
    consume();
}

// Returns the key with its colon still unread, or nothing with the cursor on the closing brace,
// which end_object consumes. The key may be a view into scratch, so it must be used before scratch
// is filled again.
std::optional<std::string_view> JsonReader::next_key(std::string& scratch) {
    int c = peek();
    if (c == '}') return std::nullopt;
    if (c == -1) fail_syntax(kEofObject);
    if (first_[depth_]) {
        first_[depth_] = false;
    } else {
        if (c != ',') fail_syntax(kExpectedObjectEnd);
        consume();
        c = peek();
    }
    if (c == '"') {
        consume();
        return parse_string_body(scratch);
    }
    // This brace can only follow a comma, since one that closes the object properly returned at
    // the top.
    if (c == '}') fail_syntax(kTrailingComma);
    if (c == -1) fail_syntax(kEofValue);
    fail_syntax(kKeyMustBeString);
}

void JsonReader::expect_colon() {
    int c = peek();
    if (c == ':') {
        consume();
        return;
    }
    fail_syntax(c == -1 ? kEofObject : kExpectedColon);
}

void JsonReader::end_object() {
    int c = peek();
    if (c == '}') {
        consume();
        leave();
        return;
    }
    if (c == ',') fail_syntax(kTrailingComma);
    fail_syntax(c == -1 ? kEofObject : kTrailingCharacters);
}

void JsonReader::begin_map() { begin_object(expect::map); }

// Unlike next_key it reads the colon too, and at the end it consumes the brace and leaves the
// level itself, so a map must not be closed with end_object.
std::optional<std::int64_t> JsonReader::next_map_key() {
    int c = peek();
    if (c == '}') {
        consume();
        leave();
        return std::nullopt;
    }
    if (c == -1) fail_syntax(kEofObject);
    if (first_[depth_]) {
        first_[depth_] = false;
    } else {
        if (c != ',') fail_syntax(kExpectedObjectEnd);
        consume();
        c = peek();
    }
    if (c != '"') {
        if (c == '}') fail_syntax(kTrailingComma);
        if (c == -1) fail_syntax(kEofValue);
        fail_syntax(kKeyMustBeString);
    }
    consume();
    // The key's number is read from the raw bytes between the quotes.
    if (pos_ == doc_.size() || (doc_[pos_] != '-' && !is_digit(doc_[pos_]))) fail_syntax(kNumericKey);
    JsonNumber num = read_number();
    std::int64_t key = 0;
    if (num.kind == JsonNumber::unsigned_int) {
        // The key is signed, so the upper half of the unsigned range is refused.
        if (num.u > std::uint64_t(INT64_MAX)) fail_value("invalid value: " + describe_number(num) + ", expected i64");
        key = static_cast<std::int64_t>(num.u);
    } else if (num.kind == JsonNumber::negative_int) {
        key = num.i;
    } else {
        // "-0" and integers too large for 64 bits end up here as well as "1.5", because
        // read_number gives them as floating.
        fail_value("invalid type: " + describe_number(num) + ", expected i64");
    }
    // The number must reach right up to the quote. Whitespace is not skipped inside a key, so "12
    // " fails just as "12a" does.
    if (pos_ == doc_.size() || doc_[pos_] != '"') fail_syntax(kExpectedQuote);
    consume();
    expect_colon();
    return key;
}

// --- records --------------------------------------------------------------------

char JsonReader::begin_record(const RecordSpec& layout) {
    int c = peek();
    if (c == -1) fail_syntax(kEofValue);
    if (c != '{' && c != '[') fail_invalid_type(layout.expectation);
    enter();
    consume();
    // The bracket tells the caller which of the two forms follows, keyed fields or values in a
    // plain sequence.
    return static_cast<char>(c);
}

// Returns the index of the next known field in the layout, with its colon consumed. The caller
// must set present[k] after each field it reads: this method only looks at the marks, and without
// them a duplicate would pass and finish_record_object would report the field as missing.
std::optional<std::size_t> JsonReader::next_record_key(const RecordSpec& layout, const std::vector<bool>& present,
                                                       std::string& scratch) {
    for (;;) {
        auto key = next_key(scratch);
        if (!key) return std::nullopt;
        std::size_t k = 0;
        while (k < layout.fields.size() && layout.fields[k].name != *key) ++k;
        if (k == layout.fields.size()) {
            // An unknown field is passed over with its value, which must still be well formed.
            expect_colon();
            skip_value();
            continue;
        }
        if (present[k]) fail_value("duplicate field `" + std::string(layout.fields[k].name) + "`");
        expect_colon();
        return k;
    }
}

void JsonReader::finish_record_object(const RecordSpec& layout, const std::vector<bool>& present) {
    for (std::size_t k = 0; k < layout.fields.size(); ++k) {
        // Only fields with the required rule are demanded. The first one missing in layout order
        // is reported, before the closing brace is consumed.
        if (!present[k] && layout.fields[k].rule == FieldRule::required)
            fail_value("missing field `" + std::string(layout.fields[k].name) + "`");
    }
    end_object();
}

// --- skipping -------------------------------------------------------------------

void JsonReader::skip_value() {
    // With this stack in place of recursion, nesting costs one byte a level and no call depth.
    // Each outer round reads a scalar or opens a container; the inner loop then closes the
    // containers that end there and takes the comma. In {"a":[1,2]} the 2 is followed by two
    // closings in one inner loop, and the second empties the stack and returns.
    std::vector<char> stack;  // open containers, independent of the nesting limit
    for (;;) {
        int c = peek();
        bool opened = false;
        switch (c) {
            case -1: fail_syntax(kEofValue);
            case 'n': consume(); parse_ident("ull"); break;
            case 't': consume(); parse_ident("rue"); break;
            case 'f': consume(); parse_ident("alse"); break;
            case '"': consume(); skip_string_body(); break;
            case '[':
            case '{':
                consume();
                stack.push_back(static_cast<char>(c));
                opened = true;
                break;
            default:
                if (c == '-' || is_digit(c)) {
                    scan_number();
                    break;
                }
                fail_syntax(kExpectedValue);
        }
        if (stack.empty()) return;
        char frame = stack.back();
        // A comma needs a finished member before it. In [,1] the inner loop leaves it unread and
        // the next round fails on it; in [1,] the next round finds the bracket where a value must
        // start.
        bool accept_comma = !opened;
        for (;;) {
            c = peek();
            if (c == ',' && accept_comma) {
                consume();
                break;
            }
            if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
                consume();
                stack.pop_back();
                if (stack.empty()) return;
                frame = stack.back();
                // The container just closed is itself a finished member of its parent, so a comma
                // may follow.
                accept_comma = true;
                continue;
            }
            if (c == -1) fail_syntax(frame == '[' ? kEofList : kEofObject);
            if (accept_comma) fail_syntax(frame == '[' ? kExpectedListEnd : kExpectedObjectEnd);
            break;  // the first member of a container just opened
        }
        // In an object a key and its colon come before the next value, both after the opening
        // brace and after a comma.
        if (frame == '{') {
            c = peek();
            if (c == -1) fail_syntax(kEofObject);
            if (c != '"') fail_syntax(kKeyMustBeString);
            consume();
            skip_string_body();
            expect_colon();
        }
    }
}

void JsonReader::finish() {
    // For use after the top-level value, behind which only whitespace may remain.
    if (peek() != -1) fail_syntax(kTrailingCharacters);
}

}  // namespace korvane::persist
