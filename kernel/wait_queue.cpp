/*
 * Tells whether a queued thread is still in the wait it was queued for.
 */
#include "kernel/wait_queue.hpp"

namespace kelvra2::kernel {

bool waits_on(EarlyKernel& kernel, std::int32_t thread, const WaitMatch& match) {
    const EarlyKernel::Thread* record = kernel.find_thread(thread);
    // The thread may since have blocked on something else.
    return record != nullptr && record->state == EarlyKernel::ThreadState::waiting && record->wait_type == match.type &&
           record->wait_object == match.object && (!match.data || record->wait_data == *match.data);
}

}  // namespace kelvra2::kernel
