// NumPy array conversion for the Python layer: native-endian float64 and
// int64 arrays of one or two dimensions in, owned C++ buffers or strided
// views out, and result arrays that take over a C++ vector without a copy.
//
// A wrong object, dimension count, element type or byte order raises
// TypeError "'{}' object is not an instance of 'ndarray'" (the None form for
// None); callers that convert through the argument layer get it wrapped
// with the argument's name.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvane::py {

inline constexpr const char* NDARRAY_NAME = "ndarray";

// A read-only strided view of a 2-D array; valid while the array lives.
template <class T>
struct MatrixView {
    const char* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride = 0;  // bytes
    std::ptrdiff_t col_stride = 0;  // bytes
    T at(std::size_t r, std::size_t c) const {
        T v;
        __builtin_memcpy(&v, data + std::ptrdiff_t(r) * row_stride + std::ptrdiff_t(c) * col_stride,
                         sizeof(T));
        return v;
    }
};

// A row-major owned copy of a 2-D array.
struct OwnedMatrix {
    std::vector<double> values;  // rows * cols, row r at r * cols
    std::size_t rows = 0;
    std::size_t cols = 0;
};

// A row-major 2-D float64 input read in place when the array is C-contiguous
// and aligned (holding a reference to it while this lives, so it cannot be
// resized meanwhile), else a row-major copy. Destroy with the interpreter
// lock held.
class InputMatrix {
public:
    explicit InputMatrix(PyObject* obj);
    InputMatrix(InputMatrix&& other) noexcept;
    InputMatrix& operator=(InputMatrix&&) = delete;
    InputMatrix(const InputMatrix&) = delete;
    InputMatrix& operator=(const InputMatrix&) = delete;
    ~InputMatrix();

    std::span<const double> values() const { return values_; }
    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }

private:
    PyObject* held_ = nullptr;  // owned reference when read in place
    OwnedMatrix copy_;
    std::span<const double> values_;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
};

// Strided views (nothing copied) of float64 arrays.
MatrixView<double> view_f64_matrix(PyObject* obj);

// Owned copies, whatever the memory order or strides of the input.
OwnedMatrix copy_f64_matrix(PyObject* obj);
std::vector<double> copy_f64_vector(PyObject* obj);

// A 1-D int64 array read in place. It must be contiguous and aligned unless
// empty (require_contiguous), else TypeError "The given array is not
// contiguous or is misaligned."
struct I64Vector {
    PyObject* array = nullptr;  // borrowed
    std::size_t size = 0;
};
I64Vector as_i64_vector(PyObject* obj);
std::span<const int64_t> require_contiguous(const I64Vector& v);

// The growers index rows and features with 32-bit ids: ValueError "{what}
// shape (rows, cols) exceeds the 32-bit row and feature limit (4294967295)"
// for a larger matrix.
void require_32bit_shape(const char* what, std::size_t rows, std::size_t cols);

// Training matrices: ValueError "{what} holds an infinite value at row {i},
// column {j}" for the first infinite cell of a row-major matrix. NaN is a
// missing value; infinity has no place in the bin edges a model file can
// hold, so a model trained on it could never be saved. Prediction rows
// take either.
void refuse_infinite_cells(std::span<const double> values, std::size_t n_cols, const char* what);

// The same matrices' category columns: ValueError "{what} holds the category
// code {v} at row {i}, column {j}, outside the 64-bit range of codes ..."
// for a code whose key would saturate and merge with others. Prediction
// rows take such a code as one training never saw.
void refuse_wide_category_codes(std::span<const double> values, std::size_t n_cols,
                                const std::vector<bool>& cat_features, const char* what);

// Result arrays that own the vector's buffer.
PyObject* to_numpy(std::vector<double>&& values);
PyObject* to_numpy(std::vector<int64_t>&& values);
PyObject* to_numpy_matrix(std::vector<double>&& values, std::size_t rows, std::size_t cols);

}  // namespace korvane::py
