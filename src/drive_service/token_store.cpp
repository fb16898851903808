/*
 * Keeps the OAuth authorization and named secrets in the system keyring, or in files when the
 * keyring cannot be used or refuses a write. A file takes precedence over the keyring entry when
 * reading, because a file is what a save leaves behind when the keyring fails. Therefore a
 * successful keyring write is followed by removing the file, and never preceded by it. Whether the
 * keyring is used at all is decided once, and later failures are handled call by call.
 */
#include "drive_service/token_store.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "config/config.h"
#include "config/files.h"
#include "config/system_files.h"
#include "drive_service/keyring.h"

namespace drive_service::token_store {

namespace fs = std::filesystem;

namespace {

// The keyring entry of this token file: one per place the program keeps its files, so a source
// build and the installed program do not share an authorization.
std::string keyring_key() {
    // u8string yields char8_t text, which does not convert to std::string by itself, so its UTF-8
    // bytes are copied one by one.
    const std::u8string path = config::TOKEN_FILE.u8string();
    return "token:" + std::string(path.begin(), path.end());
}

// Whether to use the keyring; decided once per program, with one line on the standard error
// output saying why not.
bool keyring_usable() {
    // Threads that arrive during the first check wait for its result. The answer then holds until
    // the program ends, even if the keyring is locked or unlocked meanwhile.
    static std::once_flag decided;
    static bool usable = false;
    std::call_once(decided, [] {
        const std::string reason = keyring::unusable_reason();
        usable = reason.empty();
        if (!usable) {
            std::fprintf(stderr, "selloria: la autorizacion se guarda en el archivo %s: %s\n",
                         config::TOKEN_FILE.string().c_str(), reason.c_str());
        }
    });
    return usable;
}

// A missing entry and a failed read both give nullopt; only failed tells them apart. It is written
// on every call.
std::optional<std::string> keyring_read(bool& failed, const std::string& key = keyring_key()) {
    keyring::ReadOutcome outcome = keyring::read(key);
    failed = outcome.result == keyring::ReadResult::failed;
    if (outcome.result != keyring::ReadResult::found)
        return std::nullopt;
    return std::move(outcome.secret);
}

bool keyring_write(const std::string& text, const std::string& key = keyring_key()) {
    return keyring::write(key, text);
}

bool keyring_delete(const std::string& key = keyring_key()) {
    return keyring::remove(key);
}

// what completes the Spanish sentence, as in "leer la autorizacion".
void report_keyring_failure(const char* what) {
    // The job's own text may quote the request; it says nothing of the secret.
    std::fprintf(stderr, "selloria: el llavero no pudo %s; se usa el archivo %s\n", what,
                 config::TOKEN_FILE.string().c_str());
}

// A full disk keeps its exception type, so callers can tell it from other failures; both get a
// text with the path and a remedy.
void save_to_file(const std::string& text) {
    try {
        config::replace_file(config::TOKEN_FILE, text,
                             fs::perms::owner_read | fs::perms::owner_write);
    } catch (const config::DiskFullError&) {
        throw config::DiskFullError("No se pudo guardar la autorizacion en " +
                                    config::TOKEN_FILE.string() + ": " + config::DISK_FULL_TEXT +
                                    ". Libere espacio y vuelva a intentarlo.");
    } catch (const std::runtime_error&) {
        throw std::runtime_error("No se pudo guardar la autorizacion en " +
                                 config::TOKEN_FILE.string() +
                                 ". Compruebe los permisos de esa carpeta y vuelva a intentarlo.");
    }
}

// A file that is not there is no error for fs::remove, so callers need not check first.
void remove_file() {
    std::error_code error;
    fs::remove(config::TOKEN_FILE, error);
    if (error) {
        throw std::runtime_error("No se pudo eliminar el archivo de autorizacion " +
                                 config::TOKEN_FILE.string() +
                                 ". Compruebe los permisos de esa carpeta y vuelva a intentarlo.");
    }
}

// The token file's credentials; a file that cannot be read or understood is removed.
std::optional<Credentials> load_file(const std::vector<std::string>& scopes) {
    std::error_code ignored;
    if (!fs::exists(config::TOKEN_FILE, ignored))
        return std::nullopt;
    std::optional<Credentials> credentials;
    if (const std::optional<std::string> text = config::read_file(config::TOKEN_FILE))
        credentials = parse_token_file(*text, scopes);
    // Removing it keeps the next load from stumbling over the same file; a failed removal throws.
    if (!credentials)
        remove_file();
    return credentials;
}

}  // namespace

std::optional<Credentials> load(const std::vector<std::string>& scopes) {
    if (!keyring_usable())
        return load_file(scopes);

    // A token file left from before (or from a session without keyring) moves into the keyring.
    if (std::optional<Credentials> from_file = load_file(scopes)) {
        // The file goes only after the keyring has accepted the text, so one copy exists
        // throughout. If the write fails, the credentials are still returned and the next load
        // tries the move again.
        if (keyring_write(serialize_credentials(*from_file)))
            remove_file();
        else
            report_keyring_failure("guardar la autorizacion");
        return from_file;
    }
    bool failed = false;
    // A failed read is reported and returns nullopt, but leaves the entry in place; only text that
    // was read and does not parse is deleted.
    const std::optional<std::string> text = keyring_read(failed);
    if (failed)
        report_keyring_failure("leer la autorizacion");
    if (!text)
        return std::nullopt;
    std::optional<Credentials> credentials = parse_token_file(*text, scopes);
    if (!credentials)
        keyring_delete();
    return credentials;
}

// After a keyring write, an older file must go, or the next load would prefer it and overwrite the
// new entry. After a fallback to the file, an old keyring entry may remain; load replaces it from
// the file.
void save(const Credentials& credentials) {
    const std::string text = serialize_credentials(credentials);
    if (keyring_usable()) {
        if (keyring_write(text)) {
            remove_file();
            return;
        }
        report_keyring_failure("guardar la autorizacion");
    }
    save_to_file(text);
}

// Clears both places, since either may hold a copy. A keyring failure is only reported, so the
// file is removed in that case too.
void forget() {
    if (keyring_usable() && !keyring_delete())
        report_keyring_failure("borrar la autorizacion");
    remove_file();
}

void move_file_to_keyring() {
    std::error_code ignored;
    if (!fs::exists(config::TOKEN_FILE, ignored))
        return;
    try {
        // load moves the file as a side effect; the credentials it returns are not needed.
        load(config::SCOPES);
    } catch (const std::exception&) {
        // The file stays where it is; the next connection tries again.
    }
}

namespace {

// The prefix keeps these entries apart from the "token:" entry of the same path.
std::string secret_key(const std::string& name) {
    const std::u8string path = config::TOKEN_FILE.u8string();
    return "secreto:" + name + ":" + std::string(path.begin(), path.end());
}

}  // namespace

// An existing file wins over the keyring, as in load, but is not moved there. A failed keyring
// read looks the same as a missing secret.
std::optional<std::string> load_secret(const std::string& name, const fs::path& file) {
    std::error_code ignored;
    const bool in_file = fs::exists(file, ignored);
    if (keyring_usable() && !in_file) {
        bool failed = false;
        return keyring_read(failed, secret_key(name));
    }
    if (!in_file)
        return std::nullopt;
    return config::read_file(file);
}

void save_secret(const std::string& name, const std::string& secret, const fs::path& file) {
    std::error_code ignored;
    if (keyring_usable() && keyring_write(secret, secret_key(name))) {
        // A file left behind would hide the new secret from load_secret.
        fs::remove(file, ignored);
        return;
    }
    try {
        // The secret may come before anything else of the configuration folder.
        config::create_private_folder(file.parent_path());
        config::replace_file(file, secret, fs::perms::owner_read | fs::perms::owner_write);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("No se pudo guardar la contrasena en " + file.string() + ".");
    }
}

// Clears the keyring and the file, as load_secret would return whichever remained.
void forget_secret(const std::string& name, const fs::path& file) {
    if (keyring_usable())
        keyring_delete(secret_key(name));
    std::error_code ignored;
    fs::remove(file, ignored);
}

}  // namespace drive_service::token_store
