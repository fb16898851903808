/*
 * Points standard output and standard error at /dev/null when they are closed, so that a file
 * opened later does not get their number and receive printed text.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pdf_processor/pdf_processor.h"

namespace pdf_processor {

void ensure_standard_streams() {
    for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null_device = ::open("/dev/null", O_WRONLY);
        if (null_device < 0)
            continue;
        // open may return the stream's own number, which must then stay open.
        if (null_device != stream) {
            ::dup2(null_device, stream);
            ::close(null_device);
        }
    }
}

}  // namespace pdf_processor
