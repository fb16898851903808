// The program's and the user's folders on Linux: /proc names the executable, the XDG base
// directory rules name the user's folders.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "config/config.h"

namespace config {

namespace fs = std::filesystem;

const char* const USER_FOLDER_NAME = "selloria";

fs::path executable_folder() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}

fs::path home_folder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && fs::path(home).is_absolute())
        return home;
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr && entry->pw_dir != nullptr ? fs::path(entry->pw_dir) : fs::path("/");
}

namespace {

// An XDG base directory: the variable when it holds an absolute path (the rules say to ignore
// a relative one), the default under the home folder otherwise.
fs::path xdg_folder(const char* variable, const fs::path& default_under_home) {
    const char* value = std::getenv(variable);
    if (value != nullptr && fs::path(value).is_absolute())
        return fs::path(value);
    return home_folder() / default_under_home;
}

}  // namespace

fs::path user_config_folder() {
    return xdg_folder("XDG_CONFIG_HOME", ".config");
}

fs::path user_data_folder() {
    return xdg_folder("XDG_DATA_HOME", fs::path(".local") / "share");
}

}  // namespace config
