// The program's and the user's folders on Windows: the module's own file name, and the known
// folders of the user's profile (roaming data for settings and credentials, local data for the
// register).
#include <shlobj.h>
#include <windows.h>

#include <vector>

#include "config/config.h"

namespace config {

namespace fs = std::filesystem;

const char* const USER_FOLDER_NAME = "Selloria";

fs::path executable_folder() {
    std::vector<wchar_t> name(MAX_PATH);
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0)
            throw fs::filesystem_error(
                "GetModuleFileNameW",
                std::error_code(static_cast<int>(GetLastError()), std::system_category()));
        if (length < name.size())
            return fs::path(std::wstring(name.data(), length)).parent_path();
        name.resize(name.size() * 2);
    }
}

namespace {

fs::path known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    fs::path folder;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path)) && path != nullptr)
        folder = fs::path(path);
    CoTaskMemFree(path);
    return folder;
}

fs::path variable_folder(const wchar_t* name) {
    const DWORD length = GetEnvironmentVariableW(name, nullptr, 0);
    if (length == 0)
        return {};
    std::wstring value(length, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), length));
    const fs::path folder(value);
    return folder.is_absolute() ? folder : fs::path();
}

// The environment's variable first (as the user may point it elsewhere), the known folder then.
fs::path user_folder(const wchar_t* variable, REFKNOWNFOLDERID id) {
    fs::path folder = variable_folder(variable);
    if (folder.empty())
        folder = known_folder(id);
    return folder.empty() ? home_folder() : folder;
}

}  // namespace

fs::path home_folder() {
    fs::path folder = variable_folder(L"USERPROFILE");
    if (folder.empty())
        folder = known_folder(FOLDERID_Profile);
    return folder.empty() ? fs::path(L"C:\\") : folder;
}

fs::path user_config_folder() {
    return user_folder(L"APPDATA", FOLDERID_RoamingAppData);
}

fs::path user_data_folder() {
    return user_folder(L"LOCALAPPDATA", FOLDERID_LocalAppData);
}

}  // namespace config
