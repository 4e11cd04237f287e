// The model file's value kinds by C++ type: write_value and read_value for
// every type a persisted record holds (numbers, flags, strings, lists,
// pairs and triples, optional records, integer-keyed maps, nested records),
// and first_infinite, which finds a value the file cannot represent.
//
// Unsigned 64-bit values serve two kinds of the file ("usize" counts and
// "u64" masks or seeds); the caller passes the expectation text to read by.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "persist/json_reader.hpp"
#include "persist/json_writer.hpp"
#include "persist/record_fields.hpp"
#include "persist/virtual_feature_json.hpp"
#include "predict/category_maps.hpp"
#include "predict/vertical_prior.hpp"
#include "tree/decision_tree.hpp"

namespace korvane::persist {

// The nested records (tree_json.cpp, binned_json.cpp). Readers accept the
// object and the array form.
void write_tree(JsonWriter& w, const DecisionTree& tree);
DecisionTree read_tree(JsonReader& r);
void write_cat_lookup(JsonWriter& w, const CatLookup& lookup);
CatLookup read_cat_lookup(JsonReader& r);
void write_vertical_prior(JsonWriter& w, const VerticalPrior& prior);
VerticalPrior read_vertical_prior(JsonReader& r);
void write_binned_data(JsonWriter& w, const BinnedData& data);
BinnedData read_binned_data(JsonReader& r);

// ---- writing ------------------------------------------------------------------

// Declared up front so that each template finds the others whatever the
// nesting (lookup at the definition sees only what precedes it).
template <class T> void write_value(JsonWriter& w, const std::optional<T>& v);
template <class T> void write_value(JsonWriter& w, const std::vector<T>& v);
template <class A, class B> void write_value(JsonWriter& w, const std::pair<A, B>& v);
template <class T> void write_value(JsonWriter& w, const std::array<T, 3>& v);
template <class V> void write_value(JsonWriter& w, const std::map<std::int64_t, V>& m);
// Not a template, so overload resolution prefers it to the std::vector<T> form for this one type.
inline void write_value(JsonWriter& w, const std::vector<bool>& v);
inline void write_value(JsonWriter& w, const CfeTable& t);

// One overload per exact type. A type with none of its own, such as int, does not compile, because
// its conversions to bool, double and the integer types tie; a new member type therefore needs an
// overload here and a matching read_value below.
inline void write_value(JsonWriter& w, bool v) { w.boolean(v); }
inline void write_value(JsonWriter& w, double v) { w.f64(v); }
inline void write_value(JsonWriter& w, float v) { w.f32(v); }
// The unsigned widths widen to 64 bits without loss, and a std::uint8_t goes out as a number, not
// as a character. The width is not recorded in the file; the reader gets it from the member's
// type.
inline void write_value(JsonWriter& w, std::uint8_t v) { w.u64(v); }
inline void write_value(JsonWriter& w, std::uint16_t v) { w.u64(v); }
inline void write_value(JsonWriter& w, std::uint32_t v) { w.u64(v); }
inline void write_value(JsonWriter& w, std::uint64_t v) { w.u64(v); }
inline void write_value(JsonWriter& w, std::int8_t v) { w.i64(v); }
inline void write_value(JsonWriter& w, const std::string& v) { w.string(v); }
inline void write_value(JsonWriter& w, const DecisionTree& v) { write_tree(w, v); }
inline void write_value(JsonWriter& w, const CatLookup& v) { write_cat_lookup(w, v); }
inline void write_value(JsonWriter& w, const VerticalPrior& v) { write_vertical_prior(w, v); }
inline void write_value(JsonWriter& w, const BinnedData& v) { write_binned_data(w, v); }
// Also preferred to the std::vector<T> template, so these lists go to write_virtual_defs and not
// element by element through write_value.
inline void write_value(JsonWriter& w, const std::vector<VirtualFeatureDef>& v) { write_virtual_defs(w, v); }

template <class T>
void write_value(JsonWriter& w, const std::optional<T>& v) {
    // An empty optional becomes null, so inside a record its key is still written. Nested
    // optionals would not survive a round trip: an outer one holding an empty inner one also
    // writes null, which reads back as an empty outer one.
    if (v) {
        write_value(w, *v);
    } else {
        w.null();
    }
}

inline void write_value(JsonWriter& w, const std::vector<bool>& v) {
    w.begin_array();
    for (bool b : v) w.boolean(b);
    w.end_array();
}

template <class T>
void write_value(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& x : v) write_value(w, x);
    w.end_array();
}

template <class A, class B>
void write_value(JsonWriter& w, const std::pair<A, B>& v) {
    // A pair has no field names in the file: position alone tells first from second, so the order
    // here must match read_value for pairs, which takes position 0 as first.
    w.begin_array();
    write_value(w, v.first);
    write_value(w, v.second);
    w.end_array();
}

template <class T>
void write_value(JsonWriter& w, const std::array<T, 3>& v) {
    // Same form as a list. The length of three is not stored; the reader asks for a tuple of
    // exactly that size.
    w.begin_array();
    for (const T& x : v) write_value(w, x);
    w.end_array();
}

// A fold-evidence table as an integer-keyed map of [count, [sums]].
inline void write_value(JsonWriter& w, const CfeTable& t) {
    w.begin_object();
    for (std::size_t i = 0; i < t.size(); ++i) {
        w.key_i64(t.key_at(i));
        // The outer array holds the count and then the inner array of sums, the order in which
        // read_value for CfeEntry takes them back. Two sums under key 5 give "5": [count, [s0,
        // s1]].
        w.begin_array();
        w.f64(t.count_at(i));
        w.begin_array();
        for (double v : t.sums_at(i)) w.f64(v);
        w.end_array();
        w.end_array();
    }
    w.end_object();
}

// Integer-keyed maps: entries in the map's own (ascending) order.
template <class V>
void write_value(JsonWriter& w, const std::map<std::int64_t, V>& m) {
    w.begin_object();
    for (const auto& [key, value] : m) {
        w.key_i64(key);
        write_value(w, value);
    }
    w.end_object();
}

// Writes a record in object form from its walker.
template <class Record, class Walk>
void write_record(JsonWriter& w, const Record& record, Walk&& walk) {
    w.begin_object();
    // The walker's order is the order in the file. FieldOptions are ignored here, so a field that
    // may be absent on reading is still written, even when it holds its default.
    walk(record, [&](std::string_view name, const auto& member, FieldOptions) {
        w.key(name);
        write_value(w, member);
    });
    w.end_object();
}

// ---- reading ------------------------------------------------------------------

template <class T> void read_value(JsonReader& r, std::optional<T>& v, const char* e);
template <class T> void read_value(JsonReader& r, std::vector<T>& v, const char* e);
template <class A, class B> void read_value(JsonReader& r, std::pair<A, B>& v, const char* e);
template <class T> void read_value(JsonReader& r, std::array<T, 3>& v, const char* e);
template <class V> void read_value(JsonReader& r, std::map<std::int64_t, V>& m, const char* e);
inline void read_value(JsonReader& r, std::vector<bool>& v, const char*);
inline void read_value(JsonReader& r, CfeEntry& v, const char* e);
inline void read_value(JsonReader& r, CfeTable& t, const char* e);

inline void read_value(JsonReader& r, bool& v, const char*) { v = r.read_bool(); }
inline void read_value(JsonReader& r, double& v, const char*) { v = r.read_f64(); }
inline void read_value(JsonReader& r, float& v, const char*) { v = r.read_f32(); }
inline void read_value(JsonReader& r, std::uint8_t& v, const char*) { v = r.read_u8(); }
inline void read_value(JsonReader& r, std::uint16_t& v, const char*) { v = r.read_u16(); }
inline void read_value(JsonReader& r, std::uint32_t& v, const char*) { v = r.read_u32(); }
// The one overload that uses the expectation text itself; the containers only hand it down. A list
// of optional 64-bit values thus still reports the text chosen for its field. UINT64_MAX as the
// limit leaves the whole range open.
inline void read_value(JsonReader& r, std::uint64_t& v, const char* e) { v = r.read_unsigned(UINT64_MAX, e); }
inline void read_value(JsonReader& r, std::int8_t& v, const char*) { v = r.read_i8(); }
inline void read_value(JsonReader& r, std::string& v, const char*) { v = r.read_string(); }
inline void read_value(JsonReader& r, DecisionTree& v, const char*) { v = read_tree(r); }
inline void read_value(JsonReader& r, CatLookup& v, const char*) { v = read_cat_lookup(r); }
inline void read_value(JsonReader& r, VerticalPrior& v, const char*) { v = read_vertical_prior(r); }
inline void read_value(JsonReader& r, BinnedData& v, const char*) { v = read_binned_data(r); }
inline void read_value(JsonReader& r, std::vector<VirtualFeatureDef>& v, const char*) { v = read_virtual_defs(r); }

template <class T>
void read_value(JsonReader& r, std::optional<T>& v, const char* e) {
    // Null must be tried first, since the value's own reader would take it as a wrong type.
    if (r.read_null()) {
        v.reset();
        return;
    }
    // The value is read into a local and moved in at the end, so v never holds a half-read value.
    // This needs T to be default-constructible, as the list and map readers do.
    T inner{};
    read_value(r, inner, e);
    v = std::move(inner);
}

inline void read_value(JsonReader& r, std::vector<bool>& v, const char*) {
    // Cleared first so that the file's list replaces earlier contents instead of being appended to
    // them.
    v.clear();
    r.read_list([&] { v.push_back(r.read_bool()); });
}

template <class T>
void read_value(JsonReader& r, std::vector<T>& v, const char* e) {
    v.clear();
    r.read_list([&] {
        // A fresh x for each element, so nothing left from the one before, or moved out of it, can
        // show through.
        T x{};
        read_value(r, x, e);
        v.push_back(std::move(x));
    });
}

template <class A, class B>
void read_value(JsonReader& r, std::pair<A, B>& v, const char* e) {
    // Both arms are void calls, picked by position: k = 0 fills first, k = 1 fills second. The
    // expectation text goes to both, so a pair cannot use a different text for each half.
    r.read_tuple(2, [&](std::size_t k) { k == 0 ? read_value(r, v.first, e) : read_value(r, v.second, e); });
}

template <class T>
void read_value(JsonReader& r, std::array<T, 3>& v, const char* e) {
    r.read_tuple(3, [&](std::size_t k) { read_value(r, v[k], e); });
}

inline void read_value(JsonReader& r, CfeEntry& v, const char* e) {
    // The assignment yields a double while read_value returns void; the void cast gives both arms
    // of the conditional the same type. The sums go through the list reader, which clears them
    // first.
    r.read_tuple(2, [&](std::size_t k) { k == 0 ? void(v.count = r.read_f64()) : read_value(r, v.sums, e); });
}

// A key that occurs twice keeps its later value.
inline void read_value(JsonReader& r, CfeTable& t, const char* e) {
    // Entries are gathered in file order and the table is built from them in one step, so t keeps
    // its old contents until the whole map has been read. Keys 3, 1, 3 produce three entries here;
    // the repeated 3 is passed on to the CfeTable constructor, not merged in this loop.
    std::vector<std::pair<std::int64_t, CfeEntry>> entries;
    r.read_i64_map([&](std::int64_t key) {
        CfeEntry entry;
        read_value(r, entry, e);
        entries.emplace_back(key, std::move(entry));
    });
    t = CfeTable(std::move(entries));
}

// A key that occurs twice keeps its later value.
template <class V>
void read_value(JsonReader& r, std::map<std::int64_t, V>& m, const char* e) {
    m.clear();
    r.read_i64_map([&](std::int64_t key) {
        V value{};
        read_value(r, value, e);
        // insert_or_assign is what makes the later value win: with key 4 given first as a and then
        // as b, the map ends with b, where insert or emplace would have kept a.
        m.insert_or_assign(key, std::move(value));
    });
}

// Reads a record in object or array form from its walker; an absent
// defaulted field keeps the zero value the record was constructed with.
template <class Record, class Walk>
Record read_record_value(JsonReader& r, const RecordSpec& layout, Walk&& walk) {
    // The layout and the walker must describe the same fields in the same order. The reader deals
    // only in positions k, found through the layout, and with_field turns k into a member through
    // the walker; if the two differed, a value would land in another member.
    Record record{};
    r.read_record(
        layout,
        [&](std::size_t k) {
            with_field(record, k, walk, [&](std::string_view, auto& member, FieldOptions o) {
                // Only here does a field's option reach the value reader: u64_expectation is the
                // text that a 64-bit value in this field, at whatever depth, is read by.
                read_value(r, member, o.u64_expectation);
            });
        },
        [&](std::size_t k) {
            with_field(record, k, walk, [&](std::string_view, auto& member, FieldOptions) {
                // Puts field k back to its value-initialised state: zero, empty or no value. The
                // reference has to be stripped because decltype(member) is a reference type, which
                // cannot be created with empty braces.
                member = std::remove_reference_t<decltype(member)>{};
            });
        });
    return record;
}

// ---- values the file cannot represent ----------------------------------------

// Appends to `path` the place of the first infinite floating-point value
// (".name" for a field, "[i]" for a list element, "[\"key\"]" for a map
// entry) and returns true; false when every value is finite or NaN.
bool first_infinite(const VirtualFeatureDef& def, std::string& path);
bool first_infinite(const DecisionTree& tree, std::string& path);
bool first_infinite(const CatLookup& lookup, std::string& path);
bool first_infinite(const VerticalPrior& prior, std::string& path);
bool first_infinite(const BinnedData& data, std::string& path);

template <class T> bool first_infinite(const std::optional<T>& v, std::string& path);
template <class T> bool first_infinite(const std::vector<T>& v, std::string& path);
template <class A, class B> bool first_infinite(const std::pair<A, B>& v, std::string& path);
template <class T> bool first_infinite(const std::array<T, 3>& v, std::string& path);
template <class V> bool first_infinite(const std::map<std::int64_t, V>& m, std::string& path);

// The number overloads leave path alone, as a bare number has no inner place to name. Whoever
// holds the number adds the step to the path before or after asking.
inline bool first_infinite(double v, std::string&) { return std::isinf(v); }
inline bool first_infinite(float v, std::string&) { return std::isinf(v); }
inline bool first_infinite(const CfeTable& t, std::string& path);

// Integers and flags cannot be infinite. Without this exact match an integer argument would be
// ambiguous between the double and float overloads.
template <class T>
    requires std::is_integral_v<T>
bool first_infinite(T, std::string&) {
    return false;
}
inline bool first_infinite(const std::string&, std::string&) { return false; }
inline bool first_infinite(const std::vector<bool>&, std::string&) { return false; }

template <class T>
bool first_infinite(const std::optional<T>& v, std::string& path) {
    // An empty optional has nothing to check and stops at the first operand. An optional adds no
    // step to the path, so the value is reported under its holder's place.
    return v && first_infinite(*v, path);
}

template <class T>
bool first_infinite(const std::vector<T>& v, std::string& path) {
    // Number lists are scanned without building a path per element: the
    // check also runs at the end of every fit, over the bins' large lists.
    if constexpr (std::is_integral_v<T>) {
        return false;
    } else if constexpr (std::is_floating_point_v<T>) {
        // The index is turned into text only once something is found. For {1, inf, 3} the iterator
        // difference is 1, so a path of ".x" becomes ".x[1]".
        const auto bad = std::find_if(v.begin(), v.end(), [](T x) { return std::isinf(x); });
        if (bad == v.end()) return false;
        path += '[';
        path += std::to_string(bad - v.begin());
        path += ']';
        return true;
    } else {
        for (std::size_t i = 0; i < v.size(); ++i) {
            // The step is added before the call so that deeper steps follow it, and cut off again
            // when the element is clear. On success it stays: an infinity in the first number of
            // the third inner list of x gives ".x[2][0]".
            std::size_t mark = path.size();
            path += '[';
            path += std::to_string(i);
            path += ']';
            if (first_infinite(v[i], path)) return true;
            path.resize(mark);
        }
        return false;
    }
}

template <class A, class B>
bool first_infinite(const std::pair<A, B>& v, std::string& path) {
    // The || stops at the first hit, so at most one place is added to the path. The path names the
    // pair as a whole, without saying which half it was.
    return first_infinite(v.first, path) || first_infinite(v.second, path);
}

template <class T>
bool first_infinite(const std::array<T, 3>& v, std::string& path) {
    // As for pairs, the elements are tried in order and the path gets no index.
    return first_infinite(v[0], path) || first_infinite(v[1], path) || first_infinite(v[2], path);
}

template <class V>
bool first_infinite(const std::map<std::int64_t, V>& m, std::string& path) {
    for (const auto& [key, value] : m) {
        // Keys come in ascending order, so the place reported is the one with the lowest key. A
        // key of -1 adds ["-1"], which is removed again if its value holds no infinity.
        std::size_t mark = path.size();
        path += "[\"";
        path += std::to_string(key);
        path += "\"]";
        if (first_infinite(value, path)) return true;
        path.resize(mark);
    }
    return false;
}

inline bool first_infinite(const CfeTable& t, std::string& path) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        const std::size_t mark = path.size();
        path += "[\"";
        path += std::to_string(t.key_at(i));
        path += "\"]";
        // The count is tested while the path ends at the key, so an infinite count under key 7 is
        // reported as ["7"], and an infinite third sum as ["7"].sums[2].
        if (first_infinite(t.count_at(i), path)) return true;
        path += ".sums";
        const std::span<const double> sums = t.sums_at(i);
        for (std::size_t k = 0; k < sums.size(); ++k)
            if (std::isinf(sums[k])) {
                path += '[';
                path += std::to_string(k);
                path += ']';
                return true;
            }
        // Cuts both the key and ".sums", as mark was taken before either was added.
        path.resize(mark);
    }
    return false;
}

template <class Record, class Walk>
bool first_infinite_field(const Record& record, Walk&& walk, std::string& path) {
    bool found = false;
    walk(record, [&](std::string_view name, const auto& member, FieldOptions) {
        // The walker has no way to stop early, so it still visits the remaining fields after a
        // hit. This check makes them do nothing; otherwise they would add to the finished path.
        if (found) return;
        std::size_t mark = path.size();
        path += ".";
        path += name;
        if (first_infinite(member, path)) {
            found = true;
            return;
        }
        path.resize(mark);
    });
    return found;
}

}  // namespace korvane::persist
