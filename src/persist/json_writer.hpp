// Compact JSON output for the model file: no whitespace between tokens,
// shortest round-trip float text, `null` for non-finite numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::persist {

// Shortest decimal text that reads back to the same f64, positional for
// decimal exponents -5..15, else d.ddde+E / d.ddde-E; `null` when not finite.
void append_f64(std::string& out, double value);
// The same for f32 (positional for -6..12). The digits read back to the same
// f32 through the reader's own rule (decimal -> nearest f64 -> nearest f32).
void append_f32(std::string& out, float value);
void append_u64(std::string& out, std::uint64_t value);
void append_i64(std::string& out, std::int64_t value);
// A JSON string: quotes, `\"`, `\\`, the short escapes for 0x08 0x09 0x0A
// 0x0C 0x0D, `\u00xx` for the other bytes below 0x20; all else raw.
void append_json_string(std::string& out, std::string_view text);

// The finite-number text of append_f64 (also used in reading errors).
std::string f64_text(double value);

// Builds one document in a growing buffer. Commas are inserted between the
// members of the current array or object; `key` precedes each object value.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);
    void key_i64(std::int64_t key);  // integer-keyed maps: "123":

    void null();
    void boolean(bool value);
    void f64(double value);
    void f32(float value);
    void u64(std::uint64_t value);
    void i64(std::int64_t value);
    void string(std::string_view value);

    std::string& out() { return out_; }

private:
    void before_value();

    std::string& out_;
    std::vector<std::uint8_t> first_;  // per open container: no member written yet
    bool after_key_ = false;
};

}  // namespace korvane::persist
