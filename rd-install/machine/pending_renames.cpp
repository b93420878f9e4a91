/*
 * Walks the units from NUL to NUL and keeps each piece that is not empty once its prefixes are
 * gone.
 */
#include "machine/pending_renames.h"

#include "base/utf.h"

namespace toravine {

std::vector<std::string> pending_rename_paths(std::u16string_view units) {
    constexpr std::string_view native_prefix = "\\??\\";
    std::vector<std::string> paths;
    std::size_t start = 0;
    // With start equal to the size the last piece is empty and adds nothing. A piece without a
    // closing NUL still counts; end + 1 then ends the loop.
    while (start <= units.size()) {
        std::size_t end = units.find(u'\0', start);
        if (end == std::u16string_view::npos) end = units.size();
        std::string piece = utf16_to_utf8(units.substr(start, end - start));
        std::string_view rest = piece;
        while (rest.starts_with('!')) rest.remove_prefix(1);
        if (rest.starts_with(native_prefix)) rest.remove_prefix(native_prefix.size());
        if (!rest.empty()) paths.emplace_back(rest);
        start = end + 1;
    }
    return paths;
}

}  // namespace toravine
