// The digital seal as the engine uses it for every front: the issuer's certificate loaded and
// checked once per run, its timestamp service reached over HTTP, and the seal of a copy judged
// against what the register recorded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "history/history.h"
#include "pdf_processor/seal.h"

namespace issuing {

// Where the seal comes from. The password is the certificate's, never stored by the engine.
struct SealSettings {
    std::filesystem::path certificate;  // the PKCS#12 file (.p12 / .pfx)
    std::string password;
    std::string timestamp_url;  // an RFC 3161 service (http or https); empty: no timestamp
    // The roots (PEM) the timestamp authority's chain must lead to; empty: the system's.
    std::filesystem::path timestamp_trust = {};
};

// The seal the window configured: the certificate's path, the timestamp service and the roots
// trusted for it (the member "seal_timestamp_ca", written by hand) from the settings file, the
// password from the desktop keyring (or, without one, an owner-only file beside the settings).
// nullopt when no certificate is configured.
std::optional<SealSettings> configured_seal();
// Saves settings as the configured seal; forget_configured_seal removes it, password included.
// Throw std::runtime_error (Spanish) when they cannot be saved.
void save_configured_seal(const SealSettings& settings);
void forget_configured_seal();

// The seal of settings, with the timestamp service wired when a URL is given. Throws
// pdf_processor::SealError (Spanish) for a certificate that cannot seal or a URL that is not
// http(s). Sends nothing.
pdf_processor::Seal load_seal(const SealSettings& settings);

// The configured seal, loaded: nullopt when none is configured. Throws pdf_processor::SealError
// naming the window's seal when it cannot be used.
std::optional<pdf_processor::Seal> load_configured_seal();

// Sends an RFC 3161 query (application/timestamp-query) to url and returns the answer's body.
// Throws std::runtime_error with Spanish text when the service cannot be reached or does not
// answer 200 with a timestamp reply. Needs a QCoreApplication.
std::string request_timestamp(const std::string& url, const std::string& der_query);

// What "Verificar" says of a Drive copy.
enum class CopyVerdict {
    intact,        // the same bytes as issued (and, when sealed, the seal holds)
    modified,      // other bytes than those issued
    invalid_seal,  // the copy's seal is missing, broken or made by another certificate
};

// Judges the bytes of a copy against its register row (its SHA-256 and, when the row was
// sealed, the signer's fingerprint). Throws nothing but std::bad_alloc.
CopyVerdict judge_copy(const std::string& bytes, const history::IssuedDocument& row);

// "Intacto", "Modificado", "Firma no valida".
std::string verdict_label(CopyVerdict verdict);
// The label and a sentence about the Drive copy, for the user.
std::string verdict_message(CopyVerdict verdict, const history::IssuedDocument& row);

}  // namespace issuing
