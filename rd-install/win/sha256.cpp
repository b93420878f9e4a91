// SHA-256 through the system's CNG provider. bcrypt.dll is not a KnownDLL,
// so it is loaded from System32 at run time instead of being imported.
#include "base/sha256.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>

#include "system_dll.h"
#include "windows_api.h"

#include <bcrypt.h>

namespace toravine {

namespace {

// The SHA-256 pseudo-handle (Windows 10 and later): no algorithm provider to
// open, keep or close.
const BCRYPT_ALG_HANDLE sha256_algorithm = reinterpret_cast<BCRYPT_ALG_HANDLE>(static_cast<std::uintptr_t>(0x41));

struct Bcrypt {
    decltype(&::BCryptCreateHash) create_hash = nullptr;
    decltype(&::BCryptHashData) hash_data = nullptr;
    decltype(&::BCryptFinishHash) finish_hash = nullptr;
    decltype(&::BCryptDestroyHash) destroy_hash = nullptr;
};

template <class Fn>
Fn bcrypt_function(const char* name) {
    Fn function = win::system_function<Fn>(L"bcrypt.dll", name);
    // Every supported Windows has these; their absence is a broken system,
    // not a condition the flows could report.
    if (function == nullptr) std::terminate();
    return function;
}

Bcrypt load_bcrypt() {
    Bcrypt api;
    api.create_hash = bcrypt_function<decltype(&::BCryptCreateHash)>("BCryptCreateHash");
    api.hash_data = bcrypt_function<decltype(&::BCryptHashData)>("BCryptHashData");
    api.finish_hash = bcrypt_function<decltype(&::BCryptFinishHash)>("BCryptFinishHash");
    api.destroy_hash = bcrypt_function<decltype(&::BCryptDestroyHash)>("BCryptDestroyHash");
    return api;
}

const Bcrypt& bcrypt() {
    static const Bcrypt api = load_bcrypt();
    return api;
}

}  // namespace

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool started = false;  // bytes were added since the hash was last finished

    State() {
        // With no object buffer given, CNG allocates and owns the hash state.
        // A reusable hash starts afresh after each BCryptFinishHash instead
        // of being spent, so one object serves every file a thread hashes.
        if (!BCRYPT_SUCCESS(bcrypt().create_hash(sha256_algorithm, &hash, nullptr, 0, nullptr, 0,
                                                 BCRYPT_HASH_REUSABLE_FLAG))) {
            std::terminate();
        }
    }
    ~State() { bcrypt().destroy_hash(hash); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    // BCryptHashData counts in ULONG (32 bits); larger spans go in pieces.
    constexpr std::size_t max_piece = std::numeric_limits<ULONG>::max();
    while (!bytes.empty()) {
        const std::size_t piece = std::min(bytes.size(), max_piece);
        // The input is only read; the parameter merely lacks const.
        auto* data = const_cast<PUCHAR>(bytes.data());
        state_->started = true;
        if (!BCRYPT_SUCCESS(bcrypt().hash_data(state_->hash, data, static_cast<ULONG>(piece), 0))) {
            std::terminate();
        }
        bytes = bytes.subspan(piece);
    }
}

Digest Sha256::finish() {
    Digest digest{};
    if (!BCRYPT_SUCCESS(bcrypt().finish_hash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
        std::terminate();
    }
    state_->started = false;
    return digest;
}

// CNG has no reset call: finishing a reusable hash is what starts it afresh.
void Sha256::restart() {
    if (state_->started) (void)finish();
}

}  // namespace toravine
