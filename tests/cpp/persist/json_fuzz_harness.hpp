// One schema that touches every reader path (all value kinds, both record
// forms, maps, optional values, tuples, derived-feature definitions and
// skipped unknown keys), shared by the fuzz target and the test that
// replays its corpus. Whatever reads successfully is written back and read
// again, and must come back the same.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persist/json_reader.hpp"
#include "persist/json_writer.hpp"
#include "persist/virtual_feature_json.hpp"

namespace korvane::fuzz_json {

// Element type of Doc::inners. Neither field has a default rule in kInnerFields, so input that
// leaves one out is an error and the zeros here are only starting values.
struct Inner {
    std::uint32_t a = 0;
    double b = 0.0;
};

// The zero initialisers are part of the reading rules: the absent-field callback in read_doc does
// nothing, so a defaulted field missing from the input keeps what is set here.
struct Doc {
    std::uint64_t count = 0;
    std::vector<double> values;
    float ratio = 0.0f;
    std::int8_t small = 0;
    bool flag = false;
    std::string name;
    // Empty stands for two inputs, an explicit null and, in the object form, a missing key.
    // write_doc writes both as null, so they come back equal.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> pair;
    std::array<std::uint16_t, 3> triple{};
    std::map<std::int64_t, double> map;
    std::vector<Inner> inners;
    std::vector<VirtualFeatureDef> defs;
    std::uint8_t byte = 0;
};

// The position in this table is the number that read_inner gets from read_record: 0 for a, 1 for
// b.
inline constexpr persist::FieldSpec kInnerFields[] = {{"a"}, {"b"}};
inline constexpr persist::RecordSpec kInnerSpec{"struct Inner", "struct Inner with 2 elements", kInnerFields};

// The positions here are the case numbers in read_doc and the element order of the array form.
// Inserting a field in the middle shifts the cases after it, and the keys in write_doc must match
// these names. A field without a rule is required.
inline constexpr persist::FieldSpec kDocFields[] = {
    {"count"},
    {"values"},
    {"ratio", persist::FieldRule::defaulted},
    {"small"},
    {"flag"},
    {"name", persist::FieldRule::defaulted},
    {"pair", persist::FieldRule::defaulted_in_object_only},
    {"triple"},
    {"map"},
    {"inners"},
    {"defs"},
    {"byte", persist::FieldRule::defaulted},
};
// The second text goes into length errors of the array form. Its count is written by hand and has
// to follow kDocFields.
inline constexpr persist::RecordSpec kDocSpec{"struct Doc", "struct Doc with 12 elements", kDocFields};

inline Inner read_inner(persist::JsonReader& r) {
    Inner v;
    // The casts to void only discard the values of the two assignments; what matters is that the
    // chosen arm consumes one number.
    r.read_record(
        kInnerSpec, [&](std::size_t k) { k == 0 ? void(v.a = r.read_u32()) : void(v.b = r.read_f64()); },
        [](std::size_t) {});
    return v;
}

inline Doc read_doc(persist::JsonReader& r) {
    Doc d;
    r.read_record(
        kDocSpec,
        [&](std::size_t k) {
            // A case has to consume exactly one value, because the reader goes on to look for a
            // comma or the closing bracket right after it.
            switch (k) {
                case 0: d.count = r.read_u64(); break;
                case 1: r.read_list([&] { d.values.push_back(r.read_f64()); }); break;
                case 2: d.ratio = r.read_f32(); break;
                case 3: d.small = r.read_i8(); break;
                case 4: d.flag = r.read_bool(); break;
                case 5: d.name = r.read_string(); break;
                case 6:
                    // read_null consumes the input only if it finds null; otherwise the value is
                    // still there for read_tuple.
                    if (r.read_null()) {
                        d.pair.reset();
                    } else {
                        std::pair<std::uint64_t, std::uint64_t> p;
                        // The tuple must hold exactly two numbers, so [1] and [1,2,3] are both
                        // errors. m is 0 for the first and 1 for the second.
                        r.read_tuple(2, [&](std::size_t m) { (m == 0 ? p.first : p.second) = r.read_size(); });
                        d.pair = p;
                    }
                    break;
                case 7: r.read_tuple(3, [&](std::size_t m) { d.triple[m] = r.read_u16(); }); break;
                // Plain assignment lets the last of several equal keys win: 7 given twice leaves
                // one entry, which is then written once.
                case 8: r.read_i64_map([&](std::int64_t key) { d.map[key] = r.read_f64(); }); break;
                case 9: r.read_list([&] { d.inners.push_back(read_inner(r)); }); break;
                case 10: d.defs = persist::read_virtual_defs(r); break;
                // Takes index 11, the last field in kDocFields.
                default: d.byte = r.read_u8(); break;
            }
        },
        [](std::size_t) {});  // members start at their zero values
    return d;
}

// Writes the object form with all twelve fields, defaulted ones included, so reading the result
// back does not depend on the default rules.
inline void write_doc(persist::JsonWriter& w, const Doc& d) {
    w.begin_object();
    w.key("count");
    w.u64(d.count);
    w.key("values");
    w.begin_array();
    for (double v : d.values) w.f64(v);
    w.end_array();
    w.key("ratio");
    // An input such as 1e39 has become an infinity by now. It does not come back as one, and
    // same_f64 accepts NaN in its place.
    w.f32(d.ratio);
    w.key("small");
    w.i64(d.small);
    w.key("flag");
    w.boolean(d.flag);
    w.key("name");
    w.string(d.name);
    w.key("pair");
    if (d.pair) {
        w.begin_array();
        w.u64(d.pair->first);
        w.u64(d.pair->second);
        w.end_array();
    } else {
        w.null();
    }
    w.key("triple");
    w.begin_array();
    for (auto t : d.triple) w.u64(t);
    w.end_array();
    w.key("map");
    w.begin_object();
    // The map iterates in ascending key order, so the text does not depend on the order of keys in
    // the input.
    for (const auto& [k, v] : d.map) {
        w.key_i64(k);
        w.f64(v);
    }
    w.end_object();
    w.key("inners");
    w.begin_array();
    for (const auto& in : d.inners) {
        w.begin_object();
        w.key("a");
        w.u64(in.a);
        w.key("b");
        w.f64(in.b);
        w.end_object();
    }
    w.end_array();
    w.key("defs");
    persist::write_virtual_defs(w, d.defs);
    w.key("byte");
    w.u64(d.byte);
    w.end_object();
}

// Written non-finite values come back as NaN (null).
inline bool same_f64(double a, double b) {
    // The arguments are not interchangeable: a is the value before writing, b the one read back.
    // An infinite a with a NaN b passes, the reverse does not.
    if (!std::isfinite(a)) return std::isnan(b);
    // Comparing bits tells -0.0 from 0.0, which == would treat as equal, so a lost sign is
    // noticed.
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Compares the written text, which avoids a comparison for each kind of definition. A member that
// the writer leaves out would go unnoticed here.
inline bool same_defs(const std::vector<VirtualFeatureDef>& a, const std::vector<VirtualFeatureDef>& b) {
    std::string sa, sb;
    persist::JsonWriter wa(sa), wb(sb);
    persist::write_virtual_defs(wa, a);
    persist::write_virtual_defs(wb, b);
    return sa == sb;
}

inline bool same(const Doc& a, const Doc& b) {
    // The sizes are compared first because the loops below index and iterate b by the length of a.
    if (a.count != b.count || a.small != b.small || a.flag != b.flag || a.name != b.name || a.pair != b.pair ||
        a.triple != b.triple || a.byte != b.byte || a.values.size() != b.values.size() ||
        a.map.size() != b.map.size() || a.inners.size() != b.inners.size())
        return false;
    // Widening a float to double is exact, so the bit comparison still holds for ratio.
    if (!same_f64(a.ratio, b.ratio)) return false;
    for (std::size_t i = 0; i < a.values.size(); ++i)
        if (!same_f64(a.values[i], b.values[i])) return false;
    // With equal sizes and both maps sorted by key, stepping the iterators together pairs up the
    // entries.
    for (auto ia = a.map.begin(), ib = b.map.begin(); ia != a.map.end(); ++ia, ++ib)
        if (ia->first != ib->first || !same_f64(ia->second, ib->second)) return false;
    for (std::size_t i = 0; i < a.inners.size(); ++i)
        if (a.inners[i].a != b.inners[i].a || !same_f64(a.inners[i].b, b.inners[i].b)) return false;
    return same_defs(a.defs, b.defs);
}

// Every error names a position inside the input (or its end).
inline void check_error(const persist::JsonError& e, std::string_view doc) {
    const std::string& what = e.message();
    if (what.find(" at line ") == std::string::npos || e.line() == 0 || e.line() > doc.size() + 1 ||
        e.column() > doc.size())
        std::abort();
}

// Runs one input through the schema reader (with the write-and-read-back
// check) and through the generic skipper. Returns how many of the two read
// the input successfully.
inline int run_one(std::string_view doc) {
    // The two passes are independent, so the result can be 0, 1 or 2. The document 3 gives 1: it
    // is no record for the schema, but the skipper accepts it.
    int ok = 0;
    try {
        Doc d = persist::read_json_document(doc, read_doc);
        std::string out;
        persist::JsonWriter w(out);
        write_doc(w, d);
        Doc back = persist::read_json_document(out, read_doc);
        if (!same(d, back)) std::abort();
        ++ok;
    } catch (const persist::JsonError& e) {
        check_error(e, doc);
    }
    try {
        persist::JsonReader r(doc);
        r.skip_value();
        // skip_value stops after one value. Without finish, an input such as "1 2" would count as
        // read.
        r.finish();
        ++ok;
    } catch (const persist::JsonError& e) {
        check_error(e, doc);
    }
    return ok;
}

}  // namespace korvane::fuzz_json
