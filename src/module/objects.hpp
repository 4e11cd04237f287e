// The instance layout of the two classes (object header, record, borrow
// flag), their type objects, the receiver checks and the borrow guards.
#pragma once

#include <Python.h>

#include "fit/dataset_record.hpp"
#include "model/borrow_flag.hpp"
#include "model/model_record.hpp"
#include "module/py_error.hpp"

namespace korvane::py {

struct ModelObject {
    PyObject_HEAD
    KorvaneModel record;
    BorrowFlag borrow;
};

struct DatasetObject {
    PyObject_HEAD
    KorvaneDataset record;
    BorrowFlag borrow;
};

// The heap types, created on first request and kept for the process.
PyTypeObject* model_type_object();
PyTypeObject* dataset_type_object();

// Instances of `type` (the class or a subclass) holding the moved record.
PyObject* new_model_object(PyTypeObject* type, KorvaneModel&& record);
PyObject* new_dataset_object(PyTypeObject* type, KorvaneDataset&& record);

// The receiver check: the instance, or TypeError naming the class.
ModelObject* extract_model_ref(PyObject* obj);
DatasetObject* extract_dataset_ref(PyObject* obj);

// Borrow guards: taken right after the receiver check, released on every
// path out of the body. A conflicting request fails at once.
template <class Object>
class SharedBorrow {
public:
    explicit SharedBorrow(Object* obj) : obj_(obj) {
        if (!try_borrow_shared(obj_->borrow)) raise(PyExc_RuntimeError, "Already mutably borrowed");
    }
    ~SharedBorrow() { release_shared(obj_->borrow); }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    const decltype(Object::record)& record() const { return obj_->record; }

private:
    Object* obj_;
};

template <class Object>
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(Object* obj) : obj_(obj) {
        if (!try_borrow_exclusive(obj_->borrow)) raise(PyExc_RuntimeError, "Already borrowed");
    }
    ~ExclusiveBorrow() { release_exclusive(obj_->borrow); }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    decltype(Object::record)& record() const { return obj_->record; }

private:
    Object* obj_;
};


}  // namespace korvane::py
