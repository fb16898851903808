#include "drive_service/token_store.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "config/config.h"
#include "config/files.h"

namespace drive_service::token_store {

namespace fs = std::filesystem;

std::optional<Credentials> load(const std::vector<std::string>& scopes) {
    std::error_code ignored;
    if (!fs::exists(config::TOKEN_FILE, ignored))
        return std::nullopt;
    std::optional<Credentials> credentials;
    if (const std::optional<std::string> text = config::read_file(config::TOKEN_FILE))
        credentials = parse_token_file(*text, scopes);
    if (!credentials)
        forget();
    return credentials;
}

void save(const Credentials& credentials) {
    try {
        config::replace_file(config::TOKEN_FILE, serialize_credentials(credentials),
                             fs::perms::owner_read | fs::perms::owner_write);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("No se pudo guardar la autorizacion en " +
                                 config::TOKEN_FILE.string() +
                                 ". Compruebe los permisos de esa carpeta y vuelva a intentarlo.");
    }
}

void forget() {
    std::error_code error;
    fs::remove(config::TOKEN_FILE, error);
    if (error) {
        throw std::runtime_error("No se pudo eliminar el archivo de autorizacion " +
                                 config::TOKEN_FILE.string() +
                                 ". Compruebe los permisos de esa carpeta y vuelva a intentarlo.");
    }
}

}  // namespace drive_service::token_store
