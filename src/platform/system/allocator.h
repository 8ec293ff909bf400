// The memory allocator as the agent's traffic needs it. Sealed messages and
// file reads move buffers of about a MiB; with glibc's defaults each one is
// freed back to the kernel at once and the next faults in fresh pages, which
// costs more than sealing it. A small bound on the memory kept after free
// keeps those buffers in the heap; larger ones (chunk buffers) go to their
// own pools (base::BufferPool), which give them back on purpose.
#pragma once

namespace platform::system {

// Call first thing in main. Blocks up to 4 MiB come from the heap, and each
// heap keeps at most 8 MiB of freed memory at its top. Larger blocks made by
// operator new are asked for transparent huge pages (outside sanitizer
// builds), so that filling a file read or a message of many MiB takes few
// page faults; they still go back to the kernel when freed.
void tuneAllocator();

// Whether this build's operator new asks for huge pages at all: sanitizer
// builds keep the sanitizer's own.
bool asksForHugePages();

}  // namespace platform::system
