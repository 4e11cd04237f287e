// JSON reading for the model file: a cursor over the whole document in
// memory with readers for each value kind of the file, both forms of a
// record (object with named fields, positional array), integer-keyed maps
// and iterative skipping of unknown values.
//
// The first error ends reading with a JsonError whose text ends in
// " at line {} column {}". Syntax errors point just after the byte where
// the fault was found (capped at the end of input); errors about a decoded
// value point just after the last byte consumed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvane::persist {

class JsonError : public std::runtime_error {
public:
    JsonError(const std::string& text, std::uint64_t line, std::uint64_t column);
    // The whole text with its position suffix; unlike what(), it survives a
    // NUL byte inside a quoted name.
    const std::string& message() const { return message_; }
    const std::string& text() const { return text_; }  // without the position suffix
    std::uint64_t line() const { return line_; }
    std::uint64_t column() const { return column_; }

private:
    std::string message_;
    std::string text_;
    std::uint64_t line_, column_;
};

// Expectation texts of the value kinds.
namespace expect {
inline constexpr const char* f64 = "f64";
inline constexpr const char* f32 = "f32";
inline constexpr const char* u8 = "u8";
inline constexpr const char* u16 = "u16";
inline constexpr const char* u32 = "u32";
inline constexpr const char* u64 = "u64";
inline constexpr const char* size = "usize";
inline constexpr const char* i8 = "i8";
inline constexpr const char* i64 = "i64";
inline constexpr const char* boolean = "a boolean";
inline constexpr const char* string = "a string";
inline constexpr const char* sequence = "a sequence";
inline constexpr const char* map = "a map";
inline constexpr const char* pair = "a tuple of size 2";
inline constexpr const char* triple = "a tuple of size 3";
}  // namespace expect

// How a record field behaves when a document leaves it out.
enum class FieldRule : std::uint8_t {
    required,                  // missing in either form is an error
    defaulted,                 // takes its zero value in either form
    defaulted_in_object_only,  // zero value in the object form, required in the array form
};

struct FieldSpec {
    std::string_view name;
    FieldRule rule = FieldRule::required;
};

// A record's names: "struct X" for the type error and "struct X with N
// elements" for the array form's length error.
struct RecordSpec {
    std::string_view expectation;
    std::string_view array_expectation;
    std::span<const FieldSpec> fields;
};

// A number as read, classified by its text.
struct JsonNumber {
    enum Kind : std::uint8_t { unsigned_int, negative_int, floating } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

class JsonReader {
public:
    static constexpr int kMaxDepth = 127;

    explicit JsonReader(std::string_view document) : doc_(document) {}

    // --- scalar kinds -------------------------------------------------------
    double read_f64();  // any number; `null` reads as NaN
    float read_f32();   // any number via f64, rounded to f32; `null` reads as NaN
    std::uint8_t read_u8() { return static_cast<std::uint8_t>(read_unsigned(UINT8_MAX, expect::u8)); }
    std::uint16_t read_u16() { return static_cast<std::uint16_t>(read_unsigned(UINT16_MAX, expect::u16)); }
    std::uint32_t read_u32() { return static_cast<std::uint32_t>(read_unsigned(UINT32_MAX, expect::u32)); }
    std::uint64_t read_u64() { return read_unsigned(UINT64_MAX, expect::u64); }
    std::uint64_t read_size() { return read_unsigned(UINT64_MAX, expect::size); }
    std::int8_t read_i8();
    bool read_bool();
    // The decoded string; a view into the document when it holds no escape,
    // else into `scratch`.
    std::string_view read_string(std::string& scratch);
    std::string read_string();
    std::uint64_t read_unsigned(std::uint64_t max, const char* expectation);

    // Optional values: consumes a `null` and returns true; otherwise leaves
    // the value for the inner kind's reader.
    bool read_null();

    // --- lists, pairs and triples --------------------------------------------
    // Opens a JSON array (one nesting level); any other value is an invalid
    // type with `expectation`.
    void begin_array(const char* expectation);
    // True when another element follows (the reader stands before it); false
    // at the closing bracket, which is left in place.
    bool next_element();
    // Closes an array whose reader stopped taking elements: the bracket must
    // follow ("trailing characters" / "trailing comma" otherwise).
    void end_array();

    // A list of T: fn() reads one element.
    template <class Fn>
    void read_list(Fn&& fn) {
        begin_array(expect::sequence);
        while (next_element()) fn();
        end_array();
    }
    // A pair or triple: fn(k) reads member k.
    template <class Fn>
    void read_tuple(std::size_t size, Fn&& fn) {
        const char* e = size == 2 ? expect::pair : expect::triple;
        begin_array(e);
        for (std::size_t k = 0; k < size; ++k) {
            if (!next_element()) fail_invalid_length(k, e);
            fn(k);
        }
        end_array();
    }

    // --- integer-keyed maps --------------------------------------------------
    void begin_map();
    // The next key (the reader then stands after the colon), or nullopt at
    // the closing brace, which is consumed.
    std::optional<std::int64_t> next_map_key();
    template <class Fn>
    void read_i64_map(Fn&& fn) {
        begin_map();
        while (auto key = next_map_key()) fn(*key);
    }

    // --- records -------------------------------------------------------------
    // Reads one record in object or array form. read_field(k) reads the
    // value of field k; set_default(k) gives an absent defaulted field its
    // zero value. Duplicate, missing and unknown keys follow the file rules.
    template <class ReadField, class SetDefault>
    void read_record(const RecordSpec& layout, ReadField&& read_field, SetDefault&& set_default) {
        std::vector<bool> present(layout.fields.size(), false);
        if (begin_record(layout) == '{') {
            std::string scratch;
            while (auto k = next_record_key(layout, present, scratch)) {
                present[*k] = true;
                read_field(*k);
            }
            finish_record_object(layout, present);
            for (std::size_t k = 0; k < present.size(); ++k)
                if (!present[k]) set_default(k);
            return;
        }
        for (std::size_t k = 0; k < layout.fields.size(); ++k) {
            if (next_element()) {
                read_field(k);
            } else if (layout.fields[k].rule == FieldRule::defaulted) {
                set_default(k);
            } else {
                fail_invalid_length(k, layout.array_expectation);
            }
        }
        end_array();
    }

    // Opens a record: returns '{' (object form) or '[' (array form); any
    // other value is an invalid type with the record's expectation.
    char begin_record(const RecordSpec& layout);
    // Object form: the index of the next known field (the reader then
    // stands after the colon), skipping unknown keys and their values; a
    // field already present is a duplicate. nullopt at the closing brace.
    std::optional<std::size_t> next_record_key(const RecordSpec& layout, const std::vector<bool>& present,
                                               std::string& scratch);
    // Object form at the closing brace: the first required field not
    // present is missing; otherwise the brace is consumed.
    void finish_record_object(const RecordSpec& layout, const std::vector<bool>& present);

    // --- objects in general --------------------------------------------------
    void begin_object(const char* expectation);
    // The next key, decoded (the reader then stands before the colon), or
    // nullopt at the closing brace, which is left in place.
    std::optional<std::string_view> next_key(std::string& scratch);
    void expect_colon();
    void end_object();  // consumes the closing brace

    // Skips one well-formed value of any depth with a stack of its own.
    void skip_value();

    // After the top-level value only whitespace may follow.
    void finish();

    // --- low level -----------------------------------------------------------
    // Skips whitespace; the next byte, or -1 at the end.
    int peek();
    std::size_t offset() const { return pos_; }
    JsonNumber read_number();  // at a '-' or digit

    void consume() { ++pos_; }  // the byte just peeked
    void enter();  // one more nesting level ("recursion limit exceeded" past the limit)
    void leave() { --depth_; }
    // Decodes a string whose opening quote was consumed.
    std::string_view read_string_body(std::string& scratch) { return parse_string_body(scratch); }

    [[noreturn]] void fail_syntax(const char* text);  // just after the peeked byte
    [[noreturn]] void fail_syntax_at(const char* text, std::size_t position);
    [[noreturn]] void fail_value(const std::string& text);  // at the cursor
    [[noreturn]] void fail_invalid_type(std::string_view expectation);  // describes the value ahead
    [[noreturn]] void fail_invalid_length(std::size_t count, std::string_view expectation);

    // "invalid type: {found}, expected {}" texts for a number already read.
    static std::string describe_number(const JsonNumber& n);

private:
    double read_float(const char* expectation);  // the f64 and f32 readers' body
    struct NumberScan {
        std::size_t start;
        bool negative, floating, overflow;
        std::uint64_t magnitude;
    };
    NumberScan scan_number();
    [[noreturn]] void fail_at(const std::string& text, std::size_t position);
    void parse_ident(const char* rest);
    std::string_view parse_string_body(std::string& scratch);
    void skip_string_body();
    std::uint32_t read_hex4();
    void decode_escape(std::string& scratch);

    std::string_view doc_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    bool first_[kMaxDepth + 2] = {};  // per open container: no member read yet
};

// Whole-document helper: reads one value with `fn` and checks that only
// whitespace follows.
template <class Fn>
auto read_json_document(std::string_view document, Fn&& fn) {
    JsonReader reader(document);
    if constexpr (std::is_void_v<decltype(fn(reader))>) {
        fn(reader);
        reader.finish();
    } else {
        auto value = fn(reader);
        reader.finish();
        return value;
    }
}

}  // namespace korvane::persist
