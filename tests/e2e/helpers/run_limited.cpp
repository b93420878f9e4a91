// Test helper: runs a command line as the normal, non-elevated user and
// returns its exit code. The caller's token is the elevated administrator
// token; its linked token is the limited one of the same logon.
//
//   run_limited.exe <program> [arguments...]
#include <cwchar>
#include <string>

#include "win/handles.h"
#include "win/windows_api.h"

namespace {

// Quotes one argument so that the usual Windows argv parsing gives it back unchanged; an empty one
// becomes "" and is not lost. Backslashes are counted, not copied, until the character after the
// run shows whether they need doubling.
std::wstring quote(const wchar_t* argument) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t* p = argument; *p; ++p) {
        if (*p == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote the run is doubled and one more escapes the quote: one backslash and a
        // quote become three backslashes and a quote.
        if (*p == L'"')
            out.append(backslashes * 2 + 1, L'\\');
        else
            out.append(backslashes, L'\\');
        backslashes = 0;
        out.push_back(*p);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

// A child that itself exits with 250 looks the same to the caller.
int fail(const char* what) {
    std::fwprintf(stderr, L"run_limited: %hs failed (%lu)\n", what, ::GetLastError());
    return 250;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    using toravine::win::UniqueHandle;
    if (argc < 2) {
        std::fwprintf(stderr, L"usage: run_limited <program> [arguments...]\n");
        return 251;
    }
    UniqueHandle own;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, own.put())) return fail("OpenProcessToken");
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    if (!::GetTokenInformation(own.get(), TokenLinkedToken, &linked, sizeof(linked), &size)) {
        return fail("GetTokenInformation(TokenLinkedToken)");
    }
    // The query hands over an open handle, which must be closed here.
    UniqueHandle linked_token(linked.LinkedToken);
    UniqueHandle primary;
    // CreateProcessAsUserW takes a primary token, hence the duplicate.
    if (!::DuplicateTokenEx(linked_token.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary,
                            primary.put())) {
        return fail("DuplicateTokenEx");
    }

    std::wstring command_line = quote(argv[1]);
    for (int i = 2; i < argc; ++i) command_line += L" " + quote(argv[i]);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // The program is named outright, so no search path applies; the command line must be a
    // writable buffer.
    if (!::CreateProcessAsUserW(primary.get(), argv[1], command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, &startup, &process)) {
        return fail("CreateProcessAsUserW");
    }
    UniqueHandle process_handle(process.hProcess);
    UniqueHandle thread_handle(process.hThread);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exit_code = 0;
    if (!::GetExitCodeProcess(process.hProcess, &exit_code)) return fail("GetExitCodeProcess");
    return static_cast<int>(exit_code);
}
