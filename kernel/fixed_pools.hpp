#pragma once
// The thread manager's fixed-size pools: one block of user partition memory
// cut into equal blocks, handed out one at a time. Only partition 2,
// attributes 0 and no option block are modelled; no call waits, and a block
// goes back to the partition only with its whole pool.

#include <cstdint>
#include <map>

#include "kernel/early_kernel.hpp"
#include "runtime/runtime.hpp"

namespace kelvra2::kernel {

class FixedPools {
public:
    struct Pool {
        std::int32_t memory_block = 0;  // the partition block holding the pool
        std::uint32_t base_address = 0;
        std::uint32_t block_size = 0;  // the requested size rounded up to a multiple of 8
        std::uint32_t block_count = 0;
        // Blocks are handed out lowest first and never given back, so blocks
        // 0 to blocks_in_use - 1 are exactly the ones in use.
        std::uint32_t blocks_in_use = 0;
    };

    // The handlers registered by install refer to this object, so it stays
    // where it is for the whole run.
    explicit FixedPools(EarlyKernel& kernel) : kernel_(kernel) {}
    FixedPools(const FixedPools&) = delete;
    FixedPools& operator=(const FixedPools&) = delete;

    // Registers the create, try-allocate and delete handlers of
    // "ThreadManForUser".
    void install(quennivar::Runtime& runtime);

    const Pool* find_pool(std::int32_t id) const;

    // ---- Handlers (guest arguments in a0 onward, result in v0) ----

    void sceKernelCreateFpl(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    // ThreadManForUser::0x623AE665.
    void try_allocate(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);
    // ThreadManForUser::0xED1410E0.
    void delete_pool(quennivar::Runtime& runtime, quennivar::AllegrexContext& ctx);

private:
    EarlyKernel& kernel_;
    std::map<std::int32_t, Pool> pools_;
};

}  // namespace kelvra2::kernel
