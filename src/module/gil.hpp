// Releases the interpreter lock for the lifetime of the guard (the training
// and prediction bodies run the engine this way); it is re-acquired on every
// path out, exceptions included. Nothing inside may touch a Python object.
#pragma once

#include <Python.h>

namespace korvane::py {

class ReleaseGil {
public:
    ReleaseGil() : state_(PyEval_SaveThread()) {}
    ~ReleaseGil() { PyEval_RestoreThread(state_); }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace korvane::py
