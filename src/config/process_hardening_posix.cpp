#include "config/process_hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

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

}  // namespace config
