// The digital seal: the protected PDF signed with the issuer's certificate (a PKCS#12 file), as
// a PAdES signature (CMS detached, ETSI.CAdES.detached, SHA-256) inside the AES-256 file. The
// signature dictionary goes into the document before it is encrypted; its /Contents stays
// unencrypted (the writer leaves it so), and the signature is written into it in place once the
// encrypted file exists. An RFC 3161 timestamp of the signature is added when a timestamp
// service is given; the network is the caller's: the seal only builds the query and reads the
// answer.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pdf_processor/errors.h"

namespace pdf_processor {

// The certificate cannot seal: wrong password, damaged file, no private key, out of its validity
// dates, not for digital signatures; or the timestamp service failed. Spanish text.
class SealError : public StageError {
  public:
    using StageError::StageError;
};

// What a PKCS#12 file's certificate says, for the user to read.
struct CertificateInfo {
    std::string holder;       // the subject's common name (or the whole name when it has none)
    std::string issuer;       // the issuer's common name (or the whole name)
    std::string valid_from;   // UTC, "2026-12-16"
    std::string valid_until;  // UTC, "2027-12-16"
    std::string fingerprint;  // SHA-256 of the certificate's DER, lower-case hex
    int days_left = 0;        // whole days until valid_until; negative once it has passed
    bool not_yet_valid = false;
    // keyUsage allows digitalSignature or nonRepudiation (or the certificate has no keyUsage).
    bool valid_for_signing = false;
};

// Sends a DER RFC 3161 timestamp query and returns the service's DER answer. Throws with Spanish
// text when the service cannot be reached or refuses.
using TimestampService = std::function<std::string(const std::string& der_query)>;

// Reads a PKCS#12 file without judging its dates or usage. Throws SealError when the file cannot
// be read, is damaged, the password is wrong, or it holds no certificate with its private key.
CertificateInfo read_certificate(const std::filesystem::path& p12_file,
                                 const std::string& password);

// A certificate with its private key and chain, checked and ready to sign. Copies share the key.
class Seal {
  public:
    // Reads the PKCS#12 file as read_certificate does, and also refuses a certificate that is
    // expired, not yet valid, whose keyUsage forbids digital signatures, or whose key is of a
    // kind the seal cannot sign with (only RSA and ECDSA keys: not Ed25519, Ed448 nor RSA-PSS).
    // Throws SealError.
    static Seal load(const std::filesystem::path& p12_file, const std::string& password);

    const CertificateInfo& certificate() const;

    // With a service, every signature gets a timestamp token from it (PAdES B-T). The token is
    // taken only when its signer is a timestamp authority (extendedKeyUsage timeStamping) whose
    // chain leads to a trusted root: those of ca_file (PEM), or the system's without one.
    void set_timestamp_service(TimestampService service, std::filesystem::path ca_file = {}) {
        timestamp_ = std::move(service);
        timestamp_trust_ = std::move(ca_file);
    }
    bool timestamped() const { return static_cast<bool>(timestamp_); }

    struct Identity;

  private:
    std::shared_ptr<const Identity> identity_;
    TimestampService timestamp_;
    std::filesystem::path timestamp_trust_;

    friend std::filesystem::path protect_and_seal_pdf(const std::filesystem::path&,
                                                      const std::string&, const Seal&,
                                                      const std::optional<std::filesystem::path>&);
};

// The protection stage with the seal: AES-256 (revision 6) under password as
// protect_pdf_with_password does, signed by seal. Without output_path: X.pdf gives
// X_protected.pdf. Throws StageError (reading, writing) or SealError (the timestamp service,
// signing).
std::filesystem::path protect_and_seal_pdf(
    const std::filesystem::path& pdf_path, const std::string& password, const Seal& seal,
    const std::optional<std::filesystem::path>& output_path = std::nullopt);

// What a PDF's last signature says about the file, read without its password.
enum class SealState {
    unsealed,  // no signature
    intact,    // the signature is valid and covers the whole file
    modified,  // the signature is sound but the bytes it covers changed, or bytes were added
    invalid,   // the signature cannot be read or does not verify
};

struct SealCheck {
    SealState state = SealState::unsealed;
    std::string signer;       // the signer certificate's holder, when it could be read
    std::string fingerprint;  // SHA-256 of its DER, lower-case hex
    bool timestamped = false;
};

// Checks the signature of a PDF held in memory (the signer's certificate as the signature carries
// it; whether to trust it is the caller's decision, e.g. by its fingerprint). Throws nothing but
// std::bad_alloc.
SealCheck check_seal(std::string_view pdf_bytes);

}  // namespace pdf_processor
