// Argument binding and conversion, shared by every method and module
// function. Binding maps positional and keyword arguments onto a signature
// whose parameters are all positional-or-keyword; conversion turns one bound
// Python object into a C++ value. Errors are the interpreter's own texts.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module/py_error.hpp"

namespace korvane::py {

struct Signature {
    std::string display_name;         // "KorvaneModel.predict()" or "pcf_hash_keys()"
    std::vector<std::string> params;  // in order
    std::size_t n_required = 0;       // the first n_required have no default
};

// Bound arguments: one borrowed reference per parameter, nullptr when the
// parameter was not given.
using BoundArgs = std::vector<PyObject*>;

// Vectorcall form (METH_FASTCALL | METH_KEYWORDS).
BoundArgs bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
// tp_new form: a tuple and an optional dict.
BoundArgs bind_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs);

// Rewrites a pending TypeError as described above; leaves other errors.
void wrap_argument_error(std::string_view name);

// Runs `convert` for the argument `name`; a TypeError it raises is re-raised
// as TypeError "argument '{name}': {message}" keeping the original's cause,
// any other error passes unchanged.
template <class F>
auto convert_argument(std::string_view name, F&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (const PythonError&) {
        wrap_argument_error(name);
        throw;
    }
}

// ---- Conversions (each throws PythonError with the Python error set) ----

double to_f64(PyObject* obj);            // float(), ints and __index__ included
uint64_t to_u64(PyObject* obj);          // __index__, 0 .. 2^64-1, else OverflowError
int64_t to_i64(PyObject* obj);           // __index__, signed 64-bit
uint8_t to_u8(PyObject* obj);            // signed conversion then 0 .. 255
bool to_bool(PyObject* obj);             // bool or NumPy bool only
std::string to_str(PyObject* obj);       // str (or subclass) as UTF-8
std::optional<uint64_t> to_optional_u64(PyObject* obj);  // None or to_u64

// Sequences (a str is refused): each item converted in order.
std::vector<double> to_f64_list(PyObject* obj);
std::vector<bool> to_bool_list(PyObject* obj);
std::vector<int8_t> to_i8_list(PyObject* obj);
std::vector<uint32_t> to_u32_list(PyObject* obj);
std::vector<uint64_t> to_u64_list(PyObject* obj);
// bytes and bytearray copied byte for byte; any other sequence item by item
// through to_u8.
std::vector<uint8_t> to_byte_list(PyObject* obj);

// The `cat_features` conversion shared by the model and dataset constructors.
inline std::vector<bool> extract_cat_features(PyObject* obj) { return to_bool_list(obj); }

// Throws the list-refusal or type-mismatch error unless `obj` is a
// non-str sequence; used by the list conversions above.
void require_sequence(PyObject* obj);

// The text signature docstring "name($self, a, b=None)\n--\n\n" prefix.
std::string text_signature(std::string_view name, std::string_view params, bool has_self = true);

}  // namespace korvane::py
