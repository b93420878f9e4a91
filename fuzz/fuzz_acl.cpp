// Every trust rule and parser over arbitrary text: none may crash, hang or
// read out of bounds, whatever the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fs/acl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const std::vector<std::string> no_extra;
    static const std::vector<std::string> extra{"S-1-5-21-1111-2222-3333-1001", "BU"};

    // The machine rule is the strictest: what it trusts, nobody else may
    // change in any role.
    const bool machine_trusted = toravine::machine_sddl_trusted(text);
    for (const auto role :
         {toravine::ObjectRole::Itself, toravine::ObjectRole::Parent, toravine::ObjectRole::Ancestor}) {
        const bool without = toravine::others_may_change(text, no_extra, role);
        const bool with = toravine::others_may_change(text, extra, role);
        // More trusted principals can only make the verdict milder.
        if (with && !without) __builtin_trap();
        if (machine_trusted && without) __builtin_trap();
    }
    (void)toravine::dacl_grants_others_more_than_read(text);
    (void)toravine::parse_access_mask(text);
    (void)toravine::sddl_owner(text);
    return 0;
}
