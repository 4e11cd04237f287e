/*
 * Turns the arguments of a Python call into C++ values in two stages. Binding places positional
 * arguments in parameter order, matches keywords by name to the slots still empty, then checks
 * that the required ones are filled; the vectorcall and tuple/dict entry points share these
 * helpers. Bound pointers are borrowed, so they must be converted while the call's arguments are
 * alive. A failing conversion throws PythonError with a Python exception pending, and
 * wrap_argument_error rewrites that pending exception to add the argument's name.
 */
#include "module/args.hpp"

#include <limits>

namespace korvane::py {

namespace {

[[noreturn]] void raise_type_error(const std::string& text) { raise(PyExc_TypeError, text); }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's own list form.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) {
            if (names.size() > 2) out += ',';
            out += i + 1 == names.size() ? " and " : " ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

void check_positional_count(const Signature& sig, Py_ssize_t nargs) {
    std::size_t given = std::size_t(nargs);
    if (given <= sig.params.size()) return;
    std::string text = sig.display_name + " takes ";
    if (sig.n_required == sig.params.size())
        text += std::to_string(sig.params.size());
    else
        text += "from " + std::to_string(sig.n_required) + " to " + std::to_string(sig.params.size());
    // One argument can be too many only when the signature has no parameters, so "was" appears
    // only after "takes 0".
    text += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") +
            " given";
    raise_type_error(text);
}

void bind_keyword(const Signature& sig, BoundArgs& bound, PyObject* key, PyObject* value) {
    const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
    // Name is null for two reasons: the key is not a str, where no error is set yet, or its UTF-8
    // conversion failed, where Python has already set one that must be kept.
    if (name == nullptr) {
        if (!PyErr_Occurred()) raise_type_error("keywords must be strings");
        throw PythonError{};
    }
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        if (sig.params[i] != name) continue;
        // The slot may have been filled by a positional argument, which is why positionals have to
        // be bound before any keyword.
        if (bound[i] != nullptr)
            raise_type_error(sig.display_name + " got multiple values for argument '" + name + "'");
        bound[i] = value;
        return;
    }
    raise_type_error(sig.display_name + " got an unexpected keyword argument '" + name + "'");
}

// Looks only at the first n_required slots; an omitted optional parameter stays nullptr, and the
// caller has to supply its default.
void check_required(const Signature& sig, const BoundArgs& bound) {
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < sig.n_required; ++i)
        if (bound[i] == nullptr) missing.push_back(sig.params[i]);
    if (missing.empty()) return;
    raise_type_error(sig.display_name + " missing " + std::to_string(missing.size()) +
                     " required positional " + (missing.size() == 1 ? "argument" : "arguments") +
                     ": " + quoted_list(missing));
}

}  // namespace

BoundArgs bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    // The raw value may carry the vectorcall offset flag in its top bit, so it has to be stripped
    // before nargs serves as a count or an index.
    nargs = PyVectorcall_NARGS(nargs);
    check_positional_count(sig, nargs);
    BoundArgs bound(sig.params.size(), nullptr);
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[std::size_t(i)] = args[i];
    if (kwnames != nullptr) {
        Py_ssize_t n_kw = PyTuple_GET_SIZE(kwnames);
        // Keyword values follow the positional ones in args: with nargs 2 and kwnames ('c',), the
        // value of c is args[2].
        for (Py_ssize_t k = 0; k < n_kw; ++k)
            bind_keyword(sig, bound, PyTuple_GET_ITEM(kwnames, k), args[nargs + k]);
    }
    check_required(sig, bound);
    return bound;
}

BoundArgs bind_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs) {
    Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    check_positional_count(sig, nargs);
    BoundArgs bound(sig.params.size(), nullptr);
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[std::size_t(i)] = PyTuple_GET_ITEM(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(sig, bound, key, value);
    }
    check_required(sig, bound);
    return bound;
}

// Needs a pending exception on entry. Subclasses of TypeError match as well and come out as a
// plain TypeError.
void wrap_argument_error(std::string_view name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // Normalizing makes value an exception instance, which the cause lookup below depends on.
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref original(value);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    std::string text = "argument '" + std::string(name) + "': " + str_of(original.get());
    PyObject* cause = original ? PyException_GetCause(original.get()) : nullptr;  // new ref
    // Invalid bytes are replaced, so odd text in the original message cannot make the decoding
    // fail and hide the argument error.
    PyObject* message = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace");
    PyObject* wrapped = message ? PyObject_CallOneArg(PyExc_TypeError, message) : nullptr;
    Py_XDECREF(message);
    if (wrapped == nullptr) {
        Py_XDECREF(cause);
        return;  // that failure is the pending error
    }
    if (cause != nullptr) PyException_SetCause(wrapped, cause);  // steals cause
    PyErr_SetObject(PyExc_TypeError, wrapped);
    Py_DECREF(wrapped);
}

double to_f64(PyObject* obj) {
    if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
    double v = PyFloat_AsDouble(obj);
    // -1.0 is both the error marker and a legal value, so only a pending exception tells them
    // apart. The integer conversions below use the same double test.
    if (v == -1.0 && PyErr_Occurred()) throw PythonError{};
    return v;
}

uint64_t to_u64(PyObject* obj) {
    // PyNumber_Index refuses floats, so 3.0 raises a TypeError instead of being cut to 3.
    Ref index = owned(PyNumber_Index(obj));
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
    return uint64_t(v);
}

int64_t to_i64(PyObject* obj) {
    Ref index = owned(PyNumber_Index(obj));
    long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) throw PythonError{};
    return int64_t(v);
}

namespace {
// The interpreter's signed conversion followed by a range check.
template <class T>
T to_small_int(PyObject* obj) {
    long v = PyLong_AsLong(obj);
    if (v == -1 && PyErr_Occurred()) throw PythonError{};
    // For uint8_t, 255 passes while 256 and -1 raise OverflowError; for int8_t, -1 is a valid
    // result.
    if (v < long(std::numeric_limits<T>::min()) || v > long(std::numeric_limits<T>::max()))
        raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return T(v);
}

bool is_numpy_bool(PyObject* obj) {
    // Recognised by type name, under either of two spellings, so this code needs no NumPy API.
    std::string_view name = Py_TYPE(obj)->tp_name;
    return name == "numpy.bool_" || name == "numpy.bool";
}
}  // namespace

uint8_t to_u8(PyObject* obj) { return to_small_int<uint8_t>(obj); }

bool to_bool(PyObject* obj) {
    if (PyBool_Check(obj)) return obj == Py_True;
    if (is_numpy_bool(obj)) {
        PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
        if (number == nullptr || number->nb_bool == nullptr)
            raise_type_error("object of type '" + std::string(Py_TYPE(obj)->tp_name) +
                             "' does not define a '__bool__' conversion");
        // The slot returns -1 on failure with the exception already set, hence the three-way
        // result.
        int truth = number->nb_bool(obj);
        if (truth < 0) throw PythonError{};
        return truth != 0;
    }
    raise_type_mismatch(obj, "bool");
}

std::string to_str(PyObject* obj) {
    if (!PyUnicode_Check(obj)) raise_type_mismatch(obj, "str");
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to the str object, so it is copied out. Passing the size keeps
    // embedded NUL characters.
    const char* utf8 = check(PyUnicode_AsUTF8AndSize(obj, &size));
    return std::string(utf8, std::size_t(size));
}

std::optional<uint64_t> to_optional_u64(PyObject* obj) {
    if (obj == Py_None) return std::nullopt;
    return to_u64(obj);
}

void require_sequence(PyObject* obj) {
    // A str is itself a sequence, so this test must come first or "abc" would be taken as three
    // items.
    if (PyUnicode_Check(obj)) raise_type_error("a str cannot be converted into a list");
    if (!PySequence_Check(obj)) raise_type_mismatch(obj, "Sequence");
}

namespace {
template <class T, class Convert>
std::vector<T> to_list(PyObject* obj, Convert convert) {
    require_sequence(obj);
    std::vector<T> out;
    // The length is only a hint for reserving memory. If it cannot be read, the error is cleared
    // and iteration alone decides how many items there are.
    Py_ssize_t hint = PySequence_Size(obj);
    if (hint < 0) PyErr_Clear();
    else out.reserve(std::size_t(hint));
    Ref iter = owned(PyObject_GetIter(obj));
    while (PyObject* raw = PyIter_Next(iter.get())) {
        Ref item(raw);
        out.push_back(convert(item.get()));
    }
    // PyIter_Next returns null both at the end and on failure, so a raising iterator would pass
    // for a shorter list without this test.
    if (PyErr_Occurred()) throw PythonError{};
    return out;
}
}  // namespace

std::vector<double> to_f64_list(PyObject* obj) { return to_list<double>(obj, to_f64); }
std::vector<bool> to_bool_list(PyObject* obj) { return to_list<bool>(obj, to_bool); }
std::vector<int8_t> to_i8_list(PyObject* obj) { return to_list<int8_t>(obj, to_small_int<int8_t>); }
std::vector<uint32_t> to_u32_list(PyObject* obj) {
    return to_list<uint32_t>(obj, to_small_int<uint32_t>);
}
std::vector<uint64_t> to_u64_list(PyObject* obj) { return to_list<uint64_t>(obj, to_u64); }

std::vector<uint8_t> to_byte_list(PyObject* obj) {
    const char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_Check(obj)) {
        data = PyBytes_AS_STRING(obj);
        size = PyBytes_GET_SIZE(obj);
    } else if (PyByteArray_Check(obj)) {
        data = PyByteArray_AS_STRING(obj);
        size = PyByteArray_GET_SIZE(obj);
    } else {
        return to_list<uint8_t>(obj, to_u8);
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(bytes, bytes + size);
}

// For "predict" and "x" with self this gives "predict($self, x)" followed by the "--" line and a
// blank line, the marker by which CPython finds a signature at the start of a docstring.
std::string text_signature(std::string_view name, std::string_view params, bool has_self) {
    std::string out(name);
    out += "(";
    if (has_self) out += params.empty() ? "$self" : "$self, ";
    out += params;
    out += ")\n--\n\n";
    return out;
}

}  // namespace korvane::py
