#include "write_out.h"

#include <winternl.h>

namespace toravine::win {

namespace {

using NtFlushBuffersFileExFunction = NTSTATUS(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PIO_STATUS_BLOCK);
using StatusToErrorFunction = ULONG(NTAPI*)(NTSTATUS);

// Data and metadata to the disk; the disk is not told to flush its cache.
constexpr ULONG flush_flags_no_sync = 0x00000002;

// The answers of a file system that has no write-out without a flush.
constexpr NTSTATUS status_invalid_parameter = static_cast<NTSTATUS>(0xC000000DL);
constexpr NTSTATUS status_not_supported = static_cast<NTSTATUS>(0xC00000BBL);
constexpr NTSTATUS status_invalid_device_request = static_cast<NTSTATUS>(0xC0000010L);

// ntdll is mapped into every process before its first instruction runs, so
// it is looked up among the loaded modules and never searched for on disk.
template <class Fn>
Fn ntdll_function(const char* name) {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, name)));
}

Status full_flush(HANDLE object) {
    if (!::FlushFileBuffers(object)) return fail(Error::win32(::GetLastError(), "FlushFileBuffers"));
    return {};
}

}  // namespace

Status write_out_file(HANDLE file) {
    static const auto flush_ex = ntdll_function<NtFlushBuffersFileExFunction>("NtFlushBuffersFileEx");
    static const auto status_to_error = ntdll_function<StatusToErrorFunction>("RtlNtStatusToDosError");
    if (flush_ex == nullptr || status_to_error == nullptr) return full_flush(file);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = flush_ex(file, flush_flags_no_sync, nullptr, 0, &io);
    if (status >= 0) return {};
    if (status == status_invalid_parameter || status == status_not_supported ||
        status == status_invalid_device_request) {
        return full_flush(file);
    }
    return fail(Error::win32(status_to_error(status), "NtFlushBuffersFileEx"));
}

Status flush_through_folder(HANDLE folder) {
    return full_flush(folder);
}

}  // namespace toravine::win
