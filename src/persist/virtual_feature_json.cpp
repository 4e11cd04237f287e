/*
 * Converts derived-feature definitions between their variant type and a one-key JSON object. A
 * definition's variant index selects its name for writing, and on reading the name is looked up to
 * get the index back, which then selects the type to build. One field list per variant serves both
 * directions, so key names and their order are stated once. A definition is read straight from the
 * parser's position, and the callers share the handling of its braces.
 */
#include "persist/virtual_feature_json.hpp"

#include <array>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvane::persist {

namespace {

// The order must be that of the alternatives in VirtualFeatureDef: def.index() is used as a
// subscript here, and the position of a name found here selects the alternative to read.
constexpr std::array<std::string_view, 16> kVariantNames = {
    "Identity", "Ratio",    "Diff",     "Product",  "HingePos", "HingeNeg", "GatedAbove", "GatedBelow",
    "CatMeanBy", "CatDevBy", "CatStdBy", "Log1p",   "SqrtAbs",  "Square",   "Walsh2",     "Walsh3"};

// Each struct variant's fields in file order: fn(key, member) once per
// field, with the member const or not as the record is.
template <class V, class Fn>
void fields(V& v, Fn&& fn) {
    using T = std::remove_const_t<V>;
    // The comma operator runs the calls from left to right, which fixes the order of keys when
    // writing and the meaning of each position when the array form is read. Reordering the calls
    // changes the file format.
    if constexpr (std::is_same_v<T, vf::Ratio>) {
        fn("i", v.i), fn("j", v.j), fn("eps_floor", v.eps_floor);
    } else if constexpr (std::is_same_v<T, vf::Diff> || std::is_same_v<T, vf::Product>) {
        fn("i", v.i), fn("j", v.j);
    } else if constexpr (std::is_same_v<T, vf::HingePos> || std::is_same_v<T, vf::HingeNeg>) {
        fn("i", v.i), fn("threshold", v.threshold);
    } else if constexpr (std::is_same_v<T, vf::GatedAbove> || std::is_same_v<T, vf::GatedBelow>) {
        fn("gate_i", v.gate_i), fn("value_j", v.value_j), fn("threshold", v.threshold);
    } else if constexpr (std::is_same_v<T, vf::CatMeanBy> || std::is_same_v<T, vf::CatStdBy>) {
        // The key is "default", a C++ keyword, so the member has a different name.
        fn("num_i", v.num_i), fn("cat_j", v.cat_j), fn("levels", v.levels), fn("values", v.values),
            fn("default", v.default_value);
    } else if constexpr (std::is_same_v<T, vf::CatDevBy>) {
        fn("num_i", v.num_i), fn("cat_j", v.cat_j), fn("levels", v.levels), fn("means", v.means),
            fn("default_mean", v.default_mean);
    } else if constexpr (std::is_same_v<T, vf::Log1p>) {
        fn("i", v.i), fn("shift", v.shift);
    } else if constexpr (std::is_same_v<T, vf::SqrtAbs> || std::is_same_v<T, vf::Square>) {
        fn("i", v.i);
    } else if constexpr (std::is_same_v<T, vf::Walsh2>) {
        fn("i", v.i), fn("threshold_i", v.threshold_i), fn("j", v.j), fn("threshold_j", v.threshold_j);
    } else {
        // Makes a variant left out of the chain fail to compile instead of being treated as
        // Walsh3. Identity is not listed either, so callers must keep it away from this function.
        static_assert(std::is_same_v<T, vf::Walsh3>);
        fn("i", v.i), fn("threshold_i", v.threshold_i), fn("j", v.j), fn("threshold_j", v.threshold_j),
            fn("k", v.k), fn("threshold_k", v.threshold_k);
    }
}

void write_member(JsonWriter& w, std::uint32_t v) { w.u64(v); }
void write_member(JsonWriter& w, double v) { w.f64(v); }
void write_member(JsonWriter& w, const std::vector<double>& v) {
    w.begin_array();
    for (double x : v) w.f64(x);
    w.end_array();
}

void read_member(JsonReader& r, std::uint32_t& v) { v = r.read_u32(); }
void read_member(JsonReader& r, double& v) { v = r.read_f64(); }
void read_member(JsonReader& r, std::vector<double>& v) {
    // Appends without clearing, so v must be empty on entry; read_struct_variant ensures that by
    // starting from V value{}.
    r.read_list([&] { v.push_back(r.read_f64()); });
}

template <class V>
V read_struct_variant(JsonReader& r, std::size_t index) {
    V value{};
    // Six is the largest number of fields, that of Walsh3. The walk below stores without a bounds
    // check, so a variant with more fields needs a larger array.
    std::array<FieldSpec, 6> layouts{};
    std::size_t n = 0;
    fields(value, [&](std::string_view key, auto&) { layouts[n++] = FieldSpec{key, FieldRule::required}; });
    const std::string name(kVariantNames[index]);
    const std::string expectation = "struct variant VirtualFeatureDef::" + name;
    // The count comes from the walk: Ratio gives "with 3 elements", SqrtAbs "with 1 element".
    const std::string array_expectation =
        expectation + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
    // The span covers only the n slots in use, so the blank ones do not count as fields. It points
    // into layouts, which must live until read_record returns.
    RecordSpec layout{expectation, array_expectation, std::span<const FieldSpec>(layouts.data(), n)};
    r.read_record(
        layout,
        [&](std::size_t k) {
            std::size_t at = 0;
            fields(value, [&](std::string_view, auto& member) {
                // The counter goes up for each field visited, so only the k-th is read: for Ratio
                // and k = 2, i and j are passed over and eps_floor is filled.
                if (at++ == k) read_member(r, member);
            });
        },
        [](std::size_t) {});  // every field is required
    return value;
}

template <std::size_t... I>
VirtualFeatureDef read_by_index(JsonReader& r, std::size_t index, std::index_sequence<I...>) {
    // Turns the run-time index into a type. The fold tests I + 1 for each I, and only the matching
    // arm reads: index 3 matches at I = 2 and builds a Product. The sequence starts at 1, so
    // Identity is never instantiated here; an index without a match would return the
    // default-constructed def.
    VirtualFeatureDef def;
    ((index == I + 1
          ? (void)(def = read_struct_variant<std::variant_alternative_t<I + 1, VirtualFeatureDef>>(r, index))
          : (void)0),
     ...);
    return def;
}

}  // namespace

int virtual_def_variant_index(std::string_view name) {
    for (std::size_t k = 0; k < kVariantNames.size(); ++k)
        if (kVariantNames[k] == name) return static_cast<int>(k);
    return -1;
}

std::string unknown_virtual_feature_variant(std::string_view name) {
    std::string s = "unknown variant `";
    s += name;
    s += "`, expected one of ";
    for (std::size_t k = 0; k < kVariantNames.size(); ++k) {
        if (k) s += ", ";
        s += "`";
        s += kVariantNames[k];
        s += "`";
    }
    return s;
}

void write_virtual_def(JsonWriter& w, const VirtualFeatureDef& def) {
    w.begin_object();
    // def must hold a value: a valueless variant reports variant_npos, which is no valid
    // subscript.
    w.key(kVariantNames[def.index()]);
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // Identity is a bare number, as in {"Identity": 4}, while other variants nest an
            // object, as in {"SqrtAbs": {"i": 4}}.
            if constexpr (std::is_same_v<V, vf::Identity>) {
                w.u64(v.i);
            } else {
                w.begin_object();
                fields(v, [&](std::string_view key, const auto& member) {
                    w.key(key);
                    write_member(w, member);
                });
                w.end_object();
            }
        },
        def);
    w.end_object();
}

void write_virtual_defs(JsonWriter& w, const std::vector<VirtualFeatureDef>& defs) {
    w.begin_array();
    for (const auto& d : defs) write_virtual_def(w, d);
    w.end_array();
}

VirtualFeatureDef read_virtual_def_fields(JsonReader& r) {
    int c = r.peek();
    // The opening brace is already consumed, so a closing one here means an empty object, which
    // names no variant.
    if (c == -1) r.fail_syntax("EOF while parsing an object");
    if (c == '}') r.fail_syntax("expected value");
    if (c != '"') r.fail_syntax("key must be a string");
    r.consume();
    // Declared outside the call because name may view its buffer; it has to live as long as name
    // is used.
    std::string scratch;
    std::string_view name = r.read_string_body(scratch);
    int index = virtual_def_variant_index(name);
    // The lines below use index as a valid position, so they rely on fail_value not returning.
    if (index < 0) r.fail_value(unknown_virtual_feature_variant(name));
    r.expect_colon();
    if (index == 0) return vf::Identity{r.read_u32()};
    return read_by_index(r, static_cast<std::size_t>(index),
                         std::make_index_sequence<std::variant_size_v<VirtualFeatureDef> - 1>{});
}

std::vector<VirtualFeatureDef> read_virtual_defs(JsonReader& r) {
    std::vector<VirtualFeatureDef> defs;
    r.begin_array(expect::sequence);
    while (r.next_element()) {
        int c = r.peek();
        if (c == '{') {
            // enter and leave bracket one object; a path that goes on to the next element must
            // call both.
            r.enter();
            r.consume();
            defs.push_back(read_virtual_def_fields(r));
            c = r.peek();
            if (c == -1) r.fail_syntax("EOF while parsing an object");
            if (c != '}') r.fail_syntax("expected value");  // a second key
            r.consume();
            r.leave();
        } else if (c == '"') {
            // A bare string names a variant without its content, so this branch ends in an error
            // for every name. A known name is told which form was expected: a newtype for
            // Identity, a struct for the rest.
            r.consume();
            std::string scratch;
            std::string_view name = r.read_string_body(scratch);
            int index = virtual_def_variant_index(name);
            if (index < 0) r.fail_value(unknown_virtual_feature_variant(name));
            r.fail_value(index == 0 ? "invalid type: unit variant, expected newtype variant"
                                    : "invalid type: unit variant, expected struct variant");
        } else {
            r.fail_syntax("expected value");
        }
    }
    r.end_array();
    return defs;
}

}  // namespace korvane::persist
