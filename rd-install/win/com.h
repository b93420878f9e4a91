// RAII owners for COM: an interface pointer, a BSTR and a VARIANT, each
// released on every path by construction.
#pragma once

#include "windows_api.h"

#include <objbase.h>
#include <oleauto.h>

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "wide.h"

namespace toravine::win {

template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() { reset(); }
    ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) {
            reset();
            ptr_ = std::exchange(other.ptr_, nullptr);
        }
        return *this;
    }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;

    // Takes over a reference the caller already owns.
    static ComPtr adopt(T* ptr) {
        ComPtr out;
        out.ptr_ = ptr;
        return out;
    }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    // For out-parameters: releases what is held first.
    T** put() {
        reset();
        return &ptr_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    void reset() {
        if (ptr_ != nullptr) std::exchange(ptr_, nullptr)->Release();
    }

private:
    T* ptr_ = nullptr;
};

class UniqueBstr {
public:
    UniqueBstr() = default;
    ~UniqueBstr() { reset(); }
    UniqueBstr(UniqueBstr&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
    UniqueBstr& operator=(UniqueBstr&& other) noexcept {
        if (this != &other) {
            reset();
            value_ = std::exchange(other.value_, nullptr);
        }
        return *this;
    }
    UniqueBstr(const UniqueBstr&) = delete;
    UniqueBstr& operator=(const UniqueBstr&) = delete;

    // An allocation failure goes the way of every other one: to the
    // process's out-of-memory policy.
    static UniqueBstr from(std::wstring_view text) {
        UniqueBstr out;
        out.value_ = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (out.value_ == nullptr) throw std::bad_alloc();
        return out;
    }

    BSTR get() const { return value_; }
    BSTR* put() {
        reset();
        return &value_;
    }
    // A NULL BSTR is the empty text.
    std::wstring_view view() const {
        return value_ == nullptr ? std::wstring_view() : std::wstring_view(value_, ::SysStringLen(value_));
    }
    void reset() {
        if (value_ != nullptr) ::SysFreeString(std::exchange(value_, nullptr));
    }

private:
    BSTR value_ = nullptr;
};

class UniqueVariant {
public:
    UniqueVariant() { ::VariantInit(&value_); }
    ~UniqueVariant() { ::VariantClear(&value_); }
    UniqueVariant(const UniqueVariant&) = delete;
    UniqueVariant& operator=(const UniqueVariant&) = delete;

    VARIANT* get() { return &value_; }
    const VARIANT& operator*() const { return value_; }
    void clear() { ::VariantClear(&value_); }

private:
    VARIANT value_;
};

// An error of the kind Other carrying a failed call's HRESULT and the
// thread's COM error description, when there is one. Call it right after
// the failing call: GetErrorInfo hands the information over once.
inline Error com_error(std::string_view call, HRESULT hr) {
    std::string message(call);
    message += " failed";
    ComPtr<IErrorInfo> info;
    if (::GetErrorInfo(0, info.put()) == S_OK && info) {
        UniqueBstr description;
        if (SUCCEEDED(info->GetDescription(description.put())) && !description.view().empty()) {
            message += ": ";
            message += from_wide(description.view());
        }
    }
    return Error::other(std::move(message), static_cast<std::uint32_t>(hr));
}

// A call that reports success but hands back no object has failed all the
// same; E_POINTER stands in for the HRESULT it did not give.
inline Error no_object_error(std::string_view call) {
    return Error::other(std::string(call) + " returned no object", static_cast<std::uint32_t>(E_POINTER));
}

}  // namespace toravine::win
