/*
 * Loads modules by name; each successful call adds a reference that is kept.
 */
#include "system_dll.h"

namespace toravine::win {

HMODULE system_dll(const wchar_t* name) {
    return ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace toravine::win
