// RAII owners for system handles and buffers: released on every path by
// construction.
#pragma once

#include <utility>

#include "windows_api.h"

namespace toravine::win {

// Owns one value of type T and can be moved but not copied, so a single owner closes it. Traits
// supplies the value that means empty and the call that releases.
template <class T, class Traits>
class UniqueResource {
public:
    UniqueResource() = default;
    explicit UniqueResource(T value) : value_(value) {}
    ~UniqueResource() { reset(); }
    // The source is left empty, so its destructor closes nothing.
    UniqueResource(UniqueResource&& other) noexcept : value_(std::exchange(other.value_, Traits::invalid())) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept {
        // Without this test, a self-move would close the resource and lose it.
        if (this != &other) {
            reset();
            value_ = std::exchange(other.value_, Traits::invalid());
        }
        return *this;
    }
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;

    T get() const { return value_; }
    // For calls that return a handle through a pointer. What was held is released first, since the
    // call would overwrite it unseen.
    T* put() {
        reset();
        return &value_;
    }
    explicit operator bool() const { return value_ != Traits::invalid(); }
    void reset(T value = Traits::invalid()) {
        // An empty owner makes no system call here, so after a failed open is assigned to it,
        // GetLastError still reports that open.
        if (value_ != Traits::invalid()) Traits::close(value_);
        value_ = value;
    }

private:
    T value_ = Traits::invalid();
};

struct FileHandleTraits {  // CreateFileW: INVALID_HANDLE_VALUE means none
    static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) { ::CloseHandle(h); }
};
// Kept apart from FileHandleTraits because the empty values differ: with the wrong one, a failed
// call would pass for a valid handle.
struct KernelHandleTraits {  // OpenProcessToken, CreateMutexW, ...: NULL means none
    static HANDLE invalid() { return nullptr; }
    static void close(HANDLE h) { ::CloseHandle(h); }
};
// Search handles must be closed with FindClose, not CloseHandle.
struct FindHandleTraits {
    static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) { ::FindClose(h); }
};
struct LocalMemTraits {
    static HLOCAL invalid() { return nullptr; }
    static void close(HLOCAL p) { ::LocalFree(p); }
};
struct RegKeyTraits {
    static HKEY invalid() { return nullptr; }
    static void close(HKEY k) { ::RegCloseKey(k); }
};

using UniqueFile = UniqueResource<HANDLE, FileHandleTraits>;
using UniqueHandle = UniqueResource<HANDLE, KernelHandleTraits>;
using UniqueFind = UniqueResource<HANDLE, FindHandleTraits>;
using UniqueLocal = UniqueResource<HLOCAL, LocalMemTraits>;
using UniqueRegKey = UniqueResource<HKEY, RegKeyTraits>;

}  // namespace toravine::win
