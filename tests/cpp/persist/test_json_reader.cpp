/*
 * Pins down what the JSON reader accepts, what it returns and the exact text and position of its
 * errors. Most tests are tables: a case names a document, a small function that reads it and turns
 * the value into text, and the expected text. run() applies the function to the whole document and
 * turns a thrown error into text too, so values and failures are compared in the same way. The
 * remaining tests call the reader directly, where what matters is where a string is stored or how
 * deep the nesting goes.
 */
#include "persist/json_reader.hpp"
#include "persist/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace kp = korvane::persist;

namespace {

using ReadFn = std::function<std::string(kp::JsonReader&)>;

// Reads `doc` as one whole document with `fn`; returns fn's rendering of
// the value, or "ERR " + the full error text.
std::string run(std::string_view doc, const ReadFn& fn) {
    try {
        // Also requires the document to end after the value, so "1 2" fails although fn has read
        // the 1.
        return kp::read_json_document(doc, fn);
    } catch (const kp::JsonError& e) {
        // The prefix keeps an error apart from a value, and message() includes the line and
        // column.
        return "ERR " + e.message();
    }
}

const ReadFn f64 = [](kp::JsonReader& r) {
    double v = r.read_f64();
    // A null arrives here as NaN and gets a name of its own.
    return std::isnan(v) ? std::string("NaN") : kp::f64_text(v);
};
const ReadFn f32 = [](kp::JsonReader& r) {
    float v = r.read_f32();
    if (std::isnan(v)) return std::string("NaN");
    // Infinity is a valid result for f32, since 1e39 is a finite double that is too large for a
    // float. It is named here before append_f32 is reached.
    if (std::isinf(v)) return std::string(v > 0 ? "inf" : "-inf");
    std::string s;
    kp::append_f32(s, v);
    return s;
};
const ReadFn u8 = [](kp::JsonReader& r) { return std::to_string(r.read_u8()); };
const ReadFn u16 = [](kp::JsonReader& r) { return std::to_string(r.read_u16()); };
const ReadFn u32 = [](kp::JsonReader& r) { return std::to_string(r.read_u32()); };
const ReadFn u64 = [](kp::JsonReader& r) { return std::to_string(r.read_u64()); };
// Has the same upper limit as u64 in these tests, but its errors say usize.
const ReadFn size = [](kp::JsonReader& r) { return std::to_string(r.read_size()); };
const ReadFn i8 = [](kp::JsonReader& r) { return std::to_string(r.read_i8()); };
const ReadFn boolean = [](kp::JsonReader& r) { return std::string(r.read_bool() ? "true" : "false"); };
// The angle brackets make an empty string and stray characters at the ends visible.
const ReadFn str = [](kp::JsonReader& r) { return "<" + r.read_string() + ">"; };
// The separator after each item shows how many times the callback ran. The record test below calls
// this function too, for a list inside a record.
const ReadFn list_u32 = [](kp::JsonReader& r) {
    std::string s = "[";
    r.read_list([&] { s += std::to_string(r.read_u32()) + ";"; });
    return s + "]";
};
const ReadFn pair_u64 = [](kp::JsonReader& r) {
    std::string s;
    // The index is not needed, because the elements arrive in order and are appended as they come.
    r.read_tuple(2, [&](std::size_t) { s += std::to_string(r.read_u64()) + ";"; });
    return s;
};
const ReadFn triple_u64 = [](kp::JsonReader& r) {
    std::string s;
    r.read_tuple(3, [&](std::size_t) { s += std::to_string(r.read_u64()) + ";"; });
    return s;
};
const ReadFn opt_u32 = [](kp::JsonReader& r) {
    // read_null leaves anything other than null unread, so read_u32 sees the whole value and
    // reports its own errors.
    return r.read_null() ? std::string("absent") : std::to_string(r.read_u32());
};
const ReadFn map_f64 = [](kp::JsonReader& r) {
    std::map<std::int64_t, double> m;
    std::string order;
    // The callback gets the key already parsed and must read the value itself. Assigning through
    // m[k] is what makes the last of two equal keys win.
    r.read_i64_map([&](std::int64_t k) {
        m[k] = r.read_f64();
        order += std::to_string(k) + ";";
    });
    std::string s;
    for (auto& [k, v] : m) s += std::to_string(k) + "=" + kp::f64_text(v) + ";";
    return s;
};
const ReadFn skip = [](kp::JsonReader& r) {
    r.skip_value();
    return std::string("ok");
};

// fn points to one of the constants above, which live for the whole program, so a table can hold
// their addresses.
struct Case {
    std::string doc;
    const ReadFn* fn;
    std::string expected;
};

void check_cases(const std::vector<Case>& cases) {
    // EXPECT rather than ASSERT lets the rest of the table run after a mismatch, and the document
    // identifies the failing row.
    for (const auto& c : cases) EXPECT_EQ(run(c.doc, *c.fn), c.expected) << "document: " << c.doc;
}

}  // namespace

// The column in a type or range error is that of the last character consumed. A number or literal
// is read first, so 256 fails at column 3. A list or object is refused at its opening bracket
// before that is consumed, so [1] fails at column 0.
TEST(JsonReader, NumbersByKind) {
    // How a number is written decides its kind. A fraction or an exponent makes it floating point,
    // and so does -0, because an integer has no negative zero. An integer outside the 64-bit
    // ranges becomes floating point as well. Hence 256 is an invalid value for u8, while
    // 18446744073709551616, which is 2^64, is an invalid type for u64. 2.4703282292062328e-324
    // lies just above half the smallest positive double and so rounds up to it instead of to zero.
    check_cases({
        // f64: every number; integers converted; null reads as NaN.
        {"1", &f64, "1.0"},
        {"-0", &f64, "-0.0"},
        {"-0.0", &f64, "-0.0"},
        {"0.1", &f64, "0.1"},
        {"1E2", &f64, "100.0"},
        {"1e-400", &f64, "0.0"},
        {"-1e-400", &f64, "-0.0"},
        {"18446744073709551616", &f64, "1.8446744073709552e+19"},
        {"-9223372036854775809", &f64, "-9.223372036854776e+18"},
        {"2.4703282292062328e-324", &f64, "5e-324"},
        {"null", &f64, "NaN"},
        {" \t\r\n 2.5 \n", &f64, "2.5"},
        {"1.7976931348623157e308", &f64, "1.7976931348623157e+308"},
        {"1.7976931348623159e308", &f64, "ERR number out of range at line 1 column 22"},
        {"-1e400", &f64, "ERR number out of range at line 1 column 6"},
        {"true", &f64, "ERR invalid type: boolean `true`, expected f64 at line 1 column 4"},
        {"\"1\"", &f64, "ERR invalid type: string \"1\", expected f64 at line 1 column 3"},
        {"[1]", &f64, "ERR invalid type: sequence, expected f64 at line 1 column 0"},
        {"{}", &f64, "ERR invalid type: map, expected f64 at line 1 column 0"},
        // f32: via f64, then rounded; beyond the f32 range gives infinity.
        {"0.1", &f32, "0.1"},
        {"7.0385307e-26", &f32, "7.0385307e-26"},
        {"1e39", &f32, "inf"},
        {"-1e39", &f32, "-inf"},
        {"-0", &f32, "-0.0"},
        {"null", &f32, "NaN"},
        {"false", &f32, "ERR invalid type: boolean `false`, expected f32 at line 1 column 5"},
        // Unsigned kinds at their limits.
        {"255", &u8, "255"},
        {"256", &u8, "ERR invalid value: integer `256`, expected u8 at line 1 column 3"},
        {"65535", &u16, "65535"},
        {"65536", &u16, "ERR invalid value: integer `65536`, expected u16 at line 1 column 5"},
        {"4294967295", &u32, "4294967295"},
        {"4294967296", &u32, "ERR invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {"-1", &u32, "ERR invalid value: integer `-1`, expected u32 at line 1 column 2"},
        {"18446744073709551615", &u64, "18446744073709551615"},
        {"18446744073709551615", &size, "18446744073709551615"},
        {"18446744073709551616", &u64,
         "ERR invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20"},
        {"1.0", &u64, "ERR invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
        {"1e3", &u64, "ERR invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
        {"-0", &u64, "ERR invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
        {"-1", &size, "ERR invalid value: integer `-1`, expected usize at line 1 column 2"},
        {"6.0", &size, "ERR invalid type: floating point `6.0`, expected usize at line 1 column 3"},
        {"null", &u64, "ERR invalid type: null, expected u64 at line 1 column 4"},
        // i8.
        {"-128", &i8, "-128"},
        {"127", &i8, "127"},
        {"128", &i8, "ERR invalid value: integer `128`, expected i8 at line 1 column 3"},
        {"-129", &i8, "ERR invalid value: integer `-129`, expected i8 at line 1 column 4"},
        {"-9223372036854775808", &i8, "ERR invalid value: integer `-9223372036854775808`, expected i8 at line 1 column 20"},
        {"1.5", &i8, "ERR invalid type: floating point `1.5`, expected i8 at line 1 column 3"},
    });
}

TEST(JsonReader, MalformedNumbers) {
    check_cases({
        {"01", &f64, "ERR invalid number at line 1 column 2"},
        {"-", &f64, "ERR invalid number at line 1 column 1"},
        {"-a", &f64, "ERR invalid number at line 1 column 2"},
        {"1.", &f64, "ERR invalid number at line 1 column 2"},
        {"1.x", &f64, "ERR invalid number at line 1 column 3"},
        {"1e", &f64, "ERR invalid number at line 1 column 2"},
        {"1e+", &f64, "ERR invalid number at line 1 column 3"},
        {"1E-x", &f64, "ERR invalid number at line 1 column 4"},
        {"+1", &f64, "ERR expected value at line 1 column 1"},
        {".5", &f64, "ERR expected value at line 1 column 1"},
        {"1x", &f64, "ERR trailing characters at line 1 column 2"},
        {"[01]", &skip, "ERR invalid number at line 1 column 3"},
        {"[1.]", &skip, "ERR invalid number at line 1 column 4"},
        {"[-]", &skip, "ERR invalid number at line 1 column 3"},
        {"[1e999]", &skip, "ok"},  // skipped numbers are not converted
    });
}

// A literal that is cut off is an end-of-input error, while a wrong letter is reported where it
// stands, as in trux at column 4. Bytes that are not valid UTF-8 are noticed only at the closing
// quote, so the \xff in column 3 is reported at column 4.
TEST(JsonReader, LiteralsAndStrings) {
    check_cases({
        {"true", &boolean, "true"},
        {"false", &boolean, "false"},
        {"1", &boolean, "ERR invalid type: integer `1`, expected a boolean at line 1 column 1"},
        {"null", &boolean, "ERR invalid type: null, expected a boolean at line 1 column 4"},
        {"tru", &boolean, "ERR EOF while parsing a value at line 1 column 3"},
        {"trux", &boolean, "ERR expected ident at line 1 column 4"},
        {"nul", &f64, "ERR EOF while parsing a value at line 1 column 3"},
        {"nulL", &f64, "ERR expected ident at line 1 column 4"},
        {"\"\"", &str, "<>"},
        {"\"caf\xc3\xa9\"", &str, "<caf\xc3\xa9>"},
        {"\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", &str, "<a\"b\\c/d\b\f\n\r\t>"},
        {"\"\\u0041\\u00e9\\u20AC\"", &str, "<A\xc3\xa9\xe2\x82\xac>"},
        {"\"\\ud83d\\ude00\"", &str, "<\xf0\x9f\x98\x80>"},
        {"\"\\u0000\"", &str, std::string("<\0>", 3)},
        {"1", &str, "ERR invalid type: integer `1`, expected a string at line 1 column 1"},
        {"\"abc", &str, "ERR EOF while parsing a string at line 1 column 4"},
        {"\"a\\", &str, "ERR EOF while parsing a string at line 1 column 3"},
        {"\"a\\x\"", &str, "ERR invalid escape at line 1 column 4"},
        {"\"\\u12\"", &str, "ERR unexpected end of hex escape at line 1 column 6"},
        {"\"\\u12", &str, "ERR EOF while parsing a string at line 1 column 5"},
        {"\"\\ud800\"", &str, "ERR lone leading surrogate in hex escape at line 1 column 8"},
        {"\"\\ud800\\n\"", &str, "ERR lone leading surrogate in hex escape at line 1 column 9"},
        {"\"\\ud800\\u0041\"", &str, "ERR lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", &str, "ERR invalid unicode code point at line 1 column 7"},
        {"\"a\xff\"", &str, "ERR invalid unicode code point at line 1 column 4"},
        {"\"ab\x01\"", &str, "ERR control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"\"a\nb\"", &str, "ERR control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        // What was found, as errors show it: quotes, backslashes and control
        // characters escaped.
        {"\"q\\\"\\\\\\n\\u0001\"", &u8,
         "ERR invalid type: string \"q\\\"\\\\\\n\\u{1}\", expected u8 at line 1 column 15"},
    });
}

TEST(JsonReader, StringsWithoutEscapesAreNotCopied) {
    std::string doc = "\"no escapes here\"";
    kp::JsonReader r(doc);
    std::string scratch;
    std::string_view s = r.read_string(scratch);
    EXPECT_EQ(s, "no escapes here");
    // One past the start skips the opening quote. The view points into the document itself, so it
    // is valid only as long as the document is.
    EXPECT_EQ(s.data(), doc.data() + 1);
    EXPECT_TRUE(scratch.empty());

    std::string doc2 = "\"with \\t escape\"";
    kp::JsonReader r2(doc2);
    // An escape forces the decoded text into scratch, and the view then depends on scratch staying
    // unchanged. The earlier view s is not affected, as it points into doc.
    std::string_view s2 = r2.read_string(scratch);
    EXPECT_EQ(s2, "with \t escape");
    EXPECT_EQ(s2.data(), scratch.data());
}

// A comma promises another value, so [1, ends while parsing a value, but [1 ends while parsing a
// list. A tuple that is too short fails just before its closing bracket and reports how many
// elements it had. One that is too long fails at the first character of the extra element, which
// for a pair read from [1,2,3] is column 6.
TEST(JsonReader, ListsTuplesAndOptionals) {
    check_cases({
        {"[]", &list_u32, "[]"},
        {"[ 1 , 2 ]", &list_u32, "[1;2;]"},
        {"[1,]", &list_u32, "ERR trailing comma at line 1 column 4"},
        {"[1 2]", &list_u32, "ERR expected `,` or `]` at line 1 column 4"},
        {"[", &list_u32, "ERR EOF while parsing a list at line 1 column 1"},
        {"[1", &list_u32, "ERR EOF while parsing a list at line 1 column 2"},
        {"[1,", &list_u32, "ERR EOF while parsing a value at line 1 column 3"},
        {"[,1]", &list_u32, "ERR expected value at line 1 column 2"},
        {"{}", &list_u32, "ERR invalid type: map, expected a sequence at line 1 column 0"},
        {"\"s\"", &list_u32, "ERR invalid type: string \"s\", expected a sequence at line 1 column 3"},
        {"[1,2]", &pair_u64, "1;2;"},
        {"[1]", &pair_u64, "ERR invalid length 1, expected a tuple of size 2 at line 1 column 2"},
        {"[1,2,3]", &pair_u64, "ERR trailing characters at line 1 column 6"},
        {"[1,2,]", &pair_u64, "ERR trailing comma at line 1 column 6"},
        {"[1,2", &pair_u64, "ERR EOF while parsing a list at line 1 column 4"},
        {"[1,2,3]", &triple_u64, "1;2;3;"},
        {"[]", &triple_u64, "ERR invalid length 0, expected a tuple of size 3 at line 1 column 1"},
        {"5", &triple_u64, "ERR invalid type: integer `5`, expected a tuple of size 3 at line 1 column 1"},
        {"null", &opt_u32, "absent"},
        {"7", &opt_u32, "7"},
        {"nul", &opt_u32, "ERR EOF while parsing a value at line 1 column 3"},
        {"true", &opt_u32, "ERR invalid type: boolean `true`, expected u32 at line 1 column 4"},
    });
}

// A key is parsed as a number directly between its quotes. After the digits only the closing quote
// may follow, so 12x and an escaped digit both fail there. The limits are not symmetric:
// 9223372036854775808 still fits an unsigned 64-bit integer and is an invalid value, while
// -9223372036854775809 fits no integer kind, turns into floating point and is an invalid type.
TEST(JsonReader, IntegerKeyedMaps) {
    check_cases({
        {"{}", &map_f64, ""},
        {"{\"-9223372036854775808\":1,\"9223372036854775807\":2}", &map_f64,
         "-9223372036854775808=1.0;9223372036854775807=2.0;"},
        {"{\"7\":1,\"3\":2,\"7\":3}", &map_f64, "3=2.0;7=3.0;"},  // last occurrence wins
        {"{ \"1\" : 1 , \"2\" : 2 }", &map_f64, "1=1.0;2=2.0;"},
        {"{\"x\":1}", &map_f64, "ERR invalid value: expected key to be a number in quotes at line 1 column 3"},
        {"{\"\":1}", &map_f64, "ERR invalid value: expected key to be a number in quotes at line 1 column 3"},
        {"{\"+1\":1}", &map_f64, "ERR invalid value: expected key to be a number in quotes at line 1 column 3"},
        {"{\"1.5\":1}", &map_f64, "ERR invalid type: floating point `1.5`, expected i64 at line 1 column 5"},
        {"{\"1e2\":1}", &map_f64, "ERR invalid type: floating point `100.0`, expected i64 at line 1 column 5"},
        {"{\"-0\":1}", &map_f64, "ERR invalid type: floating point `-0.0`, expected i64 at line 1 column 4"},
        {"{\"-9223372036854775809\":1}", &map_f64,
         "ERR invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 22"},
        {"{\"9223372036854775808\":1}", &map_f64,
         "ERR invalid value: integer `9223372036854775808`, expected i64 at line 1 column 21"},
        {"{\"12x\":1}", &map_f64, "ERR expected `\"` at line 1 column 5"},
        {"{\"1\\u0030\":1}", &map_f64, "ERR expected `\"` at line 1 column 4"},  // no unescaping in keys
        {"{\"01\":1}", &map_f64, "ERR invalid number at line 1 column 4"},
        {"{\"1\" 1}", &map_f64, "ERR expected `:` at line 1 column 6"},
        {"{\"1\":1,}", &map_f64, "ERR trailing comma at line 1 column 8"},
        {"{\"1\":1 \"2\":2}", &map_f64, "ERR expected `,` or `}` at line 1 column 8"},
        {"{1:1}", &map_f64, "ERR key must be a string at line 1 column 2"},
        {"{", &map_f64, "ERR EOF while parsing an object at line 1 column 1"},
        {"{\"1\"", &map_f64, "ERR EOF while parsing an object at line 1 column 4"},
        {"{\"1\":1,", &map_f64, "ERR EOF while parsing a value at line 1 column 7"},
        {"[]", &map_f64, "ERR invalid type: sequence, expected a map at line 1 column 0"},
    });
}

TEST(JsonReader, SkippingValues) {
    // Skipping has no nesting limit, unlike reading lists through read_list, which stops at level
    // 128. 100000 levels would put a skipper that called itself for each one at risk of running
    // out of stack.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Some errors differ from those of typed reading. The skipper reports [1,] as a missing value
    // and {"a":1,} as a missing key, where read_list and read_i64_map both report a trailing
    // comma.
    check_cases({
        {"{\"a\":[1,{\"b\":null},\"x\\u0041\"],\"c\":{}}", &skip, "ok"},
        {deep, &skip, "ok"},
        {"[1,]", &skip, "ERR expected value at line 1 column 4"},
        {"{\"a\":1,}", &skip, "ERR key must be a string at line 1 column 8"},
        {"{\"a\" 1}", &skip, "ERR expected `:` at line 1 column 6"},
        {"[1 2]", &skip, "ERR expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\"}", &skip, "ERR expected `,` or `}` at line 1 column 8"},
        {"[[1]", &skip, "ERR EOF while parsing a list at line 1 column 4"},
        {"{\"a\":{}", &skip, "ERR EOF while parsing an object at line 1 column 7"},
        {"[\"a\\q\"]", &skip, "ERR invalid escape at line 1 column 5"},
        {"x", &skip, "ERR expected value at line 1 column 1"},
        {"", &skip, "ERR EOF while parsing a value at line 1 column 0"},
    });
}

// A newline starts the next line and sets the column back to 0, so two spaces after it end at
// column 2. A carriage return is ordinary white space and does not start a line: \r\n moves on by
// one line only.
TEST(JsonReader, TopLevelAndPositions) {
    check_cases({
        {"", &f64, "ERR EOF while parsing a value at line 1 column 0"},
        {"   \n  ", &f64, "ERR EOF while parsing a value at line 2 column 2"},
        {"1 2", &f64, "ERR trailing characters at line 1 column 3"},
        {"1\n\n  x", &f64, "ERR trailing characters at line 3 column 3"},
        {"[1,\n 2,\n true]", &list_u32, "ERR invalid type: boolean `true`, expected u32 at line 3 column 5"},
        {"\n\n[1,\r\n\"x\"]", &list_u32, "ERR invalid type: string \"x\", expected u32 at line 4 column 3"},
    });
}

TEST(JsonReader, NestingLimit) {
    // Lists of lists read recursively by the test; the reader counts levels.
    std::function<void(kp::JsonReader&)> nested = [&](kp::JsonReader& r) {
        // The lambda calls itself through the std::function, which therefore has to be named and
        // captured by reference. An empty list never runs the callback, and that ends the
        // recursion.
        r.read_list([&] { nested(r); });
    };
    const ReadFn fn = [&](kp::JsonReader& r) {
        nested(r);
        return std::string("ok");
    };
    // Builds depth opening brackets followed by as many closing ones.
    auto doc = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 127 open levels are allowed. The 128th bracket is refused as it is opened, hence column 128.
    EXPECT_EQ(run(doc(127), fn), "ok");
    EXPECT_EQ(run(doc(128), fn), "ERR recursion limit exceeded at line 1 column 128");
}

// A small record: a required u64, a defaulted f64, a required list and a
// field defaulted only in the object form.
namespace {

// Between them the fields use all three rules, and extra behaves differently in the two forms: it
// may be missing from an object but not from an array.
constexpr kp::FieldSpec kFields[] = {
    {"count"},
    {"scale", kp::FieldRule::defaulted},
    {"values"},
    {"extra", kp::FieldRule::defaulted_in_object_only},
};
// The short text appears in type errors, the one with the element count in length errors of the
// array form.
constexpr kp::RecordSpec kSpec{"struct Rec", "struct Rec with 4 elements", kFields};

const ReadFn record = [](kp::JsonReader& r) {
    // One slot per field, filled by index, so the result has the same layout whatever order the
    // keys came in.
    std::string out[4];
    // The first callback reads the value of field k. The second runs for a defaulted field that
    // the input lacks, and its marker "zero" shows that this happened, where a real 0 would leave
    // it open.
    r.read_record(
        kSpec,
        [&](std::size_t k) {
            switch (k) {
                case 0: out[0] = std::to_string(r.read_u64()); break;
                case 1: out[1] = kp::f64_text(r.read_f64()); break;
                // Runs on the same reader, which already stands at the start of the list.
                case 2: out[2] = list_u32(r); break;
                default: out[3] = std::to_string(r.read_u8()); break;
            }
        },
        [&](std::size_t k) { out[k] = "zero"; });
    return out[0] + "|" + out[1] + "|" + out[2] + "|" + out[3];
};

}  // namespace

TEST(JsonReader, RecordObjectForm) {
    // 300 levels are more than typed reading allows, so an unknown key holding this passes only if
    // its value is skipped without counting levels.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    // Missing fields are checked at the closing brace, in table order, and the position is just
    // before it: {} names count at column 1. A defaulted field does not take part, so {"count":1}
    // names values and not scale. A repeated key is reported at the end of the second key, before
    // the colon, which is why the type of its value makes no difference.
    check_cases({
        {"{\"count\":1,\"scale\":2,\"values\":[3],\"extra\":4}", &record, "1|2.0|[3;]|4"},
        {"{\"extra\":4,\"values\":[],\"count\":1}", &record, "1|zero|[]|4"},
        {"{\"count\":1,\"values\":[]}", &record, "1|zero|[]|zero"},
        // Keys are decoded before they are compared.
        {"{\"\\u0063ount\":1,\"values\":[]}", &record, "1|zero|[]|zero"},
        // Unknown keys are skipped whatever they hold, deeper than the limit too.
        {"{\"Count\":\"x\",\"count\":1,\"zz\":" + deep + ",\"values\":[],\"count \":{}}", &record,
         "1|zero|[]|zero"},
        {"{\"count\":1,\"count\":1,\"values\":[]}", &record,
         "ERR duplicate field `count` at line 1 column 18"},
        // The second value is never looked at.
        {"{\"count\":1,\"count\":\"x\"}", &record, "ERR duplicate field `count` at line 1 column 18"},
        {"{\"count\":1}", &record, "ERR missing field `values` at line 1 column 10"},
        {"{}", &record, "ERR missing field `count` at line 1 column 1"},
        {"{ \"values\":[] \n }", &record, "ERR missing field `count` at line 2 column 1"},
        {"{\"count\":1,\"values\":[],}", &record, "ERR trailing comma at line 1 column 24"},
        {"{\"count\":1 \"values\":[]}", &record, "ERR expected `,` or `}` at line 1 column 12"},
        {"{\"count\" 1}", &record, "ERR expected `:` at line 1 column 10"},
        {"{\"count\"", &record, "ERR EOF while parsing an object at line 1 column 8"},
        {"{count:1}", &record, "ERR key must be a string at line 1 column 2"},
        {"{\"count\":-1,\"values\":[]}", &record, "ERR invalid value: integer `-1`, expected u64 at line 1 column 11"},
        {"{\"zz\":[1,],\"count\":1}", &record, "ERR expected value at line 1 column 10"},
        {"3", &record, "ERR invalid type: integer `3`, expected struct Rec at line 1 column 1"},
        {"null", &record, "ERR invalid type: null, expected struct Rec at line 1 column 4"},
        {"", &record, "ERR EOF while parsing a value at line 1 column 0"},
    });
}

// The number in a length error is the position that could not be filled, not the number of
// elements found. In [1] the count is read, scale takes its default at position 1, and values is
// required at position 2, so the error says length 2. [1,2,[]] fails with length 3 because the
// default of extra does not apply to arrays.
TEST(JsonReader, RecordArrayForm) {
    check_cases({
        {"[1,2,[3],4]", &record, "1|2.0|[3;]|4"},
        // A defaulted position that finds the array ended takes its zero
        // value; a required one is the length error, just before the bracket.
        {"[1]", &record, "ERR invalid length 2, expected struct Rec with 4 elements at line 1 column 2"},
        {"[]", &record, "ERR invalid length 0, expected struct Rec with 4 elements at line 1 column 1"},
        {"[1,2,[]]", &record, "ERR invalid length 3, expected struct Rec with 4 elements at line 1 column 7"},
        {"[1,2,[],4,5]", &record, "ERR trailing characters at line 1 column 11"},
        {"[1,2,[],4,]", &record, "ERR trailing comma at line 1 column 11"},
        {"[1,2,[],4", &record, "ERR EOF while parsing a list at line 1 column 9"},
        {"[1,\"x\"]", &record, "ERR invalid type: string \"x\", expected f64 at line 1 column 6"},
    });
}
