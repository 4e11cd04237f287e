/*
 * Moves numeric data between NumPy arrays and C++. Incoming arrays pass one gate that checks
 * dimensions, element type and byte order without converting anything; the data is then viewed
 * through strides, copied, or borrowed under a held reference. Outgoing vectors are moved into a
 * capsule that the new array owns, so their elements are not copied. The NumPy function table must
 * be loaded before other API calls, which the gate and the array builder both see to.
 */
#define KORVANE_NUMPY_API_OWNER
#include "module/arrays.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "boost/training_checks.hpp"
#include "module/numpy_api.hpp"
#include "module/py_error.hpp"

namespace korvane::py {

void ensure_numpy() {
    static bool ready = false;  // main interpreter only, under the GIL
    if (ready) return;
    // A failed import leaves ready false, so the next call tries again.
    if (_import_array() < 0) throw PythonError{};
    ready = true;
}

namespace {

// The array itself when it has `ndim` dimensions of native-endian `type_num`.
PyArrayObject* require_array(PyObject* obj, int ndim, int type_num) {
    ensure_numpy();
    if (!PyArray_Check(obj)) raise_type_mismatch(obj, NDARRAY_NAME);
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    PyArray_Descr* descr = PyArray_DESCR(array);
    // Nothing is cast: a float32 or byte-swapped array is refused. Contiguity and alignment are
    // not checked here, so callers must handle strides or test for them.
    if (PyArray_NDIM(array) != ndim || descr->type_num != type_num || !PyArray_ISNOTSWAPPED(array))
        raise_type_mismatch(obj, NDARRAY_NAME);
    return array;
}

template <class T>
void delete_vector_capsule(PyObject* capsule) {
    // The name must equal the one given to PyCapsule_New, or the lookup returns null and the
    // vector leaks.
    delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, "korvane.buffer"));
}

// A new array of `dims` over the buffer of `values`, which the array keeps
// alive through a capsule base.
template <class T>
PyObject* adopt_vector(std::vector<T>&& values, int ndim, npy_intp* dims, npy_intp* strides,
                       int type_num) {
    ensure_numpy();
    // Given a null data pointer, PyArray_New would allocate memory of its own instead of using
    // this buffer.
    if (values.capacity() == 0) values.reserve(1);  // a non-null data pointer
    auto* owner = new std::vector<T>(std::move(values));
    PyObject* capsule = PyCapsule_New(owner, "korvane.buffer", delete_vector_capsule<T>);
    // Until the capsule exists the vector must be deleted by hand; afterwards releasing the
    // capsule frees it.
    if (capsule == nullptr) {
        delete owner;
        throw PythonError{};
    }
    PyObject* array = PyArray_New(&PyArray_Type, ndim, dims, type_num, strides, owner->data(),
                                  sizeof(T), NPY_ARRAY_CARRAY, nullptr);
    if (array == nullptr) {
        Py_DECREF(capsule);
        throw PythonError{};
    }
    // This call takes over the capsule reference even when it fails, so only the array is released
    // below; a second decref of the capsule would free it twice.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), capsule) < 0) {
        Py_DECREF(array);
        throw PythonError{};
    }
    return array;
}

}  // namespace

MatrixView<double> view_f64_matrix(PyObject* obj) {
    PyArrayObject* a = require_array(obj, 2, NPY_FLOAT64);
    MatrixView<double> v;
    v.data = static_cast<const char*>(PyArray_DATA(a));
    v.rows = std::size_t(PyArray_DIM(a, 0));
    v.cols = std::size_t(PyArray_DIM(a, 1));
    // Strides are in bytes and may be negative or wider than an element, for instance for a
    // reversed or sliced array.
    v.row_stride = PyArray_STRIDE(a, 0);
    v.col_stride = PyArray_STRIDE(a, 1);
    return v;
}

OwnedMatrix copy_f64_matrix(PyObject* obj) {
    MatrixView<double> v = view_f64_matrix(obj);
    OwnedMatrix m;
    m.rows = v.rows;
    m.cols = v.cols;
    m.values.resize(v.rows * v.cols);
    if (v.rows * v.cols == 0) return m;
    // One block copy works only for tightly packed rows: with 3 columns, strides of 8 and 24
    // bytes. Column-major or sliced input goes through the loop, which writes row by row.
    if (v.col_stride == std::ptrdiff_t(sizeof(double)) &&
        v.row_stride == std::ptrdiff_t(v.cols * sizeof(double))) {
        std::memcpy(m.values.data(), v.data, m.values.size() * sizeof(double));
        return m;
    }
    for (std::size_t r = 0; r < v.rows; ++r)
        for (std::size_t c = 0; c < v.cols; ++c) m.values[r * v.cols + c] = v.at(r, c);
    return m;
}

InputMatrix::InputMatrix(PyObject* obj) {
    MatrixView<double> v = view_f64_matrix(obj);
    rows_ = v.rows;
    cols_ = v.cols;
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    // Packed, aligned data is borrowed and the new reference keeps it alive, so later writes to
    // the array show through values_. Other input, empty included, is copied.
    if (rows_ * cols_ > 0 && PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a)) {
        held_ = Py_NewRef(obj);
        values_ = {reinterpret_cast<const double*>(v.data), rows_ * cols_};
        return;
    }
    copy_ = copy_f64_matrix(obj);
    values_ = copy_.values;
}

// values_ reads held_ and copy_, so the class must declare it after both, as members are
// initialised in declaration order. A borrowed span stays valid as it is; otherwise it is pointed
// at the vector now owned here.
InputMatrix::InputMatrix(InputMatrix&& other) noexcept
    : held_(std::exchange(other.held_, nullptr)),
      copy_(std::move(other.copy_)),
      values_(held_ ? other.values_ : std::span<const double>(copy_.values)),
      rows_(other.rows_),
      cols_(other.cols_) {
    other.values_ = {};
}

InputMatrix::~InputMatrix() { Py_XDECREF(held_); }

std::vector<double> copy_f64_vector(PyObject* obj) {
    PyArrayObject* a = require_array(obj, 1, NPY_FLOAT64);
    std::size_t n = std::size_t(PyArray_DIM(a, 0));
    const char* data = static_cast<const char*>(PyArray_DATA(a));
    std::ptrdiff_t stride = PyArray_STRIDE(a, 0);
    std::vector<double> out(n);
    // Copying each element with memcpy also works for misaligned data, where reading through a
    // double pointer would be undefined.
    for (std::size_t i = 0; i < n; ++i)
        std::memcpy(&out[i], data + std::ptrdiff_t(i) * stride, sizeof(double));
    return out;
}

// Accepts a strided array; contiguity is tested only when require_contiguous asks for a span.
I64Vector as_i64_vector(PyObject* obj) {
    PyArrayObject* a = require_array(obj, 1, NPY_INT64);
    return I64Vector{obj, std::size_t(PyArray_DIM(a, 0))};
}

std::span<const int64_t> require_contiguous(const I64Vector& v) {
    // An empty array passes before the layout test, whatever its strides.
    if (v.size == 0) return {};
    auto* a = reinterpret_cast<PyArrayObject*>(v.array);
    if (!PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a))
        raise(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
    return {static_cast<const int64_t*>(PyArray_DATA(a)), v.size};
}

void require_32bit_shape(const char* what, std::size_t rows, std::size_t cols) {
    constexpr std::size_t limit = std::numeric_limits<uint32_t>::max();
    // The limit itself is allowed: 4294967295 rows pass, one more raises ValueError.
    if (rows > limit || cols > limit)
        raise(PyExc_ValueError, std::string(what) + " shape (" + std::to_string(rows) + ", " +
                                    std::to_string(cols) +
                                    ") exceeds the 32-bit row and feature limit (" +
                                    std::to_string(limit) + ")");
}

PyObject* to_numpy(std::vector<double>&& values) {
    // The size has to be read before the vector is moved from.
    npy_intp dims[1] = {npy_intp(values.size())};
    return adopt_vector(std::move(values), 1, dims, nullptr, NPY_FLOAT64);
}

PyObject* to_numpy(std::vector<int64_t>&& values) {
    npy_intp dims[1] = {npy_intp(values.size())};
    return adopt_vector(std::move(values), 1, dims, nullptr, NPY_INT64);
}

PyObject* to_numpy_matrix(std::vector<double>&& values, std::size_t rows, std::size_t cols) {
    npy_intp dims[2] = {npy_intp(rows), npy_intp(cols)};
    bool empty = rows == 0 || cols == 0;
    // Row-major strides in bytes: a 2 x 3 matrix gets 24 and 8. The values must already hold rows
    // * cols elements in that order.
    npy_intp strides[2] = {empty ? 0 : npy_intp(cols * sizeof(double)),
                           empty ? 0 : npy_intp(sizeof(double))};
    return adopt_vector(std::move(values), 2, dims, strides, NPY_FLOAT64);
}

void refuse_infinite_cells(std::span<const double> values, std::size_t n_cols, const char* what) {
    // The check returns its finding as text, empty when there is none, and only a non-empty text
    // becomes a ValueError.
    if (std::string bad = infinite_cell(values, n_cols, what); !bad.empty()) raise(PyExc_ValueError, bad);
}

void refuse_wide_category_codes(std::span<const double> values, std::size_t n_cols,
                                const std::vector<bool>& cat_features, const char* what) {
    if (std::string bad = category_code_out_of_range(values, n_cols, cat_features, what); !bad.empty())
        raise(PyExc_ValueError, bad);
}

}  // namespace korvane::py
