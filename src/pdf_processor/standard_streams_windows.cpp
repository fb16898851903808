// A Windows program built for the window has no standard streams of its own: started from a
// console (selloria.exe emitir), it writes to that console; with its streams redirected, it
// keeps them.
#include <windows.h>

#include <cstdio>

#include "pdf_processor/pdf_processor.h"

namespace pdf_processor {

namespace {

bool has_stream(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

}  // namespace

void ensure_standard_streams() {
    if (has_stream(STD_OUTPUT_HANDLE) && has_stream(STD_ERROR_HANDLE))
        return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
        // No console to write to: the streams lead nowhere rather than to closed handles.
        std::freopen("NUL", "w", stdout);
        std::freopen("NUL", "w", stderr);
        return;
    }
    if (!has_stream(STD_OUTPUT_HANDLE))
        std::freopen("CONOUT$", "w", stdout);
    if (!has_stream(STD_ERROR_HANDLE))
        std::freopen("CONOUT$", "w", stderr);
}

}  // namespace pdf_processor
