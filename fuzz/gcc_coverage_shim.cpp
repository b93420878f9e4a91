// Coverage feedback for libFuzzer from GCC-instrumented code.
//
// GCC's -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc() at the
// start of every basic block; libFuzzer no longer reads that hook (its own
// definition only reports it as unsupported, and the build weakens it so this
// one wins). Here each call marks the edge from the previous block in a table
// of 8-bit counters, AFL style, and the table is handed to libFuzzer as one
// module of inline counters. GCC's trace-cmp hooks go straight to libFuzzer.
//
// Compiled without instrumentation or sanitizers: these run inside every
// instrumented block.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t counter_bits = 16;
constexpr std::size_t counter_count = std::size_t{1} << counter_bits;

alignas(64) std::uint8_t counters[counter_count];
std::uintptr_t previous_block = 0;

// Spreads the block addresses, which share their low and high bits, over
// the table.
inline std::uintptr_t mix(std::uintptr_t pc) {
    pc ^= pc >> 17;
    pc *= 0x9E3779B97F4A7C15ULL;
    return pc >> (64 - counter_bits);
}

__attribute__((constructor)) void register_counters() {
    __sanitizer_cov_8bit_counters_init(counters, counters + counter_count);
}

}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
    const std::uintptr_t block = mix(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
    std::uint8_t& counter = counters[(block ^ previous_block) & (counter_count - 1)];
    // Saturate instead of wrapping back to 0, which would read as "not hit".
    if (counter != 0xFF) ++counter;
    previous_block = block >> 1;
}

// GCC also traces floating-point comparisons; libFuzzer has no use for them.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
