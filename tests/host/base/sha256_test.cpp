// One hash object serves file after file: a finished digest leaves it as
// new, and a computation given up half-way is dropped by restart().
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "base/ascii.h"

namespace toravine {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr std::string_view abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256Reuse, EachFinishLeavesTheObjectAsNew) {
    Sha256 hasher;
    hasher.update(bytes_of("abc"));
    EXPECT_EQ(hex_lower(hasher.finish()), abc_digest);
    EXPECT_EQ(hex_lower(hasher.finish()), empty_digest);
    hasher.update(bytes_of("a"));
    hasher.update(bytes_of("bc"));
    EXPECT_EQ(hex_lower(hasher.finish()), abc_digest);
}

TEST(Sha256Reuse, RestartDropsAComputationGivenUpHalfWay) {
    Sha256 hasher;
    hasher.restart();  // nothing to drop
    hasher.update(bytes_of("half of a file"));
    hasher.restart();
    hasher.update(bytes_of("abc"));
    EXPECT_EQ(hex_lower(hasher.finish()), abc_digest);
    hasher.restart();
    EXPECT_EQ(hex_lower(hasher.finish()), empty_digest);
}

}  // namespace
}  // namespace toravine
