// The Windows Firewall rule operations over the firewall's COM objects (the
// policy, its rule collection and single rules, all in-process). COM must
// be initialised on the calling thread. Nothing is kept between calls.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "machine/machine.h"

namespace toravine::win {

// Every rule, in the collection's order. A property the firewall will not
// give reads as its empty value; an item that is not a rule is skipped.
Result<std::vector<FirewallRule>> list_firewall_rules();
// Adds the rule as one new rule object; inbound allow rules only. A rule of
// the same name is not looked for: a second call adds a second rule.
Status add_firewall_rule(const FirewallRule& rule);
// Removes every rule of ours with that name (one of our two rule names)
// and never a rule of that name in another grouping.
Status remove_firewall_rule(std::string_view name);

}  // namespace toravine::win
