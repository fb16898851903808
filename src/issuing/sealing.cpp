/*
 * Keeps the seal's settings, builds a usable seal from them, and judges copies against register
 * rows. The password is stored as a secret apart from the other settings, and configured_seal
 * joins the two again. load_configured_seal passes that result to load_seal, which gives the seal
 * a callback to request_timestamp, so the service is contacted only when the callback runs.
 * judge_copy works from the bytes and the row alone, and its verdict is what verdict_label and
 * verdict_message put into words.
 */
#include "issuing/sealing.h"

#include <chrono>

#include "config/config.h"
#include "config/files.h"
#include "drive_service/http_client.h"
#include "drive_service/token_store.h"
#include "issuing/file_digest.h"

namespace issuing {

namespace {

constexpr std::chrono::seconds TIMESTAMP_TIMEOUT{20};

bool is_web_address(const std::string& url) {
    return url.starts_with("https://") || url.starts_with("http://");
}

const std::string CERTIFICATE_SETTING = "seal_certificate";
const std::string TIMESTAMP_SETTING = "seal_timestamp_url";
const std::string TIMESTAMP_TRUST_SETTING = "seal_timestamp_ca";
const std::string PASSWORD_SECRET = "seal";

// Where the certificate's password lies when there is no keyring: beside the token file.
std::filesystem::path password_file() {
    // Loading, saving and forgetting must all use this same path and secret name; changing it
    // would leave a stored password behind, unread.
    return config::TOKEN_FILE.parent_path() / "seal_password";
}

}  // namespace

std::optional<SealSettings> configured_seal() {
    const config::Settings stored = config::load_settings();
    SealSettings settings;
    settings.certificate = config::utf8_path(stored.text(CERTIFICATE_SETTING));
    // The certificate's path alone decides whether a seal is configured; without one the password
    // is not even looked up.
    if (settings.certificate.empty())
        return std::nullopt;
    settings.timestamp_url = stored.text(TIMESTAMP_SETTING);
    settings.timestamp_trust = stored.text(TIMESTAMP_TRUST_SETTING);
    // A password that was never stored becomes an empty one, and Seal::load decides whether the
    // certificate opens with it.
    settings.password =
        drive_service::token_store::load_secret(PASSWORD_SECRET, password_file()).value_or("");
    return settings;
}

void save_configured_seal(const SealSettings& settings) {
    // Saved first: if this throws, the settings are not yet pointed at a certificate whose
    // password was not stored.
    drive_service::token_store::save_secret(PASSWORD_SECRET, settings.password, password_file());
    // The timestamp roots are not written here, so a value set by hand in the settings file
    // survives a save.
    config::update_settings([&settings](config::Settings& stored) {
        stored.set_text(CERTIFICATE_SETTING, settings.certificate.string());
        stored.set_text(TIMESTAMP_SETTING, settings.timestamp_url);
    });
}

void forget_configured_seal() {
    // With the path cleared first, configured_seal returns nullopt even if removing the secret
    // then throws.
    config::update_settings([](config::Settings& stored) {
        stored.set_text(CERTIFICATE_SETTING, {});
        stored.set_text(TIMESTAMP_SETTING, {});
    });
    drive_service::token_store::forget_secret(PASSWORD_SECRET, password_file());
}

pdf_processor::Seal load_seal(const SealSettings& settings) {
    // Checked now because the address is otherwise first used inside the callback, when a document
    // is already being sealed.
    if (!settings.timestamp_url.empty() && !is_web_address(settings.timestamp_url))
        throw pdf_processor::SealError(
            "La direccion del servicio de sello de tiempo debe empezar por https:// o http://.");
    pdf_processor::Seal seal = pdf_processor::Seal::load(settings.certificate, settings.password);
    if (!settings.timestamp_url.empty()) {
        // The callback holds its own copy of the address, since it may run after settings is gone.
        seal.set_timestamp_service(
            [url = settings.timestamp_url](const std::string& query) {
                return request_timestamp(url, query);
            },
            settings.timestamp_trust);
    }
    return seal;
}

std::optional<pdf_processor::Seal> load_configured_seal() {
    const std::optional<SealSettings> configured = configured_seal();
    if (!configured)
        return std::nullopt;
    // Only a SealError gets the text that points to the window's settings; other exceptions pass
    // through unchanged.
    try {
        return load_seal(*configured);
    } catch (const pdf_processor::SealError& error) {
        throw pdf_processor::SealError(
            std::string("El sello digital configurado no se puede usar: ") + error.what() +
            " Corrijalo en \"Sello digital\".");
    }
}

std::string request_timestamp(const std::string& url, const std::string& der_query) {
    drive_service::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/timestamp-query"},
                       {"Accept", "application/timestamp-reply"}};
    request.body = der_query;
    const drive_service::HttpResponse response =
        drive_service::send_request(request, TIMESTAMP_TIMEOUT);
    // Any status but 200 is a failure, other 2xx codes included.
    if (response.status != 200)
        throw std::runtime_error("el servicio respondio con el estado HTTP " +
                                 std::to_string(response.status) + ".");
    // Compared as a prefix, so parameters after the media type are accepted, while a web page sent
    // with status 200 is refused.
    if (!response.header("Content-Type").starts_with("application/timestamp-reply"))
        throw std::runtime_error("el servicio no respondio con un sello de tiempo.");
    return response.body;
}

CopyVerdict judge_copy(const std::string& bytes, const history::IssuedDocument& row) {
    const bool same_bytes = sha256_hex(bytes) == row.sha256;
    // A row without a fingerprint was issued unsealed, so the digest alone decides and any seal in
    // the copy is not looked at.
    if (row.signer_fingerprint.empty())
        return same_bytes ? CopyVerdict::intact : CopyVerdict::modified;
    const pdf_processor::SealCheck seal = pdf_processor::check_seal(bytes);
    switch (seal.state) {
        case pdf_processor::SealState::unsealed:
        case pdf_processor::SealState::invalid:
            return CopyVerdict::invalid_seal;
        case pdf_processor::SealState::modified:
            return CopyVerdict::modified;
        case pdf_processor::SealState::intact:
            break;
    }
    // A sound seal of another certificate: someone signed other bytes anew.
    if (seal.fingerprint != row.signer_fingerprint)
        return CopyVerdict::invalid_seal;
    // The right certificate is not enough: another document sealed with it has an intact seal but
    // a different digest, and ends as modified.
    return same_bytes ? CopyVerdict::intact : CopyVerdict::modified;
}

std::string verdict_label(CopyVerdict verdict) {
    switch (verdict) {
        case CopyVerdict::intact:
            return "Intacto";
        case CopyVerdict::modified:
            return "Modificado";
        case CopyVerdict::invalid_seal:
            return "Firma no valida";
    }
    return {};
}

std::string verdict_message(CopyVerdict verdict, const history::IssuedDocument& row) {
    // Taken from the row, not from the copy, so the signer is named only when the issue recorded
    // one.
    const bool sealed = !row.signer_fingerprint.empty();
    switch (verdict) {
        case CopyVerdict::intact:
            return sealed ? "Intacto: la copia en Google Drive es el documento que se emitio, y su "
                            "sello digital (" +
                                row.signer + ") es valido."
                          : "Intacto: la copia en Google Drive es el documento que se emitio.";
        case CopyVerdict::modified:
            return "Modificado: la copia en Google Drive no es el documento que se emitio.";
        case CopyVerdict::invalid_seal:
            return "Firma no valida: el sello digital de la copia en Google Drive falta, esta "
                   "danado o no es el del certificado con que se emitio.";
    }
    return {};
}

}  // namespace issuing
