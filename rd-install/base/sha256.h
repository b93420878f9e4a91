// SHA-256, one-shot and incremental. One interface, two implementations:
// BCrypt (CNG) in the Windows build, OpenSSL libcrypto on the host. An object
// is reusable: creating the system's hash state is paid once per object, not
// once per digest.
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
    // Ends the computation and leaves the object ready for the next one, as
    // if it were new: one object serves any number of files in turn.
    Digest finish();
    // Drops a computation left unfinished (a file given up half-way), so the
    // next update starts a new one. Cheap when there is nothing to drop.
    void restart();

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
