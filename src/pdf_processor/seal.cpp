// The seal stage: a PKCS#12 identity read and checked with OpenSSL, the signature dictionary
// added before encryption, and the CMS signature written into the encrypted file in place.
#include "pdf_processor/seal.h"

#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <vector>

#include "config/files.h"
#include "pdf_processor/pdf_overlay.h"
#include "pdf_processor/trust_store.h"

namespace pdf_processor {

namespace fs = std::filesystem;

// read_identity returns one only after the key has been matched to the certificate, so later code
// uses both without testing for null. The chain may stay null when the file carries no further
// certificates.
struct Seal::Identity {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> certificate{nullptr, X509_free};
    // The rest of the chain as the file holds it (intermediate and root certificates).
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain{
        nullptr, [](STACK_OF(X509) * chain) { sk_X509_pop_free(chain, X509_free); }};
    // Computed once when the file is read, so days_left and not_yet_valid describe that moment and
    // do not move with the clock.
    CertificateInfo info;
};

namespace {

const std::string REASON = "Documento emitido con Selloria";
// add_signature_placeholder appends a number to this name when the form already has a field called
// so.
const std::string FIELD_NAME = "Sello Selloria";
// Room in /Contents for a timestamp token: the TSA's signed answer with its own certificates.
constexpr std::size_t TIMESTAMP_ROOM = 16384;
// The placeholder /ByteRange: wide enough for any offset the patch writes.
constexpr long long BYTE_RANGE_PLACEHOLDER = 9999999999LL;

// The freeing function is part of the type, so these pointers can be built from a raw pointer
// alone. BioPtr stores its function instead and needs it passed at construction.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* pointer) const { Free(pointer); }
};
using Pkcs12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using TsReqPtr = std::unique_ptr<TS_REQ, Deleter<TS_REQ, TS_REQ_free>>;
using TsRespPtr = std::unique_ptr<TS_RESP, Deleter<TS_RESP, TS_RESP_free>>;
using TsVerifyPtr = std::unique_ptr<TS_VERIFY_CTX, Deleter<TS_VERIFY_CTX, TS_VERIFY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// Older PKCS#12 files (exported by browsers and older Windows) are encrypted with RC2 or 3DES
// under SHA-1, which OpenSSL 3 keeps in its legacy provider: load it beside the default one.
// The provider is unloaded when the program ends: loading it initialised OpenSSL first, so
// this runs before OpenSSL's own clean-up, which frees only what nobody holds.
class LegacyAlgorithms {
  public:
    // The last argument keeps OpenSSL's automatic loading of the default provider, which an
    // explicit load would otherwise switch off. When the legacy provider is absent the pointer is
    // null, the error is dropped, and files with current ciphers can still be read.
    LegacyAlgorithms() : provider_(OSSL_PROVIDER_try_load(nullptr, "legacy", 1)) {
        ERR_clear_error();
    }
    ~LegacyAlgorithms() {
        if (provider_ != nullptr)
            OSSL_PROVIDER_unload(provider_);
    }
    LegacyAlgorithms(const LegacyAlgorithms&) = delete;
    LegacyAlgorithms& operator=(const LegacyAlgorithms&) = delete;

  private:
    OSSL_PROVIDER* provider_;
};

void load_legacy_algorithms() {
    // A local static is built once, on the first call, even when several threads arrive together.
    static const LegacyAlgorithms loaded;
}

// Writes exactly two lower-case digits a byte, high half first: 0xAB becomes "ab". sign_in_place
// relies on that length when it fills the placeholder, which holds two digits for each reserved
// byte.
std::string to_hex(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
    }
    return text;
}

std::string der_of(X509* certificate) {
    // With a null pointer i2d_X509 allocates the buffer itself, so it has to be released with
    // OPENSSL_free after the copy. A certificate that cannot be encoded gives an empty string.
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate, &der);
    if (size <= 0)
        return {};
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return bytes;
}

// The hash runs over the whole DER certificate, so the same certificate gives the same 64 digits
// whichever file it came from. A failed digest gives an empty string.
std::string fingerprint_of(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1)
        return {};
    return to_hex(digest, size);
}

// A name's common name, or the whole name in RFC 2253 form when it has none.
std::string name_text(const X509_NAME* name) {
    // Starting at -1 searches from the first entry, so the first common name wins when there are
    // several. If its conversion to UTF-8 fails, the whole name below is used instead.
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index >= 0) {
        unsigned char* utf8 = nullptr;
        const int size =
            ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
        if (size >= 0) {
            std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(size));
            OPENSSL_free(utf8);
            return text;
        }
    }
    BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
    // Dropping the ESC_MSB flag keeps accented letters as UTF-8 instead of turning their bytes
    // into backslash escapes.
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    // The memory belongs to the BIO, so the text is copied out before the BIO is freed on return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Keeps the UTC calendar day and drops the time of day. A time that cannot be parsed gives an
// empty string.
std::string date_text(const ASN1_TIME* time) {
    std::tm parts{};
    if (ASN1_TIME_to_tm(time, &parts) != 1)
        return {};
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

CertificateInfo describe(X509* certificate) {
    CertificateInfo info;
    info.holder = name_text(X509_get_subject_name(certificate));
    info.issuer = name_text(X509_get_issuer_name(certificate));
    info.valid_from = date_text(X509_get0_notBefore(certificate));
    info.valid_until = date_text(X509_get0_notAfter(certificate));
    info.fingerprint = fingerprint_of(certificate);
    int days = 0;
    int seconds = 0;
    // The null start means now, and days and seconds carry the same sign. A certificate that
    // expired an hour ago gives 0 days and -3600 seconds, so one is taken off to make -1; one with
    // five hours left gives 0. That way a negative count means expired, the test Seal::load makes.
    if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(certificate)) == 1)
        info.days_left = days - (seconds < 0 ? 1 : 0);
    info.not_yet_valid = X509_cmp_current_time(X509_get0_notBefore(certificate)) > 0;
    // A certificate without the key usage extension is not restricted, so it counts as fit for
    // signing. With the extension, either of the two signing bits is enough.
    const bool has_key_usage = (X509_get_extension_flags(certificate) & EXFLAG_KUSAGE) != 0;
    info.valid_for_signing = !has_key_usage || (X509_get_key_usage(certificate) &
                                                (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) != 0;
    return info;
}

std::shared_ptr<Seal::Identity> read_identity(const fs::path& p12_file,
                                              const std::string& password) {
    // The older ciphers must be available before the MAC is verified and the contents are
    // decrypted.
    load_legacy_algorithms();
    const std::optional<std::string> content = config::read_file(p12_file);
    if (!content)
        throw SealError("No se pudo leer el archivo del certificado " + p12_file.string() + ".");
    const auto* cursor = reinterpret_cast<const unsigned char*>(content->data());
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(content->size())));
    if (!p12) {
        ERR_clear_error();
        throw SealError(
            "El archivo del certificado esta danado o no es un certificado PKCS#12 (.p12 o .pfx).");
    }
    // An empty password may have been made as "no password" (NULL) or as "".
    const bool password_fits =
        PKCS12_verify_mac(p12.get(), password.c_str(), static_cast<int>(password.size())) == 1 ||
        (password.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0) == 1);
    // The MAC is checked ahead of PKCS12_parse so that a wrong password gets its own message
    // instead of the general one for a damaged file or unsupported cipher. A file without a MAC
    // skips this test, and a wrong password then surfaces when the file is parsed.
    if (PKCS12_mac_present(p12.get()) && !password_fits) {
        ERR_clear_error();
        throw SealError("La contrasena del certificado no es correcta.");
    }
    auto identity = std::make_shared<Seal::Identity>();
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* chain = nullptr;
    const int parsed = PKCS12_parse(p12.get(), password.c_str(), &key, &certificate, &chain);
    // The three results get their owners before the return value is examined, so each throw below
    // releases whatever was handed out.
    identity->key.reset(key);
    identity->certificate.reset(certificate);
    identity->chain.reset(chain);
    ERR_clear_error();
    if (parsed != 1) {
        throw SealError(
            "No se pudo abrir el certificado: el archivo esta danado o usa un cifrado que no se "
            "admite.");
    }
    // Parsing also succeeds for a file that holds only certificates, so a result of 1 does not
    // prove that there is a key.
    if (!identity->key) {
        throw SealError(
            "El archivo del certificado no contiene la clave privada: exportelo de nuevo "
            "incluyendo la clave privada.");
    }
    if (!identity->certificate)
        throw SealError("El archivo del certificado no contiene ningun certificado.");
    // Compares the public half of the key with the one in the certificate. A mismatched pair would
    // otherwise fail only at the first signature.
    if (X509_check_private_key(identity->certificate.get(), identity->key.get()) != 1) {
        ERR_clear_error();
        throw SealError("La clave privada del archivo no corresponde a su certificado.");
    }
    identity->info = describe(identity->certificate.get());
    return identity;
}

// "D:20261216083257Z" for now.
std::string pdf_date_now() {
    // The trailing Z declares UTC, so the time is broken down as UTC and not as local time.
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    OPENSSL_gmtime(&now, &parts);  // gmtime_r where the system has it, and on Windows too
    char text[32];
    std::strftime(text, sizeof text, "D:%Y%m%d%H%M%SZ", &parts);
    return text;
}

// The bytes reserved for the DER signature: the certificates it carries, the signature value,
// the signed attributes and the structure around them, and a timestamp token when there is one.
std::size_t contents_room(const Seal::Identity& identity, bool timestamped) {
    // Example: a certificate of 1200 bytes, a chain of 1300 and a 2048-bit RSA key (256 bytes)
    // give 1200 + 1300 + 512 + 2048 = 5060, rounded up to 5120. With a timestamp the sum is 21444,
    // rounded up to 21504.
    std::size_t size = der_of(identity.certificate.get()).size();
    for (int i = 0; identity.chain && i < sk_X509_num(identity.chain.get()); ++i)
        size += der_of(sk_X509_value(identity.chain.get(), i)).size();
    // EVP_PKEY_get_size is the largest signature the key can make; twice that plus 2048 covers the
    // signature value, the attributes and the wrapping.
    size += 2 * static_cast<std::size_t>(EVP_PKEY_get_size(identity.key.get())) + 2048;
    if (timestamped)
        size += TIMESTAMP_ROOM;
    return (size + 1023) / 1024 * 1024;
}

// The signature dictionary with placeholders, its invisible field and widget on the first page,
// and the form that lists the field.
void add_signature_placeholder(QPDF& pdf, const fs::path& pdf_path,
                               const CertificateInfo& certificate, std::size_t room) {
    // Must run before the file is written, since sign_in_place can only overwrite bytes that
    // already exist. The document is changed in memory here; write_pdf turns the placeholders into
    // bytes.
    std::vector<QPDFPageObjectHelper> pages = input_pages(pdf, pdf_path);
    if (pages.empty())
        throw StageError("El documento " + pdf_path.string() + " no tiene paginas.");
    // /Contents holds room zero bytes, which come out in the file as a run of 2 * room hex zeros,
    // the pattern sign_in_place looks for. The three long numbers in /ByteRange reserve enough
    // characters for the real offsets.
    QPDFObjectHandle signature = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary({
        {"/Type", QPDFObjectHandle::newName("/Sig")},
        {"/Filter", QPDFObjectHandle::newName("/Adobe.PPKLite")},
        {"/SubFilter", QPDFObjectHandle::newName("/ETSI.CAdES.detached")},
        {"/ByteRange",
         QPDFObjectHandle::newArray({QPDFObjectHandle::newInteger(0),
                                     QPDFObjectHandle::newInteger(BYTE_RANGE_PLACEHOLDER),
                                     QPDFObjectHandle::newInteger(BYTE_RANGE_PLACEHOLDER),
                                     QPDFObjectHandle::newInteger(BYTE_RANGE_PLACEHOLDER)})},
        {"/Contents", QPDFObjectHandle::newString(std::string(room, '\0'))},
        {"/Reason", QPDFObjectHandle::newUnicodeString(REASON)},
        {"/Name", QPDFObjectHandle::newUnicodeString(certificate.holder)},
        {"/M", QPDFObjectHandle::newString(pdf_date_now())},
    }));

    QPDFObjectHandle root = pdf.getRoot();
    QPDFObjectHandle form = root.getKey("/AcroForm");
    // An existing form is kept and extended, so fields that the document already has survive.
    // Otherwise a new one is hung on the document root.
    if (!form.isDictionary()) {
        form = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
        root.replaceKey("/AcroForm", form);
    }
    QPDFObjectHandle fields = form.getKey("/Fields");
    if (!fields.isArray()) {
        // Object handles share the underlying array, so the field appended further down also lands
        // in the form.
        fields = QPDFObjectHandle::newArray();
        form.replaceKey("/Fields", fields);
    }
    // A field name the form does not use yet.
    std::set<std::string> used;
    // Collects the names from the top level of the form only, as UTF-8 text, the same encoding as
    // FIELD_NAME. Entries without a text name are passed over.
    for (QPDFObjectHandle& field : fields.aitems()) {
        if (field.isDictionary() && field.getKey("/T").isString())
            used.insert(field.getKey("/T").getUTF8Value());
    }
    std::string name = FIELD_NAME;
    // Numbering starts at 2: if the plain name is taken, the new field gets the suffix " 2", and
    // if that is taken too, " 3".
    for (int number = 2; used.contains(name); ++number)
        name = FIELD_NAME + " " + std::to_string(number);

    QPDFObjectHandle page = pages.front().getObjectHandle();
    // Field and widget in one dictionary; a zero rectangle makes it invisible, printed and locked.
    QPDFObjectHandle field = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary({
        {"/FT", QPDFObjectHandle::newName("/Sig")},
        {"/T", QPDFObjectHandle::newUnicodeString(name)},
        {"/V", signature},
        {"/Type", QPDFObjectHandle::newName("/Annot")},
        {"/Subtype", QPDFObjectHandle::newName("/Widget")},
        {"/Rect", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, 0, 0))},
        {"/F", QPDFObjectHandle::newInteger(132)},
        {"/P", page},
    }));
    // The same indirect object is listed twice, here as a form field and below as an annotation of
    // the page. The form list makes it a field of the document, and the page list attaches its
    // widget to the page.
    fields.appendItem(field);
    // The value is the sum of two PDF flags: 1 says that the document holds signatures, 2 that
    // later changes must be appended so the signed bytes stay as they are.
    form.replaceKey("/SigFlags", QPDFObjectHandle::newInteger(3));
    QPDFObjectHandle annotations = page.getKey("/Annots");
    if (!annotations.isArray()) {
        annotations = QPDFObjectHandle::newArray();
        page.replaceKey("/Annots", annotations);
    }
    annotations.appendItem(field);
}

// DER length octets.
std::string der_length(std::size_t size) {
    // A size below 128 is its own single octet. A larger one is written high byte first after an
    // octet that counts the bytes: 300 is 0x012C and becomes 82 01 2C.
    if (size < 0x80)
        return std::string(1, static_cast<char>(size));
    std::string octets;
    for (; size > 0; size >>= 8)
        octets.insert(octets.begin(), static_cast<char>(size & 0xff));
    return std::string(1, static_cast<char>(0x80 | octets.size())) + octets;
}

// Signs the signer info's signed attributes again, as a DER SET OF (sorted encodings). OpenSSL
// always adds a signingTime when it signs; a PAdES signature must not carry one (the signing
// time is the dictionary's /M), so it is removed and the signature made here.
void sign_without_signing_time(CMS_SignerInfo* signer_info, EVP_PKEY* key) {
    const int index = CMS_signed_get_attr_by_NID(signer_info, NID_pkcs9_signingTime, -1);
    // CMS_signed_delete_attr unlinks the attribute and hands it to the caller, so it is freed
    // here.
    if (index >= 0)
        X509_ATTRIBUTE_free(CMS_signed_delete_attr(signer_info, index));
    std::vector<std::string> encodings;
    for (int i = 0; i < CMS_signed_get_attr_count(signer_info); ++i) {
        unsigned char* der = nullptr;
        const int size = i2d_X509_ATTRIBUTE(CMS_signed_get_attr(signer_info, i), &der);
        if (size <= 0)
            throw SealError("No se pudo preparar la firma del documento.");
        encodings.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
        OPENSSL_free(der);
    }
    // DER orders the members of a set by their encoded bytes, a shorter one first when it is a
    // prefix of the other. A verifier encodes the attributes this way again, so another order
    // would give other bytes and the signature would not match.
    std::sort(encodings.begin(), encodings.end(), [](const std::string& a, const std::string& b) {
        const int order = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
        return order != 0 ? order < 0 : a.size() < b.size();
    });
    std::string content;
    for (const std::string& encoding : encodings)
        content += encoding;
    // 0x31 is the tag of a SET. CMS signs the attributes under this tag, although the message
    // itself stores them under a context-specific one.
    const std::string attributes = "\x31" + der_length(content.size()) + content;

    MdCtxPtr context(EVP_MD_CTX_new());
    std::size_t size = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(attributes.data());
    // The call with a null output only asks for the largest possible size. The second call writes
    // the signature and sets size to its real length, which can be shorter for ECDSA, so size and
    // not value.size() is stored below.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &size, data, attributes.size()) != 1)
        throw SealError("No se pudo firmar el documento con el certificado.");
    std::vector<unsigned char> value(size);
    if (EVP_DigestSign(context.get(), value.data(), &size, data, attributes.size()) != 1)
        throw SealError("No se pudo firmar el documento con el certificado.");
    // The signature string belongs to signer_info; setting it copies the new value over the one
    // that CMS_SignerInfo_sign left there.
    ASN1_STRING_set(CMS_SignerInfo_get0_signature(signer_info), value.data(),
                    static_cast<int>(size));
    // OpenSSL encodes the attributes itself for this check, so it also proves that the bytes
    // assembled above by hand match its own encoding.
    if (CMS_SignerInfo_verify(signer_info) != 1)
        throw SealError("La firma hecha con el certificado no se pudo comprobar.");
}

// The roots a timestamp authority's chain must lead to: those of ca_file, or the system's.
X509_STORE* timestamp_roots(const fs::path& ca_file) {
    // The caller receives ownership of the store. timestamp_token passes it on to its verification
    // context, which frees it. An empty ca_file selects the system's roots.
    X509_STORE* store = X509_STORE_new();
    const bool loaded =
        store != nullptr &&
        (ca_file.empty() ? add_system_roots(store)
                         // OpenSSL reads a name as UTF-8 on Windows, as bytes elsewhere.
                         : X509_STORE_load_file(store, ca_file.string().c_str()) == 1);
    if (!loaded) {
        X509_STORE_free(store);
        ERR_clear_error();
        throw SealError(
            "No se pudieron leer los certificados de confianza para el sello de tiempo" +
            (ca_file.empty() ? std::string(".") : " en " + ca_file.string() + "."));
    }
    return store;
}

// The timestamp token of the signature value from service, verified against the query, and its
// signer against the trusted roots (as a timestamp authority).
std::string timestamp_token(const ASN1_OCTET_STRING* signature, const TimestampService& service,
                            const fs::path& trust) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // What gets timestamped is the hash of the signature value, not of the document, which shows
    // that this very signature existed at that time.
    SHA256(ASN1_STRING_get0_data(signature),
           static_cast<std::size_t>(ASN1_STRING_length(signature)), digest);
    TsReqPtr query(TS_REQ_new());
    TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
    X509_ALGOR* algorithm = X509_ALGOR_new();
    X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
    // The TS setters copy what they receive, so the imprint, the algorithm and the nonce are each
    // freed here once the query has its own copy.
    TS_MSG_IMPRINT_set_algo(imprint, algorithm);
    TS_MSG_IMPRINT_set_msg(imprint, digest, sizeof digest);
    TS_REQ_set_version(query.get(), 1);
    TS_REQ_set_msg_imprint(query.get(), imprint);
    // Asks the authority to include its certificate in the token. PKCS7_verify below is given no
    // certificates of its own and depends on finding it there.
    TS_REQ_set_cert_req(query.get(), 1);
    TS_MSG_IMPRINT_free(imprint);
    X509_ALGOR_free(algorithm);
    unsigned char nonce_bytes[8];
    RAND_bytes(nonce_bytes, sizeof nonce_bytes);
    // Clearing the top bit keeps the number below 2^63, so its DER form needs no leading zero
    // byte. The random nonce ties the answer to this query: an answer to an earlier one fails the
    // nonce check.
    nonce_bytes[0] &= 0x7f;
    ASN1_INTEGER* nonce = ASN1_INTEGER_new();
    BIGNUM* nonce_number = BN_bin2bn(nonce_bytes, sizeof nonce_bytes, nullptr);
    BN_to_ASN1_INTEGER(nonce_number, nonce);
    BN_free(nonce_number);
    TS_REQ_set_nonce(query.get(), nonce);
    ASN1_INTEGER_free(nonce);
    unsigned char* query_der = nullptr;
    const int query_size = i2d_TS_REQ(query.get(), &query_der);
    std::string query_bytes(reinterpret_cast<char*>(query_der),
                            static_cast<std::size_t>(query_size));
    OPENSSL_free(query_der);

    std::string answer;
    try {
        // A standard exception from the service is turned into a SealError that keeps its text, so
        // callers handle one kind of failure for the seal.
        answer = service(query_bytes);
    } catch (const std::exception& error) {
        throw SealError(std::string("No se pudo obtener el sello de tiempo: ") + error.what());
    }
    const auto* cursor = reinterpret_cast<const unsigned char*>(answer.data());
    TsRespPtr response(d2i_TS_RESP(nullptr, &cursor, static_cast<long>(answer.size())));
    if (!response) {
        ERR_clear_error();
        throw SealError("El servicio de sello de tiempo dio una respuesta que no se puede leer.");
    }
    const long status =
        ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(response.get())));
    // Both granted states carry a token, so only other values stop here, with the number in the
    // message for diagnosis.
    if (status != TS_STATUS_GRANTED && status != TS_STATUS_GRANTED_WITH_MODS) {
        throw SealError("El servicio de sello de tiempo rechazo la solicitud (estado " +
                        std::to_string(status) + ").");
    }
    TsVerifyPtr verify(TS_REQ_to_TS_VERIFY_CTX(query.get(), nullptr));
    TS_VERIFY_CTX_set_flags(verify.get(), TS_VFY_VERSION | TS_VFY_IMPRINT | TS_VFY_NONCE);
    // The token is a part of response and is not freed separately; response has to outlive its
    // last use at the end.
    PKCS7* token = TS_RESP_get_token(response.get());
    // This first pass checks that the token answers the query and that its signature holds;
    // PKCS7_NOVERIFY leaves out the certificate chain. The chain is checked in a second pass so
    // that a wrong token and an untrusted authority give different messages.
    if (!verify || token == nullptr || TS_RESP_verify_response(verify.get(), response.get()) != 1 ||
        PKCS7_verify(token, nullptr, nullptr, nullptr, nullptr, PKCS7_NOVERIFY) != 1) {
        ERR_clear_error();
        throw SealError(
            "El sello de tiempo recibido no corresponde a la firma o su firma no es valida.");
    }
    // Its signer: a chain to a trusted root, for timestamps (extendedKeyUsage timeStamping).
    TsVerifyPtr chained(TS_REQ_to_TS_VERIFY_CTX(query.get(), nullptr));
    if (!chained)
        throw SealError("No se pudo comprobar el sello de tiempo.");
    TS_VERIFY_CTX_set_flags(chained.get(),
                            TS_VFY_SIGNATURE | TS_VFY_VERSION | TS_VFY_IMPRINT | TS_VFY_NONCE);
    // The context takes ownership of the store, so there is no free for it here.
    TS_VERIFY_CTX_set_store(chained.get(), timestamp_roots(trust));
    if (TS_RESP_verify_response(chained.get(), response.get()) != 1) {
        ERR_clear_error();
        throw SealError(
            "El sello de tiempo no lo firmo una autoridad de sellos de tiempo de confianza: su "
            "certificado no lleva a un certificado raiz de confianza o no sirve para sellos de "
            "tiempo.");
    }
    unsigned char* token_der = nullptr;
    // Only the token is returned, not the whole response: the signature attribute holds the token
    // without the status around it.
    const int token_size = i2d_PKCS7(token, &token_der);
    std::string token_bytes(reinterpret_cast<char*>(token_der),
                            static_cast<std::size_t>(token_size));
    OPENSSL_free(token_der);
    return token_bytes;
}

// The DER CMS signature over content whose SHA-256 is digest: detached, the signer's chain,
// ESS signing-certificate-v2, no signingTime, and the timestamp token when a service is given.
// The signed attributes are set here as CMS_final would set them (content type, message
// digest), so the content is hashed once, here; OpenSSL's own signing step still runs first,
// for the algorithm identifiers it fills in.
std::string cms_signature(const Seal::Identity& identity, const unsigned char* digest,
                          unsigned int digest_size, const TimestampService& timestamp,
                          const fs::path& trust) {
    // CMS_PARTIAL leaves the structure open, so attributes can still be added before signing.
    // CMS_DETACHED keeps the document's bytes out of the message, and CMS_BINARY prevents any
    // line-ending conversion.
    const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
    CmsPtr cms(CMS_sign(nullptr, nullptr, identity.chain.get(), nullptr, flags));
    // The signer info belongs to cms and must not be freed. A failed CMS_sign gives a null one,
    // which the next test catches together with the other failures.
    CMS_SignerInfo* signer_info =
        cms ? CMS_add1_signer(cms.get(), identity.certificate.get(), identity.key.get(),
                              EVP_sha256(), CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP | CMS_CADES)
            : nullptr;
    // The conditions run from left to right and their order matters: both attributes have to be in
    // place before CMS_SignerInfo_sign encodes and signs them.
    if (signer_info == nullptr ||
        CMS_signed_add1_attr_by_NID(signer_info, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                    CMS_get0_eContentType(cms.get()), -1) != 1 ||
        CMS_signed_add1_attr_by_NID(signer_info, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING,
                                    digest, static_cast<int>(digest_size)) != 1 ||
        CMS_SignerInfo_sign(signer_info) != 1) {
        ERR_clear_error();
        throw SealError("No se pudo firmar el documento con el certificado.");
    }
    sign_without_signing_time(signer_info, identity.key.get());
    // The token covers the signature value, so it is requested only after
    // sign_without_signing_time has set the final one. It goes in as an unsigned attribute, which
    // the signature does not cover, so adding it leaves the signature valid.
    if (timestamp) {
        const std::string token =
            timestamp_token(CMS_SignerInfo_get0_signature(signer_info), timestamp, trust);
        if (CMS_unsigned_add1_attr_by_NID(signer_info, NID_id_smime_aa_timeStampToken,
                                          V_ASN1_SEQUENCE, token.data(),
                                          static_cast<int>(token.size())) != 1)
            throw SealError("No se pudo anadir el sello de tiempo a la firma.");
    }
    unsigned char* der = nullptr;
    const int size = i2d_CMS_ContentInfo(cms.get(), &der);
    if (size <= 0)
        throw SealError("No se pudo firmar el documento con el certificado.");
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return bytes;
}

// The signature, timestamp included, is larger than the room the file has for it.
struct RoomTooSmall {
    // Counted in bytes of DER, not in hex digits. The type has no base class, so a handler for
    // std::exception does not catch it; protect_and_seal_pdf does, and uses the number to size its
    // second attempt.
    std::size_t needed;
};

// Fills the placeholders of the file that the writer produced: the byte range, then the
// signature of everything but /Contents' value. Only those bytes are rewritten. Throws
// RoomTooSmall when the signature does not fit.
void sign_in_place(const fs::path& pdf_path, const Seal::Identity& identity, std::size_t room,
                   const TimestampService& timestamp, const fs::path& trust) {
    const std::string failed = "No se pudo firmar el archivo " + pdf_path.string();
    std::optional<std::string> file = config::read_file(pdf_path);
    if (!file)
        throw StageError(failed);
    // A room of 5120 bytes makes a pattern of 10240 zeros between angle brackets, 10242 characters
    // in all. It must occur exactly once; with a second match there would be no telling which one
    // belongs to the signature.
    const std::string placeholder = "<" + std::string(2 * room, '0') + ">";
    const std::size_t contents = file->find(placeholder);
    if (contents == std::string::npos ||
        file->find(placeholder, contents + placeholder.size()) != std::string::npos)
        throw StageError(failed + ": no se encontro el espacio de la firma.");
    // The search runs backwards from the placeholder to find the /ByteRange of the same
    // dictionary. The limit of 200 bytes below rejects one that lies further away and belongs to
    // some other object.
    const std::size_t range_key = file->rfind("/ByteRange", contents);
    const std::size_t open =
        range_key == std::string::npos ? range_key : file->find('[', range_key);
    const std::size_t close = open == std::string::npos ? open : file->find(']', open);
    if (close == std::string::npos || close > contents || contents - range_key > 200)
        throw StageError(failed + ": no se encontro el espacio de la firma.");

    const std::size_t after = contents + placeholder.size();
    // Example: a placeholder at 5000 with 10242 characters ends at 15242, and in a file of 20000
    // bytes the range becomes 0 5000 15242 4758. The offsets leave out the angle brackets as well
    // as the digits between them.
    std::string range = " 0 " + std::to_string(contents) + " " + std::to_string(after) + " " +
                        std::to_string(file->size() - after);
    const std::size_t slot = close - open - 1;
    if (range.size() > slot)
        throw StageError(failed + ": no se encontro el espacio de la firma.");
    // Padding with spaces keeps the array at its old width. A changed width would move every later
    // byte and make the offsets just computed wrong.
    range.resize(slot, ' ');
    // The range lies inside the signed bytes, so it has to be filled in before hashing; the digest
    // is taken from the patched copy in memory.
    file->replace(open + 1, slot, range);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    MdCtxPtr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), file->data(), contents) != 1 ||
        EVP_DigestUpdate(context.get(), file->data() + after, file->size() - after) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &digest_size) != 1)
        throw SealError("No se pudo firmar el documento con el certificado.");
    const std::string signature = cms_signature(identity, digest, digest_size, timestamp, trust);
    // Tested before the file is opened for writing, so a signature that is too large leaves the
    // file with its placeholders untouched.
    if (signature.size() > room)
        throw RoomTooSmall{signature.size()};
    const auto* bytes = reinterpret_cast<const unsigned char*>(signature.data());
    // A signature shorter than the room leaves the remaining zeros behind it. They do no harm to a
    // reader, as the DER structure states its own length.
    const std::string hex = to_hex(bytes, signature.size());

    // Opening for both reading and writing keeps the existing content; output mode alone would
    // empty the file.
    std::fstream out(pdf_path, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(open + 1));
    out.write(range.data(), static_cast<std::streamsize>(range.size()));
    out.seekp(static_cast<std::streamoff>(contents + 1));
    out.write(hex.data(), static_cast<std::streamsize>(hex.size()));
    // Closing flushes the last bytes, and a failure in opening, seeking or writing stays recorded
    // in the stream, so one test afterwards covers them all.
    out.close();
    if (!out)
        throw StageError(failed);
}

}  // namespace

CertificateInfo read_certificate(const fs::path& p12_file, const std::string& password) {
    // Returns a copy of the description and lets go of the key. Expired or unsuitable certificates
    // are described too; Seal::load is the one that refuses them.
    return read_identity(p12_file, password)->info;
}

Seal Seal::load(const fs::path& p12_file, const std::string& password) {
    Seal seal;
    seal.identity_ = read_identity(p12_file, password);
    const CertificateInfo& info = seal.identity_->info;
    // The day count is backed by a direct comparison with the clock, so the refusal does not rest
    // on the count alone.
    if (info.days_left < 0 ||
        X509_cmp_current_time(X509_get0_notAfter(seal.identity_->certificate.get())) < 0)
        throw SealError("El certificado de " + info.holder + " vencio el " + info.valid_until +
                        ".");
    if (info.not_yet_valid)
        throw SealError("El certificado de " + info.holder + " no es valido hasta el " +
                        info.valid_from + ".");
    if (!info.valid_for_signing)
        throw SealError("El certificado de " + info.holder +
                        " no sirve para firmar documentos: su uso de clave no incluye la firma "
                        "digital.");
    // Told now, when the certificate is chosen, rather than at the first document's signature.
    const int kind = EVP_PKEY_get_base_id(seal.identity_->key.get());
    // The signature is made over a SHA-256 digest with plain RSA or ECDSA. Other kinds, Ed25519
    // and RSA-PSS keys among them, have identifiers of their own and are refused here.
    if (kind != EVP_PKEY_RSA && kind != EVP_PKEY_EC) {
        const char* name = OBJ_nid2sn(kind);
        throw SealError("El certificado de " + info.holder + " usa una clave " +
                        (name != nullptr ? std::string(name) + " " : std::string()) +
                        "con la que el sello no puede firmar: use un certificado con clave RSA o "
                        "ECDSA.");
    }
    return seal;
}

const CertificateInfo& Seal::certificate() const {
    // The reference points into the identity, so it is valid only while a seal holding that
    // identity exists.
    return identity_->info;
}

fs::path protect_and_seal_pdf(const fs::path& pdf_path, const std::string& password,
                              const Seal& seal, const std::optional<fs::path>& output_path) {
    const fs::path output = resolve_output_path(pdf_path, output_path, "_protected");
    std::size_t room = contents_room(*seal.identity_, seal.timestamped());
    // A timestamp authority's answer may be larger than the room made for it: the file is then
    // written again with room for that answer, and signed (and timestamped) once more.
    for (int attempt = 1;; ++attempt) {
        // Each attempt starts again from the input because the writer takes over the document. The
        // order is fixed: placeholders, then the encrypted write, then the signature, which has to
        // cover the bytes as they finally stand in the file.
        std::unique_ptr<QPDF> pdf = open_input_pdf(pdf_path);
        add_signature_placeholder(*pdf, pdf_path, seal.identity_->info, room);
        write_pdf(std::move(pdf), output, password);
        try {
            sign_in_place(output, *seal.identity_, room, seal.timestamp_, seal.timestamp_trust_);
            return output;
        } catch (const RoomTooSmall& too_small) {
            remove_quietly(output);
            // The second attempt is the last, so a signature that keeps growing cannot loop for
            // ever. For a first result of 25000 bytes the new room is 25000 + 4096 = 29096,
            // rounded up to 29696.
            if (attempt == 2)
                throw SealError(
                    "La firma del certificado no cabe en el espacio reservado del documento.");
            // The next answer differs a little (its time, its serial number): some room spare.
            room = (too_small.needed + 4096 + 1023) / 1024 * 1024;
        } catch (...) {
            // The output may exist without a signature at this point, so it is removed before the
            // error goes on unchanged.
            remove_quietly(output);
            throw;
        }
    }
}

SealCheck check_seal(std::string_view pdf) {
    SealCheck check;
    // Takes the last /ByteRange in the file. Without one the result is returned with its default
    // state.
    const std::size_t key = pdf.rfind("/ByteRange");
    if (key == std::string_view::npos)
        return check;
    // From here on each early return reports invalid; only the comparison at the end sets another
    // state.
    check.state = SealState::invalid;

    // [ a b c d ]
    std::size_t position = pdf.find('[', key);
    const std::size_t close =
        position == std::string_view::npos ? position : pdf.find(']', position);
    if (close == std::string_view::npos || close - key > 200)
        return check;
    long long range[4];
    ++position;
    for (long long& number : range) {
        // from_chars does not skip blanks, so they are stepped over here, including the extra ones
        // that sign_in_place pads with.
        while (position < close && pdf[position] == ' ')
            ++position;
        const auto parsed = std::from_chars(pdf.data() + position, pdf.data() + close, number);
        if (parsed.ec != std::errc() || number < 0)
            return check;
        position = static_cast<std::size_t>(parsed.ptr - pdf.data());
    }
    const auto size = static_cast<long long>(pdf.size());
    const long long gap_begin = range[1];
    const long long gap_end = range[2];
    // The bounds are tested before the two characters are read, so the indexes stay inside the
    // file. The last length is compared by subtraction, since adding a huge number from the file
    // could overflow. The gap runs from the opening bracket to just past the closing one and must
    // hold at least one digit.
    if (range[0] != 0 || gap_begin <= 0 || gap_end <= gap_begin + 2 || gap_end > size ||
        range[3] > size - gap_end || pdf[gap_begin] != '<' || pdf[gap_end - 1] != '>')
        return check;

    // The signature's hex digits, then its DER.
    std::string der;
    der.reserve(static_cast<std::size_t>(gap_end - gap_begin) / 2);
    const long long digits = gap_end - gap_begin - 2;
    if (digits % 2 != 0)
        return check;
    for (long long i = gap_begin + 1; i < gap_end - 1; i += 2) {
        unsigned value = 0;
        const auto parsed = std::from_chars(pdf.data() + i, pdf.data() + i + 2, value, 16);
        // The end pointer is checked as well, because a pair such as "4g" parses successfully
        // after one digit.
        if (parsed.ec != std::errc() || parsed.ptr != pdf.data() + i + 2)
            return check;
        der.push_back(static_cast<char>(value));
    }
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    // Zero bytes left over from the padding may follow the structure; decoding stops at the length
    // that the DER states.
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
    STACK_OF(CMS_SignerInfo)* signers = cms ? CMS_get0_SignerInfos(cms.get()) : nullptr;
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1) {
        ERR_clear_error();
        return check;
    }
    CMS_SignerInfo* signer_info = sk_CMS_SignerInfo_value(signers, 0);
    // Links the signer info to its certificate among those carried in the message; without this
    // step the signer pointer fetched below stays null.
    CMS_set1_signers_certs(cms.get(), nullptr, 0);
    X509* signer = nullptr;
    X509_ALGOR* digest_algorithm = nullptr;
    CMS_SignerInfo_get0_algs(signer_info, nullptr, &signer, &digest_algorithm, nullptr);
    if (signer == nullptr) {
        ERR_clear_error();
        return check;
    }
    // Filled in before the signature is verified, so a result marked invalid can still name a
    // signer.
    check.signer = name_text(X509_get_subject_name(signer));
    check.fingerprint = fingerprint_of(signer);
    check.timestamped =
        CMS_unsigned_get_attr_by_NID(signer_info, NID_id_smime_aa_timeStampToken, -1) >= 0;
    // The position -3 accepts the message digest only when there is exactly one such attribute
    // with exactly one value, and gives null otherwise.
    const auto* signed_digest = static_cast<const ASN1_OCTET_STRING*>(CMS_signed_get0_data_by_OBJ(
        signer_info, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
    const EVP_MD* digest_type =
        digest_algorithm ? EVP_get_digestbyobj(digest_algorithm->algorithm) : nullptr;
    // This proves that the signed attributes, the stored digest among them, match the signer's
    // key. It says nothing about the document's bytes, which are hashed and compared next.
    if (CMS_SignerInfo_verify(signer_info) != 1 || signed_digest == nullptr ||
        digest_type == nullptr) {
        ERR_clear_error();
        return check;
    }

    MdCtxPtr context(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (!context || EVP_DigestInit_ex(context.get(), digest_type, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), pdf.data(), static_cast<std::size_t>(gap_begin)) != 1 ||
        EVP_DigestUpdate(context.get(), pdf.data() + gap_end, static_cast<std::size_t>(range[3])) !=
            1 ||
        EVP_DigestFinal_ex(context.get(), digest, &digest_size) != 1) {
        ERR_clear_error();
        return check;
    }
    // The lengths are compared first so that memcmp never reads past the stored digest.
    const bool same_digest =
        static_cast<int>(digest_size) == ASN1_STRING_length(signed_digest) &&
        std::memcmp(digest, ASN1_STRING_get0_data(signed_digest), digest_size) == 0;
    // The signed ranges must also reach the end of the file. If 500 bytes are appended to a signed
    // file of 20000, the digest still matches but 15242 + 4758 = 20000 is not 20500, so the state
    // is modified.
    check.state =
        same_digest && gap_end + range[3] == size ? SealState::intact : SealState::modified;
    return check;
}

}  // namespace pdf_processor
