// The Windows machine services on a real Win32 system: the uninstall entry
// in the registry, the shortcut, restart-time deletion, the fixed-drive
// test, executable versions, file removal, the event log and sessions.
// Registry keys and values these tests touch are checked first: a machine
// that already has them is left alone and the test is skipped. Everything a
// test creates is removed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/machine_rules.h"
#include "temp_path.h"
#include "win/acl_readers.h"
#include "win/handles.h"
#include "win/machine.h"
#include "win/wide.h"
#include "win/windows_api.h"
#include "fs/winpath.h"

// These need <windows.h> first.
#include <objbase.h>
#include <shlobj.h>
#include <winioctl.h>

namespace toravine {
namespace {

using win::UniqueFile;
using win::UniqueRegKey;

// The path is relative to HKEY_LOCAL_MACHINE. The helpers open it through the 64-bit view, so a
// 32-bit build would look at the same key instead of the redirected one.
constexpr const wchar_t* uninstall_key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Toravine";
constexpr const wchar_t* session_manager_key = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
// The order matters: tests index this array and expect the entries of the first value to be listed
// before those of the second.
constexpr const wchar_t* pending_values[] = {L"PendingFileRenameOperations", L"PendingFileRenameOperations2"};

// The conversion result is dereferenced unchecked, so callers must pass text that converts. Tests
// that need unconvertible text hand it straight to the machine object instead.
std::wstring wide(std::string_view text) {
    return *win::to_wide(text);
}

// True for folders as well as files. A failed attribute query of whatever cause counts as absent.
bool exists(const std::string& path) {
    return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// CREATE_NEW makes a name that is already taken a failure, so a leftover file is not silently
// reused. A failed ASSERT leaves just this helper: the calling test records the failure and
// carries on.
void put_file(const std::string& path, std::string_view content = "x") {
    UniqueFile file(
        ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file) << path << " error " << ::GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
}

// A file of `size` bytes that takes no room: its end is set, nothing written.
void put_sized_file(const std::string& path, std::uint64_t size) {
    UniqueFile file(
        ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file) << path << " error " << ::GetLastError();
    DWORD returned = 0;
    ::DeviceIoControl(file.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);  // best effort
    LARGE_INTEGER end{};
    // SetEndOfFile cuts or extends a file at its current position, so the pointer has to be moved
    // to `size` first. Bytes that were never written read back as zeros.
    end.QuadPart = static_cast<LONGLONG>(size);
    ASSERT_TRUE(::SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(::SetEndOfFile(file.get())) << "error " << ::GetLastError();
}

// Any failure to open gives false, not just a missing key. The default view matches the one the
// other uninstall key helpers use.
bool key_exists(HKEY root, const wchar_t* path, REGSAM view = KEY_WOW64_64KEY) {
    UniqueRegKey key;
    return ::RegOpenKeyExW(root, path, 0, KEY_READ | view, key.put()) == ERROR_SUCCESS;
}

bool value_exists(HKEY root, const wchar_t* path, const wchar_t* name) {
    // With no buffer and no size the call merely probes for the value, and RRF_RT_ANY accepts
    // whatever type it has.
    return ::RegGetValueW(root, path, name, RRF_RT_ANY, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// Stores raw bytes under `name` in the uninstall key, creating the key.
void put_raw_value(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    UniqueRegKey key;
    // An existing key is opened rather than emptied, so a test can build up an entry with several
    // calls.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, uninstall_key, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr,
                                key.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegSetValueExW(key.get(), name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
}

// The size comes from the view's length and no NUL is added. A caller that wants a terminator
// counts it in: eight letters and a NUL are 9 units, stored as 18 bytes.
void put_raw_text(const wchar_t* name, std::u16string_view units, DWORD type = REG_SZ) {
    put_raw_value(name, type, units.data(), static_cast<DWORD>(units.size() * sizeof(char16_t)));
}

// The registry type and the exact bytes, so tests can check the storage format without going
// through the reader under test.
struct RawValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// A value of the uninstall key as stored, from the 64-bit view.
std::optional<RawValue> raw_value(const wchar_t* name) {
    UniqueRegKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, uninstall_key, 0, KEY_READ | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    RawValue value;
    // A value above 1024 bytes fails with ERROR_MORE_DATA and is then reported as no value, so
    // test data read through here must stay below that.
    value.data.resize(1024);
    DWORD size = static_cast<DWORD>(value.data.size());
    if (::RegQueryValueExW(key.get(), name, nullptr, &value.type, value.data.data(), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // The query has replaced `size` with the stored byte count. Shrinking to it lets callers
    // compare lengths exactly.
    value.data.resize(size);
    return value;
}

// A REG_SZ value as stored, its terminating NUL included.
std::optional<std::wstring> raw_text(const wchar_t* name) {
    const auto value = raw_value(name);
    if (!value || value->type != REG_SZ) return std::nullopt;
    // Built from the byte count instead of up to the first NUL, so a missing or doubled terminator
    // makes the comparison with with_nul fail.
    return std::wstring(reinterpret_cast<const wchar_t*>(value->data.data()), value->data.size() / sizeof(wchar_t));
}

std::wstring with_nul(std::wstring text) {
    // Pushed on explicitly, because building a string from a plain literal stops before its
    // terminator.
    text.push_back(L'\0');
    return text;
}

// The paths hold a two-byte and a three-byte UTF-8 character, so a write and read back also
// exercises the conversion to UTF-16 and back. no_repair takes the largest DWORD, which would
// expose signed or narrowed handling.
UninstallEntry sample_entry() {
    return UninstallEntry{
        .display_name = "Toravine",
        .display_version = "0.4.0",
        .publisher = "Toravine",
        .display_icon = "\"C:\\Programas\\Tor\xC3\xA1vine \xE2\x82\xAC\\Toravine.exe\",0",
        .install_location = "C:\\Programas\\Tor\xC3\xA1vine \xE2\x82\xAC",
        .uninstall_string = "\"C:\\Programas\\Tor\xC3\xA1vine \xE2\x82\xAC\\Toravine.exe\" --uninstall",
        .url_info_about = "https://toravine.pt/",
        .no_modify = 1,
        .no_repair = 0xFFFFFFFFu,
        .estimated_size = 42715,
    };
}

// ---------------------------------------------------------------- uninstall entry

class UninstallEntryWin : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and prevents the test body, but TearDown still runs.
        // owns_key_ is still false then, which is what keeps the machine's real entry from being
        // deleted.
        if (key_exists(HKEY_LOCAL_MACHINE, uninstall_key)) {
            GTEST_SKIP() << "this machine has an uninstall entry for Toravine; it is left alone";
        }
        owns_key_ = true;
    }
    void TearDown() override {
        // This removes the key whatever values the test left in it. A key with subkeys would be
        // refused, so tests must not create any below it.
        if (owns_key_) ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, uninstall_key, KEY_WOW64_64KEY, 0);
    }

    win::WinMachine machine_;
    bool owns_key_ = false;
};

TEST_F(UninstallEntryWin, NoKeyIsNoEntryAndDeletingItSucceeds) {
    // The result has two layers: the outer one tells whether reading worked, the inner one whether
    // there is an entry. A missing key is a success with nothing inside.
    const auto entry = machine_.read_uninstall_entry();
    ASSERT_TRUE(entry) << entry.error().message;
    EXPECT_FALSE(entry->has_value());
    EXPECT_TRUE(machine_.delete_uninstall_entry());
}

TEST_F(UninstallEntryWin, WrittenEntryReadsBackTheSameTenValues) {
    ASSERT_TRUE(machine_.write_uninstall_entry(sample_entry()));
    const auto entry = machine_.read_uninstall_entry();
    ASSERT_TRUE(entry) << entry.error().message;
    ASSERT_TRUE(entry->has_value());
    EXPECT_EQ(**entry, sample_entry());

    // Stored as the system's own types: texts with one terminating NUL that
    // the size counts, numbers as four little-endian bytes.
    EXPECT_EQ(raw_text(L"DisplayName"), with_nul(L"Toravine"));
    const auto size = raw_value(L"EstimatedSize");
    ASSERT_TRUE(size);
    EXPECT_EQ(size->type, static_cast<DWORD>(REG_DWORD));
    // 42715 is 0xA6DB, so the low byte 0xDB comes first, then 0xA6 and two zero bytes.
    EXPECT_EQ(size->data, (std::vector<BYTE>{0xDB, 0xA6, 0x00, 0x00}));  // 42715

    // Writing again replaces every value.
    UninstallEntry other = sample_entry();
    other.display_version = "0.5.1";
    // Much shorter than the path it replaces, so a tail left over from the old text would show in
    // the comparison. no_repair likewise drops from the largest DWORD to 1.
    other.install_location = "D:\\T";
    other.no_repair = 1;
    ASSERT_TRUE(machine_.write_uninstall_entry(other));
    EXPECT_EQ(machine_.read_uninstall_entry().value(), other);
}

TEST_F(UninstallEntryWin, OnlyDisplayNameGivesSixEmptyTextsAndThreeZeros) {
    // The count of 9 includes the literal's terminating NUL, as a normal REG_SZ value has it.
    put_raw_text(L"DisplayName", std::u16string_view(u"Toravine", 9));
    const auto entry = machine_.read_uninstall_entry();
    ASSERT_TRUE(entry) << entry.error().message;
    ASSERT_TRUE(entry->has_value());
    UninstallEntry expected;
    expected.display_name = "Toravine";
    // Values that are not there read as the defaults of UninstallEntry instead of failing the
    // whole read.
    EXPECT_EQ(**entry, expected);
}

TEST_F(UninstallEntryWin, ValueOfAnotherTypeFailsWithTheTypeError) {
    const DWORD number = 7;
    // Five characters and the NUL make 6 units, so the text cases below store 12 bytes.
    const std::u16string_view text(u"0.4.0", 6);
    const std::uint64_t wide_number = 7;
    // Close relatives are refused too: REG_EXPAND_SZ is not taken as text, and a REG_QWORD is not
    // taken as a number although its 7 would fit a DWORD.
    const struct {
        const wchar_t* name;
        DWORD type;
        const void* data;
        DWORD size;
    } cases[] = {
        {L"DisplayVersion", REG_DWORD, &number, sizeof number},
        {L"InstallLocation", REG_EXPAND_SZ, text.data(), static_cast<DWORD>(text.size() * 2)},
        {L"Publisher", REG_MULTI_SZ, u"a\0\0", 6},
        {L"Publisher", REG_BINARY, text.data(), static_cast<DWORD>(text.size() * 2)},
        {L"EstimatedSize", REG_SZ, text.data(), static_cast<DWORD>(text.size() * 2)},
        {L"NoRepair", REG_QWORD, &wide_number, sizeof wide_number},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(win::from_wide(c.name));
        // Each case starts without the key, so a wrong value from the previous case cannot cause
        // this one's error. On the first pass this relies on deleting a missing key being a
        // success.
        ASSERT_TRUE(machine_.delete_uninstall_entry());
        // A valid display name leaves the value under test as the single possible cause of the
        // failure. sizeof counts the NUL: 18 bytes.
        put_raw_value(L"DisplayName", REG_SZ, L"Toravine", sizeof(L"Toravine"));
        put_raw_value(c.name, c.type, c.data, c.size);
        const auto entry = machine_.read_uninstall_entry();
        ASSERT_FALSE(entry);
        EXPECT_EQ(entry.error().kind, ErrorKind::Registry);
        // The reader's own type refusal is reported with the system's error code, under the
        // Registry kind.
        EXPECT_EQ(entry.error().code, static_cast<std::uint32_t>(ERROR_UNSUPPORTED_TYPE));
    }
}

TEST_F(UninstallEntryWin, TextWithoutNulIsReadInFullAndEmbeddedNulCutsIt) {
    using namespace std::string_literals;
    // The s suffix keeps embedded NULs in the stored text. For example, ab, NUL, cd, NUL goes in
    // as 12 bytes and must read as "ab", while the unpaired surrogate must come back as U+FFFD,
    // which is EF BF BD in UTF-8.
    const struct {
        std::u16string stored;
        std::string read;
    } cases[] = {
        {u"abc"s, "abc"},  // six bytes, no terminating NUL
        {u"ab\0cd\0"s, "ab"},
        {u"\0abc\0"s, ""},
        {u""s, ""},
        {u"C:\\Tor\u00e1vine"s, "C:\\Tor\xC3\xA1vine"},
        {u"a\xD800z\0"s, "a\xEF\xBF\xBDz"},  // unpaired surrogate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.read);
        // Setting a value replaces the previous one entirely, so the cases can share one key. No
        // display name is stored, and the entry must still count as present.
        put_raw_text(L"InstallLocation", c.stored);
        const auto entry = machine_.read_uninstall_entry();
        ASSERT_TRUE(entry) << entry.error().message;
        ASSERT_TRUE(entry->has_value());
        EXPECT_EQ((*entry)->install_location, c.read);
    }
}

TEST_F(UninstallEntryWin, MovedAsideNoteSurvivesRewritingAndGoesWithTheKey) {
    ASSERT_TRUE(machine_.write_uninstall_entry(sample_entry()));
    ASSERT_TRUE(machine_.record_moved_aside("C:\\Program Files\\Toravine.untrusted-0123456789abcdef"));
    EXPECT_EQ(raw_text(L"ToravineMovedAside"), with_nul(L"C:\\Program Files\\Toravine.untrusted-0123456789abcdef"));

    // Writing an entry has to set its values in the existing key. Dropping and recreating the key
    // would lose the note, which the ten values do not include.
    ASSERT_TRUE(machine_.write_uninstall_entry(sample_entry()));
    EXPECT_EQ(raw_text(L"ToravineMovedAside"), with_nul(L"C:\\Program Files\\Toravine.untrusted-0123456789abcdef"));

    // Deleting takes the whole key, note included. The second deletion at the end finds nothing
    // and must still succeed.
    ASSERT_TRUE(machine_.delete_uninstall_entry());
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, uninstall_key));
    EXPECT_FALSE(machine_.read_uninstall_entry().value().has_value());
    EXPECT_TRUE(machine_.delete_uninstall_entry());
}

TEST_F(UninstallEntryWin, MovedAsideOnItsOwnCreatesTheKey) {
    ASSERT_TRUE(machine_.record_moved_aside("D:\\x"));
    EXPECT_EQ(raw_text(L"ToravineMovedAside"), with_nul(L"D:\\x"));
    // The note is not one of the ten values: the entry reads as empty.
    EXPECT_EQ(machine_.read_uninstall_entry().value(), UninstallEntry{});
}

TEST_F(UninstallEntryWin, WritingStopsAtTheFirstTextThatCannotBeStored) {
    UninstallEntry entry = sample_entry();
    // The length is given because the NUL would otherwise end the text: six bytes, with the NUL as
    // the fifth.
    entry.install_location = std::string("C:\\a\0b", 6);
    const auto written = machine_.write_uninstall_entry(entry);
    ASSERT_FALSE(written);
    // The values before it are written, the rest is not.
    const auto read = machine_.read_uninstall_entry();
    ASSERT_TRUE(read && read->has_value());
    // This pins the write order and the absence of a rollback: the icon is stored before the
    // location, and the size, which comes after it, still reads as 0.
    EXPECT_EQ((*read)->display_icon, sample_entry().display_icon);
    EXPECT_EQ((*read)->install_location, "");
    EXPECT_EQ((*read)->estimated_size, 0u);
}

// ---------------------------------------------------------------- shortcut

class ShortcutWin : public ::testing::Test {
protected:
    void SetUp() override {
        // SUCCEEDED also accepts S_FALSE, returned when COM is already initialized on this thread.
        // That case needs a matching CoUninitialize as well, so com_ is set for both.
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        com_ = true;
        folder_ = test::unique_temp_path("toravine-shortcut");
        ASSERT_TRUE(::CreateDirectoryW(wide(folder_).c_str(), nullptr));
    }
    void TearDown() override {
        // RemoveDirectoryW removes an empty folder and no other, so a new file name used by a test
        // has to be added here. Names that were not created just fail to delete.
        for (const auto& name : {"Toravine.lnk", "Toravine.exe", "Other.exe"}) {
            ::DeleteFileW(wide(winpath::join(folder_, name)).c_str());
        }
        ::RemoveDirectoryW(wide(folder_).c_str());
        if (com_) ::CoUninitialize();
    }

    // Fields stay empty when a query fails, so an empty string here does not by itself prove that
    // the link holds none.
    struct LinkFacts {
        std::string target;
        std::string working_folder;
        std::string arguments;
    };
    // Reads the link through the shell's own interfaces, apart from the code that wrote it. A link
    // that cannot be loaded gives three empty strings, so a test must check the target before it
    // can trust empty arguments.
    static LinkFacts read_link(const std::string& path) {
        IShellLinkW* link = nullptr;
        IPersistFile* file = nullptr;
        LinkFacts facts;
        // The chain stops at the first failure, so `link` is used only after it was created and
        // `file` only after the query gave it.
        if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                         reinterpret_cast<void**>(&link))) &&
            SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
            SUCCEEDED(file->Load(wide(path).c_str(), STGM_READ))) {
            wchar_t buffer[1024] = {};
            // SLGP_RAWPATH asks for the path as stored, with environment variables left
            // unexpanded.
            if (SUCCEEDED(link->GetPath(buffer, 1024, nullptr, SLGP_RAWPATH))) facts.target = win::from_wide(buffer);
            // Cleared before the next query, so a call that succeeds without writing yields empty
            // text and not the previous answer.
            buffer[0] = L'\0';
            if (SUCCEEDED(link->GetWorkingDirectory(buffer, 1024))) facts.working_folder = win::from_wide(buffer);
            buffer[0] = L'\0';
            if (SUCCEEDED(link->GetArguments(buffer, 1024))) facts.arguments = win::from_wide(buffer);
        }
        // Released on every way through, whichever step failed. Both must be gone before TearDown
        // uninitializes COM.
        if (file != nullptr) file->Release();
        if (link != nullptr) link->Release();
        return facts;
    }

    std::string at(std::string_view name) const { return winpath::join(folder_, name); }

    win::WinMachine machine_;
    std::string folder_;
    bool com_ = false;
};

TEST_F(ShortcutWin, ReadsBackTargetWorkingFolderAndNoArguments) {
    put_file(at("Toravine.exe"));
    ASSERT_TRUE(machine_.create_shortcut(at("Toravine.lnk"), at("Toravine.exe"), folder_));
    const LinkFacts facts = read_link(at("Toravine.lnk"));
    // Compared by path components and not byte for byte. The shell is asked for the path, and its
    // spelling is not what is being tested.
    EXPECT_TRUE(winpath::same_components(facts.target, at("Toravine.exe"))) << facts.target;
    EXPECT_TRUE(winpath::same_components(facts.working_folder, folder_)) << facts.working_folder;
    EXPECT_EQ(facts.arguments, "");
}

TEST_F(ShortcutWin, ExistingShortcutIsReplaced) {
    put_file(at("Toravine.exe"));
    put_file(at("Other.exe"));
    // The first link differs from the second in both target and working folder, so either one
    // surviving the replacement would be noticed.
    ASSERT_TRUE(machine_.create_shortcut(at("Toravine.lnk"), at("Other.exe"), "C:\\"));
    ASSERT_TRUE(machine_.create_shortcut(at("Toravine.lnk"), at("Toravine.exe"), folder_));
    const LinkFacts facts = read_link(at("Toravine.lnk"));
    EXPECT_TRUE(winpath::same_components(facts.target, at("Toravine.exe"))) << facts.target;
    EXPECT_TRUE(winpath::same_components(facts.working_folder, folder_)) << facts.working_folder;
}

TEST_F(ShortcutWin, SaveIntoAMissingFolderFailsWithItsHresult) {
    put_file(at("Toravine.exe"));
    const auto created = machine_.create_shortcut(at("missing\\Toravine.lnk"), at("Toravine.exe"), folder_);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, ErrorKind::Other);
    // The error stores the HRESULT as an unsigned number. Cast back to signed, a failure code is
    // negative, which is what FAILED tests.
    EXPECT_TRUE(FAILED(static_cast<HRESULT>(created.error().code))) << created.error().code;
    // The prefix shows that the save itself failed and not an earlier COM step.
    EXPECT_TRUE(created.error().message.starts_with("IPersistFile::Save failed")) << created.error().message;
    // The failed save must not have created the folder on the way.
    EXPECT_FALSE(exists(at("missing")));
}

// ---------------------------------------------------------------- pending renames

// Runs only where neither pending rename value exists, and removes them
// again afterwards: a machine's own restart work is never touched.
class PendingRenamesWin : public ::testing::Test {
protected:
    void SetUp() override {
        // Both values are checked before anything is claimed. If either exists the test is skipped
        // with owns_values_ still false.
        for (const wchar_t* value : pending_values) {
            if (value_exists(HKEY_LOCAL_MACHINE, session_manager_key, value)) {
                GTEST_SKIP() << "this machine has restart-time renames pending; they are left alone";
            }
        }
        owns_values_ = true;
        folder_ = test::unique_temp_path("toravine-pending");
        ASSERT_TRUE(::CreateDirectoryW(wide(folder_).c_str(), nullptr));
    }
    void TearDown() override {
        // After a skip there is no folder and the pending values belong to the machine, so nothing
        // may be removed.
        if (!owns_values_) return;
        // Removing the values whole is right because neither existed at SetUp. It also cancels the
        // deletions a test scheduled, which would otherwise run at the next restart.
        for (const wchar_t* value : pending_values) {
            ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, session_manager_key, value);
        }
        ::DeleteFileW(wide(winpath::join(folder_, "doomed.txt")).c_str());
        ::RemoveDirectoryW(wide(folder_).c_str());
    }

    // Stores the units exactly as given, closing NULs included or not, and replaces an earlier
    // list under the same name.
    static void put_list(const wchar_t* value, std::u16string_view units) {
        ASSERT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, session_manager_key, value, REG_MULTI_SZ, units.data(),
                                    static_cast<DWORD>(units.size() * sizeof(char16_t))),
                  ERROR_SUCCESS);
    }

    win::WinMachine machine_;
    bool owns_values_ = false;
    std::string folder_;
};

TEST_F(PendingRenamesWin, NeitherValueGivesAnEmptyList) {
    const auto paths = machine_.pending_file_renames();
    ASSERT_TRUE(paths) << paths.error().message;
    EXPECT_TRUE(paths->empty());
}

TEST_F(PendingRenamesWin, BothValuesAreListedWithoutMarksAndEmptyTargets) {
    using namespace std::string_literals;
    // The list is made of source and target pairs. Here src goes to dst, where "!" marks that an
    // existing target may be replaced, and gone has an empty target, meaning deletion. Its three
    // NULs end the source, stand for the empty target and close the list.
    put_list(pending_values[0], u"\\??\\C:\\toravine-x\\src\0!\\??\\C:\\toravine-x\\dst\0\\??\\C:\\gone\0\0\0"s);
    put_list(pending_values[1], u"\\??\\D:\\second\0\0\0"s);
    const auto paths = machine_.pending_file_renames();
    ASSERT_TRUE(paths) << paths.error().message;
    // Sources and targets are listed alike, without "!" and the native prefix. The empty targets
    // are dropped but do not end the list early, so the second value's path still follows.
    EXPECT_EQ(*paths,
              (std::vector<std::string>{"C:\\toravine-x\\src", "C:\\toravine-x\\dst", "C:\\gone", "D:\\second"}));

    // A list stored without its closing NULs is read to its end.
    put_list(pending_values[0], u"\\??\\C:\\a\0\\??\\C:\\b"s);
    ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, session_manager_key, pending_values[1]);
    EXPECT_EQ(machine_.pending_file_renames().value(), (std::vector<std::string>{"C:\\a", "C:\\b"}));
}

TEST_F(PendingRenamesWin, ValueOfAnotherTypeIsAnError) {
    // The bad type sits in the second value while the first is missing, so a reader that stopped
    // at a missing first value would not report it.
    ASSERT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, session_manager_key, pending_values[1], REG_SZ, L"C:\\x",
                                sizeof(L"C:\\x")),
              ERROR_SUCCESS);
    const auto paths = machine_.pending_file_renames();
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error().kind, ErrorKind::Registry);
    EXPECT_EQ(paths.error().code, static_cast<std::uint32_t>(ERROR_UNSUPPORTED_TYPE));
}

TEST_F(PendingRenamesWin, DeleteAtRebootIsListedFileBeforeFolder) {
    const std::string file = winpath::join(folder_, "doomed.txt");
    put_file(file);
    // The restart works through the list in order and can remove a folder only once it is empty,
    // so the file has to be scheduled before its folder.
    ASSERT_TRUE(machine_.delete_at_reboot(file));
    ASSERT_TRUE(machine_.delete_at_reboot(folder_));
    const auto paths = machine_.pending_file_renames();
    ASSERT_TRUE(paths) << paths.error().message;
    // Two deletions store four strings, of which the two empty targets are not listed.
    ASSERT_EQ(paths->size(), 2u);
    EXPECT_TRUE(winpath::same_components((*paths)[0], file)) << (*paths)[0];
    EXPECT_TRUE(winpath::same_components((*paths)[1], folder_)) << (*paths)[1];
    // Nothing is deleted before the restart.
    EXPECT_TRUE(exists(file));
}

// A leftover deeper than MAX_PATH is recorded whole, in the native form that
// the restart takes.
TEST_F(PendingRenamesWin, DeleteAtRebootRecordsAPathLongerThanMaxPath) {
    std::vector<std::string> folders;  // outermost first
    std::string deep = folder_;
    // Each turn adds a separator and 40 letters. Starting from 60 characters, the lengths run 101,
    // 142, 183, 224, 265, so five folders pass MAX_PATH, which is 260.
    while (deep.size() <= MAX_PATH) {
        deep = winpath::join(deep, std::string(40, 'd'));
        folders.push_back(deep);
    }
    const std::string file = winpath::join(deep, "leftover.txt");
    // A local object, so it is destroyed at the end of the test body or at a failed ASSERT, before
    // TearDown. That leaves folder_ empty for TearDown, whose plain paths could not reach this
    // deep.
    struct Cleanup {
        std::vector<std::string> paths;  // removed from the end
        ~Cleanup() {
            // Paths are added from the outside in, so walking backwards removes the file first and
            // then each folder after its contents.
            for (auto path = paths.rbegin(); path != paths.rend(); ++path) {
                const std::wstring extended = L"\\\\?\\" + wide(*path);
                // DeleteFileW refuses folders, so its failure leads on to the folder call and one
                // list can hold both kinds.
                if (!::DeleteFileW(extended.c_str())) ::RemoveDirectoryW(extended.c_str());
            }
        }
    } cleanup;
    for (const std::string& folder : folders) {
        // The extended prefix lifts the MAX_PATH limit for the call. It is needed here and for the
        // file, since the plain form could fail at this depth.
        ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + wide(folder)).c_str(), nullptr)) << "error " << ::GetLastError();
        // Recorded only after creation succeeded, so an ASSERT that fails halfway cleans up just
        // what exists.
        cleanup.paths.push_back(folder);
    }
    put_file("\\\\?\\" + file);
    cleanup.paths.push_back(file);
    ASSERT_GT(file.size(), static_cast<std::size_t>(MAX_PATH));

    // Passed in the plain form without the extended prefix: recording the long path whole is the
    // machine's task.
    ASSERT_TRUE(machine_.delete_at_reboot(file));
    // The raw value: the native source, then the empty target of a deletion.
    DWORD bytes = 0;
    ASSERT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE, session_manager_key, pending_values[0], RRF_RT_REG_MULTI_SZ, nullptr,
                             nullptr, &bytes),
              ERROR_SUCCESS);
    // The first call gave just the size. The two spare zero units keep the look past the first
    // terminator within the buffer.
    std::wstring units(bytes / sizeof(wchar_t) + 2, L'\0');
    ASSERT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE, session_manager_key, pending_values[0], RRF_RT_REG_MULTI_SZ, nullptr,
                             units.data(), &bytes),
              ERROR_SUCCESS);
    // c_str() reads up to the first NUL, which gives the first string of the list alone.
    const std::wstring source = units.c_str();
    EXPECT_EQ(source, L"\\??\\" + wide(file));
    // units[source.size()] is the source's own terminator. A NUL directly after it means that the
    // target is empty, which asks for deletion.
    EXPECT_EQ(units[source.size() + 1], L'\0');
    EXPECT_EQ(machine_.pending_file_renames().value(), std::vector<std::string>{file});
    EXPECT_TRUE(exists("\\\\?\\" + file));
}

TEST_F(PendingRenamesWin, DeleteAtRebootOfTextThatCannotBeAPathFails) {
    // The explicit length keeps the embedded NUL. Cut off there, the call would schedule C:\a, a
    // different path, so it has to fail and record nothing.
    const auto scheduled = machine_.delete_at_reboot(std::string("C:\\a\0b", 6));
    EXPECT_FALSE(scheduled);
    EXPECT_TRUE(machine_.pending_file_renames().value().empty());
}

// The restart itself needs a step outside this program: scripts/run-win-tests.sh
// runs the "schedule" stage, restarts the prefix with `wine wineboot -r`,
// then runs the "check" stage. Both stages use one fixed folder.
constexpr std::string_view restart_folder = "C:\\toravine-restart-check";

std::string restart_stage() {
    const char* stage = std::getenv("TORAVINE_RESTART_STAGE");
    // An unset variable gives empty text, which matches neither stage, so an ordinary run skips
    // both tests.
    return stage != nullptr ? stage : "";
}

TEST(MachineRestartStage, ScheduleDeletionOfAFileAndItsFolder) {
    if (restart_stage() != "schedule") {
        GTEST_SKIP() << "a stage of the restart check that scripts/run-win-tests.sh runs around wineboot -r";
    }
    for (const wchar_t* value : pending_values) {
        // Checked before anything is created. The restart carries out whatever is pending, and the
        // exact list comparison below also needs an empty start.
        ASSERT_FALSE(value_exists(HKEY_LOCAL_MACHINE, session_manager_key, value))
            << "the restart check needs a machine without pending renames";
    }
    const std::string folder(restart_folder);
    const std::string file = winpath::join(folder, "leftover.txt");
    // Fails if the folder is left over from an earlier run, because CreateDirectoryW does not
    // accept an existing one.
    ASSERT_TRUE(::CreateDirectoryW(wide(folder).c_str(), nullptr)) << "error " << ::GetLastError();
    put_file(file);

    win::WinMachine machine;
    ASSERT_TRUE(machine.delete_at_reboot(file));
    ASSERT_TRUE(machine.delete_at_reboot(folder));
    const auto paths = machine.pending_file_renames();
    ASSERT_TRUE(paths) << paths.error().message;
    EXPECT_EQ(*paths, (std::vector<std::string>{file, folder}));
    EXPECT_TRUE(exists(file));
}

TEST(MachineRestartStage, CheckTheRestartDeletedThem) {
    if (restart_stage() != "check") {
        GTEST_SKIP() << "a stage of the restart check that scripts/run-win-tests.sh runs around wineboot -r";
    }
    const std::string folder(restart_folder);
    const std::string file = winpath::join(folder, "leftover.txt");
    // Both answers are taken before the cleanup, which would otherwise make the files look deleted
    // by the restart.
    const bool file_left = exists(file);
    const bool folder_left = exists(folder);
    // Whatever the outcome, nothing of the check stays behind.
    ::DeleteFileW(wide(file).c_str());
    ::RemoveDirectoryW(wide(folder).c_str());
    EXPECT_FALSE(file_left);
    EXPECT_FALSE(folder_left);
    const auto paths = win::WinMachine().pending_file_renames();
    ASSERT_TRUE(paths) << paths.error().message;
    // The restart must also have used up the list, not just deleted the files.
    EXPECT_TRUE(paths->empty());
}

// ---------------------------------------------------------------- fixed drive

TEST(FixedDriveWin, LocalDiskInBothFormsOtherFormsNot) {
    wchar_t windows[MAX_PATH + 1] = {};
    ASSERT_GT(::GetSystemWindowsDirectoryW(windows, MAX_PATH + 1), 0u);
    const std::string system_folder = win::from_wide(windows);
    ASSERT_EQ(::GetDriveTypeW(wide(system_folder.substr(0, 3)).c_str()), static_cast<UINT>(DRIVE_FIXED));

    std::string unmapped;
    const DWORD drives = ::GetLogicalDrives();
    for (char letter = 'Y'; letter >= 'D' && unmapped.empty(); --letter) {
        // Bit 0 of the mask is drive A, so D is bit 3 and Y is bit 24. The search goes down from Y
        // and stops at the first clear bit. With bit 24 clear the path becomes Y:\Toravine.
        if ((drives & (1u << (letter - 'A'))) == 0) unmapped = std::string(1, letter) + ":\\Toravine";
    }
    ASSERT_FALSE(unmapped.empty());

    std::string forward = system_folder;
    // Index 2 is the separator after the colon, so C:\Windows becomes C:/Windows. That spelling
    // counts as not fixed although the drive is the same.
    forward[2] = '/';
    const struct {
        std::string path;
        bool fixed;
    } cases[] = {
        {system_folder, true},
        {"\\\\?\\" + system_folder, true},
        {system_folder.substr(0, 3), true},
        {forward, false},
        {"\\\\server\\share\\Toravine", false},
        {"\\\\?\\UNC\\server\\share\\Toravine", false},
        {unmapped, false},
        {"Toravine", false},
    };
    win::WinMachine machine;
    for (const auto& c : cases) EXPECT_EQ(machine.is_on_fixed_drive(c.path), c.fixed) << c.path;
}

// ---------------------------------------------------------------- exe_version

TEST(ExeVersionWin, BothBuiltExecutablesCarryTheProjectVersion) {
    const char* list = std::getenv("TORAVINE_BUILT_EXES");
    if (list == nullptr || *list == '\0') {
        GTEST_SKIP() << "scripts/run-win-tests.sh names the built executables in TORAVINE_BUILT_EXES";
    }
    // Taken from the build's version macros, so the executables are compared with the version this
    // test was built for.
    const Version project{TORAVINE_VERSION_MAJOR, TORAVINE_VERSION_MINOR, TORAVINE_VERSION_PATCH};
    std::string_view rest(list);
    int checked = 0;
    win::WinMachine machine;
    while (!rest.empty()) {
        // For "a.exe;b.exe" the first pass ends at 5 and drops 6 characters, separator included.
        // The second finds no separator, so both minimums give 5 and `rest` becomes empty, which
        // ends the loop.
        const std::size_t end = std::min(rest.find(';'), rest.size());
        const std::string path(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const auto version = machine.exe_version(path);
        ASSERT_TRUE(version) << path << ": " << version.error().message;
        // A read can succeed without finding a version, so success alone is not enough here.
        ASSERT_TRUE(version->has_value()) << path;
        EXPECT_EQ(**version, project) << path << " reads as " << (*version)->text();
        ++checked;
    }
    // Guards against a list that names too few executables, where the loop would pass without
    // checking both.
    EXPECT_EQ(checked, 2);
}

class ExeVersionFilesWin : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = test::unique_temp_path("toravine-exe-version");
        ASSERT_TRUE(::CreateDirectoryW(wide(folder_).c_str(), nullptr));
    }
    void TearDown() override {
        // Each file a test creates in this folder has to be named here, or the folder is not empty
        // and stays behind.
        for (const auto& name : {"limit.exe", "over.exe", "plain.txt"}) {
            ::DeleteFileW(wide(winpath::join(folder_, name)).c_str());
        }
        ::RemoveDirectoryW(wide(folder_).c_str());
    }
    std::string at(std::string_view name) const { return winpath::join(folder_, name); }

    win::WinMachine machine_;
    std::string folder_;
};

TEST_F(ExeVersionFilesWin, ExactlyTheLimitIsReadOneByteMoreIsTooLarge) {
    // Both files are all zeros: reading one gives the reader's first
    // complaint, refusing it gives the size message.
    put_sized_file(at("limit.exe"), installed_exe_size_limit);
    put_sized_file(at("over.exe"), installed_exe_size_limit + 1);

    const auto at_limit = machine_.exe_version(at("limit.exe"));
    ASSERT_FALSE(at_limit);
    // The complaint about the header proves that the size check let the file through and its
    // contents were examined.
    EXPECT_EQ(at_limit.error(), Error::other("no MZ header"));

    const auto over = machine_.exe_version(at("over.exe"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), Error::other("installed exe too large"));
}

TEST_F(ExeVersionFilesWin, ReaderMessagesAndOpenErrorsPassThrough) {
    // The two signature letters are swapped, so a check that ignored their order would accept the
    // file.
    put_file(at("plain.txt"), "ZM not an executable");
    EXPECT_EQ(machine_.exe_version(at("plain.txt")).error(), Error::other("no MZ header"));

    const auto missing = machine_.exe_version(at("missing.exe"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::Win32);
    EXPECT_EQ(missing.error().code, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));

    const auto folder = machine_.exe_version(folder_);
    ASSERT_FALSE(folder);
    // Only the kind is checked for a folder, as the code is not part of what this test fixes.
    EXPECT_EQ(folder.error().kind, ErrorKind::Win32);
}

// ---------------------------------------------------------------- remove_file_if_present

TEST(RemoveFileWin, MissingCountsAsRemovedAFileHeldWithoutDeleteSharingDoesNot) {
    const std::string folder = test::unique_temp_path("toravine-remove");
    ASSERT_TRUE(::CreateDirectoryW(wide(folder).c_str(), nullptr));
    const std::string file = winpath::join(folder, "Toravine.lnk");
    win::WinMachine machine;

    EXPECT_TRUE(machine.remove_file_if_present(file));                                   // missing file
    // The parent folder is missing here, which Windows reports with a different error than a
    // missing file. Both have to count as already removed.
    EXPECT_TRUE(machine.remove_file_if_present(winpath::join(folder, "no\\such.lnk")));  // missing folder

    put_file(file);
    {
        // Sharing reading and writing but not deletion makes the delete fail with a sharing
        // violation for as long as this handle is open.
        const UniqueFile held(::CreateFileW(wide(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(held);
        const auto removed = machine.remove_file_if_present(file);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().kind, ErrorKind::Win32);
        EXPECT_EQ(removed.error().code, static_cast<std::uint32_t>(ERROR_SHARING_VIOLATION));
        EXPECT_TRUE(exists(file));
    }
    // The inner block has closed the handle by now, so the same call on the same file succeeds.
    EXPECT_TRUE(machine.remove_file_if_present(file));
    EXPECT_FALSE(exists(file));

    // A folder is not a file: refused, not counted as missing.
    EXPECT_FALSE(machine.remove_file_if_present(folder));
    // Succeeds only if the folder still exists and is empty, which confirms that the refused call
    // above left it in place.
    EXPECT_TRUE(::RemoveDirectoryW(wide(folder).c_str()));
}

// ---------------------------------------------------------------- the rest

TEST(MachineWin, KnownFoldersRunningExeAndElevation) {
    const win::WinMachine machine;
    const auto program_files = machine.program_files_dir();
    ASSERT_TRUE(program_files) << program_files.error().message;
    EXPECT_TRUE(winpath::is_absolute(*program_files)) << *program_files;
    const auto programs = machine.common_programs_dir();
    ASSERT_TRUE(programs) << programs.error().message;
    EXPECT_TRUE(winpath::is_absolute(*programs)) << *programs;
    EXPECT_NE(*programs, *program_files);

    const auto exe = machine.current_exe();
    ASSERT_TRUE(exe) << exe.error().message;
    // The test binary must keep this name. A path without a file name becomes empty text and fails
    // the comparison.
    EXPECT_TRUE(winpath::same_components(winpath::file_name(*exe).value_or(""), "win_tests.exe")) << *exe;
    EXPECT_TRUE(machine.exe_path_acceptable(*exe));

    // The same answer as the token gives.
    HANDLE raw = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw));
    // Takes over the raw handle at once, so a later failed ASSERT still closes it.
    const win::UniqueHandle token(raw);
    TOKEN_ELEVATION elevation{};
    DWORD length = 0;
    ASSERT_TRUE(::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &length));
    EXPECT_EQ(machine.is_elevated(), elevation.TokenIsElevated != 0);
}

TEST(MachineWin, SecurityReadersAnswer) {
    const win::WinMachine machine;
    const auto sid = machine.user_sid();
    ASSERT_TRUE(sid) << sid.error().message;
    EXPECT_TRUE(sid->starts_with("S-1-")) << *sid;
    const auto exe = machine.current_exe().value();
    const auto security = machine.read_security(exe);
    ASSERT_TRUE(security) << security.error().message;
    // Security descriptor text starts with the owner part, so this prefix shows that the owner was
    // read along with the rest.
    EXPECT_TRUE(security->sddl.starts_with("O:")) << security->sddl;
    EXPECT_FALSE(security->is_link);
}

// The machine hands its firewall operations to the firewall's objects: their
// own refusals come back unchanged.
TEST(MachineWin, FirewallOperationsReachTheFirewall) {
    // The firewall's objects are COM objects, so the thread needs COM first. The inner block ends
    // the machine's lifetime before COM is uninitialized.
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    {
        const win::WinMachine machine;
        // The lower-case spelling is not accepted as one of the rule names. The rule built below
        // uses the capitalised one.
        const auto removed = machine.remove_firewall_rule("toravine-session-udp-38410");
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().message, "not one of our rule names");
        FirewallRule outbound;
        outbound.name = "Toravine-Session-UDP-38410";
        outbound.description = outbound.grouping = "Toravine";
        outbound.application = R"(C:\Program Files\Toravine\toravine_app.exe)";
        outbound.protocol = 17;
        outbound.local_ports = "38410";
        outbound.remote_addresses = "*";
        outbound.profiles = 3;
        // The rule allows traffic, so the refusal below cannot be put down to a blocking rule. Its
        // direction is left as the default.
        outbound.allow = true;
        const auto added = machine.add_firewall_rule(outbound);
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().message, "only inbound allow rules");
    }
    ::CoUninitialize();
}

TEST(SessionsWin, OwnSessionsMarkerShowsAsRunning) {
    const win::WinMachine machine;
    const auto before = machine.session_run_states();
    ASSERT_TRUE(before) << before.error().message;
    // The list is read once without the marker, to learn whether this system reports sessions at
    // all. Without them there would be nothing to show as running.
    if (before->empty()) {
        GTEST_SKIP() << "this system lists no sessions; the per-session decision is covered on the host "
                        "(SessionRunStates.*)";
    }
    DWORD session = 0;
    ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &session));
    // The mutex is created unowned because its existence under this name is the signal. The handle
    // must stay open across the second query, since the name disappears with the last handle.
    const win::UniqueHandle marker(::CreateMutexW(nullptr, FALSE, wide(running_marker_name(session)).c_str()));
    ASSERT_TRUE(marker) << "error " << ::GetLastError();

    const auto states = machine.session_run_states();
    ASSERT_TRUE(states) << states.error().message;
    // The marker changes a session's state, not the number of sessions.
    ASSERT_EQ(states->size(), before->size());
    EXPECT_NE(std::find(states->begin(), states->end(), RunState::Running), states->end());
}

}  // namespace
}  // namespace toravine
