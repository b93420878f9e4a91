// SHA-256 on the host through OpenSSL's EVP interface.
#include "base/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace toravine {

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
    bool started = false;  // bytes were added since the last (re)initialisation

    State() : context(EVP_MD_CTX_new()) {
        // Allocation failure ends the process; it is never a result.
        if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) std::abort();
    }
    ~State() { EVP_MD_CTX_free(context); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    state_->started = true;
    if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) std::abort();
}

namespace {

// Back to the initial state, keeping the context and its digest method.
void reinitialise(EVP_MD_CTX* context) {
    if (EVP_DigestInit_ex(context, nullptr, nullptr) != 1) std::abort();
}

}  // namespace

void Sha256::restart() {
    if (!state_->started) return;
    reinitialise(state_->context);
    state_->started = false;
}

Digest Sha256::finish() {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size()) std::abort();
    reinitialise(state_->context);
    state_->started = false;
    return digest;
}

}  // namespace toravine
