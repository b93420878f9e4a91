// A test firewall that keeps its rules in a text file inside the Wine prefix
// (see README.md). Every call reads the store afresh and every change writes
// it back, so rules persist across processes and a rule object taken from
// the collection stays tied to its stored rule, as on Windows: renaming it
// renames the stored rule.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#define UNICODE
#define _UNICODE
#include <windows.h>

#include <netfw.h>
#include <objbase.h>
#include <oleauto.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Windows' protocol number for "any protocol", the default of a new rule.
constexpr LONG any_protocol = 256;

// Counts each Object from constructor to destructor, class factories included. DllCanUnloadNow
// refuses to unload while it is above zero, because a client still holding a pointer would
// otherwise call into unmapped code.
std::atomic<long> live_objects{0};
// Raised and lowered by LockServer, so a client can keep the DLL loaded while it holds no object
// at all. It is atomic, like live_objects, because COM calls may come from several threads.
std::atomic<long> server_locks{0};

// --- The store ---------------------------------------------------------------

struct StoredRule {
    // Zero means the rule is not in the store. Stored rules have ids from 1 up, parse_rule turns
    // down anything lower, and Rule relies on this to tell its own copy from a stored rule.
    unsigned long id = 0;
    std::wstring name;
    std::wstring description;
    std::wstring grouping;
    std::wstring application;
    LONG protocol = any_protocol;
    std::wstring local_ports;
    std::wstring remote_addresses;
    LONG profiles = NET_FW_PROFILE2_ALL;
    LONG direction = NET_FW_RULE_DIR_IN;
    LONG action = NET_FW_ACTION_ALLOW;
    // Holds a VARIANT_BOOL widened to LONG, so an enabled rule is -1 here and in the file, not 1.
    // The same goes for edge_traversal.
    LONG enabled = 0;
    LONG edge_traversal = 0;
    std::wstring interface_types = L"All";
};

// The whole file in memory. The order of the rules is the order of the lines, and it matters:
// Remove and Item take the first rule whose name matches.
struct Store {
    // Saved in the header line so that an id is not given out twice. With rules 1 and 2 added and
    // 2 removed, the next rule becomes 3; a Rule object still holding id 2 then finds nothing
    // instead of silently editing a different rule.
    unsigned long next_id = 1;
    std::vector<StoredRule> rules;

    // The pointer leads into the vector, so it holds only until rules is changed or the Store goes
    // out of scope. Null means that no rule has this id.
    StoredRule* find(unsigned long id) {
        for (auto& rule : rules) {
            if (rule.id == id) return &rule;
        }
        return nullptr;
    }
};

// The next free id follows directly after the last tab, so a store whose next id is 3 begins with
// this text and then "3". load compares the prefix exactly, and any change to it makes existing
// stores unreadable.
constexpr std::string_view store_header = "toravine-test-firewall\t1\t";

// Worked out once, on the first call, and kept in a static for the life of the process. The
// exported function hands out a pointer into this string, so it must stay a static that is not
// modified later.
const std::wstring& store_path() {
    static const std::wstring path = [] {
        wchar_t folder[MAX_PATH + 1] = {};
        // The returned length leaves out the terminating null, so it can serve directly as the
        // length of the string.
        const UINT length = ::GetWindowsDirectoryW(folder, MAX_PATH + 1);
        return std::wstring(folder, length) + L"\\toravine-test-firewall.txt";
    }();
    return path;
}

// Converts in two passes: the first call only measures, the second fills a string of exactly that
// size. The length is passed explicitly, so no terminator is counted and a null character inside
// the text survives.
std::string to_utf8(std::wstring_view text) {
    // The API treats a length of zero as an error, so empty text has to be answered before the
    // call.
    if (text.empty()) return {};
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// The counterpart of to_utf8, with the same measuring pass and the same early return for empty
// text. With no flags set, malformed bytes do not make the conversion fail; they become
// replacement characters.
std::wstring from_utf8(std::string_view text) {
    if (text.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// Keeps tabs and line breaks out of a field, since the store uses them to separate fields and
// rules. The backslash is escaped too, or unescape could not tell a path from an escape: C:\new is
// written as C:\\new, whereas a single backslash before the n would come back as a line break.
std::string escape(std::wstring_view text) {
    std::string out;
    // Working on UTF-8 bytes is enough here: the bytes of a multi-byte character all have the high
    // bit set, so none of them can be mistaken for a backslash, tab or line break.
    for (char c : to_utf8(text)) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Reverses escape and is strict about it: a backslash followed by anything escape does not write
// gives nullopt, which load reports as a damaged line. Bytes are collected first and converted at
// the end, so a multi-byte character is not cut apart.
std::optional<std::wstring> unescape(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out += field[i];
            continue;
        }
        // Steps from the backslash to the letter after it. A backslash at the very end has no
        // letter, and reading on would go past the field.
        if (++i == field.size()) return std::nullopt;
        switch (field[i]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                return std::nullopt;
        }
    }
    return from_utf8(out);
}

std::optional<long long> parse_number(std::string_view field) {
    // Without this check an empty field would pass as 0, because strtoll stops at the start, which
    // is also the end of the text.
    if (field.empty()) return std::nullopt;
    // strtoll needs a terminated string, and a string_view into the middle of a line is not
    // terminated.
    std::string text(field);
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // The whole field has to be consumed: "12" gives 12, but "12x" stops at the x and is refused.
    // A minus sign is accepted, which enabled and edge_traversal need for their -1.
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

// Keeps empty pieces, so "a", two tabs and "b" give three fields, the middle one empty. The result
// has at least one element even for empty text. The pieces are views into line, so the text behind
// it must outlive them.
std::vector<std::string_view> split(std::string_view line, char separator) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = line.find(separator, start);
        if (at == std::string_view::npos) {
            out.push_back(line.substr(start));
            return out;
        }
        out.push_back(line.substr(start, at - start));
        start = at + 1;
    }
}

// Reads one line in the field order that format_rule writes: id, four texts, protocol, ports,
// addresses, five numbers, interface types. The two functions have to change together, along with
// the field count below. A single bad field rejects the whole line.
std::optional<StoredRule> parse_rule(std::string_view line) {
    const auto fields = split(line, '\t');
    // Unset texts still take up a field, so a rule with only a name has 14 fields as well. A
    // different count means the line was cut short or comes from another layout.
    if (fields.size() != 14) return std::nullopt;
    StoredRule rule;
    const auto id = parse_number(fields[0]);
    if (!id || *id <= 0) return std::nullopt;
    rule.id = static_cast<unsigned long>(*id);
    // The order of these pointers is the order of fields 1 to 4 and must match the list in
    // format_rule; swapping two of them would swap the properties without any parse error.
    std::wstring* texts[] = {&rule.name, &rule.description, &rule.grouping, &rule.application};
    for (std::size_t i = 0; i < 4; ++i) {
        auto text = unescape(fields[1 + i]);
        if (!text) return std::nullopt;
        *texts[i] = std::move(*text);
    }
    const auto protocol = parse_number(fields[5]);
    auto local_ports = unescape(fields[6]);
    auto remote_addresses = unescape(fields[7]);
    const auto profiles = parse_number(fields[8]);
    const auto direction = parse_number(fields[9]);
    const auto action = parse_number(fields[10]);
    const auto enabled = parse_number(fields[11]);
    const auto edge_traversal = parse_number(fields[12]);
    auto interface_types = unescape(fields[13]);
    // Each optional is tested before any is dereferenced below, since dereferencing an empty one
    // is undefined behaviour.
    if (!protocol || !local_ports || !remote_addresses || !profiles || !direction || !action || !enabled ||
        !edge_traversal || !interface_types) {
        return std::nullopt;
    }
    rule.protocol = static_cast<LONG>(*protocol);
    rule.local_ports = std::move(*local_ports);
    rule.remote_addresses = std::move(*remote_addresses);
    rule.profiles = static_cast<LONG>(*profiles);
    rule.direction = static_cast<LONG>(*direction);
    rule.action = static_cast<LONG>(*action);
    rule.enabled = static_cast<LONG>(*enabled);
    rule.edge_traversal = static_cast<LONG>(*edge_traversal);
    rule.interface_types = std::move(*interface_types);
    return rule;
}

// Writes the line without its line break, which save adds. Texts go through escape; numbers cannot
// contain a separator and are written as they are.
std::string format_rule(const StoredRule& rule) {
    std::string out = std::to_string(rule.id);
    for (const std::wstring* text : {&rule.name, &rule.description, &rule.grouping, &rule.application}) {
        out += '\t';
        out += escape(*text);
    }
    out += '\t' + std::to_string(rule.protocol);
    out += '\t' + escape(rule.local_ports);
    out += '\t' + escape(rule.remote_addresses);
    out += '\t' + std::to_string(rule.profiles);
    out += '\t' + std::to_string(rule.direction);
    out += '\t' + std::to_string(rule.action);
    out += '\t' + std::to_string(rule.enabled);
    out += '\t' + std::to_string(rule.edge_traversal);
    out += '\t' + escape(rule.interface_types);
    return out;
}

// Hands a description to the caller's GetErrorInfo, as Windows' objects do.
HRESULT failure(HRESULT hr, const wchar_t* description) {
    // Attaching the description is best effort: if the error object cannot be made, the caller
    // still gets the same hr, just without text. hr comes back unchanged so that callers can write
    // return failure(...).
    ICreateErrorInfo* create = nullptr;
    if (SUCCEEDED(::CreateErrorInfo(&create)) && create != nullptr) {
        // The cast only satisfies the signature, which lacks const; the error object makes its own
        // copy of the text.
        create->SetDescription(const_cast<LPOLESTR>(description));
        IErrorInfo* info = nullptr;
        if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info != nullptr) {
            ::SetErrorInfo(0, info);
            // SetErrorInfo holds a reference of its own for the thread, so both references
            // obtained here have to be given back.
            info->Release();
        }
        create->Release();
    }
    return hr;
}

// Reads the whole file into store, replacing what it held. One damaged line fails the entire load;
// skipping it instead would make the next save drop that rule for good. After a failure store may
// be partly filled, so callers return at once without using it.
HRESULT load(Store& store) {
    store = Store{};
    // Others may read the file, or rename or delete it, while it is open here, but none may open
    // it for writing.
    HANDLE file = ::CreateFileW(store_path().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // store was reset above, so a missing file gives no rules and a next id of 1, and the
        // first save creates the file.
        if (error == ERROR_FILE_NOT_FOUND) return S_OK;  // no rule yet
        return failure(HRESULT_FROM_WIN32(error), L"test firewall: store cannot be opened");
    }
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    ::CloseHandle(file);

    // The lines, and the fields parse_rule cuts from them, are views into text. Nothing may modify
    // text until the loop is done.
    const auto lines = split(text, '\n');
    if (lines.empty() || !lines[0].starts_with(store_header)) {
        return failure(E_FAIL, L"test firewall: store has no header");
    }
    const auto next_id = parse_number(lines[0].substr(store_header.size()));
    if (!next_id || *next_id <= 0) return failure(E_FAIL, L"test firewall: store header is damaged");
    store.next_id = static_cast<unsigned long>(*next_id);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // save ends each line with a line break, so splitting leaves an empty piece after the last
        // one; it is not a damaged rule.
        if (lines[i].empty()) continue;
        auto rule = parse_rule(lines[i]);
        if (!rule) return failure(E_FAIL, L"test firewall: store line is damaged");
        store.rules.push_back(std::move(*rule));
    }
    return S_OK;
}

// Writes the complete store to a second file beside the real one and then moves it into place. A
// failed or short write therefore leaves the previous store as it was, and a reader does not meet
// a half-written file under the real name.
HRESULT save(const Store& store) {
    std::string text(store_header);
    text += std::to_string(store.next_id) + "\n";
    for (const auto& rule : store.rules) text += format_rule(rule) + "\n";
    const std::wstring temporary = store_path() + L".new";
    // CREATE_ALWAYS discards a leftover from an interrupted save. Share mode 0 makes a second open
    // of the temporary file fail while this one is writing.
    HANDLE file =
        ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return failure(HRESULT_FROM_WIN32(::GetLastError()), L"test firewall: store cannot be written");
    }
    DWORD written = 0;
    const BOOL ok = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
    // The handle must be closed before the move, because it was opened without sharing and would
    // block the rename. A write can also succeed with fewer bytes than asked, hence the comparison
    // of written.
    if (!ok || written != text.size() ||
        !::MoveFileExW(temporary.c_str(), store_path().c_str(), MOVEFILE_REPLACE_EXISTING)) {
        ::DeleteFileW(temporary.c_str());
        return failure(E_FAIL, L"test firewall: store cannot be replaced");
    }
    return S_OK;
}

// Runs f, turning an exception (only allocation failure can throw here)
// into an HRESULT before it could cross the COM boundary.
template <class F>
HRESULT guarded(F&& f) {
    try {
        return f();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT copy_out(std::wstring_view text, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    // An unset text reads as a NULL BSTR.
    if (text.empty()) {
        *out = nullptr;
        return S_OK;
    }
    *out = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    // The allocation copies by length, so embedded nulls are kept. The string belongs to the
    // caller, who frees it with SysFreeString.
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// A null BSTR counts as empty text, by COM convention. The length comes from the BSTR's own
// prefix, not from a search for the terminator, so text after an embedded null is not lost.
std::wstring bstr_text(BSTR value) {
    return value == nullptr ? std::wstring() : std::wstring(value, ::SysStringLen(value));
}

// Windows compares rule names without regard to letter case: Remove and Item
// take a rule named "ABC" for "abc".
bool same_name(std::wstring_view a, std::wstring_view b) {
    // The ordinal comparison goes by character values with case folded and does not depend on the
    // user's locale, so the same two names compare alike on every machine. TRUE asks for the case
    // folding.
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// --- COM plumbing --------------------------------------------------------------

template <class Interface>
class Object : public Interface {
public:
    Object() { ++live_objects; }
    // Virtual because Release deletes through this base class; the members of the derived class
    // would otherwise not be destroyed.
    virtual ~Object() { --live_objects; }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references_); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local because the object, and references_ with it, is gone
        // after the delete. Reading the member again for the decision or the result could also see
        // another thread's change.
        const long left = --references_;
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        // The derived classes decide through supports which interfaces they answer to. The pointer
        // returned is the same for each accepted id, which works because the interfaces form a
        // single inheritance chain down to IUnknown.
        if (!supports(iid)) return E_NOINTERFACE;
        *out = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }

protected:
    // An override adds ids and then asks its base. An id may be added only if Interface derives
    // from that interface, since QueryInterface returns the Interface pointer for it.
    virtual bool supports(REFIID iid) const { return iid == IID_IUnknown || iid == __uuidof(Interface); }

private:
    // Starts at one: whoever calls new owns the first reference and either passes it to the client
    // or releases it. An extra AddRef after new would leak the object.
    std::atomic<long> references_{1};
};

// IDispatch is declared by every firewall interface; nobody here calls it.
template <class Interface>
class DispatchObject : public Object<Interface> {
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        // Zero tells a client that there is no type information, in line with GetTypeInfo below.
        if (count == nullptr) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

protected:
    // Accepting IDispatch is valid because the firewall interfaces used with this template derive
    // from it. Object<Interface>::supports has to be named explicitly, or the call would recurse
    // into this function.
    bool supports(REFIID iid) const override { return iid == IID_IDispatch || Object<Interface>::supports(iid); }
};

// --- The rule -----------------------------------------------------------------

// A new rule holds its properties itself until it is added; a rule taken
// from the collection reads and writes its stored rule by id.
class Rule final : public DispatchObject<INetFwRule> {
public:
    // Leaves id_ at zero, so the object works on own_. The class factory creates rules this way;
    // the collection and the enumerator use the constructor that takes an id.
    Rule() = default;
    explicit Rule(unsigned long id) : id_(id) {}

    // --- the properties the launcher uses ---
    HRESULT STDMETHODCALLTYPE get_Name(BSTR* out) override { return get_text(&StoredRule::name, out); }
    HRESULT STDMETHODCALLTYPE put_Name(BSTR value) override {
        // An empty name is refused before the store is touched, so a stored rule cannot lose its
        // name. A new rule still begins without one, which is why Add checks again.
        if (value == nullptr || ::SysStringLen(value) == 0) return failure(E_INVALIDARG, L"a rule needs a name");
        return put_text(&StoredRule::name, value);
    }
    HRESULT STDMETHODCALLTYPE get_Description(BSTR* out) override { return get_text(&StoredRule::description, out); }
    HRESULT STDMETHODCALLTYPE put_Description(BSTR value) override { return put_text(&StoredRule::description, value); }
    HRESULT STDMETHODCALLTYPE get_ApplicationName(BSTR* out) override {
        return get_text(&StoredRule::application, out);
    }
    HRESULT STDMETHODCALLTYPE put_ApplicationName(BSTR value) override {
        return put_text(&StoredRule::application, value);
    }
    HRESULT STDMETHODCALLTYPE get_Protocol(LONG* out) override { return get_number(&StoredRule::protocol, out); }
    HRESULT STDMETHODCALLTYPE put_Protocol(LONG value) override {
        // The upper bound is the value for any protocol, one above the largest number an IP header
        // can carry: 0 to 256 pass, -1 and 257 do not.
        if (value < 0 || value > any_protocol) return failure(E_INVALIDARG, L"no such protocol");
        return change([&](StoredRule& rule) {
            rule.protocol = value;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE get_LocalPorts(BSTR* out) override { return get_text(&StoredRule::local_ports, out); }
    HRESULT STDMETHODCALLTYPE put_LocalPorts(BSTR value) override {
        const std::wstring text = bstr_text(value);
        // The protocol has to be set before the ports. A new rule starts at 256, so putting "8080"
        // first fails with E_INVALIDARG, while the same call after put_Protocol(6) succeeds. Empty
        // text is accepted under any protocol and clears the ports. The check runs inside change
        // so that it sees the rule's current protocol.
        return change([&](StoredRule& rule) {
            // Windows takes ports only for protocols that have them.
            if (!text.empty() && rule.protocol != NET_FW_IP_PROTOCOL_TCP && rule.protocol != NET_FW_IP_PROTOCOL_UDP) {
                return failure(E_INVALIDARG, L"ports need the TCP or UDP protocol");
            }
            rule.local_ports = text;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE get_RemoteAddresses(BSTR* out) override {
        return get_text(&StoredRule::remote_addresses, out);
    }
    HRESULT STDMETHODCALLTYPE put_RemoteAddresses(BSTR value) override {
        return put_text(&StoredRule::remote_addresses, value);
    }
    HRESULT STDMETHODCALLTYPE get_Direction(NET_FW_RULE_DIRECTION* out) override {
        if (out == nullptr) return E_POINTER;
        LONG value = 0;
        // get_number needs a LONG, as the field is stored, so the value passes through a local and
        // is cast to the enum afterwards. On failure the caller's variable is left as it was. The
        // other enum and boolean getters work the same way.
        const HRESULT hr = get_number(&StoredRule::direction, &value);
        if (SUCCEEDED(hr)) *out = static_cast<NET_FW_RULE_DIRECTION>(value);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE put_Direction(NET_FW_RULE_DIRECTION value) override {
        return put_number(&StoredRule::direction, value);
    }
    HRESULT STDMETHODCALLTYPE get_InterfaceTypes(BSTR* out) override {
        return get_text(&StoredRule::interface_types, out);
    }
    HRESULT STDMETHODCALLTYPE put_InterfaceTypes(BSTR value) override {
        return put_text(&StoredRule::interface_types, value);
    }
    HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* out) override {
        if (out == nullptr) return E_POINTER;
        LONG value = 0;
        const HRESULT hr = get_number(&StoredRule::enabled, &value);
        // Narrowing from LONG to the 16-bit VARIANT_BOOL keeps both proper values: 0 stays 0 and
        // -1 stays -1.
        if (SUCCEEDED(hr)) *out = static_cast<VARIANT_BOOL>(value);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL value) override {
        // VARIANT_TRUE is -1 and is sign-extended to LONG, so it is stored as -1 and get_Enabled
        // returns exactly what was put.
        return put_number(&StoredRule::enabled, value);
    }
    HRESULT STDMETHODCALLTYPE get_Grouping(BSTR* out) override { return get_text(&StoredRule::grouping, out); }
    HRESULT STDMETHODCALLTYPE put_Grouping(BSTR value) override { return put_text(&StoredRule::grouping, value); }
    HRESULT STDMETHODCALLTYPE get_Profiles(LONG* out) override { return get_number(&StoredRule::profiles, out); }
    HRESULT STDMETHODCALLTYPE put_Profiles(LONG value) override { return put_number(&StoredRule::profiles, value); }
    HRESULT STDMETHODCALLTYPE get_EdgeTraversal(VARIANT_BOOL* out) override {
        if (out == nullptr) return E_POINTER;
        LONG value = 0;
        const HRESULT hr = get_number(&StoredRule::edge_traversal, &value);
        if (SUCCEEDED(hr)) *out = static_cast<VARIANT_BOOL>(value);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE put_EdgeTraversal(VARIANT_BOOL value) override {
        return put_number(&StoredRule::edge_traversal, value);
    }
    HRESULT STDMETHODCALLTYPE get_Action(NET_FW_ACTION* out) override {
        if (out == nullptr) return E_POINTER;
        LONG value = 0;
        const HRESULT hr = get_number(&StoredRule::action, &value);
        if (SUCCEEDED(hr)) *out = static_cast<NET_FW_ACTION>(value);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE put_Action(NET_FW_ACTION value) override {
        return put_number(&StoredRule::action, value);
    }

    // --- the rest is not kept ---
    HRESULT STDMETHODCALLTYPE get_ServiceName(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ServiceName(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_RemotePorts(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_RemotePorts(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_LocalAddresses(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_LocalAddresses(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IcmpTypesAndCodes(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_IcmpTypesAndCodes(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Interfaces(VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Interfaces(VARIANT) override { return E_NOTIMPL; }

    // The collection's Add takes a copy of everything this rule holds.
    HRESULT snapshot(StoredRule& out) {
        // Going through read means that a rule taken from the collection is copied as it stands in
        // the store now. The copy carries the old id as well, which Add overwrites.
        return read([&](const StoredRule& rule) {
            out = rule;
            return S_OK;
        });
    }

private:
    // Gives f the rule this object stands for: own_ while id_ is zero, otherwise the stored rule
    // from a fresh load. That rule lives in a local Store, so f must copy what it needs and keep
    // no reference to it.
    template <class F>
    HRESULT read(F&& f) {
        return guarded([&] {
            if (id_ == 0) return f(own_);
            Store store;
            if (const HRESULT hr = load(store); FAILED(hr)) return hr;
            const StoredRule* rule = store.find(id_);
            // Happens when the rule was removed, by this process or another, after this object was
            // handed out. The object stays usable but its property calls fail with this error.
            if (rule == nullptr) return failure(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), L"the rule is gone");
            return f(*rule);
        });
    }

    // The writing counterpart of read. For a stored rule each property put is a full load and save
    // of the file; for a new rule it only changes own_, so filling in a rule before Add costs no
    // file access.
    template <class F>
    HRESULT change(F&& f) {
        return guarded([&] {
            if (id_ == 0) return f(own_);
            Store store;
            if (const HRESULT hr = load(store); FAILED(hr)) return hr;
            StoredRule* rule = store.find(id_);
            if (rule == nullptr) return failure(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), L"the rule is gone");
            // If f refuses the change, nothing is saved and the modified copy of the store is
            // dropped. For own_ there is no such copy, so f must check before it assigns.
            if (const HRESULT hr = f(*rule); FAILED(hr)) return hr;
            return save(store);
        });
    }

    // The pointer to member picks the field, so all the text getters share one path. The null
    // check comes first to answer a bad pointer without reading the file.
    HRESULT get_text(std::wstring StoredRule::*field, BSTR* out) {
        if (out == nullptr) return E_POINTER;
        return read([&](const StoredRule& rule) { return copy_out(rule.*field, out); });
    }
    HRESULT put_text(std::wstring StoredRule::*field, BSTR value) {
        const std::wstring text = bstr_text(value);
        return change([&](StoredRule& rule) {
            rule.*field = text;
            return S_OK;
        });
    }
    HRESULT get_number(LONG StoredRule::*field, LONG* out) {
        if (out == nullptr) return E_POINTER;
        return read([&](const StoredRule& rule) {
            *out = rule.*field;
            return S_OK;
        });
    }
    HRESULT put_number(LONG StoredRule::*field, LONG value) {
        return change([&](StoredRule& rule) {
            rule.*field = value;
            return S_OK;
        });
    }

    // Set only at construction. Add does not change it either: a rule made by the class factory
    // keeps working on own_ after it was added, and later puts on it do not reach the store. A
    // client gets a tied object from Item or the enumerator.
    unsigned long id_ = 0;
    // Used only while id_ is zero.
    StoredRule own_;
};

// --- The enumeration and the collection ---------------------------------------

class RuleEnum final : public Object<IEnumVARIANT> {
public:
    // Holds ids, not rules, so the list is fixed when the enumeration starts. Rules added later do
    // not show up; rules removed meanwhile are still handed out, but their property calls fail as
    // gone.
    explicit RuleEnum(std::vector<unsigned long> ids, std::size_t next = 0) : ids_(std::move(ids)), next_(next) {}

    HRESULT STDMETHODCALLTYPE Next(ULONG count, VARIANT* items, ULONG* fetched) override {
        if (items == nullptr) return E_POINTER;
        ULONG done = 0;
        while (done < count && next_ < ids_.size()) {
            ::VariantInit(&items[done]);
            // Next does not run inside guarded, so the allocation must report failure as null
            // instead of throwing across the COM boundary.
            Rule* rule = new (std::nothrow) Rule(ids_[next_]);
            if (rule == nullptr) return E_OUTOFMEMORY;
            items[done].vt = VT_DISPATCH;
            // The reference from construction passes to the caller with the VARIANT, and
            // VariantClear on it releases the rule.
            items[done].pdispVal = static_cast<IDispatch*>(rule);
            ++done;
            ++next_;
        }
        if (fetched != nullptr) *fetched = done;
        // S_FALSE marks a short batch. With three ids and two asked for each time, the first call
        // yields two and S_OK, the second one and S_FALSE, the third none and S_FALSE.
        return done == count ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
        next_ = std::min<std::size_t>(ids_.size(), next_ + count);
        return next_ < ids_.size() ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        next_ = 0;
        return S_OK;
    }
    // The clone gets its own copy of the ids and starts at the current position; from there the
    // two move independently.
    HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT** out) override {
        if (out == nullptr) return E_POINTER;
        return guarded([&] {
            *out = new RuleEnum(ids_, next_);
            return S_OK;
        });
    }

private:
    std::vector<unsigned long> ids_;
    std::size_t next_ = 0;
};

// Has no state of its own: each call loads the store, so several collection objects, also in
// different processes, show the same rules.
class Rules final : public DispatchObject<INetFwRules> {
public:
    HRESULT STDMETHODCALLTYPE get_Count(LONG* out) override {
        if (out == nullptr) return E_POINTER;
        return guarded([&] {
            Store store;
            if (const HRESULT hr = load(store); FAILED(hr)) return hr;
            *out = static_cast<LONG>(store.rules.size());
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE Add(INetFwRule* added) override {
        if (added == nullptr) return E_POINTER;
        return guarded([&] {
            // Only this DLL's rules can be added; the name is all Windows
            // insists on.
            Rule* rule = dynamic_cast<Rule*>(added);
            if (rule == nullptr) return failure(E_INVALIDARG, L"not a rule of this firewall");
            StoredRule copy;
            if (const HRESULT hr = rule->snapshot(copy); FAILED(hr)) return hr;
            // Tested on the snapshot, before the store is loaded, so an unnamed rule leaves the
            // file untouched. A name that already exists is not refused; both rules are kept and
            // told apart by id.
            if (copy.name.empty()) return failure(E_INVALIDARG, L"a rule needs a name");
            Store store;
            if (const HRESULT hr = load(store); FAILED(hr)) return hr;
            // Replaces whatever id the snapshot brought along, so adding a rule taken from the
            // collection creates a second one instead of a duplicate id. With next_id at 3 the
            // rule becomes 3 and the header is saved with 4, in the same save as the rule.
            copy.id = store.next_id++;
            store.rules.push_back(std::move(copy));
            return save(store);
        });
    }

    // Like Windows: the first rule of that name in any letter case goes; no
    // such rule is no error.
    HRESULT STDMETHODCALLTYPE Remove(BSTR name) override {
        const std::wstring wanted = bstr_text(name);
        return guarded([&] {
            Store store;
            if (const HRESULT hr = load(store); FAILED(hr)) return hr;
            for (auto it = store.rules.begin(); it != store.rules.end(); ++it) {
                if (same_name(it->name, wanted)) {
                    store.rules.erase(it);
                    // erase invalidates the iterator, so the loop must end here. Returning also
                    // limits the removal to one rule when several share the name.
                    return save(store);
                }
            }
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE Item(BSTR name, INetFwRule** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        const std::wstring wanted = bstr_text(name);
        return guarded([&] {
            Store store;
            if (const HRESULT hr = load(store); FAILED(hr)) return hr;
            for (const auto& rule : store.rules) {
                // The object returned remembers the id, not the name. That is why it still finds
                // its rule after a rename, its own or one made through another object.
                if (same_name(rule.name, wanted)) {
                    *out = new Rule(rule.id);
                    return S_OK;
                }
            }
            // The HRESULT is the one for a missing file, not the ERROR_NOT_FOUND that a Rule
            // reports once its stored rule is gone, so a caller can tell a failed lookup from a
            // stale object.
            return failure(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), L"no rule of that name");
        });
    }

    HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        return guarded([&] {
            Store store;
            if (const HRESULT hr = load(store); FAILED(hr)) return hr;
            // Only the ids leave this function; the store loaded here is dropped, and each Rule
            // reads it again when a property is asked for.
            std::vector<unsigned long> ids;
            for (const auto& rule : store.rules) ids.push_back(rule.id);
            *out = static_cast<IEnumVARIANT*>(new RuleEnum(std::move(ids)));
            return S_OK;
        });
    }
};

// --- The policy -----------------------------------------------------------------

class Policy final : public DispatchObject<INetFwPolicy2> {
public:
    // Makes a new collection object on each call and passes its first reference to the caller.
    // That costs little and needs no caching, since Rules keeps nothing in memory.
    HRESULT STDMETHODCALLTYPE get_Rules(INetFwRules** out) override {
        if (out == nullptr) return E_POINTER;
        *out = new (std::nothrow) Rules();
        return *out == nullptr ? E_OUTOFMEMORY : S_OK;
    }

    // The remaining policy members answer E_NOTIMPL and leave their out parameters untouched, so a
    // caller must check the result before reading them.
    HRESULT STDMETHODCALLTYPE get_CurrentProfileTypes(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_FirewallEnabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_FirewallEnabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ExcludedInterfaces(NET_FW_PROFILE_TYPE2, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ExcludedInterfaces(NET_FW_PROFILE_TYPE2, VARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_BlockAllInboundTraffic(NET_FW_PROFILE_TYPE2, VARIANT_BOOL*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE put_BlockAllInboundTraffic(NET_FW_PROFILE_TYPE2, VARIANT_BOOL) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_NotificationsDisabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE put_NotificationsDisabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_UnicastResponsesToMulticastBroadcastDisabled(NET_FW_PROFILE_TYPE2,
                                                                               VARIANT_BOOL*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE put_UnicastResponsesToMulticastBroadcastDisabled(NET_FW_PROFILE_TYPE2,
                                                                               VARIANT_BOOL) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_ServiceRestriction(INetFwServiceRestriction**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnableRuleGroup(LONG, BSTR, VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsRuleGroupEnabled(LONG, BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RestoreLocalFirewallDefaults() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_DefaultInboundAction(NET_FW_PROFILE_TYPE2, NET_FW_ACTION*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE put_DefaultInboundAction(NET_FW_PROFILE_TYPE2, NET_FW_ACTION) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_DefaultOutboundAction(NET_FW_PROFILE_TYPE2, NET_FW_ACTION*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE put_DefaultOutboundAction(NET_FW_PROFILE_TYPE2, NET_FW_ACTION) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_IsRuleGroupCurrentlyEnabled(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_LocalPolicyModifyState(NET_FW_MODIFY_STATE*) override { return E_NOTIMPL; }
};

// --- Class objects --------------------------------------------------------------

template <class Made>
class Factory final : public Object<IClassFactory> {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        // A non-null outer asks for aggregation, which needs an object that forwards its IUnknown
        // to the outer one; Object does not do that.
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        Made* made = new (std::nothrow) Made();
        if (made == nullptr) return E_OUTOFMEMORY;
        const HRESULT hr = made->QueryInterface(iid, out);
        // The object starts with one reference and QueryInterface adds the client's. Dropping the
        // first leaves the client as sole owner; if the interface was refused, the count reaches
        // zero here and the object is destroyed.
        made->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        // Locks are counted, not switched, so each lock has to be matched by one unlock before the
        // DLL may be unloaded.
        if (lock) {
            ++server_locks;
        } else {
            --server_locks;
        }
        return S_OK;
    }
};

}  // namespace

extern "C" {

HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    IClassFactory* factory = nullptr;
    // Only the policy and the rule can be created by class id. The collection is reached through
    // the policy's get_Rules, and the enumerator through the collection.
    if (clsid == __uuidof(NetFwPolicy2)) {
        factory = new (std::nothrow) Factory<Policy>();
    } else if (clsid == __uuidof(NetFwRule)) {
        factory = new (std::nothrow) Factory<Rule>();
    } else {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    if (factory == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = factory->QueryInterface(iid, out);
    // The same hand-over as in CreateInstance: the client's reference comes from QueryInterface,
    // and a refused interface id destroys the factory here.
    factory->Release();
    return hr;
}

HRESULT WINAPI DllCanUnloadNow() {
    // S_OK permits unloading and needs both counters at zero: no object, factory or enumerator
    // alive, and no server lock held.
    return live_objects == 0 && server_locks == 0 ? S_OK : S_FALSE;
}

// Tells a test which firewall it talks to, and where the rules are kept.
__declspec(dllexport) const wchar_t* toravine_test_firewall_store() {
    // Points into the static string of store_path, so it stays valid while the DLL is loaded and
    // the caller must not free it. The path is returned even if no store file exists yet.
    return store_path().c_str();
}

}  // extern "C"
