// Certificates made at test time with OpenSSL: PKCS#12 files of a signer (self-signed, or
// issued by a small root + intermediate chain), expired or not yet valid ones, one without the
// digitalSignature key usage, one without its private key; and a timestamp authority that answers
// RFC 3161 queries in the process.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace seal_fixture {

using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertPtr = std::shared_ptr<X509>;

inline KeyPtr new_key() {
    return KeyPtr(EVP_RSA_gen(2048), EVP_PKEY_free);
}

// A key made once per test program: RSA key generation is the slow part.
inline KeyPtr shared_key(int which = 0) {
    // One array for the whole program, filled on first use; which must be 0 to 3. Slot 0 is the
    // signer, 1 the root and the additional authorities, 2 the intermediate, 3 the timestamp
    // authority.
    static KeyPtr keys[4];
    if (!keys[which])
        keys[which] = new_key();
    return keys[which];
}

// Filled by position in make_chain() and TimestampAuthority, so a field added in the middle or
// moved would shift their values.
struct CertificateOptions {
    std::string common_name = "Maria Jose Perez Nunez";
    // Both limits may lie on either side of now: -30 and -1 give an expired certificate, 1 and 365
    // one that is not yet valid.
    long valid_from_days = -1;  // relative to now
    long valid_until_days = 365;
    // The keyUsage bits; nullopt: no keyUsage extension.
    std::optional<int> key_usage = KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION;
    bool certificate_authority = false;
    bool timestamping = false;  // extendedKeyUsage timeStamping, critical
};

// Builds the extension from OpenSSL's configuration text. The context supplies the certificates
// that values such as "hash" and "keyid" are worked out from.
inline void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr)
        throw std::runtime_error("extension " + value);
    // X509_add_ext() stores a copy, so the original is freed here.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for key, signed by issuer_key (self-signed when issuer is null).
inline CertPtr make_certificate(const KeyPtr& key, const CertificateOptions& options,
                                X509* issuer = nullptr, EVP_PKEY* issuer_key = nullptr) {
    CertPtr certificate(X509_new(), X509_free);
    X509* c = certificate.get();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(c, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clears the top bit, so 0x9c becomes 0x1c and the positive number still fits in eight bytes
    // of DER, with no leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(c));
    BN_free(number);
    X509_time_adj_ex(X509_getm_notBefore(c), options.valid_from_days, 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(c), options.valid_until_days, 0, nullptr);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("ES"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(options.common_name.c_str()),
                               -1, -1, 0);
    // A self-signed certificate names itself as issuer, so this comes after its subject has been
    // filled in.
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    // Must precede the extensions: "hash" is computed from the public key.
    X509_set_pubkey(c, key.get());
    X509* signer_certificate = issuer ? issuer : c;
    // Comes before the authority key identifier, because "keyid" copies the issuer's subject key
    // identifier, and for a self-signed certificate the issuer is c itself.
    add_extension(c, signer_certificate, NID_subject_key_identifier, "hash");
    add_extension(c, signer_certificate, NID_authority_key_identifier, "keyid");
    add_extension(c, signer_certificate, NID_basic_constraints,
                  options.certificate_authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (options.key_usage) {
        // Joins the names of the set bits with commas; the default options give
        // "critical,digitalSignature,nonRepudiation". Bits outside the table add nothing.
        std::string usage;
        const std::pair<int, const char*> names[] = {{KU_DIGITAL_SIGNATURE, "digitalSignature"},
                                                     {KU_NON_REPUDIATION, "nonRepudiation"},
                                                     {KU_KEY_ENCIPHERMENT, "keyEncipherment"},
                                                     {KU_KEY_CERT_SIGN, "keyCertSign"},
                                                     {KU_CRL_SIGN, "cRLSign"},
                                                     {KU_DATA_ENCIPHERMENT, "dataEncipherment"}};
        for (const auto& [bit, text] : names) {
            if ((*options.key_usage & bit) != 0)
                usage += std::string(usage.empty() ? "" : ",") + text;
        }
        add_extension(c, signer_certificate, NID_key_usage, "critical," + usage);
    }
    if (options.timestamping)
        add_extension(c, signer_certificate, NID_ext_key_usage, "critical,timeStamping");
    // Signing comes last because the signature covers the fields and extensions set above. issuer
    // and issuer_key belong together: one gives the name and key identifier, the other signs.
    // Without issuer_key the certificate's own key signs.
    if (X509_sign(c, issuer_key ? issuer_key : key.get(), EVP_sha256()) <= 0)
        throw std::runtime_error("X509_sign");
    return certificate;
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void write_pem(const std::filesystem::path& path, X509* certificate) {
    BIO* bio = BIO_new_file(path.c_str(), "w");
    PEM_write_bio_X509(bio, certificate);
    BIO_free(bio);
}

// A PKCS#12 file of certificate (with key unless it is null) and chain.
inline void write_p12(const std::filesystem::path& path, const std::string& password,
                      const KeyPtr& key, const CertPtr& certificate,
                      const std::vector<CertPtr>& chain = {}) {
    // The stack only borrows the certificates: pushing takes no reference, so sk_X509_free() below
    // releases the stack alone and the CertPtrs remain the owners.
    STACK_OF(X509)* others = sk_X509_new_null();
    for (const CertPtr& member : chain)
        sk_X509_push(others, member.get());
    // A null key gives a file with certificates only. The zeros select OpenSSL's default
    // algorithms and iteration counts.
    PKCS12* p12 = PKCS12_create(password.c_str(), "sello", key ? key.get() : nullptr,
                                certificate.get(), others, 0, 0, 0, 0, 0);
    sk_X509_free(others);
    if (p12 == nullptr)
        throw std::runtime_error("PKCS12_create");
    unsigned char* der = nullptr;
    // With der null, i2d_PKCS12() allocates the buffer itself, so it has to be released with
    // OPENSSL_free() after the bytes are copied.
    const int size = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    write_bytes(path, std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(size)));
    OPENSSL_free(der);
}

// A signer issued by an intermediate CA under a root CA, all three in one file.
struct Chain {
    KeyPtr root_key, intermediate_key, signer_key;
    CertPtr root, intermediate, signer;
};

inline Chain make_chain(const CertificateOptions& signer_options = {}) {
    Chain chain;
    // The keys are the shared ones, so two chains have the same keys but different certificates,
    // each with its own random serial number.
    chain.root_key = shared_key(1);
    chain.intermediate_key = shared_key(2);
    chain.signer_key = shared_key(0);
    // With the default signer options the validity periods nest: root 3650 days ahead,
    // intermediate 1825, signer 365.
    CertificateOptions root{"Autoridad Raiz de Prueba", -30, 3650, KU_KEY_CERT_SIGN | KU_CRL_SIGN,
                            true};
    chain.root = make_certificate(chain.root_key, root);
    CertificateOptions intermediate{"Autoridad Emisora de Prueba", -30, 1825,
                                    KU_KEY_CERT_SIGN | KU_CRL_SIGN, true};
    // Built from the top down, since each certificate needs its issuer's finished certificate for
    // the name and key identifier.
    chain.intermediate = make_certificate(chain.intermediate_key, intermediate, chain.root.get(),
                                          chain.root_key.get());
    chain.signer = make_certificate(chain.signer_key, signer_options, chain.intermediate.get(),
                                    chain.intermediate_key.get());
    return chain;
}

// A self-signed signer's PKCS#12 file.
inline std::filesystem::path self_signed_p12(const std::filesystem::path& path,
                                             const std::string& password,
                                             const CertificateOptions& options = {}) {
    // The same key as the signer of make_chain(); only the certificate differs. No chain goes into
    // the file.
    const KeyPtr key = shared_key(0);
    write_p12(path, password, key, make_certificate(key, options));
    return path;
}

// A timestamp authority in the process: answers DER queries with DER replies signed by its own
// certificate (extendedKeyUsage timeStamping), as a service on the network would.
// extra_certificates: that many more certificates travel in each answer (an authority that
// sends its whole chain and more).
class TimestampAuthority {
  public:
    explicit TimestampAuthority(int extra_certificates = 0) : key_(shared_key(3)) {
        // Self-signed. OpenSSL accepts a timestamp signer only if its purpose fits, hence the
        // critical timeStamping usage and no certificate-signing bits in keyUsage.
        certificate_ =
            make_certificate(key_, {"Sellado de Tiempo de Prueba", -1, 365,
                                    KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION, false, true});
        // These are self-signed authorities that did not issue the signer's certificate; they only
        // make the answer larger.
        for (int i = 0; i < extra_certificates; ++i)
            extra_.push_back(make_certificate(
                shared_key(1),
                {"Autoridad Adicional " + std::to_string(i), -1, 365, KU_KEY_CERT_SIGN, true}));
    }

    std::string answer(const std::string& query) const {
        // A new context for each query, so nothing is carried from one answer to the next.
        TS_RESP_CTX* context = TS_RESP_CTX_new();
        TS_RESP_CTX_set_signer_cert(context, certificate_.get());
        TS_RESP_CTX_set_signer_key(context, key_.get());
        TS_RESP_CTX_set_signer_digest(context, EVP_sha256());
        // The policy used when a query names none. The 1 accepts only the dotted form, and the
        // context keeps a copy, so the object is freed straight away.
        ASN1_OBJECT* policy = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
        TS_RESP_CTX_set_def_policy(context, policy);
        ASN1_OBJECT_free(policy);
        // SHA-256 is the only digest accepted in a query. Another one gets a reply with rejection
        // status, not an exception.
        TS_RESP_CTX_add_md(context, EVP_sha256());
        if (!extra_.empty()) {
            STACK_OF(X509)* extra = sk_X509_new_null();
            for (const CertPtr& certificate : extra_)
                sk_X509_push(extra, certificate.get());
            // The context takes its own references, so the stack can go. OpenSSL puts certificates
            // in the token only when the query asks for them.
            TS_RESP_CTX_set_certs(context, extra);
            sk_X509_free(extra);
        }
        TS_RESP_CTX_set_serial_cb(
            context,
            [](TS_RESP_CTX*, void*) {
                // Every token carries serial number 42, so tests cannot tell two answers apart by
                // it. OpenSSL takes ownership of the returned integer.
                ASN1_INTEGER* serial = ASN1_INTEGER_new();
                ASN1_INTEGER_set(serial, 42);
                return serial;
            },
            nullptr);
        // The BIO reads query in place without copying it, so it is freed only after the response
        // has been made.
        BIO* input = BIO_new_mem_buf(query.data(), static_cast<int>(query.size()));
        TS_RESP* response = TS_RESP_create_response(context, input);
        BIO_free(input);
        TS_RESP_CTX_free(context);
        // Null means that no response could be built at all. A malformed query normally yields a
        // rejection, which is encoded and returned like any other answer.
        if (response == nullptr)
            throw std::runtime_error("TS_RESP_create_response");
        unsigned char* der = nullptr;
        const int size = i2d_TS_RESP(response, &der);
        TS_RESP_free(response);
        std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
        OPENSSL_free(der);
        return bytes;
    }

    // Both pointers are borrowed: the authority stays the owner, and callers must not free them.
    X509* certificate() const { return certificate_.get(); }
    EVP_PKEY* key() const { return key_.get(); }

  private:
    KeyPtr key_;
    CertPtr certificate_;
    std::vector<CertPtr> extra_;
};

}  // namespace seal_fixture
