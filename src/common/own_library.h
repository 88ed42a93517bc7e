// Opening one of the toolkit's native libraries by path, in a process that is the user's.
//
// A user's script may have imported TensorFlow, torch or onnxruntime before the toolkit, or
// does so later: they put their own protobuf, and more, into the process's global scope. A
// library opened plainly looks its symbols up there first, so its protobuf calls would land
// in another version's copy (a build crashed, or failed to read the model it was handed).
// RTLD_DEEPBIND makes the library and what it brings look among themselves first, as the
// extension modules are opened (vexo/__init__.py).
//
// AddressSanitizer aborts on RTLD_DEEPBIND (a library bound to itself first would bypass its
// interceptors), so the sanitizer build opens libraries plainly; such a process is for
// finding faults, not for sharing with another framework's protobuf.
//
// Header-only: the compile's child process, which links nothing of ours, uses it too.
#pragma once

#include <dlfcn.h>

namespace vexo {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kOwnLibraryBind = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr int kOwnLibraryBind = 0;
#else
inline constexpr int kOwnLibraryBind = RTLD_DEEPBIND;
#endif
#else
inline constexpr int kOwnLibraryBind = RTLD_DEEPBIND;
#endif

// dlopen with the flags above; nullptr and dlerror() on failure, as dlopen.
inline void* open_own_library(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL | kOwnLibraryBind); }

}  // namespace vexo
