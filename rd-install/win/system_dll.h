// DLLs outside the KnownDLLs list (bcrypt, wtsapi32, ...) are never imported
// statically: they are loaded here, from System32 only, after the process
// has restricted its DLL search path.
#pragma once

#include "windows_api.h"

namespace toravine::win {

// The module stays loaded for the life of the process; none on failure.
HMODULE system_dll(const wchar_t* name);

template <class Fn>
Fn system_function(const wchar_t* dll, const char* name) {
    HMODULE module = system_dll(dll);
    if (module == nullptr) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace toravine::win
