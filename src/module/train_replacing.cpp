#include "module/train_replacing.hpp"

namespace korvane::py {

void raise_training_fault(std::exception_ptr fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const RefusedSetting& e) {
        raise(PyExc_ValueError, e.what());
    } catch (const platform::StopRequested&) {
        // The signal handler's exception is pending on this thread.
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw PythonError{};
    }
}

}  // namespace korvane::py
