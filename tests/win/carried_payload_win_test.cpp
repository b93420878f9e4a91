// The launcher's reader of its own image on a real Win32 system: the image as
// the system mapped it, SizeOfImage long, and the carried section found in it
// at its virtual address. This test program carries no section; the
// distributed Toravine.exe of the same build, mapped as an image, does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "payload/carried_section.h"
#include "embedded.h"
#include "win/carried_payload.h"
#include "win/process_info.h"
#include "win/wide.h"
#include "win/windows_api.h"
#include "fs/winpath.h"

namespace toravine {
namespace {

TEST(CarriedPayloadWin, AnImageWithoutTheSectionCarriesNothing) {
    const auto image = win::loaded_image(::GetModuleHandleW(nullptr));
    ASSERT_FALSE(image.empty());
    const auto* headers = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + headers->e_lfanew);
    EXPECT_EQ(image.size(), nt->OptionalHeader.SizeOfImage);

    const EmbeddedConstants& own = embedded_constants();
    EXPECT_FALSE(own.carries_payload);
    EXPECT_TRUE(own.manifest.empty());
    EXPECT_TRUE(own.stream.empty());
    EXPECT_EQ(&own, &embedded_constants()) << "read once";
}

TEST(CarriedPayloadWin, NoImageWithoutPeHeaders) {
    const std::vector<std::uint8_t> page(4096, 0);
    EXPECT_TRUE(win::loaded_image(page.data()).empty());
    EXPECT_TRUE(win::loaded_image(nullptr).empty());
}

TEST(CarriedPayloadWin, TheDistributedExeMappedAsAnImageYieldsItsPayload) {
    const auto self = win::module_path();
    ASSERT_TRUE(self.has_value());
    // build/windows/tests/win_tests.exe -> build/windows/dist/Toravine.exe
    const auto tests_dir = winpath::parent(*self);
    ASSERT_TRUE(tests_dir.has_value());
    const auto build_dir = winpath::parent(*tests_dir);
    ASSERT_TRUE(build_dir.has_value());
    const std::string dist = winpath::join(winpath::join(*build_dir, "dist"), "Toravine.exe");

    std::ifstream in(std::filesystem::path(win::to_wide(dist).value()), std::ios::binary);
    if (!in) GTEST_SKIP() << "no distributed Toravine.exe at " << dist << " (built by scripts/build.sh)";
    const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto in_file = find_carried_payload(file, ImageLayout::File);
    ASSERT_TRUE(in_file.has_value()) << in_file.error().message;
    ASSERT_TRUE(in_file->has_value());

    // Mapped as an image, not run: sections at their virtual addresses.
    const HMODULE mapped =
        ::LoadLibraryExW(win::to_wide(dist).value().c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(mapped, nullptr) << ::GetLastError();
    // The low bits of the handle only mark how it was mapped.
    const auto base = reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(mapped) & ~std::uintptr_t{3});
    const auto image = win::loaded_image(base);
    const EmbeddedConstants carried = carried_constants(image, ImageLayout::Loaded);
    EXPECT_TRUE(carried.carries_payload);
    EXPECT_EQ(carried.manifest, (*in_file)->manifest);
    EXPECT_TRUE(std::ranges::equal(carried.stream, (*in_file)->stream));
    EXPECT_EQ(carried.digest, (*in_file)->digest);
    EXPECT_EQ(carried.digest, sha256(carried.stream));
    EXPECT_GE(carried.stream.data(), image.data());
    EXPECT_LE(carried.stream.data() + carried.stream.size(), image.data() + image.size());
    ::FreeLibrary(mapped);
}

}  // namespace
}  // namespace toravine
