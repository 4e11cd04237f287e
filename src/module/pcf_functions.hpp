// The three posterior-encoding module functions (bodies and their method
// definitions, registered by module_exec).
#pragma once

#include <Python.h>

namespace korvane::py {

extern PyMethodDef PCF_HASH_KEYS_DEF;
extern PyMethodDef PCF_POSTERIOR_APPLY_DEF;
extern PyMethodDef PCF_POSTERIOR_OOF_APPLY_DEF;

}  // namespace korvane::py
