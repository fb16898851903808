#include "config/process_hardening.h"

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <mutex>

namespace config {

void harden_process() noexcept {
    // Not dumpable: no core even where the limit is raised again, and /proc/<pid>/mem and
    // ptrace are closed to other processes of the same user. First, so that whoever sees the
    // core limit at zero knows this is done too.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // A core file would hold the passwords and the refresh token in clear.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
}

void keep_freed_heap() noexcept {
    // glibc hands freed memory at the top of the heap back to the system as soon as it passes
    // 128 KB; each return and the page faults after it cost more than the stamping itself.
    // Keeping up to 64 MB of freed heap for reuse removes that.
    static std::once_flag once;
    std::call_once(once, [] { ::mallopt(M_TRIM_THRESHOLD, 64 << 20); });
}

}  // namespace config
