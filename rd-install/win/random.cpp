// Windows sources for random_suffix: the system-preferred generator through
// bcrypt.dll (loaded at run time, it is not a KnownDLL), RtlGenRandom, and
// the precise system clock as the last resort.
#include "windows_api.h"

#include <bcrypt.h>

#include <cstdint>

#include "base/names.h"
#include "system_dll.h"

namespace toravine {

namespace {

using BCryptGenRandomFn = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, ULONG);
using RtlGenRandomFn = BOOLEAN(WINAPI*)(PVOID, ULONG);

bool system_preferred_rng(RandomBytes& bytes) {
    static const auto gen = win::system_function<BCryptGenRandomFn>(L"bcrypt.dll", "BCryptGenRandom");
    if (gen == nullptr) return false;
    const NTSTATUS status =
        gen(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // Only error severity counts as failure; success, information and
    // warning statuses leave the buffer filled.
    return static_cast<std::uint32_t>(status) < 0xC0000000u;
}

bool rtl_gen_random(RandomBytes& bytes) {
    static const auto gen = win::system_function<RtlGenRandomFn>(L"advapi32.dll", "SystemFunction036");
    if (gen == nullptr) return false;
    return gen(bytes.data(), static_cast<ULONG>(bytes.size())) != FALSE;
}

std::int64_t precise_file_time() {
    FILETIME now{};
    ::GetSystemTimePreciseAsFileTime(&now);
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

}  // namespace

RandomSources platform_random_sources() {
    return RandomSources{system_preferred_rng, rtl_gen_random, precise_file_time};
}

}  // namespace toravine
