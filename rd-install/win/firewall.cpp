/*
 * Reads, adds and removes Windows Firewall rules, translating between COM rule objects and
 * FirewallRule records. The three public functions each fetch a fresh rule collection; listing and
 * removal then walk it into owned rule pointers, while adding fills a separate object and hands it
 * to the collection last. Reading turns a refused property into an empty value, whereas writing
 * stops at the first refusal and reports the call that failed. Text is UTF-8 on the record side
 * and BSTR on the COM side.
 */
#include "firewall.h"

#include "windows_api.h"

#include <netfw.h>

#include <cstdint>
#include <string>
#include <utility>

#include "machine/firewall_rules.h"
#include "com.h"
#include "wide.h"

namespace toravine::win {

namespace {

using RuleList = std::vector<ComPtr<INetFwRule>>;

// Create the policy, take its rule collection, let the policy go.
Result<ComPtr<INetFwRules>> rule_collection() {
    // The collection holds a COM reference of its own, so it stays usable after the policy is
    // released at the end of this function.
    ComPtr<INetFwPolicy2> policy;
    HRESULT hr = ::CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwPolicy2),
                                    policy.put_void());
    if (FAILED(hr)) return fail(com_error("CoCreateInstance(NetFwPolicy2)", hr));
    if (!policy) return fail(no_object_error("CoCreateInstance(NetFwPolicy2)"));
    ComPtr<INetFwRules> rules;
    hr = policy->get_Rules(rules.put());
    if (FAILED(hr)) return fail(com_error("INetFwPolicy2::get_Rules", hr));
    if (!rules) return fail(no_object_error("INetFwPolicy2::get_Rules"));
    return rules;
}

// The collection's items that are rules, in enumeration order.
Result<RuleList> enumerate_rules(INetFwRules& rules) {
    // The collection hands out its enumerator as a plain IUnknown, so IEnumVARIANT has to be
    // queried from it before Next can be called.
    ComPtr<IUnknown> unknown;
    HRESULT hr = rules.get__NewEnum(unknown.put());
    if (FAILED(hr)) return fail(com_error("INetFwRules::get__NewEnum", hr));
    if (!unknown) return fail(no_object_error("INetFwRules::get__NewEnum"));
    ComPtr<IEnumVARIANT> items;
    hr = unknown->QueryInterface(IID_IEnumVARIANT, items.put_void());
    if (FAILED(hr)) return fail(com_error("QueryInterface(IEnumVARIANT)", hr));
    if (!items) return fail(no_object_error("QueryInterface(IEnumVARIANT)"));

    RuleList out;
    for (;;) {
        // Declared inside the loop so that each turn starts with an empty VARIANT and clears it at
        // the end. Next overwrites its out parameter without releasing what was there, so a
        // VARIANT reused uncleared would leak a reference.
        UniqueVariant item;
        ULONG fetched = 0;
        hr = items->Next(1, item.get(), &fetched);
        // At the end of the collection Next returns S_FALSE, which FAILED does not catch; the zero
        // count is what stops the loop there.
        if (FAILED(hr) || fetched == 0) break;
        const VARIANT& value = *item;
        if (value.vt != VT_DISPATCH || value.pdispVal == nullptr) continue;
        // QueryInterface adds a reference for this pointer, so the rule outlives the VARIANT it
        // came from.
        ComPtr<INetFwRule> rule;
        if (SUCCEEDED(value.pdispVal->QueryInterface(__uuidof(INetFwRule), rule.put_void())) && rule) {
            out.push_back(std::move(rule));
        }
    }
    return out;
}

// The getter is a member pointer such as &INetFwRule::get_Name. A failed call and a NULL BSTR both
// give the empty string, so a caller cannot tell an unset property from an unreadable one.
template <class Getter>
std::string read_text(INetFwRule& rule, Getter getter) {
    UniqueBstr value;
    if (FAILED((rule.*getter)(value.put()))) return {};
    return from_wide(value.view());
}

// A failed getter gives the zero value even if it wrote to its out parameter before failing.
template <class Value, class Getter>
Value read_value(INetFwRule& rule, Getter getter) {
    Value value{};
    if (FAILED((rule.*getter)(&value))) return Value{};
    return value;
}

FirewallRule read_rule(INetFwRule& rule) {
    FirewallRule out;
    out.name = read_text(rule, &INetFwRule::get_Name);
    out.description = read_text(rule, &INetFwRule::get_Description);
    out.grouping = read_text(rule, &INetFwRule::get_Grouping);
    out.application = read_text(rule, &INetFwRule::get_ApplicationName);
    {
        // A failing getter and a value outside 0-255 both give 0.
        LONG protocol = -1;
        if (FAILED(rule.get_Protocol(&protocol))) protocol = -1;
        out.protocol = protocol_from_firewall(protocol);
    }
    out.local_ports = read_text(rule, &INetFwRule::get_LocalPorts);
    out.remote_addresses = read_text(rule, &INetFwRule::get_RemoteAddresses);
    out.profiles = read_value<LONG>(rule, &INetFwRule::get_Profiles);
    // A refused direction reads as 0 while NET_FW_RULE_DIR_IN is 1, so it shows as not inbound. A
    // refused action also reads as 0, which is NET_FW_ACTION_BLOCK, so an unreadable property does
    // not make a rule look like an inbound allow rule.
    out.inbound = read_value<NET_FW_RULE_DIRECTION>(rule, &INetFwRule::get_Direction) == NET_FW_RULE_DIR_IN;
    out.allow = read_value<NET_FW_ACTION>(rule, &INetFwRule::get_Action) == NET_FW_ACTION_ALLOW;
    out.enabled = from_variant_bool(read_value<VARIANT_BOOL>(rule, &INetFwRule::get_Enabled));
    out.edge_traversal = from_variant_bool(read_value<VARIANT_BOOL>(rule, &INetFwRule::get_EdgeTraversal));
    return out;
}

// Text that will not convert is returned as an error, but a failed allocation leaves as
// std::bad_alloc from UniqueBstr::from.
Result<UniqueBstr> to_bstr(std::string_view text) {
    const auto wide = to_wide(text);
    if (!wide) return fail(Error::other("firewall rule text is not valid Unicode"));
    return UniqueBstr::from(*wide);
}

// The BSTR stays owned here and is freed on return, since COM leaves an in parameter with its
// caller. com_error follows the setter directly, while the thread's error information still
// belongs to that call.
template <class Setter>
Status write_text(INetFwRule& rule, Setter setter, std::string_view call, std::string_view text) {
    auto value = to_bstr(text);
    if (!value) return fail(std::move(value.error()));
    const HRESULT hr = (rule.*setter)(value->get());
    if (FAILED(hr)) return fail(com_error(call, hr));
    return {};
}

template <class Value, class Setter>
Status write_value(INetFwRule& rule, Setter setter, std::string_view call, Value value) {
    const HRESULT hr = (rule.*setter)(value);
    if (FAILED(hr)) return fail(com_error(call, hr));
    return {};
}

// Properties in the order the firewall wants them: the protocol before the
// ports, which it accepts only for protocols that have ports.
Status describe_rule(INetFwRule& target, const FirewallRule& rule) {
    if (auto s = write_text(target, &INetFwRule::put_Name, "INetFwRule::put_Name", rule.name); !s) return s;
    if (auto s = write_text(target, &INetFwRule::put_Description, "INetFwRule::put_Description", rule.description);
        !s) {
        return s;
    }
    if (auto s = write_text(target, &INetFwRule::put_Grouping, "INetFwRule::put_Grouping", rule.grouping); !s) return s;
    if (auto s =
            write_text(target, &INetFwRule::put_ApplicationName, "INetFwRule::put_ApplicationName", rule.application);
        !s) {
        return s;
    }
    if (auto s = write_value(target, &INetFwRule::put_Protocol, "INetFwRule::put_Protocol",
                             static_cast<LONG>(rule.protocol));
        !s) {
        return s;
    }
    if (auto s = write_text(target, &INetFwRule::put_LocalPorts, "INetFwRule::put_LocalPorts", rule.local_ports); !s) {
        return s;
    }
    if (auto s = write_text(target, &INetFwRule::put_RemoteAddresses, "INetFwRule::put_RemoteAddresses",
                            rule.remote_addresses);
        !s) {
        return s;
    }
    return write_value(target, &INetFwRule::put_Profiles, "INetFwRule::put_Profiles", static_cast<LONG>(rule.profiles));
}

// Direction and action are written as constants, not taken from the record, so the caller must
// first have checked that the record is an inbound allow rule.
Status make_inbound_allow(INetFwRule& target, const FirewallRule& rule) {
    if (auto s = write_value(target, &INetFwRule::put_Direction, "INetFwRule::put_Direction", NET_FW_RULE_DIR_IN); !s) {
        return s;
    }
    if (auto s = write_value(target, &INetFwRule::put_Action, "INetFwRule::put_Action", NET_FW_ACTION_ALLOW); !s) {
        return s;
    }
    if (auto s = write_text(target, &INetFwRule::put_InterfaceTypes, "INetFwRule::put_InterfaceTypes", "All"); !s) {
        return s;
    }
    // VARIANT_BOOL spells true as -1, not 1, so the flag goes through the conversion helper and
    // the cast only settles the type.
    if (auto s = write_value(target, &INetFwRule::put_EdgeTraversal, "INetFwRule::put_EdgeTraversal",
                             static_cast<VARIANT_BOOL>(to_variant_bool(rule.edge_traversal)));
        !s) {
        return s;
    }
    return write_value(target, &INetFwRule::put_Enabled, "INetFwRule::put_Enabled",
                       static_cast<VARIANT_BOOL>(to_variant_bool(rule.enabled)));
}

}  // namespace

// The COM references are dropped with `items` on return; the caller receives records copied out of
// the rules, so later firewall changes do not show in them.
Result<std::vector<FirewallRule>> list_firewall_rules() {
    auto rules = rule_collection();
    if (!rules) return fail(std::move(rules.error()));
    auto items = enumerate_rules(*rules->get());
    if (!items) return fail(std::move(items.error()));
    std::vector<FirewallRule> out;
    out.reserve(items->size());
    for (const auto& item : *items) out.push_back(read_rule(*item.get()));
    return out;
}

Status add_firewall_rule(const FirewallRule& rule) {
    auto rules = rule_collection();
    if (!rules) return fail(std::move(rules.error()));
    ComPtr<INetFwRule> created;
    const HRESULT hr = ::CoCreateInstance(__uuidof(NetFwRule), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwRule),
                                          created.put_void());
    if (FAILED(hr)) return fail(com_error("CoCreateInstance(NetFwRule)", hr));
    if (!created) return fail(no_object_error("CoCreateInstance(NetFwRule)"));

    if (auto s = describe_rule(*created.get(), rule); !s) return s;
    // Without this check make_inbound_allow would turn an outbound or blocking record into an
    // inbound allow rule. Nothing has been added at this point, so the half-filled object is
    // simply released.
    if (!rule.inbound || !rule.allow) return fail(Error::other("only inbound allow rules"));
    if (auto s = make_inbound_allow(*created.get(), rule); !s) return s;

    // The rule reaches the firewall only here, whole.
    const HRESULT added = (*rules)->Add(created.get());
    if (FAILED(added)) return fail(com_error("INetFwRules::Add", added));
    return {};
}

// Collects the rule pointers, copies their names and groupings for planning, then carries out the
// planned steps in order. The first failure ends the run, and steps already carried out are not
// undone. An empty plan counts as success.
Status remove_firewall_rule(std::string_view name) {
    if (!is_our_rule_name(name)) return fail(Error::other("not one of our rule names"));
    auto rules = rule_collection();
    if (!rules) return fail(std::move(rules.error()));
    auto items = enumerate_rules(*rules->get());
    if (!items) return fail(std::move(items.error()));

    // Must keep the order and length of `items`, because a step's rule_index is used below to pick
    // from `items`. Leaving an entry out here would shift the later positions and rename the wrong
    // rule.
    std::vector<ListedRule> listed;
    listed.reserve(items->size());
    for (const auto& item : *items) {
        listed.push_back(
            {read_text(*item.get(), &INetFwRule::get_Name), read_text(*item.get(), &INetFwRule::get_Grouping)});
    }

    for (const RuleRemoval& step : plan_rule_removal(listed, name, ::GetCurrentProcessId())) {
        // Remove selects by name alone and cannot single out one of several rules sharing a name,
        // so a step may first rename the exact rule at rule_index. That rule is already in the
        // collection, so the new name takes effect in the firewall at once, unlike the writes to
        // an unadded object in add_firewall_rule.
        if (step.rename_to) {
            auto s = write_text(*(*items)[step.rule_index].get(), &INetFwRule::put_Name, "INetFwRule::put_Name",
                                *step.rename_to);
            if (!s) return s;
        }
        auto remove_name = to_bstr(step.remove_name);
        if (!remove_name) return fail(std::move(remove_name.error()));
        const HRESULT hr = (*rules)->Remove(remove_name->get());
        if (FAILED(hr)) return fail(com_error("INetFwRules::Remove", hr));
    }
    return {};
}

}  // namespace toravine::win
