// The model record: 147 hyper-parameters, 46 internal settings and 37 fields
// of fitted state, all generated from the one list in model_fields.hpp.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "model/model_fields.hpp"
#include "predict/category_maps.hpp"
#include "predict/vertical_prior.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// Field types whose spelling would otherwise hold a comma.
using F64List = std::vector<double>;
using F64ListList = std::vector<std::vector<double>>;
using BoolList = std::vector<bool>;
using I8List = std::vector<int8_t>;
using U32List = std::vector<uint32_t>;
using U64List = std::vector<uint64_t>;
using U64ListList = std::vector<std::vector<uint64_t>>;
using U64Pair = std::pair<uint64_t, uint64_t>;
using U64PairList = std::vector<U64Pair>;
using U64Triple = std::array<uint64_t, 3>;
using U64TripleList = std::vector<U64Triple>;
using CfeTableList = std::vector<CfeTable>;
using CategoryMapList = std::vector<CategoryMap>;
using TreeList = std::vector<DecisionTree>;
using OptionalBinned = std::optional<BinnedData>;

// How the Python layer converts a constructor argument.
enum class ParamConversion : uint8_t {
    Float,             // the interpreter's float conversion
    Unsigned,          // int or __index__, 0 .. 2^64-1
    Byte,              // signed integer conversion, then 0 .. 255
    Bool,              // bool or NumPy bool
    Str,               // str, stored as UTF-8
    FloatList,         // sequence of floats (a str refused)
    BoolList,          // sequence of bools
    I8List,            // sequence of integers -128 .. 127
    U32List,           // sequence of integers 0 .. 4294967295
    OptionalUnsigned,  // None or an unsigned integer
};

enum class FieldKind : uint8_t { HyperParameter, InternalSetting, Fitted };

// Whether a model file must hold the field (Req) or may leave it out (Dflt).
enum class Presence : uint8_t { Req, Dflt };

// The rules new_model applies to the converted constructor values.
namespace rule {

struct Unchanged {
    template <class T>
    T operator()(T v) const { return v; }
};
// Clamped to [lo, hi]; NaN kept.
struct Clamp {
    double lo, hi;
    double operator()(double v) const { return v < lo ? lo : (v > hi ? hi : v); }
};
// Clamped to [lo, hi]; NaN becomes nan_value.
struct ClampNanTo {
    double lo, hi, nan_value;
    double operator()(double v) const {
        return std::isnan(v) ? nan_value : (v < lo ? lo : (v > hi ? hi : v));
    }
};
// max(v, c); NaN becomes c.
struct AtLeast {
    double c;
    double operator()(double v) const { return std::isnan(v) || v < c ? c : v; }
};
struct AtLeastInt {
    uint64_t c;
    template <class T>
    T operator()(T v) const { return v < c ? T(c) : v; }
};
struct AtMostInt {
    uint64_t c;
    template <class T>
    T operator()(T v) const { return v > c ? T(c) : v; }
};
struct ClampInt {
    uint64_t lo, hi;
    template <class T>
    T operator()(T v) const { return v < lo ? T(lo) : (v > hi ? T(hi) : v); }
};
// 0 stays 0, 1 becomes 2 (one fold cannot order anything), else at most 16.
struct FoldOrdered {
    uint64_t operator()(uint64_t v) const { return v == 1 ? 2 : std::min<uint64_t>(v, 16); }
};
// 0 becomes 1, else at most 256.
struct CorrectiveBlocks {
    uint64_t operator()(uint64_t v) const { return v == 0 ? 1 : std::min<uint64_t>(v, 256); }
};
// No seed given is stored as seed 0.
struct NoneIsZero {
    uint64_t operator()(std::optional<uint64_t> v) const { return v.value_or(0); }
};

constexpr Unchanged unchanged() { return {}; }
constexpr Clamp clamp(double lo, double hi) { return {lo, hi}; }
constexpr ClampNanTo clamp_nan_to(double lo, double hi, double nan_value) {
    return {lo, hi, nan_value};
}
constexpr AtLeast at_least(double c) { return {c}; }
constexpr AtLeastInt at_least_int(uint64_t c) { return {c}; }
constexpr AtMostInt at_most_int(uint64_t c) { return {c}; }
constexpr ClampInt clamp_int(uint64_t lo, uint64_t hi) { return {lo, hi}; }
constexpr FoldOrdered fold_ordered() { return {}; }
constexpr CorrectiveBlocks corrective_blocks() { return {}; }
constexpr NoneIsZero none_is_zero() { return {}; }

}  // namespace rule

namespace detail {
// The constructor value type of a parameter: its stored type, except that
// the seed may be absent.
template <ParamConversion C, class Stored>
struct ParamValue {
    using type = Stored;
};
template <class Stored>
struct ParamValue<ParamConversion::OptionalUnsigned, Stored> {
    using type = std::optional<uint64_t>;
};
}  // namespace detail

template <ParamConversion C, class Stored>
using ParamValueT = typename detail::ParamValue<C, Stored>::type;

// The converted constructor arguments, each at its default until set.
struct ModelParams {
#define KORVANE_HP(name, type, conv, def, rule_, pos, pres) \
    ParamValueT<ParamConversion::conv, type> name = ParamValueT<ParamConversion::conv, type>(def);
#define KORVANE_SKIP(...)
    KORVANE_MODEL_FIELDS(KORVANE_HP, KORVANE_SKIP, KORVANE_SKIP)
#undef KORVANE_HP
};

// The record. A default-constructed record equals new_model(ModelParams{}).
struct KorvaneModel {
#define KORVANE_HP(name, type, conv, def, rule_, pos, pres) \
    type name = (rule_)(ParamValueT<ParamConversion::conv, type>(def));
#define KORVANE_VALUE(name, type, value, pres) type name = type(value);
    KORVANE_MODEL_FIELDS(KORVANE_HP, KORVANE_VALUE, KORVANE_VALUE)
#undef KORVANE_HP
#undef KORVANE_VALUE
};

// Builds an untrained model: every hyper-parameter through its rule, every
// internal setting at its fixed value, the fitted state empty.
KorvaneModel new_model(ModelParams params);

// The model's hyper-parameters and internal settings with the fitted state
// at its untrained defaults: what a training call starts from.
KorvaneModel untrained_copy(const KorvaneModel& model);

// ---- Field metadata, in declaration order -------------------------------

struct FieldInfo {
    std::string_view name;
    FieldKind kind;
    Presence presence;
};

inline constexpr std::array MODEL_FIELDS = {
#define KORVANE_HP(name, type, conv, def, rule_, pos, pres) \
    FieldInfo{#name, FieldKind::HyperParameter, Presence::pres},
#define KORVANE_IS(name, type, value, pres) FieldInfo{#name, FieldKind::InternalSetting, Presence::pres},
#define KORVANE_FS(name, type, value, pres) FieldInfo{#name, FieldKind::Fitted, Presence::pres},
    KORVANE_MODEL_FIELDS(KORVANE_HP, KORVANE_IS, KORVANE_FS)
#undef KORVANE_HP
#undef KORVANE_IS
#undef KORVANE_FS
};
inline constexpr std::size_t N_MODEL_FIELDS = MODEL_FIELDS.size();

// Calls f(info, field) for every field of the record in declaration order;
// `field` is a reference to the member (const when the model is const).
template <class Model, class F>
void for_each_model_field(Model& model, F&& f) {
    std::size_t i = 0;
#define KORVANE_VISIT(name, ...) f(MODEL_FIELDS[i++], model.name);
    KORVANE_MODEL_FIELDS(KORVANE_VISIT, KORVANE_VISIT, KORVANE_VISIT)
#undef KORVANE_VISIT
}

// One constructor parameter as the Python layer binds and documents it.
struct ParamInfo {
    std::string_view name;
    ParamConversion conversion;
    uint32_t signature_position;  // 1-based
    std::string_view default_text;  // the default as the signature shows it
};

namespace detail {
constexpr std::string_view param_default_text(ParamConversion c, std::string_view literal) {
    switch (c) {
        case ParamConversion::Bool: return literal == "true" ? "True" : "False";
        case ParamConversion::OptionalUnsigned: return "None";
        case ParamConversion::Str: return literal;  // the quoted text, valid Python as it stands
        // Every list setting defaults to the empty list.
        case ParamConversion::FloatList:
        case ParamConversion::BoolList:
        case ParamConversion::I8List:
        case ParamConversion::U32List: return "[]";
        default: return literal;
    }
}

inline constexpr std::array PARAMS_IN_DECLARATION_ORDER = {
#define KORVANE_HP(name, type, conv, def, rule_, pos, pres)                           \
    ParamInfo{#name, ParamConversion::conv, pos,                                       \
              param_default_text(ParamConversion::conv, #def)},
#define KORVANE_SKIP(...)
    KORVANE_MODEL_FIELDS(KORVANE_HP, KORVANE_SKIP, KORVANE_SKIP)
#undef KORVANE_HP
#undef KORVANE_SKIP
};

constexpr auto sort_by_signature(std::remove_const_t<decltype(PARAMS_IN_DECLARATION_ORDER)> params) {
    std::sort(params.begin(), params.end(), [](const ParamInfo& a, const ParamInfo& b) {
        return a.signature_position < b.signature_position;
    });
    return params;
}
}  // namespace detail

inline constexpr std::size_t N_PARAMS = detail::PARAMS_IN_DECLARATION_ORDER.size();

// The constructor's parameters in signature order.
inline constexpr auto PARAMS = detail::sort_by_signature(detail::PARAMS_IN_DECLARATION_ORDER);

namespace detail {
constexpr bool signature_positions_are_a_permutation() {
    for (std::size_t i = 0; i < PARAMS.size(); ++i)
        if (PARAMS[i].signature_position != i + 1) return false;
    return true;
}
}  // namespace detail

static_assert(N_MODEL_FIELDS == 230);
static_assert(N_PARAMS == 147);
static_assert(detail::signature_positions_are_a_permutation());

// Calls f(info, value) for every member of ModelParams in signature order,
// where `value` is a reference to the member (const when params is const).
template <class Params, class F>
void for_each_param_in_signature_order(Params& params, F&& f) {
    using Visit = void (*)(Params&, F&);
    // One visitor per parameter, indexed by signature position.
    static constexpr auto visitors = [] {
        std::array<Visit, N_PARAMS> v{};
#define KORVANE_HP(name, type, conv, def, rule_, pos, pres)                            \
    v[pos - 1] = [](Params& p, F& fn) {                                                 \
        fn(PARAMS[pos - 1], p.name);                                                    \
    };
#define KORVANE_SKIP(...)
        KORVANE_MODEL_FIELDS(KORVANE_HP, KORVANE_SKIP, KORVANE_SKIP)
#undef KORVANE_HP
#undef KORVANE_SKIP
        return v;
    }();
    for (const Visit& visit : visitors) visit(params, f);
}

}  // namespace korvane
