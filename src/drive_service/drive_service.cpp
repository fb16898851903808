/*
 * Keeps PDF documents in one Google Drive folder and controls public access to them. authenticate
 * builds a DriveClient from saved or newly granted credentials and finds or creates the folder;
 * the file operations then get that client through client(), which throws while there is no
 * connection. requests_ guards the client, the folder, the reserved ids and the postponed
 * deletions; nested calls lock it again on the same thread, so it has to be a recursive mutex. An
 * upload knows its file's id before sending, so a failed one can be checked or deleted by that id.
 * Deletions stopped by a lost authorization wait for the next authenticate.
 */
#include "drive_service/drive_service.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <algorithm>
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
    // The second test turns away a path that yielded content without being a regular file. With an
    // error code passed in, a failing check counts as "not regular" instead of throwing a
    // filesystem error with another text.
    if (!content || !fs::is_regular_file(path, error)) {
        throw std::runtime_error("No se pudo leer el archivo " + path.string() +
                                 ". Compruebe que existe y se puede abrir, y vuelva a intentarlo.");
    }
    return *content;
}

// The id is percent-encoded so that a character such as "/" or "?" in it cannot change which
// resource the path names.
std::string file_path_part(const std::string& file_id) {
    return "/drive/v3/files/" + percent_encode(file_id);
}

// Three kinds of failure stay distinguishable for the caller: no credentials file
// (MissingCredentialsError), an unreadable one (runtime_error) and a failed browser flow
// (AuthorizationError). Parsing the secrets stands outside the try, so its own exceptions pass
// through unchanged.
Credentials browser_credentials(const BrowserFlowOptions& options) {
    std::error_code ignored;
    if (!fs::exists(config::CREDENTIALS_FILE, ignored))
        throw MissingCredentialsError();
    std::optional<std::string> secrets_text = config::read_file(config::CREDENTIALS_FILE);
    if (!secrets_text) {
        throw std::runtime_error("No se pudo leer el archivo de credenciales " +
                                 config::CREDENTIALS_FILE.string() +
                                 ". Compruebe que se puede abrir y vuelva a intentarlo.");
    }
    const ClientSecrets secrets = parse_client_secrets(*secrets_text);
    try {
        return run_browser_flow(secrets, config::SCOPES, options);
    } catch (const std::exception& error) {
        // Only the text survives; the flow's original exception type is replaced, so callers need
        // a single handler for a failed authorization.
        throw AuthorizationError(error.what());
    }
}

const std::string UPLOAD_ACTION = "subir el documento a Google Drive";
const std::string RESERVE_ACTION = "reservar el enlace del documento en Google Drive";
// How many ids one request reserves ahead, and the most it may ask for (Drive's limit).
constexpr int RESERVED_AHEAD = 10;
constexpr int MOST_IDS_PER_REQUEST = 1000;
// Larger files go through Drive's resumable upload, as Drive asks for them.
constexpr std::size_t RESUMABLE_ABOVE = 5 * 1024 * 1024;
// How often a resumable upload goes on from where Drive stands before giving up.
constexpr int MOST_RESUMES = 5;

// The bytes Drive confirms in a 308's "Range: bytes=0-N" (none: nothing yet).
std::optional<std::size_t> confirmed_bytes(const HttpResponse& answer) {
    // Drive gives the last byte held, counted from 0, so the number of bytes is one more:
    // "bytes=0-524287" means 524288 bytes, which is also the offset to go on from. A missing
    // header gives 0, while another prefix or an unreadable number gives nullopt, so the caller
    // can tell "nothing yet" from "not understood".
    const std::string range = answer.header("Range");
    if (range.empty())
        return 0;
    const std::string prefix = "bytes=0-";
    if (range.rfind(prefix, 0) != 0)
        return std::nullopt;
    bool number = false;
    const qulonglong last =
        QByteArray::fromStdString(range.substr(prefix.size())).toULongLong(&number);
    if (!number)
        return std::nullopt;
    return static_cast<std::size_t>(last) + 1;
}

}  // namespace

// The opener starts as no_browser rather than as an empty function, so calling it before one is
// set gives a readable error instead of std::bad_function_call.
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
    std::lock_guard lock(requests_);
    // Stored for the clients that later connections build, and passed on below to the one already
    // in use.
    request_timeout_ = timeout;
    if (service)
        service->set_request_timeout(timeout);
}

// Tries the saved credentials first and opens the browser only when there are none, Google refuses
// their renewal, or they prove revoked on first use. The lock is held throughout, so other threads
// that need client() wait until the connection stands or has failed.
bool DriveService::authenticate() {
    std::lock_guard lock(requests_);
    std::optional<Credentials> credentials = token_store::load(config::SCOPES);
    // Taken before the renewal below on purpose: credentials still valid as loaded are already in
    // the token file, whereas renewed ones differ from it and must be saved by _connect.
    const bool keep_file = credentials && credentials->valid();
    if (credentials && credentials->expired() && credentials->refresh_token) {
        try {
            refresh_credentials(*credentials, request_timeout_);
        } catch (const RefreshRefusedError&) {
            // A refused refresh token will not work later either, so it is removed from disk; the
            // emptied optional then leads to the browser branch.
            token_store::forget();
            credentials.reset();
        } catch (const RefreshUnreachableError& error) {
            // The saved refresh token is still good; a passing network fault must not cost the
            // user a new authorization in the browser.
            throw DriveUnreachableError(
                failure_text("renovar la autorizacion guardada de Google Drive",
                             ADVICE_CHECK_CONNECTION, error.what()));
        }
    }

    bool connected = false;
    if (credentials) {
        try {
            _connect(std::move(*credentials), keep_file);
            connected = true;
        } catch (const AuthorizationLostError&) {
            // Refused only once used (access revoked while the saved token had not yet
            // expired): the client has deleted the token file, and the browser asks anew now
            // rather than at the next press.
            service.reset();
        }
    }
    if (!connected) {
        // Outside the try above, so a loss of authorization with brand-new credentials reaches the
        // caller instead of opening the browser again.
        _connect(browser_credentials({browser_opener_, authorization_timeout_, request_timeout_}),
                 false);
    }

    std::vector<std::string> pending;
    // The list is emptied before the loop because delete_file appends to pending_deletions_ when
    // authorization is lost again. Looping over the member itself would then change the vector
    // under its own iteration; this way such an id simply waits for the next connection.
    pending.swap(pending_deletions_);
    for (const std::string& file_id : pending)
        delete_file(file_id);
    return true;
}

// The steps depend on their order. The token is saved before the first request, because a client
// that loses its authorization deletes the token file, and a later save would bring the refused
// token back. service is set before _ensure_folder, which sends its requests through it.
void DriveService::_connect(Credentials credentials, bool keep_token_file) {
    if (!keep_token_file)
        token_store::save(credentials);
    service = std::make_shared<DriveClient>(api_root_, std::move(credentials), request_timeout_);
    _ensure_folder();
    // Ids of another connection (another account, perhaps) are not kept.
    reserved_ids_.clear();
}

// Leaves the token file and the postponed deletions alone, so a later authenticate can connect
// with the saved token and finish those deletions. A transfer already running keeps its client
// alive through its own shared_ptr.
void DriveService::disconnect() {
    std::lock_guard lock(requests_);
    service.reset();
    folder_id.reset();
    reserved_ids_.clear();
}

// Searches before creating, so that reconnecting reuses the folder instead of adding another of
// the same name, which Drive would allow. The folder name goes into the query between single
// quotes without escaping, so it must not contain one.
void DriveService::_ensure_folder() {
    const std::string query = "name='" + config::DRIVE_FOLDER_NAME + "' and mimeType='" +
                              FOLDER_MIME_TYPE + "' and trashed=false";
    const std::string action =
        "buscar la carpeta " + config::DRIVE_FOLDER_NAME + " en Google Drive";
    const std::string listed = service->call(
        action, "GET",
        "/drive/v3/files?" +
            encode_form({{"q", query}, {"spaces", "drive"}, {"fields", "files(id, name)"}}));
    const std::optional<std::vector<DriveFileEntry>> files = parse_files_list(listed);
    if (!files) {
        throw std::runtime_error(failure_text(action, ADVICE_INVALID_ANSWER,
                                              "la respuesta no trae la lista de archivos"));
    }
    if (!files->empty()) {
        // Drive names are not unique; when several folders match, the first one listed is used.
        folder_id = files->front().id;
        return;
    }

    const OrderedJson metadata = {{"name", config::DRIVE_FOLDER_NAME},
                                  {"mimeType", FOLDER_MIME_TYPE}};
    const std::string create_action =
        "crear la carpeta " + config::DRIVE_FOLDER_NAME + " en Google Drive";
    const std::string created =
        service->call(create_action, "POST", "/drive/v3/files?fields=id",
                      {{"Content-Type", JSON_CONTENT_TYPE}}, metadata.dump(), false);
    std::optional<std::string> id = parse_file_id(created);
    if (!id) {
        throw std::runtime_error(
            failure_text(create_action, ADVICE_INVALID_ANSWER, "la respuesta no trae su id"));
    }
    folder_id = std::move(*id);
}

// Hands out the client and, if asked, the folder id under one lock, so both belong to the same
// connection. The lock ends on return: callers run their transfers without it, and the shared_ptr
// keeps the client valid even if disconnect or authenticate replaces it meanwhile.
std::shared_ptr<DriveClient> DriveService::client(std::string* folder) {
    std::lock_guard lock(requests_);
    if (!service || !folder_id)
        throw std::runtime_error(
            "No hay conexion con Google Drive. Conecte con Google Drive y vuelva a intentarlo.");
    if (folder != nullptr)
        *folder = *folder_id;
    return service;
}

void DriveService::warm_up() {
    // Done before taking the lock, so opening the connection does not depend on being
    // authenticated or on another thread's work.
    open_connection_ahead(api_root_ + "/");
    std::lock_guard lock(requests_);
    // Ids are fetched only when the pool is empty; one left over is enough for the next
    // reserve_file_id to answer without a request.
    if (!service || !folder_id || !reserved_ids_.empty())
        return;
    try {
        reserve_file_ids(RESERVED_AHEAD);
    } catch (const std::exception&) {
        // The run asks again and says what went wrong.
    }
}

std::string DriveService::reserve_file_id() {
    std::lock_guard lock(requests_);
    // After this call the pool holds at least one id, since reserve_file_ids either fills it to
    // the count or throws. That makes front() below valid.
    if (reserved_ids_.empty())
        reserve_file_ids(RESERVED_AHEAD);
    std::string id = std::move(reserved_ids_.front());
    reserved_ids_.pop_front();
    return id;
}

// Tops the pool up to count rather than adding count ids: with 4 ids in the pool and a count of
// 10, it asks for 6. A count of 2500 on an empty pool takes three requests, for 1000, 1000 and
// 500. If a later request throws, the ids already received stay in the pool.
void DriveService::reserve_file_ids(int count) {
    std::lock_guard lock(requests_);
    const std::shared_ptr<DriveClient> drive = client();
    while (static_cast<int>(reserved_ids_.size()) < count) {
        const int missing = count - static_cast<int>(reserved_ids_.size());
        for (std::string& id :
             _generate_ids(*drive, std::min(missing, MOST_IDS_PER_REQUEST), RESERVE_ACTION))
            reserved_ids_.push_back(std::move(id));
    }
}

std::string DriveService::upload_file(const std::filesystem::path& file_path,
                                      const std::optional<std::string>& file_name) {
    std::string folder;
    const std::shared_ptr<DriveClient> drive = client(&folder);
    // Read first: a file that cannot be read costs no id.
    const std::string content = read_local_file(file_path);
    // front() refers into a temporary vector that dies at the end of this statement, so the id has
    // to be copied into a string here, not bound to a reference. This path asks for its own id and
    // leaves the reserved pool untouched.
    const std::string id = _generate_ids(*drive, 1, UPLOAD_ACTION).front();
    _create(*drive, folder, id, content, file_name.value_or(file_path.filename().string()));
    return id;
}

// For callers that already hold an id, for example from reserve_file_id. If the upload fails,
// _create deletes whatever is stored under that id.
void DriveService::create_file(const std::string& file_id, const std::filesystem::path& file_path,
                               const std::string& file_name, const AppProperties& properties) {
    std::string folder;
    const std::shared_ptr<DriveClient> drive = client(&folder);
    _create(*drive, folder, file_id, read_local_file(file_path), file_name, properties);
}

// Sends the document in one multipart request up to and including 5 MiB, and through a resumable
// session above that. It returns only when Drive has answered with the expected id or, after a
// 409, when the stored content has been compared; otherwise it tries to delete the file and
// throws.
void DriveService::_create(DriveClient& drive, const std::string& folder,
                           const std::string& file_id, const std::string& content,
                           const std::string& file_name, const AppProperties& properties) {
    OrderedJson metadata = {{"id", file_id}, {"name", file_name}, {"parents", {folder}}};
    if (!properties.empty())
        metadata["appProperties"] = fitted_properties(properties);

    const auto multipart = [&] {
        // A multipart/related body: the metadata part, then the content part.
        std::string boundary;
        // A PDF may contain any bytes, and the boundary inside the content would end the part
        // early, so a new one is drawn until it does not occur there.
        do {
            boundary = "selloria_" + std::to_string(QRandomGenerator::global()->generate64());
        } while (content.find(boundary) != std::string::npos);
        const std::string body = "--" + boundary + "\r\nContent-Type: " + JSON_CONTENT_TYPE +
                                 "\r\n\r\n" + metadata.dump() + "\r\n--" + boundary +
                                 "\r\nContent-Type: application/pdf\r\n\r\n" + content + "\r\n--" +
                                 boundary + "--\r\n";
        // Left repeatable, unlike the folder's creation: the metadata fixes the id, so a second
        // arrival cannot make a second file but is refused with 409, which is handled below.
        return drive.call(UPLOAD_ACTION, "POST",
                          "/upload/drive/v3/files?uploadType=multipart&fields=id",
                          {{"Content-Type", "multipart/related; boundary=" + boundary}}, body);
    };

    try {
        const std::string answer = content.size() > RESUMABLE_ABOVE
                                       ? _upload_resumable(drive, metadata.dump(), content)
                                       : multipart();
        // An empty optional also compares unequal to the id, so a missing id and a different one
        // both end here. The exception is not a DriveApiError, so the catch-all below deletes the
        // file.
        if (parse_file_id(answer) != file_id) {
            throw std::runtime_error(failure_text(UPLOAD_ACTION, ADVICE_INVALID_ANSWER,
                                                  "la respuesta no trae el id del documento"));
        }
    } catch (const DriveApiError& error) {
        // 409: this create was sent before (the network stack resends a request whose
        // connection dropped before any answer) and Google kept the file then.
        if (error.status == 409) {
            // An exception from here is not caught by the catch-all below, since handlers of the
            // same try do not cover each other. That is why _confirm_stored deletes the file
            // itself before throwing.
            _confirm_stored(drive, file_id, content, UPLOAD_ACTION);
            return;
        }
        // delete_file is noexcept and deals with its own exceptions inside, so the bare throw
        // after it still rethrows the upload's original error.
        delete_file(file_id);
        throw;
    } catch (...) {
        // Google may have stored the file and lost only the answer: no copy of the document
        // may stay behind under an id nobody knows (a 404 there is no error).
        delete_file(file_id);
        throw;
    }
}

// Opens an upload session, then sends everything from offset to the end, and after each 308 goes
// on from the byte Drive confirms. For 6291456 bytes the first range is "bytes 0-6291455/6291456";
// if Drive then confirms "bytes=0-1048575", the next is "bytes 1048576-6291455/6291456". The
// content must not be empty, because the last position is size - 1; _create calls this only above
// 5 MiB.
std::string DriveService::_upload_resumable(DriveClient& drive, const std::string& metadata,
                                            const std::string& content) {
    const std::string total = std::to_string(content.size());
    const HttpResponse started = drive.call_for_answer(
        UPLOAD_ACTION, "POST", "/upload/drive/v3/files?uploadType=resumable&fields=id",
        {{"Content-Type", JSON_CONTENT_TYPE},
         {"X-Upload-Content-Type", "application/pdf"},
         {"X-Upload-Content-Length", total}},
        metadata, true);
    // The session belongs to the API's own host: the token goes nowhere else.
    const std::string location = started.header("Location");
    if (location.rfind(api_root_ + "/", 0) != 0) {
        throw std::runtime_error(failure_text(UPLOAD_ACTION, ADVICE_INVALID_ANSWER,
                                              "la respuesta no trae la direccion de la subida"));
    }
    // The client puts the API root in front of every path itself, so only the rest of the address
    // is kept.
    const std::string session = location.substr(api_root_.size());
    const auto invalid_range = [] {
        return std::runtime_error(failure_text(UPLOAD_ACTION, ADVICE_INVALID_ANSWER,
                                               "Google Drive confirmo una parte que no se envio"));
    };

    std::size_t offset = 0;
    // resumes starts at 0 and the limit is tested after each send, so the content is sent at most
    // six times: once, plus five resumptions. The count rises whether the 308 came from the upload
    // itself or from the status query after a dropped connection.
    for (int resumes = 0;; ++resumes) {
        HttpResponse answer;
        try {
            // Not sent again by the network layer: Drive may hold part of it, and the next try
            // starts where Drive says.
            answer = drive.call_for_answer(
                UPLOAD_ACTION, "PUT", session,
                {{"Content-Type", "application/pdf"},
                 {"Content-Range", "bytes " + std::to_string(offset) + "-" +
                                       std::to_string(content.size() - 1) + "/" + total}},
                content.substr(offset), false);
        } catch (const DriveUnreachableError&) {
            if (resumes >= MOST_RESUMES)
                throw;
            answer = drive.call_for_answer(UPLOAD_ACTION, "PUT", session,
                                           {{"Content-Range", "bytes */" + total}}, "", true);
        }
        if (answer.status != 308)
            return answer.body;
        const std::optional<std::size_t> confirmed = confirmed_bytes(answer);
        // A 308 means the upload is unfinished, so a confirmed count equal to or above the size
        // contradicts it, and going on would leave no bytes to send.
        if (!confirmed || *confirmed >= content.size() || resumes >= MOST_RESUMES)
            throw invalid_range();
        offset = *confirmed;
    }
}

std::vector<std::string> DriveService::_generate_ids(DriveClient& drive, int count,
                                                     const std::string& action) {
    const std::string answer = drive.call(
        action, "GET",
        "/drive/v3/files/generateIds?" +
            encode_form({{"count", std::to_string(count)}, {"space", "drive"}, {"type", "files"}}));
    std::optional<std::vector<std::string>> ids = parse_generated_ids(answer);
    if (!ids) {
        throw std::runtime_error(
            failure_text(action, ADVICE_INVALID_ANSWER, "files.generateIds no dio ids validos"));
    }
    return std::move(*ids);
}

// Decides whether the file behind a 409 is this very document, by comparing size and MD5 with the
// local content. A match lets the upload count as done; a mismatch or a failed query deletes the
// file and throws.
void DriveService::_confirm_stored(DriveClient& drive, const std::string& file_id,
                                   const std::string& content, const std::string& action) {
    std::optional<StoredContent> stored;
    try {
        stored = parse_stored_content(
            drive.call(action, "GET", file_path_part(file_id) + "?fields=size,md5Checksum"));
    } catch (...) {
        delete_file(file_id);
        throw;
    }
    // toHex gives lowercase digits and the comparison below is exact, so the checksum from Drive
    // has to be in the same form.
    const std::string md5 =
        QCryptographicHash::hash(QByteArray::fromStdString(content), QCryptographicHash::Md5)
            .toHex()
            .toStdString();
    if (!stored || stored->size != content.size() || stored->md5_checksum != md5) {
        delete_file(file_id);
        throw std::runtime_error(
            failure_text(action, "Vuelva a intentarlo.",
                         "HTTP 409, el archivo guardado con ese id no coincide con el documento"));
    }
}

// Replaces only the content under the same id, so links already given out keep leading to the
// document. A failure deletes nothing, because the file existed before this call.
void DriveService::update_file(const std::string& file_id, const std::filesystem::path& file_path) {
    const std::shared_ptr<DriveClient> drive = client();
    const std::string content = read_local_file(file_path);
    drive->call("actualizar el documento en Google Drive", "PATCH",
                "/upload" + file_path_part(file_id) + "?uploadType=media",
                {{"Content-Type", "application/pdf"}}, content);
}

void DriveService::make_public(const std::string& file_id) {
    const OrderedJson permission = {{"type", "anyone"}, {"role", "reader"}};
    client()->call("compartir el documento en Google Drive", "POST",
                   file_path_part(file_id) + "/permissions", {{"Content-Type", JSON_CONTENT_TYPE}},
                   permission.dump());
}

// Only builds the text and sends no request; the link opens for others only once make_public has
// succeeded for that id.
std::string DriveService::get_public_link(const std::string& file_id) const {
    return "https://drive.google.com/file/d/" + file_id + "/view?usp=sharing";
}

// Cleanup that can run inside a catch block without replacing the error being handled. Only a lost
// authorization postpones the deletion to the next connection; after other failures, including
// having no connection at all, the id is dropped.
void DriveService::delete_file(const std::string& file_id) noexcept {
    try {
        remove_file(file_id);
    } catch (const AuthorizationLostError&) {
        // The next connection through the browser may delete it (authenticate).
        try {
            // Locking or growing the vector may throw too, and an exception leaving a noexcept
            // function would end the program, hence the inner try.
            std::lock_guard lock(requests_);
            pending_deletions_.push_back(file_id);
        } catch (...) {
        }
    } catch (...) {
        // Deleting is best effort: whatever went wrong (a 404 included), the caller goes on.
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
    // Built before the return, because the id is moved from there.
    std::string link = get_public_link(id);
    return {std::move(id), std::move(link)};
}

// Follows the page tokens until one is absent or empty, so the result covers all pages. The first
// request carries no query, and an error on a later page throws without returning a partial list.
std::vector<DrivePermission> DriveService::list_permissions(const std::string& file_id) {
    const std::shared_ptr<DriveClient> drive = client();
    std::vector<DrivePermission> permissions;
    std::optional<std::string> page_token;
    do {
        std::string query;
        if (page_token)
            query = "?" + encode_form({{"pageToken", *page_token}});
        const std::optional<PermissionPage> page = parse_permission_list(
            drive->call("consultar los permisos del documento en Google Drive", "GET",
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
    client()->call("quitar el acceso publico al documento en Google Drive", "DELETE",
                   file_path_part(file_id) + "/permissions/" + percent_encode(permission_id));
}

void DriveService::revoke_public_access(const std::string& file_id) {
    // The full list is read before the first deletion, so removing entries cannot disturb the
    // paging. Permissions of other types stay, and an error stops the loop with the earlier
    // removals already in effect.
    for (const DrivePermission& permission : list_permissions(file_id)) {
        if (permission.type == "anyone")
            delete_permission(file_id, permission.id);
    }
}

// nullopt means only that Drive answered 404; an empty file gives an empty string, and other
// errors throw.
std::optional<std::string> DriveService::download_file(const std::string& file_id) {
    try {
        return client()->call("descargar el documento de Google Drive", "GET",
                              file_path_part(file_id) + "?alt=media");
    } catch (const DriveApiError& error) {
        if (error.status == 404)
            return std::nullopt;
        throw;
    }
}

// The deletion that reports its failures, unlike delete_file. A 404 counts as success because the
// file is already gone, so repeating the call does no harm.
void DriveService::remove_file(const std::string& file_id) {
    try {
        client()->call("eliminar el documento de Google Drive", "DELETE", file_path_part(file_id));
    } catch (const DriveApiError& error) {
        if (error.status != 404)
            throw;
    }
}

}  // namespace drive_service

namespace drive_service {

// The trash is checked before the permissions, so a trashed file counts as missing even if its
// public permission still stands. One "anyone" permission is enough for public_link.
DriveService::FileState DriveService::file_state(const std::string& file_id) {
    try {
        const std::string answer = client()->call("consultar el documento en Google Drive", "GET",
                                                  file_path_part(file_id) + "?fields=id,trashed");
        // A file in the trash is out of everyone's reach but its owner's.
        const nlohmann::json metadata = nlohmann::json::parse(answer, nullptr, false);
        if (metadata.is_object() && metadata.value("trashed", false) == true)
            return FileState::missing;
    } catch (const DriveApiError& error) {
        if (error.status == 404)
            return FileState::missing;
        throw;
    }
    // Outside the try, so a file that vanishes between the two requests makes this throw
    // DriveApiError rather than return missing.
    for (const DrivePermission& permission : list_permissions(file_id)) {
        if (permission.type == "anyone")
            return FileState::public_link;
    }
    return FileState::private_file;
}

}  // namespace drive_service
