#include "drive_service/drive_service.h"

#include <QRandomGenerator>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/files.h"
#include "drive_service/drive_client.h"
#include "drive_service/http_client.h"
#include "drive_service/oauth_flow.h"
#include "drive_service/token_store.h"
#include "drive_service/wire_format.h"

namespace drive_service {

namespace {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

const std::string FOLDER_MIME_TYPE = "application/vnd.google-apps.folder";
const std::string JSON_CONTENT_TYPE = "application/json; charset=UTF-8";

// Until the program gives one, there is no way to open a browser.
void no_browser(const std::string&) {
    throw std::runtime_error("no se pudo abrir el navegador");
}

std::string read_local_file(const fs::path& path) {
    std::optional<std::string> content = config::read_file(path);
    std::error_code error;
    if (!content || !fs::is_regular_file(path, error)) {
        throw std::runtime_error("No se pudo leer el archivo " + path.string() + ".");
    }
    return *content;
}

std::string file_path_part(const std::string& file_id) {
    return "/drive/v3/files/" + percent_encode(file_id);
}

}  // namespace

DriveService::DriveService(std::string api_root)
    : api_root_(std::move(api_root)), browser_opener_(no_browser) {}

DriveService::~DriveService() = default;

void DriveService::set_browser_opener(std::function<void(const std::string& url)> opener) {
    browser_opener_ = std::move(opener);
}

void DriveService::set_authorization_timeout(std::chrono::milliseconds timeout) {
    authorization_timeout_ = timeout;
}

void DriveService::set_request_timeout(std::chrono::milliseconds timeout) {
    request_timeout_ = timeout;
    if (service)
        service->set_request_timeout(timeout);
}

bool DriveService::authenticate() {
    std::optional<Credentials> credentials = token_store::load(config::SCOPES);
    const bool keep_file = credentials && credentials->valid();
    if (credentials && credentials->expired() && credentials->refresh_token) {
        try {
            refresh_credentials(*credentials, request_timeout_);
        } catch (const RefreshRefusedError&) {
            token_store::forget();
            credentials.reset();
        } catch (const RefreshUnreachableError& error) {
            // The saved refresh token is still good; a passing network fault must not cost the
            // user a new authorization in the browser.
            throw std::runtime_error(std::string("No se pudo renovar la autorizacion guardada.\n") +
                                     error.what() +
                                     "\nRevise la conexion a internet e intente de nuevo.");
        }
    }

    if (!credentials) {
        std::error_code ignored;
        if (!fs::exists(config::CREDENTIALS_FILE, ignored))
            throw MissingCredentialsError();
        std::optional<std::string> secrets_text = config::read_file(config::CREDENTIALS_FILE);
        if (!secrets_text) {
            throw std::runtime_error("No se pudo leer el archivo de credenciales " +
                                     config::CREDENTIALS_FILE.string() + ".");
        }
        const ClientSecrets secrets = parse_client_secrets(*secrets_text);
        try {
            credentials =
                run_browser_flow(secrets, config::SCOPES,
                                 {browser_opener_, authorization_timeout_, request_timeout_});
        } catch (const std::exception& error) {
            throw AuthorizationError(error.what());
        }
    }

    if (!keep_file)
        token_store::save(*credentials);
    service = std::make_unique<DriveClient>(api_root_, std::move(*credentials), request_timeout_);
    _ensure_folder();
    return true;
}

void DriveService::_ensure_folder() {
    const std::string query = "name='" + config::DRIVE_FOLDER_NAME + "' and mimeType='" +
                              FOLDER_MIME_TYPE + "' and trashed=false";
    const std::string action = "buscar la carpeta " + config::DRIVE_FOLDER_NAME;
    const std::string listed = service->call(
        action, "GET",
        "/drive/v3/files?" +
            encode_form({{"q", query}, {"spaces", "drive"}, {"fields", "files(id, name)"}}));
    const std::optional<std::vector<DriveFileEntry>> files = parse_files_list(listed);
    if (!files) {
        throw std::runtime_error("No se pudo " + action +
                                 " en Google Drive: la respuesta no es valida.");
    }
    if (!files->empty()) {
        folder_id = files->front().id;
        return;
    }

    const OrderedJson metadata = {{"name", config::DRIVE_FOLDER_NAME},
                                  {"mimeType", FOLDER_MIME_TYPE}};
    const std::string created = service->call(
        "crear la carpeta " + config::DRIVE_FOLDER_NAME, "POST", "/drive/v3/files?fields=id",
        {{"Content-Type", JSON_CONTENT_TYPE}}, metadata.dump());
    std::optional<std::string> id = parse_file_id(created);
    if (!id) {
        throw std::runtime_error("No se pudo crear la carpeta " + config::DRIVE_FOLDER_NAME +
                                 " en Google Drive: la respuesta no trae su id.");
    }
    folder_id = std::move(*id);
}

DriveClient& DriveService::client() {
    if (!service || !folder_id)
        throw std::runtime_error("No hay conexion con Google Drive.");
    return *service;
}

std::string DriveService::upload_file(const std::filesystem::path& file_path,
                                      const std::optional<std::string>& file_name) {
    DriveClient& drive = client();
    const std::string content = read_local_file(file_path);
    const OrderedJson metadata = {{"name", file_name.value_or(file_path.filename().string())},
                                  {"parents", {*folder_id}}};

    // A multipart/related body: the metadata part, then the content part.
    std::string boundary;
    do {
        boundary = "selloria_" + std::to_string(QRandomGenerator::global()->generate64());
    } while (content.find(boundary) != std::string::npos);
    const std::string body = "--" + boundary + "\r\nContent-Type: " + JSON_CONTENT_TYPE +
                             "\r\n\r\n" + metadata.dump() + "\r\n--" + boundary +
                             "\r\nContent-Type: application/pdf\r\n\r\n" + content + "\r\n--" +
                             boundary + "--\r\n";

    const std::string answer = drive.call(
        "subir el archivo", "POST", "/upload/drive/v3/files?uploadType=multipart&fields=id",
        {{"Content-Type", "multipart/related; boundary=" + boundary}}, body);
    std::optional<std::string> id = parse_file_id(answer);
    if (!id) {
        throw std::runtime_error(
            "No se pudo subir el archivo en Google Drive: la respuesta no trae su id.");
    }
    return *id;
}

void DriveService::update_file(const std::string& file_id, const std::filesystem::path& file_path) {
    DriveClient& drive = client();
    const std::string content = read_local_file(file_path);
    drive.call("actualizar el archivo", "PATCH",
               "/upload" + file_path_part(file_id) + "?uploadType=media",
               {{"Content-Type", "application/pdf"}}, content);
}

void DriveService::make_public(const std::string& file_id) {
    const OrderedJson permission = {{"type", "anyone"}, {"role", "reader"}};
    client().call("compartir el archivo", "POST", file_path_part(file_id) + "/permissions",
                  {{"Content-Type", JSON_CONTENT_TYPE}}, permission.dump());
}

std::string DriveService::get_public_link(const std::string& file_id) const {
    return "https://drive.google.com/file/d/" + file_id + "/view?usp=sharing";
}

void DriveService::delete_file(const std::string& file_id) noexcept {
    try {
        remove_file(file_id);
    } catch (...) {
        // Deleting is best effort: whatever went wrong, the caller goes on.
    }
}

std::pair<std::string, std::string> DriveService::upload_and_share(
    const std::filesystem::path& file_path, const std::optional<std::string>& file_name) {
    std::string id = upload_file(file_path, file_name);
    try {
        make_public(id);
    } catch (...) {
        // The caller never learns this id, so nobody else could remove the file; and when only
        // the answer was lost, the permission may stand on an unprotected document.
        delete_file(id);
        throw;
    }
    std::string link = get_public_link(id);
    return {std::move(id), std::move(link)};
}

std::vector<DrivePermission> DriveService::list_permissions(const std::string& file_id) {
    DriveClient& drive = client();
    std::vector<DrivePermission> permissions;
    std::optional<std::string> page_token;
    do {
        std::string query;
        if (page_token)
            query = "?" + encode_form({{"pageToken", *page_token}});
        const std::optional<PermissionPage> page =
            parse_permission_list(drive.call("consultar los permisos del archivo", "GET",
                                             file_path_part(file_id) + "/permissions" + query));
        if (!page) {
            throw std::runtime_error(
                "No se pudo consultar los permisos del archivo en Google Drive: la respuesta no es "
                "valida.");
        }
        permissions.insert(permissions.end(), page->permissions.begin(), page->permissions.end());
        page_token = page->next_page_token;
    } while (page_token && !page_token->empty());
    return permissions;
}

void DriveService::delete_permission(const std::string& file_id, const std::string& permission_id) {
    client().call("quitar un permiso del archivo", "DELETE",
                  file_path_part(file_id) + "/permissions/" + percent_encode(permission_id));
}

void DriveService::revoke_public_access(const std::string& file_id) {
    for (const DrivePermission& permission : list_permissions(file_id)) {
        if (permission.type == "anyone")
            delete_permission(file_id, permission.id);
    }
}

std::optional<std::string> DriveService::download_file(const std::string& file_id) {
    try {
        return client().call("descargar el archivo", "GET", file_path_part(file_id) + "?alt=media");
    } catch (const DriveApiError& error) {
        if (error.status == 404)
            return std::nullopt;
        throw;
    }
}

void DriveService::remove_file(const std::string& file_id) {
    try {
        client().call("eliminar el archivo", "DELETE", file_path_part(file_id));
    } catch (const DriveApiError& error) {
        if (error.status != 404)
            throw;
    }
}

}  // namespace drive_service
