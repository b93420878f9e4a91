// embedded_constants() of the Windows executables: the carried section of the
// process's own image, found where the system loaded it. The stream's pages
// are touched only when a flow first reads them.
#include "win/carried_payload.h"

#include <cstddef>
#include <cstring>

#include "embedded.h"
#include "win/windows_api.h"

namespace toravine {
namespace win {

std::span<const std::uint8_t> loaded_image(const void* base) {
    if (base == nullptr) return {};
    // The system maps the headers of an image at its base, in one page at
    // least; a PE32+ header that does not fit there is not read.
    constexpr std::size_t header_page = 4096;
    const auto* bytes = static_cast<const std::uint8_t*>(base);
    IMAGE_DOS_HEADER dos{};
    std::memcpy(&dos, bytes, sizeof(dos));
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0) return {};
    const auto nt_offset = static_cast<std::size_t>(dos.e_lfanew);
    if (nt_offset > header_page - sizeof(IMAGE_NT_HEADERS64)) return {};
    IMAGE_NT_HEADERS64 nt{};
    std::memcpy(&nt, bytes + nt_offset, sizeof(nt));
    if (nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return {};
    if (nt.OptionalHeader.SizeOfImage < header_page) return {};
    return {bytes, nt.OptionalHeader.SizeOfImage};
}

}  // namespace win

const EmbeddedConstants& embedded_constants() {
    static const EmbeddedConstants carried =
        carried_constants(win::loaded_image(::GetModuleHandleW(nullptr)), ImageLayout::Loaded);
    return carried;
}

}  // namespace toravine
