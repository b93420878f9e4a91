// The firewall rule operations against the firewall's COM objects. Wine's own
// objects keep nothing (their rule collection cannot even be enumerated), so
// under Wine these tests run against the test firewall that
// scripts/run-win-tests.sh installs (tests/win/hnetcfg); without it they
// skip. Each test starts and ends with no rule whose name begins with
// "Toravine-" in any letter case, the prefix of every name used here.
#include "win/windows_api.h"

#include <netfw.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "machine/firewall_rules.h"
#include "machine/machine.h"
#include "win/com.h"
#include "win/firewall.h"
#include "win/handles.h"
#include "win/wide.h"

namespace toravine {

// Readable failures: a rule as its fields, not as bytes.
[[maybe_unused]] static void PrintTo(const FirewallRule& rule, std::ostream* out) {
    *out << "{" << rule.name << " | " << rule.description << " | " << rule.grouping << " | " << rule.application
         << " | " << rule.local_ports << " | " << rule.remote_addresses << " | profiles " << rule.profiles
         << (rule.inbound ? " in" : " out") << (rule.allow ? " allow" : " block")
         << (rule.enabled ? " enabled" : " disabled") << (rule.edge_traversal ? " edge" : "") << " | protocol "
         << static_cast<int>(rule.protocol) << "}";
}

namespace {

using win::ComPtr;
using win::UniqueBstr;

// Has to stay in lower case itself, because test_rules() lowers each name before comparing:
// "TORAVINE-SESSION-UDP-38410" is then found and cleaned up too.
constexpr std::string_view test_name_prefix = "toravine-";  // compared in lower case
constexpr std::string_view foreign_grouping = "Another Vendor";

FirewallRule our_rule(std::string_view name, std::string_view port, std::string_view remote) {
    FirewallRule rule;
    rule.name = name;
    rule.description = "Toravine";
    rule.grouping = firewall_grouping;
    rule.application = "C:\\Program Files\\Toravine\\toravine_app.exe";
    rule.local_ports = port;
    rule.remote_addresses = remote;
    // Profiles are bits: 1 domain, 2 private, 4 public. 3 is therefore domain and private without
    // public.
    rule.profiles = 3;
    rule.inbound = true;
    rule.allow = true;
    rule.enabled = true;
    rule.edge_traversal = false;
    // The IP protocol number of UDP.
    rule.protocol = 17;
    return rule;
}

FirewallRule session_rule() {
    return our_rule(session_rule_name, "38410", "*");
}
FirewallRule discovery_rule() {
    return our_rule(discovery_rule_name, "38411", "LocalSubnet");
}

// Shares the name of session_rule() but differs in grouping, description and port, so a test can
// tell by comparing whole rules which of the two was removed.
FirewallRule foreign_session_rule() {
    FirewallRule rule = session_rule();
    rule.grouping = foreign_grouping;
    rule.description = "someone else's rule";
    rule.local_ports = "9999";
    return rule;
}

std::string ascii_upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// The returned pointer is borrowed from owner and holds only until owner is assigned again or
// destroyed, so owner has to outlive the COM call that takes the string.
BSTR bstr(UniqueBstr& owner, std::string_view text) {
    owner = UniqueBstr::from(win::to_wide(text).value());
    return owner.get();
}

// COM must already be initialised on this thread. Failures are only recorded, since a function
// that returns a value cannot use ASSERT, and the result is then null. The rules hold their own
// reference, so the policy object can go when this returns.
ComPtr<INetFwRules> collection() {
    ComPtr<INetFwPolicy2> policy;
    EXPECT_EQ(::CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwPolicy2),
                                 policy.put_void()),
              S_OK);
    ComPtr<INetFwRules> rules;
    if (policy) {
        EXPECT_EQ(policy->get_Rules(rules.put()), S_OK);
    }
    return rules;
}

// The firewall's rules with that name, in listing order.
std::vector<FirewallRule> rules_named(const std::vector<FirewallRule>& rules, std::string_view name) {
    std::vector<FirewallRule> out;
    for (const auto& rule : rules) {
        // The comparison is exact, so names in another letter case are left out, while duplicates
        // all stay in.
        if (rule.name == name) out.push_back(rule);
    }
    return out;
}

std::vector<FirewallRule> test_rules() {
    auto listed = win::list_firewall_rules();
    EXPECT_TRUE(listed.has_value()) << listed.error().message;
    std::vector<FirewallRule> out;
    // The expectation above has already failed the test, so this empty list cannot pass unnoticed
    // for a firewall without test rules.
    if (!listed) return out;
    for (auto& rule : *listed) {
        // Rules are moved out of the local listing in the order it gave them. Several tests
        // compare whole vectors and so depend on that order.
        if (ascii_lower(rule.name).starts_with(test_name_prefix)) out.push_back(std::move(rule));
    }
    return out;
}

// The test firewall exports this; Windows' hnetcfg.dll does not.
bool test_firewall_loaded() {
    // This only looks up a module that is already loaded, so the answer means something only after
    // a firewall object has been created in this process.
    const HMODULE module = ::GetModuleHandleW(L"hnetcfg.dll");
    return module != nullptr && ::GetProcAddress(module, "toravine_test_firewall_store") != nullptr;
}

bool under_wine() {
    // Every Win32 process has ntdll.dll loaded; the wine_get_version export exists only in Wine's.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class ComApartment {
public:
    ComApartment() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComApartment() {
        // Each successful CoInitializeEx needs its own CoUninitialize, and that includes S_FALSE,
        // which says the thread was initialised before. A failed one must not be balanced.
        if (SUCCEEDED(hr_)) ::CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    HRESULT result() const { return hr_; }

private:
    HRESULT hr_;
};

class FirewallWin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(com_.result())) << std::hex << com_.result();
        auto listed = win::list_firewall_rules();
        // Only E_NOTIMPL leads to a skip. Any other listing error fails the test at the assertion
        // below, so a broken firewall is not hidden as a skip.
        if (!listed && listed.error().code == static_cast<std::uint32_t>(E_NOTIMPL)) {
            GTEST_SKIP() << "this firewall's rule collection cannot be enumerated (" << listed.error().message
                         << "): Wine's own firewall objects keep nothing; scripts/run-win-tests.sh installs the "
                            "test firewall that the Windows tier runs against";
        }
        ASSERT_TRUE(listed.has_value()) << listed.error().message;
        remove_test_rules();
    }

    void TearDown() override {
        // After a skip the rules cannot be listed, and cleaning up would record failures on a test
        // that was meant to be skipped.
        if (!IsSkipped()) remove_test_rules();
    }

    // Removes every rule named with the test prefix, one Remove per rule: each
    // takes one rule of that name in some letter case, so as many go as
    // there were.
    static void remove_test_rules() {
        auto rules = collection();
        ASSERT_TRUE(rules);
        // The list is taken once, before the first Remove, so the loop does not walk a collection
        // that it is changing. Two rules of one name give two rounds and two calls.
        for (const auto& rule : test_rules()) {
            UniqueBstr name;
            EXPECT_EQ(rules->Remove(bstr(name, rule.name)), S_OK) << rule.name;
        }
        ASSERT_EQ(test_rules(), std::vector<FirewallRule>{});
    }

    static void add(const FirewallRule& rule) {
        const auto added = win::add_firewall_rule(rule);
        // A fatal failure here leaves only add(), not the calling test, which goes on with the
        // rule missing.
        ASSERT_TRUE(added.has_value()) << rule.name << ": " << added.error().message;
    }

    // A rule made straight through the firewall's own objects, for the
    // shapes add_firewall_rule never makes.
    static void add_raw(std::string_view name, const std::function<void(INetFwRule&)>& describe) {
        ComPtr<INetFwRule> rule;
        ASSERT_EQ(::CoCreateInstance(__uuidof(NetFwRule), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwRule),
                                     rule.put_void()),
                  S_OK);
        UniqueBstr text;
        ASSERT_EQ(rule->put_Name(bstr(text, name)), S_OK);
        // The properties are set while the rule is still on its own; it enters the collection only
        // with Add below.
        describe(*rule.get());
        ASSERT_EQ(collection()->Add(rule.get()), S_OK);
    }

    // As a member it is initialised before SetUp and ends after TearDown, so every COM pointer
    // held by a test body or by the cleanup is released while the apartment still exists.
    ComApartment com_;
};

TEST_F(FirewallWin, AddThenListReadsBackEveryProperty) {
    FirewallRule unusual = our_rule("Toravine-Test-Unusual", "80,443", "10.0.0.0/255.0.0.0");
    // The last character is U+1D11E, four bytes in UTF-8 and the surrogate pair D834 DD1E in
    // UTF-16, so it checks the conversion in both directions beyond 16-bit characters.
    unusual.description = "ção-€ \xF0\x9D\x84\x9E";
    unusual.grouping = "Tests \xE2\x82\xAC";
    unusual.application = "C:\\Program Files\\Tor\xC3\xA1vine \xE2\x82\xAC\\toravine_app.exe";
    // 1 + 2 + 4, all three profiles. Together with protocol 6, which is TCP, and the two flags
    // below, this departs from the values our_rule() gives.
    unusual.profiles = 7;
    unusual.enabled = false;
    unusual.edge_traversal = true;
    unusual.protocol = 6;
    FirewallRule public_only = our_rule("Toravine-Test-Public", "1", "LocalSubnet");
    public_only.profiles = 4;
    const FirewallRule cases[] = {session_rule(), discovery_rule(), unusual, public_only};

    for (const auto& rule : cases) add(rule);
    const auto listed = test_rules();
    for (const auto& rule : cases) {
        // Comparing with a list of exactly one rule also catches a duplicate; the count after the
        // loop catches a rule under an unexpected name.
        EXPECT_EQ(rules_named(listed, rule.name), std::vector<FirewallRule>{rule}) << rule.name;
    }
    EXPECT_EQ(listed.size(), std::size(cases));
}

TEST_F(FirewallWin, AddMakesAnInboundAllowRuleOnAllInterfaceTypes) {
    add(session_rule());
    ComPtr<INetFwRule> rule;
    UniqueBstr name;
    // The rule is read straight from the firewall's own object, so a mistake made alike in adding
    // and listing would still show. It is also how the interface types can be seen, which the
    // helpers here never set.
    ASSERT_EQ(collection()->Item(bstr(name, session_rule_name), rule.put()), S_OK);
    NET_FW_RULE_DIRECTION direction{};
    NET_FW_ACTION action{};
    // Starts as false, so a getter that wrote nothing would fail the check. VARIANT_TRUE is -1,
    // not 1.
    VARIANT_BOOL enabled = 0;
    UniqueBstr interface_types;
    ASSERT_EQ(rule->get_Direction(&direction), S_OK);
    ASSERT_EQ(rule->get_Action(&action), S_OK);
    ASSERT_EQ(rule->get_Enabled(&enabled), S_OK);
    ASSERT_EQ(rule->get_InterfaceTypes(interface_types.put()), S_OK);
    EXPECT_EQ(direction, NET_FW_RULE_DIR_IN);
    EXPECT_EQ(action, NET_FW_ACTION_ALLOW);
    EXPECT_EQ(enabled, VARIANT_TRUE);
    EXPECT_EQ(interface_types.view(), L"All");
}

TEST_F(FirewallWin, AddingTwiceGivesTwoRules) {
    add(session_rule());
    add(session_rule());
    // A second rule of the same name does not replace the first. That is why removing by name has
    // to reckon with duplicates.
    EXPECT_EQ(test_rules(), (std::vector<FirewallRule>{session_rule(), session_rule()}));
}

TEST_F(FirewallWin, RefusalsChangeNothing) {
    add(discovery_rule());
    add(foreign_session_rule());
    // The foreign rule bears our session rule's name, so a refused call that still acted on that
    // name would show up in the comparison at the end.
    const auto before = test_rules();

    FirewallRule outbound = session_rule();
    outbound.inbound = false;
    FirewallRule blocking = session_rule();
    blocking.allow = false;
    FirewallRule neither = session_rule();
    neither.inbound = false;
    neither.allow = false;
    for (const auto& rule : {outbound, blocking, neither}) {
        const auto added = win::add_firewall_rule(rule);
        ASSERT_FALSE(added.has_value());
        EXPECT_EQ(added.error(), Error::other("only inbound allow rules"));
    }

    // The match has to be exact: other letter case, a trailing space, a shortened name and an
    // empty one are all refused, although the firewall itself finds names in any letter case.
    const std::string other_names[] = {"toravine-session-udp-38410", "TORAVINE-DISCOVERY-UDP-38411",
                                       "Toravine-Session-UDP-38410 ", "Toravine-Session", ""};
    for (const auto& name : other_names) {
        const auto removed = win::remove_firewall_rule(name);
        ASSERT_FALSE(removed.has_value()) << name;
        EXPECT_EQ(removed.error(), Error::other("not one of our rule names")) << name;
    }
    EXPECT_EQ(test_rules(), before);
}

TEST_F(FirewallWin, RemoveTakesEveryOwnRuleOfThatNameAndNothingElse) {
    add(session_rule());
    add(discovery_rule());
    // The second session rule comes after the discovery rule, so removal has to carry on past its
    // first find and past a rule it must leave.
    add(session_rule());
    ASSERT_TRUE(win::remove_firewall_rule(session_rule_name).has_value());
    EXPECT_EQ(test_rules(), std::vector<FirewallRule>{discovery_rule()});
}

TEST_F(FirewallWin, RemoveWithNoRuleOfThatNameChangesNothing) {
    FirewallRule other = discovery_rule();
    other.name = "Toravine-Test-Other";
    add(discovery_rule());
    add(other);
    const auto before = test_rules();
    // Having nothing to remove is a success, so a repeated removal does no harm.
    ASSERT_TRUE(win::remove_firewall_rule(session_rule_name).has_value());
    EXPECT_EQ(test_rules(), before);
}

TEST_F(FirewallWin, ForeignRuleOfTheSameNameKeepsItsName) {
    // Remove by name takes the first rule of that name: listed first, the
    // foreign rule would be the one to go without the renaming.
    add(foreign_session_rule());
    add(session_rule());
    add(discovery_rule());
    add(session_rule());
    ASSERT_TRUE(win::remove_firewall_rule(session_rule_name).has_value());
    // Whole rules are compared, names included, so a foreign rule left under a temporary name
    // would fail here as surely as a removed one.
    EXPECT_EQ(test_rules(), (std::vector<FirewallRule>{foreign_session_rule(), discovery_rule()}));
}

TEST_F(FirewallWin, ForeignRuleNamedInAnotherLetterCaseKeepsItsName) {
    // Remove finds names in any letter case: listed first, each of these
    // would be the one to go without the renaming. Our name in capitals is
    // not ours even under our grouping.
    FirewallRule lower_case = foreign_session_rule();
    lower_case.name = "toravine-session-udp-38410";
    FirewallRule capitals_in_our_grouping = session_rule();
    capitals_in_our_grouping.name = ascii_upper(session_rule().name);
    for (const FirewallRule& variant : {lower_case, capitals_in_our_grouping}) {
        SCOPED_TRACE(variant.name + " / " + variant.grouping);
        add(variant);
        add(session_rule());
        add(discovery_rule());
        ASSERT_TRUE(win::remove_firewall_rule(session_rule_name).has_value());
        EXPECT_EQ(test_rules(), (std::vector<FirewallRule>{variant, discovery_rule()}));
        // Each round has to start empty, or the first variant would still be in the list expected
        // of the second.
        remove_test_rules();
    }
}

TEST_F(FirewallWin, TakenTemporaryNameIsPassedOver) {
    // A rule already bearing the first temporary name, in this or another
    // letter case, ahead of ours: had our rule been renamed to that name,
    // Remove would take this one.
    const std::string first_temporary = temporary_rule_name(session_rule_name, ::GetCurrentProcessId(), 0, 0);
    // The name is built with this process's id because the removal runs in this same process. The
    // second round uses capitals, since a name that differs only in letter case is just as much
    // taken for Remove.
    for (const std::string& name : {first_temporary, ascii_upper(first_temporary)}) {
        SCOPED_TRACE(name);
        // Built from the discovery rule, so it differs from the session rule in port and remote
        // address as well as in name.
        FirewallRule squatter = discovery_rule();
        squatter.name = name;
        add(squatter);
        add(foreign_session_rule());
        add(session_rule());
        ASSERT_TRUE(win::remove_firewall_rule(session_rule_name).has_value());
        EXPECT_EQ(test_rules(), (std::vector<FirewallRule>{squatter, foreign_session_rule()}));
        remove_test_rules();
    }
}

TEST_F(FirewallWin, MissingPropertiesListAsEmptyValues) {
    add_raw("Toravine-Test-Bare", [](INetFwRule& rule) {
        UniqueBstr grouping;
        ASSERT_EQ(rule.put_Grouping(bstr(grouping, "Toravine")), S_OK);
        ASSERT_EQ(rule.put_Protocol(256), S_OK);  // any protocol
    });
    const auto listed = rules_named(test_rules(), "Toravine-Test-Bare");
    // Stops the test before listed[0] is read from an empty vector.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].grouping, "Toravine");
    EXPECT_EQ(listed[0].application, "");
    EXPECT_EQ(listed[0].local_ports, "");
    // Protocol 256 is expected to list as 0, and the properties never set as empty strings; none
    // of this may make the listing fail.
    EXPECT_EQ(listed[0].protocol, 0);
}

TEST_F(FirewallWin, FailingPropertyGivesTheCallsHresultAndAddsNothing) {
    // Ports exist only for TCP and UDP: the firewall refuses them for ICMP.
    FirewallRule icmp = session_rule();
    // The IP protocol number of ICMP; session_rule() has already filled in a port, which is what
    // gets refused.
    icmp.protocol = 1;
    const auto added = win::add_firewall_rule(icmp);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().kind, ErrorKind::Other);
    // The code is kept unsigned and FAILED tests the sign, hence the cast: E_INVALIDARG,
    // 0x80070057, is negative as an HRESULT.
    EXPECT_TRUE(FAILED(static_cast<HRESULT>(added.error().code))) << std::hex << added.error().code;
    EXPECT_TRUE(added.error().message.starts_with("INetFwRule::put_LocalPorts failed")) << added.error().message;
    // The exact code and wording are known only for the test firewall, so on any other the checks
    // stop at a failing code and the name of the call.
    if (test_firewall_loaded()) {
        EXPECT_EQ(added.error().code, static_cast<std::uint32_t>(E_INVALIDARG));
        // The description the object handed to GetErrorInfo.
        EXPECT_EQ(added.error().message, "INetFwRule::put_LocalPorts failed: ports need the TCP or UDP protocol");
    }
    EXPECT_EQ(test_rules(), std::vector<FirewallRule>{});
}

// Run by RulesPersistAcrossProcesses in a process of its own.
TEST(FirewallChild, DISABLED_AddsTheSessionRule) {
    // The fixture's apartment belongs to the parent process, so the child has to initialise COM
    // for itself.
    ComApartment com;
    ASSERT_TRUE(SUCCEEDED(com.result()));
    const auto added = win::add_firewall_rule(session_rule());
    ASSERT_TRUE(added.has_value()) << added.error().message;
}

TEST(FirewallChild, DISABLED_ListsNoTestRule) {
    ComApartment com;
    ASSERT_TRUE(SUCCEEDED(com.result()));
    EXPECT_EQ(test_rules(), std::vector<FirewallRule>{});
}

DWORD run_child_test(std::wstring_view test) {
    wchar_t self[MAX_PATH + 1] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    // A path that does not fit returns the full buffer size, MAX_PATH + 1, so the upper bound
    // catches a truncated one.
    EXPECT_TRUE(length > 0 && length <= MAX_PATH);
    // Without the first option the DISABLED_ test would be left out and the child would exit with
    // 0 having checked nothing. The filter keeps the child from running the other tests, this
    // one's parent among them.
    std::wstring command = L"\"" + std::wstring(self, length) + L"\" --gtest_also_run_disabled_tests --gtest_filter=";
    command += test;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        ADD_FAILURE() << "CreateProcessW " << ::GetLastError();
        // Any value but 0 counts as a failed child for the callers.
        return 1;
    }
    const win::UniqueHandle process(info.hProcess);
    const win::UniqueHandle thread(info.hThread);
    ::WaitForSingleObject(process.get(), INFINITE);
    // Starts as a failure, so a code that could not be read does not pass for success.
    DWORD code = 1;
    EXPECT_TRUE(::GetExitCodeProcess(process.get(), &code));
    return code;
}

TEST_F(FirewallWin, RulesPersistAcrossProcesses) {
    // One child adds the rule and ends, this process sees and removes it, and a second child finds
    // it gone. Both the adding and the removal must therefore outlive the process that made them.
    ASSERT_EQ(run_child_test(L"FirewallChild.DISABLED_AddsTheSessionRule"), 0u);
    EXPECT_EQ(test_rules(), std::vector<FirewallRule>{session_rule()});
    ASSERT_TRUE(win::remove_firewall_rule(session_rule_name).has_value());
    EXPECT_EQ(run_child_test(L"FirewallChild.DISABLED_ListsNoTestRule"), 0u);
}

TEST(FirewallUnderWine, TheTestFirewallIsTheOneLoaded) {
    if (!under_wine()) GTEST_SKIP() << "Windows' own firewall is the one to test here";
    // Declared before the policy pointer so that it is destroyed after it: the pointer must be
    // released before COM is uninitialised.
    ComApartment com;
    ASSERT_TRUE(SUCCEEDED(com.result()));
    ComPtr<INetFwPolicy2> policy;
    ASSERT_EQ(::CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwPolicy2),
                                 policy.put_void()),
              S_OK);
    // Creating the policy object above is what loads hnetcfg.dll; asked earlier, the lookup could
    // find no module at all.
    EXPECT_TRUE(test_firewall_loaded())
        << "Wine's own hnetcfg.dll answered: install tests/hnetcfg/hnetcfg.dll into the prefix's system32 and set "
           "WINEDLLOVERRIDES=hnetcfg=n (scripts/run-win-tests.sh does)";
}

}  // namespace
}  // namespace toravine
