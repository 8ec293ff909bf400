// How the adapter reports a failed OpenSSL call (for the adapter's sources),
// and what OpenSSL keeps for each thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base::crypto {

// The reason of the first error OpenSSL queued on this thread, or fallback
// when it queued none; empties the queue either way.
std::string take_reason(std::string_view fallback);
// The same as an Error.
inline Error openssl_error(std::string_view fallback) { return Error(take_reason(fallback)); }
// Empties the queue after a failure that is answered without its reason.
void drop_errors();
// Frees what OpenSSL keeps for the calling thread, its error queue among
// it, before the thread ends (it would at the thread's end anyway). Does
// nothing once OpenSSL's own exit handler has run.
void release_thread_state();
// Starts OpenSSL now, so that its exit handler, registered with it, runs
// after any exit handler registered later that still releases threads'
// state.
void start_library();

}  // namespace base::crypto
