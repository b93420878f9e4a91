/*
 * Checks the decisions behind the firewall handling as plain functions, with no firewall involved:
 * which names and rules count as ours, when the firewall takes two names for the same one, how its
 * numbers are converted, and which removals are planned for a list of rules. Tables of cases are
 * fed to one function each, with the row's text in the failure message. The plan tests build their
 * expected temporary names with the same function as the plan, so the exact spelling of such a
 * name is pinned by literals in a test of its own.
 */
#include "machine/firewall_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace toravine {

// Readable failures: a planned removal as its fields, not as bytes.
[[maybe_unused]] static void PrintTo(const RuleRemoval& removal, std::ostream* out) {
    *out << "{rule " << removal.rule_index << ", rename to " << removal.rename_to.value_or("(none)") << ", remove "
         << removal.remove_name << "}";
}

namespace {

// Shared by temp() and the calls that make the plans, so the expected and the planned temporary
// names carry the same process id.
constexpr std::uint32_t pid = 4242;
const std::string session(session_rule_name);
const std::string discovery(discovery_rule_name);

TEST(FirewallRuleNames, OnlyOurTwoNamesExactly) {
    struct Case {
        std::string name;
        bool ours;
    };
    // The last row passes 27 characters: the 26 of the name and an embedded NUL. A comparison that
    // stopped at the NUL would take it for our name.
    const Case cases[] = {
        {"Toravine-Session-UDP-38410", true},
        {"Toravine-Discovery-UDP-38411", true},
        {"toravine-session-udp-38410", false},
        {"Toravine-Discovery-UDP-38411 ", false},
        {"Toravine-Session-UDP-3841", false},
        {"Toravine-Session-UDP-38410.remove.1.0.0", false},
        {"Toravine", false},
        {"", false},
        {std::string("Toravine-Session-UDP-38410\0", 27), false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_our_rule_name(c.name), c.ours) << c.name;
}

TEST(FirewallRuleNames, OwnRuleNeedsOurNameAndOurGroupingExactly) {
    struct Case {
        std::string name;
        std::string grouping;
        bool own;
    };
    const Case cases[] = {
        {session, "Toravine", true},
        {discovery, "Toravine", true},
        {session, "toravine", false},
        {session, "Toravine ", false},
        {session, "", false},
        {session, "Other", false},
        {"Other-Rule", "Toravine", false},
        // The firewall takes it for our name, but it is not ours to remove.
        {"toravine-session-udp-38410", "Toravine", false},
    };
    // The fields other than name and grouping keep their defaults in each row, so a differing
    // result can come only from these two.
    for (const Case& c : cases) {
        FirewallRule rule;
        rule.name = c.name;
        rule.grouping = c.grouping;
        EXPECT_EQ(is_own_rule(rule), c.own) << c.name << " / " << c.grouping;
    }
}

// This is a wider test than is_our_rule_name: a name can be the same to the firewall and still not
// be ours. The removal plan depends on that gap, since such a rule is foreign and yet stands in
// the way of removing ours by name.
TEST(FirewallRuleNames, SameToTheFirewallInAnyLetterCase) {
    struct Case {
        std::string a;
        std::string b;
        bool same;
    };
    // The letter e after an escape is written as \x65 because a hex escape takes in every hex
    // digit that follows it, and a plain e would become part of the escape. The "-" and "\r" row
    // differs by 0x20 alone (0x2D and 0x0D), so ignoring that bit for all characters would fail
    // it.
    const Case cases[] = {
        {session, session, true},
        {session, "toravine-session-udp-38410", true},
        {session, "TORAVINE-SESSION-UDP-38410", true},
        {"Toravine-Session-UDP-38410.remove.1.0.0", "TORAVINE-SESSION-UDP-38410.REMOVE.1.0.0", true},
        // Letters that case-map onto an ASCII letter: dotless i, capital I
        // with a dot, long s, Kelvin sign.
        {session, "Torav\xC4\xB1ne-Session-UDP-38410", true},
        {session, "TORAV\xC4\xB0NE-SESSION-UDP-38410", true},
        {session, "Toravine-\xC5\xBF\x65ssion-UDP-38410", true},
        {"\xE2\x84\xAA\x65y", "key", true},
        {session, discovery, false},
        {session, session + " ", false},
        {session, "Toravine-Session-UDP-3841", false},
        {session, "Torav\xC3\xADne-Session-UDP-38410", false},  // i with an acute accent
        // Only letters have a case: "[" and "{" differ by the same bit as "A" and "a".
        {"Toravine[", "toravine{", false},
        {"Toravine-", "toravine\r", false},
        {"", "", true},
        {"", session, false},
    };
    // Both argument orders are checked, because the answer must not depend on which name comes
    // from the list.
    for (const Case& c : cases) {
        EXPECT_EQ(same_rule_name(c.a, c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(same_rule_name(c.b, c.a), c.same) << c.b << " / " << c.a;
    }
}

// The range has to be checked before narrowing: 273 is 256 + 17, so a bare cast to a byte would
// turn it into 17, and -1 would become 255.
TEST(FirewallValues, ProtocolOutsideAByteIsZero) {
    struct Case {
        std::int32_t value;
        std::uint8_t protocol;
    };
    const Case cases[] = {
        {17, 17},
        {6, 6},
        {0, 0},
        {255, 255},
        {256, 0},
        {-1, 0},
        {std::numeric_limits<std::int32_t>::min(), 0},
        {std::numeric_limits<std::int32_t>::max(), 0},
        {273, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(protocol_from_firewall(c.value), c.protocol) << c.value;
}

// Writing gives exactly -1 or 0, while reading takes every nonzero value in the table as true,
// including 1 and -32768.
TEST(FirewallValues, VariantBool) {
    EXPECT_EQ(to_variant_bool(true), -1);
    EXPECT_EQ(to_variant_bool(false), 0);
    struct Case {
        std::int16_t value;
        bool result;
    };
    const Case cases[] = {{-1, true}, {0, false}, {1, true}, {std::numeric_limits<std::int16_t>::min(), true}};
    for (const Case& c : cases) EXPECT_EQ(from_variant_bool(c.value), c.result) << c.value;
}

// The numbers follow in the order process id, i, n. 4294967295 is the largest 32-bit process id
// and would come out as -1 if it were formatted as signed.
TEST(FirewallValues, TemporaryNameSpellsEveryNumberInDecimal) {
    EXPECT_EQ(temporary_rule_name(session, 4242, 0, 0), "Toravine-Session-UDP-38410.remove.4242.0.0");
    EXPECT_EQ(temporary_rule_name(discovery, 4294967295u, 12, 103),
              "Toravine-Discovery-UDP-38411.remove.4294967295.12.103");
}

// i counts the own rules being moved, not their place in the list, and n counts the names tried
// for that rule.
std::string temp(std::size_t i, std::size_t n) {
    return temporary_rule_name(session, pid, i, n);
}

// Changes ASCII letters only; the digits, dots and hyphens of a temporary name stay as they are.
std::string ascii_upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// A listed rule is a name and a grouping; a planned removal is the index in the list, the name to
// move to first (none when the rule can go under its present name) and the name to remove. Plans
// come out in list order.
TEST(FirewallRemovalPlan, Cases) {
    struct Case {
        const char* what;
        std::vector<ListedRule> rules;
        std::vector<RuleRemoval> plan;
    };
    // In the row with several names taken, the own rules are at 1 and 4, so their i is 0 and 1.
    // For i = 0 the n values 0, 1 and 2 are taken and 3 is used; for i = 1 only n = 1 is taken, so
    // 0 is free.
    const Case cases[] = {
        {"no rules at all", {}, {}},
        {"no rule of that name", {{discovery, "Toravine"}, {"Other", "Other"}}, {}},
        {"only a foreign rule of that name", {{session, "Other"}}, {}},
        {"one own rule", {{discovery, "Toravine"}, {session, "Toravine"}}, {{1, std::nullopt, session}}},
        {"two own rules: Remove once for each",
         {{session, "Toravine"}, {"x", "y"}, {session, "Toravine"}},
         {{0, std::nullopt, session}, {2, std::nullopt, session}}},
        {"no own rule: our name in another letter case or with a space is not ours",
         {{"toravine-session-udp-38410", "Toravine"}, {session + " ", "Toravine"}},
         {}},
        {"a name that only looks alike is no foreign rule",
         {{session + " ", "Other"}, {session, "Toravine"}},
         {{1, std::nullopt, session}}},
        {"a foreign rule named in another letter case, listed first",
         {{"toravine-session-udp-38410", "Other"}, {session, "Toravine"}},
         {{1, temp(0, 0), temp(0, 0)}}},
        {"our name in another letter case under our grouping is foreign too",
         {{session, "Toravine"}, {"TORAVINE-SESSION-UDP-38410", "Toravine"}},
         {{0, temp(0, 0), temp(0, 0)}}},
        {"a foreign name that case-maps onto ours",
         {{session, "Toravine"}, {"Torav\xC4\xB1ne-Session-UDP-38410", ""}},
         {{0, temp(0, 0), temp(0, 0)}}},
        {"grouping compared byte for byte: another case is foreign",
         {{session, "toravine"}, {session, "Toravine"}},
         {{1, temp(0, 0), temp(0, 0)}}},
        {"a foreign rule makes each own rule move to its own temporary name",
         {{session, "Toravine"}, {session, "Other"}, {session, "Toravine"}},
         {{0, temp(0, 0), temp(0, 0)}, {2, temp(1, 0), temp(1, 0)}}},
        {"a foreign rule listed first", {{session, ""}, {session, "Toravine"}}, {{1, temp(0, 0), temp(0, 0)}}},
        {"temporary name with n = 0 taken: n = 1",
         {{session, "Toravine"}, {session, "Other"}, {temp(0, 0), "Anything"}},
         {{0, temp(0, 1), temp(0, 1)}}},
        {"several taken, only for the rule they name",
         {{temp(0, 0), "A"},
          {session, "Toravine"},
          {temp(0, 1), "B"},
          {session, "Other"},
          {session, "Toravine"},
          {temp(0, 2), "C"},
          {temp(1, 1), "D"}},
         {{1, temp(0, 3), temp(0, 3)}, {4, temp(1, 0), temp(1, 0)}}},
        {"temporary name with n = 0 taken in another letter case: n = 1",
         {{session, "Toravine"}, {session, "Other"}, {ascii_upper(temp(0, 0)), "Anything"}},
         {{0, temp(0, 1), temp(0, 1)}}},
        {"another process id's temporary name is not in the way",
         {{session, "Toravine"}, {session, "Other"}, {temporary_rule_name(session, pid + 1, 0, 0), "Toravine"}},
         {{0, temp(0, 0), temp(0, 0)}}},
    };
    for (const Case& c : cases) EXPECT_EQ(plan_rule_removal(c.rules, session, pid), c.plan) << c.what;
}

// The foreign discovery rule forces a move for the discovery name only; the session rule in the
// same list is still removed directly.
TEST(FirewallRemovalPlan, OnlyTheGivenNameIsTouched) {
    const std::vector<ListedRule> rules = {{session, "Toravine"}, {discovery, "Toravine"}, {discovery, "Other"}};
    EXPECT_EQ(plan_rule_removal(rules, session, pid), (std::vector<RuleRemoval>{{0, std::nullopt, session}}));
    const std::string moved = temporary_rule_name(discovery, pid, 0, 0);
    EXPECT_EQ(plan_rule_removal(rules, discovery, pid), (std::vector<RuleRemoval>{{1, moved, moved}}));
}

}  // namespace
}  // namespace toravine
