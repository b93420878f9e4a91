// The current user's Run key, for tests of the autostart value: whatever
// value "Toravine" the user had is kept aside when a test starts and put back
// when it ends, so that each test starts without one.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "win/handles.h"
#include "win/windows_api.h"

namespace toravine::testing_support {

// The key opened in SetUp stays open for the whole test; the helpers and TearDown go through it,
// so a derived fixture that overrides SetUp has to call this one first.
class RunValueFixture : public ::testing::Test {
protected:
    static constexpr wchar_t run_key[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    static constexpr wchar_t run_value[] = L"Toravine";

    void SetUp() override {
        // The call opens the key when it exists and creates it otherwise. The set right also
        // covers deleting values.
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, run_key, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                                    key_.put(), nullptr),
                  ERROR_SUCCESS);
        DWORD type = 0;
        DWORD size = 0;
        // The first query passes no buffer and only learns the size; a missing value leaves saved_
        // empty, and TearDown then restores nothing.
        if (::RegQueryValueExW(key_.get(), run_value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
            std::vector<BYTE> data(size);
            ::RegQueryValueExW(key_.get(), run_value, nullptr, &type, data.data(), &size);
            saved_.emplace(type, std::move(data));
        }
        ::RegDeleteValueW(key_.get(), run_value);
    }
    void TearDown() override {
        ::RegDeleteValueW(key_.get(), run_value);
        // The type is put back with the bytes, so a REG_EXPAND_SZ value does not return as REG_SZ.
        if (saved_) {
            ::RegSetValueExW(key_.get(), run_value, 0, saved_->first, saved_->second.data(),
                             static_cast<DWORD>(saved_->second.size()));
        }
    }

    void put(const wchar_t* name, DWORD type, const void* data, std::size_t bytes) {
        ASSERT_EQ(
            ::RegSetValueExW(key_.get(), name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(bytes)),
            ERROR_SUCCESS);
    }
    void put_text(std::wstring_view text, bool with_nul = true) {
        // The size is in bytes: "ab" takes 6 with its nul and 4 without. With with_nul set, the
        // character after the view is read too, so a nul must stand there.
        put(run_value, REG_SZ, text.data(), (text.size() + (with_nul ? 1 : 0)) * sizeof(wchar_t));
    }
    bool present(const wchar_t* name) const {
        return ::RegQueryValueExW(key_.get(), name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    }

    win::UniqueRegKey key_;

private:
    std::optional<std::pair<DWORD, std::vector<BYTE>>> saved_;
};

}  // namespace toravine::testing_support
