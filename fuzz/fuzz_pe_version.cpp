// Any byte string through the executable version reader. Besides never
// reading out of bounds, its answer must equal that of a plain model of the
// format below, written independently: a version, "no version", or the exact
// message, offsets included.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "payload/pe_version.h"

namespace {

// Carries a finished outcome text out of get() or map() at whatever depth they fail, so walk()
// needs no error checks after each read.
struct Stop {
    std::string outcome;
};

// Lowercase and unpadded, so 60 becomes "0x3c" and 0 becomes "0x0". The outcomes are compared as
// strings, so this format is part of the match.
std::string hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

// Views the input without owning it. Use one object per input: walk() fills sections_, and map()
// finds nothing until that has happened.
class Model {
public:
    explicit Model(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::string outcome() {
        try {
            return walk();
        } catch (const Stop& stop) {
            return stop.outcome;
        }
    }

private:
    // Little-endian, built from the highest byte down: the bytes 50 45 00 00 give 0x4550. A
    // failure names the start of the field, not the first missing byte, so the order of the reads
    // decides which message comes out.
    std::uint64_t get(std::uint64_t at, unsigned width) const {
        if (at + width > bytes_.size()) throw Stop{"truncated at " + hex(at)};
        std::uint64_t value = 0;
        for (unsigned i = width; i-- > 0;) value = (value << 8) | bytes_[at + i];
        return value;
    }

    // The first match in table order wins. With address 0x1000 and raw pointer 0x400, rva 0x1010
    // maps to 0x410. The address test must come first, or the unsigned subtraction would wrap. A
    // section whose mapped offset lies past the end of the file is passed over and the next one
    // tried.
    std::uint64_t map(std::uint64_t rva) const {
        for (const auto& s : sections_) {  // {virtual size, address, raw size, raw pointer}
            if (s[1] <= rva && rva - s[1] < std::max(s[0], s[2]) && rva - s[1] + s[3] < bytes_.size()) {
                return rva - s[1] + s[3];
            }
        }
        throw Stop{"rva " + hex(rva) + " outside the sections"};
    }

    // The OffsetToData of the first entry named `id`, if any.
    std::optional<std::uint64_t> find(std::uint64_t directory, std::uint64_t id) const {
        // The two counts are added because both groups of entries lie in one array from offset 16,
        // 8 bytes each. Entries after a match are not read, so truncation there goes unreported.
        const std::uint64_t count = get(directory + 12, 2) + get(directory + 14, 2);
        for (std::uint64_t i = 0; i < count; ++i) {
            if (get(directory + 16 + 8 * i, 4) == id) return get(directory + 20 + 8 * i, 4);
        }
        return std::nullopt;
    }

    std::string walk() {
        if (bytes_.size() < 2 || bytes_[0] != 'M' || bytes_[1] != 'Z') return "no MZ header";
        const std::uint64_t pe = get(0x3c, 4);
        // The size test keeps get() from throwing: an offset past the end means "no PE signature",
        // while a file too short for the field at 0x3c is "truncated at 0x3c".
        if (pe + 4 > bytes_.size() || get(pe, 4) != 0x4550) return "no PE signature";
        const std::uint64_t section_count = get(pe + 6, 2);
        const std::uint64_t table = pe + 24 + get(pe + 20, 2);
        if (get(pe + 24, 2) != 0x20b) return "not PE32+";
        const std::uint64_t directory_count = std::min<std::uint64_t>(get(pe + 132, 4), 16);
        std::uint64_t resources = 0;
        std::uint64_t resources_size = 0;
        // Only entry 2 is used, but reading them all makes a cut in any of them a truncation.
        for (std::uint64_t i = 0; i < directory_count; ++i) {
            const std::uint64_t address = get(pe + 136 + 8 * i, 4);
            const std::uint64_t size = get(pe + 140 + 8 * i, 4);
            if (i == 2) resources = address, resources_size = size;
        }
        // Read before the "no version" answer below, so a truncated section table takes precedence
        // over missing resources.
        for (std::uint64_t i = 0; i < section_count; ++i) {
            std::array<std::uint64_t, 4> s{};
            for (std::uint64_t f = 0; f < 4; ++f) s[f] = get(table + 40 * i + 8 + 4 * f, 4);
            sections_.push_back(s);
        }
        if (directory_count < 3 || resources == 0 || resources_size == 0) return "no version";

        const std::uint64_t root = map(resources);
        std::uint64_t directory = root;
        // Type 16 (RT_VERSION), then name 1. The high bit marks a subdirectory and the rest is an
        // offset from the root, not from the current directory: 0x80000018 leads to root + 0x18.
        for (const std::uint64_t id : {16, 1}) {
            const auto target = find(directory, id);
            if (!target) return "no version";
            if (*target < 0x80000000) return "expected a resource subdirectory";
            directory = root + (*target - 0x80000000);
        }
        if (get(directory + 12, 2) + get(directory + 14, 2) == 0) return "no version";
        // Takes the first language entry, whichever language it is for; it has to be a leaf.
        const std::uint64_t language = get(directory + 20, 4);
        if (language >= 0x80000000) return "unexpected resource subdirectory";

        const std::uint64_t data_rva = get(root + language, 4);
        const std::uint64_t data_size = get(root + language + 4, 4);
        const std::uint64_t data = map(data_rva);
        if (data + data_size > bytes_.size()) return "resource outside the file";
        // The 52 bytes are the size of VS_FIXEDFILEINFO, so a signature too near the end of the
        // resource does not count.
        for (std::uint64_t p = 0; p + 52 <= data_size; p += 4) {
            if (get(data + p, 4) != 0xfeef04bd) continue;
            // For example, ms 0x00010002 and ls 0x00030004 give "1.2.3"; the low half of ls is
            // dropped.
            const std::uint64_t ms = get(data + p + 8, 4);
            const std::uint64_t ls = get(data + p + 12, 4);
            return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xffff) + "." + std::to_string(ls >> 16);
        }
        return "version resource without VS_FIXEDFILEINFO";
    }

    std::span<const std::uint8_t> bytes_;
    std::vector<std::array<std::uint64_t, 4>> sections_;
};

// Brings the reader's three kinds of result to the same texts the model produces.
std::string outcome(const std::expected<std::optional<toravine::Version>, std::string>& result) {
    if (!result) return result.error();
    if (!*result) return "no version";
    return (*result)->text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string read = outcome(toravine::read_exe_version(bytes));
    const std::string expected = Model(bytes).outcome();
    if (read != expected) {
        std::fprintf(stderr, "reader: %s\nmodel:  %s\n", read.c_str(), expected.c_str());
        std::abort();
    }
    return 0;
}
