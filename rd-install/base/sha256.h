// SHA-256, one-shot and incremental. One interface, two implementations:
// BCrypt (CNG) in the Windows build, OpenSSL libcrypto on the host.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace toravine {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    // Ends the computation; the object must not be updated afterwards.
    Digest finish();

    struct State;

private:
    std::unique_ptr<State> state_;
};

inline Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finish();
}

}  // namespace toravine
