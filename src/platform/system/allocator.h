// The memory allocator as the agent's traffic needs it. File reads,
// transfers and sealed messages move buffers of many MiB; on a virtual
// machine every fresh 4 KiB page costs a fault that is dearer than sealing
// its bytes, so large blocks go on transparent huge pages and freed memory
// stays with the process.
#pragma once

namespace platform::system {

// Call first thing in main, with main's argv. glibc takes the huge-page
// choice only from its environment at start-up, so the first call starts
// the program again in place (same process, same arguments) with it set;
// the started program gets the environment back as it was, so the
// processes it runs start as usual. Without /proc, or when the user's
// GLIBC_TUNABLES already choose, it goes on without restarting.
void tuneAllocator(char** argv);

}  // namespace platform::system
