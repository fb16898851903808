// Keeps what this process holds in memory (passwords, the authorization) from being written
// out by the system: no core file when it crashes, and no other program of the same user may
// attach to it or read its memory.
#pragma once

namespace config {

// Call first thing in main, before any secret is read. Throws nothing: a platform that
// refuses leaves the process as it was.
void harden_process() noexcept;

// Lets the heap keep freed memory for reuse instead of handing it back to the system after each
// large free: the PDF stages free such blocks by the thousand. Once per process; throws nothing.
void keep_freed_heap() noexcept;

}  // namespace config
