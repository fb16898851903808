// On Windows: no error dialog and no crash report with a memory dump when the program fails,
// and an access list on the process that lets other programs of the same user neither read its
// memory nor attach to it.
#include "config/process_hardening.h"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <string>
#include <vector>

namespace config {

namespace {

// The process's access list: the user may wait for it, ask its name and end it; reading or
// writing its memory, attaching a debugger or starting threads in it are left to the system.
void restrict_process_access() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    const bool read =
        size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    LPWSTR sid = nullptr;
    if (!read ||
        !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid))
        return;
    // SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE for the user; all for
    // the system.
    const std::wstring text = L"D:P(A;;0x00101001;;;" + std::wstring(sid) + L")(A;;GA;;;SY)";
    LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return;
    BOOL present = FALSE, defaulted = FALSE;
    PACL list = nullptr;
    if (GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted))
        SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT,
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, list, nullptr);
    LocalFree(descriptor);
}

}  // namespace

void harden_process() noexcept {
    // No "the program stopped working" dialog, which would offer to send a report.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    // A crash report that still gets made carries no heap: the passwords and the refresh token
    // live there.
    // Looked up at run time: the cross compiler's header for it is incomplete.
    using SetFlags = HRESULT(WINAPI*)(DWORD);
    constexpr DWORD WER_FAULT_REPORTING_FLAG_NOHEAP = 1;
    if (const HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
        if (const auto set_flags = reinterpret_cast<SetFlags>(
                reinterpret_cast<void*>(GetProcAddress(kernel, "WerSetFlags"))))
            set_flags(WER_FAULT_REPORTING_FLAG_NOHEAP);
    }
    restrict_process_access();
}

void keep_freed_heap() noexcept {
    // The Windows heap keeps freed blocks for reuse by itself.
}

}  // namespace config
