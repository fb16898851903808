/*
 * Exercises the signing of password-protected PDFs end to end: a certificate file is loaded into a
 * seal, a QR-stamped PDF is protected and sealed with it, and the output is judged both by outside
 * tools (pdfsig, qpdf, the openssl command) and by the program's own check. Helpers cut the
 * signature and the bytes it covers out of the finished file, so the cryptography is verified
 * without the code that made it. The refusal tests take tables of bad certificates, keys and
 * timestamp answers and match part of the error text. Tests work in temporary folders and share
 * only the constants at the top.
 */
#include "pdf_processor/seal.h"

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/pkcs7.h>
#include <openssl/sha.h>
#include <openssl/ts.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "pdf_processor/pdf_processor.h"
#include "seal_fixture.h"
#include "stamp_reader.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using pdf_processor::SealState;
using test_support::run_command;

// The PDF password and the certificate password differ, so passing one where the other belongs
// makes the opening fail instead of going unnoticed.
const std::string PASSWORD = "clave-del-pdf";
const std::string P12_PASSWORD = "clave del certificado";
const std::string LINK = "https://drive.google.com/file/d/sello123/view?usp=sharing";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The signature's DER and the bytes it covers, read from the file by its /ByteRange as a
// verifier outside the program would.
struct SignedParts {
    // May end in zero bytes when the room reserved in the file is larger than the signature. DER
    // carries its own length, so a decoder stops before them.
    std::string der;
    std::string covered;
};

// The range gives two covered stretches with a gap between them, and the gap holds the signature
// as hex between angle brackets. If no range is found, the expectation records the failure and the
// early return gives empty parts, so the numbers are never read from an empty match.
SignedParts signed_parts(const std::string& pdf) {
    std::smatch match;
    const std::regex range(R"(/ByteRange\s*\[\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*\])");
    EXPECT_TRUE(std::regex_search(pdf, match, range));
    if (match.empty())
        return {};
    // The first number is matched but not used, since the first stretch is cut from offset 0. With
    // [0 100 120 50], b is 100, c is 120 and d is 50: bytes 0 to 99 and 120 to 169 are covered,
    // and the 20 bytes from 100 to 119 are the gap.
    const std::size_t b = std::stoul(match[2]), c = std::stoul(match[3]), d = std::stoul(match[4]);
    // Covering the whole file means the second stretch ends exactly at the last byte; a smaller
    // sum would leave a tail that could change without breaking the digest.
    EXPECT_EQ(c + d, pdf.size()) << "the range does not reach the end";
    SignedParts parts;
    parts.covered = pdf.substr(0, b) + pdf.substr(c, d);
    // Drops the opening and closing brackets. In the example above the gap of 20 bytes leaves 18
    // hex digits, from offset 101 to 118, which decode to 9 bytes.
    const std::string hex = pdf.substr(b + 1, c - b - 2);
    // Two digits make one byte; the bound i + 1 keeps substr from taking half a pair at the end. A
    // character that is not hex at the start of a pair makes stoi throw, which fails the test.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        parts.der.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return parts;
}

// A two-page PDF with the QR code stamp, as the pipeline hands it to protection.
fs::path stamped_input(const fs::path& folder) {
    const fs::path plain = folder / "plano.pdf";
    // Two pages of different sizes in points, Letter and A4. The page count of 2 is checked again
    // on the sealed output.
    test_support::make_test_pdf(plain, {{0, 0, 612, 792}, {0, 0, 595, 842}});
    return pdf_processor::insert_qr_into_pdf(plain, pdf_processor::generate_qr_image(LINK),
                                             folder / "con_qr.pdf");
}

TEST(SealStage, SignsInsideTheProtectedFileAsAnOutsideVerifierSees) {
    struct Case {
        const char* name;
        bool chain;
        bool object_streams;  // the input keeps its objects in object streams
    };
    // The folder is created inside the loop, so the cases can reuse the same file names without
    // seeing each other's output.
    for (const Case& c : {Case{"autofirmado", false, false}, Case{"cadena", true, false},
                          Case{"flujos de objetos", false, true}}) {
        SCOPED_TRACE(c.name);
        test_support::TemporaryDirectory folder;
        const fs::path p12 = folder.path() / "firma.p12";
        fs::path trust = folder.path() / "confianza.pem";
        if (c.chain) {
            const seal_fixture::Chain chain = seal_fixture::make_chain();
            // The p12 carries the intermediate and the root, but the trust file gets only the
            // root. The openssl verification below can therefore succeed only if the signature
            // itself brings the intermediate along.
            seal_fixture::write_p12(p12, P12_PASSWORD, chain.signer_key, chain.signer,
                                    {chain.intermediate, chain.root});
            seal_fixture::write_pem(trust, chain.root.get());
        } else {
            const auto key = seal_fixture::shared_key();
            const auto certificate = seal_fixture::make_certificate(key, {});
            seal_fixture::write_p12(p12, P12_PASSWORD, key, certificate);
            // A self-signed certificate is its own root, so it serves as the trust file as well.
            seal_fixture::write_pem(trust, certificate.get());
        }
        fs::path input = stamped_input(folder.path());
        if (c.object_streams) {
            const fs::path packed = folder.path() / "comprimido.pdf";
            // Stops the test here on failure, because the steps below would otherwise work on a
            // file that does not exist.
            ASSERT_EQ(
                run_command({"qpdf", "--object-streams=generate", input.string(), packed.string()})
                    .exit_code,
                0);
            input = packed;
        }
        const pdf_processor::Seal seal = pdf_processor::Seal::load(p12, P12_PASSWORD);
        const fs::path output = folder.path() / "final.pdf";
        EXPECT_EQ(pdf_processor::protect_and_seal_pdf(input, PASSWORD, seal, output), output);
        // The same input protected without a seal. It is the baseline for the size comparison and
        // the example of a file the check must call unsealed.
        const fs::path unsealed = pdf_processor::protect_pdf_with_password(
            input, PASSWORD, folder.path() / "sin_sello.pdf");

        // poppler: valid, the whole file, the holder, the reason, CAdES with SHA-256.
        const auto shown = run_command({"pdfsig", "-upw", PASSWORD, output.string()});
        // A failed run prints both streams of the tool, since the output alone may be empty when
        // pdfsig cannot open the file.
        EXPECT_EQ(shown.exit_code, 0) << shown.output << shown.error;
        EXPECT_TRUE(contains(shown.output, "Signature Validation: Signature is Valid."))
            << shown.output;
        EXPECT_TRUE(contains(shown.output, "Total document signed")) << shown.output;
        EXPECT_TRUE(
            contains(shown.output, "Signer Certificate Common Name: Maria Jose Perez Nunez"))
            << shown.output;
        EXPECT_TRUE(contains(shown.output, "Signature Type: ETSI.CAdES.detached")) << shown.output;
        EXPECT_TRUE(contains(shown.output, "Signing Hash Algorithm: SHA-256")) << shown.output;

        // Still AES-256 revision 6, and nothing opens without the password.
        const auto encryption =
            run_command({"qpdf", "--show-encryption", "--password=" + PASSWORD, output.string()});
        EXPECT_TRUE(contains(encryption.output, "R = 6")) << encryption.output;
        EXPECT_TRUE(contains(encryption.output, "stream encryption method: AESv3"));
        EXPECT_EQ(
            run_command({"qpdf", "--check", "--password=" + PASSWORD, output.string()}).exit_code,
            0);
        // The same commands without the password must fail; the success just above shows that the
        // file itself is well formed, so the missing password is what stops them.
        EXPECT_NE(run_command({"qpdf", "--check", output.string()}).exit_code, 0);
        EXPECT_NE(run_command({"pdftotext", output.string(), "-"}).exit_code, 0);
        // Reads the stamp back from the sealed file, which shows that protecting and signing left
        // the page content usable.
        EXPECT_EQ(test_support::decode_qr_codes(output, PASSWORD), std::vector<std::string>{LINK});
        EXPECT_EQ(stamp_reader::page_count(output, PASSWORD), 2);

        // OpenSSL over the byte range, with the chain the signature carries up to the root.
        const std::string pdf = test_support::read_file(output);
        const SignedParts parts = signed_parts(pdf);
        // The signature is detached, so the openssl command needs two files: the DER and the exact
        // bytes it covers.
        test_support::write_file(folder.path() / "firma.der", parts.der);
        test_support::write_file(folder.path() / "cubierto.bin", parts.covered);
        // The binary option keeps openssl from rewriting line endings, which would change the
        // digest of a PDF. Purpose any lifts the default demand for an e-mail signing certificate,
        // while the chain up to the trust file is still checked.
        const auto verified =
            run_command({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                         (folder.path() / "firma.der").string(), "-content",
                         (folder.path() / "cubierto.bin").string(), "-CAfile", trust.string(),
                         "-purpose", "any", "-out", "/dev/null"});
        EXPECT_EQ(verified.exit_code, 0) << verified.error;
        // The openssl command writes its verdict to the error stream, so that is the text searched
        // here.
        EXPECT_TRUE(contains(verified.error, "Verification successful")) << verified.error;
        const auto printed = run_command({"openssl", "cms", "-cmsout", "-print", "-inform", "DER",
                                          "-in", (folder.path() / "firma.der").string()});
        // This signed attribute holds a hash of the signer's certificate, which ties the signature
        // to that certificate and not merely to its key. CAdES signatures need it.
        EXPECT_TRUE(contains(printed.output, "id-smime-aa-signingCertificateV2")) << printed.output;
        EXPECT_TRUE(contains(printed.output, "messageDigest"));
        EXPECT_FALSE(contains(printed.output, "signingTime")) << "PAdES forbids it";
        // No timestamp service was set on this seal, so no token may appear; the check's
        // timestamped flag must agree below.
        EXPECT_FALSE(contains(printed.output, "id-smime-aa-timeStampToken"));

        // The program's own check agrees and names the certificate.
        const pdf_processor::SealCheck check = pdf_processor::check_seal(pdf);
        EXPECT_EQ(check.state, SealState::intact);
        EXPECT_EQ(check.signer, "Maria Jose Perez Nunez");
        EXPECT_EQ(check.fingerprint, seal.certificate().fingerprint);
        EXPECT_FALSE(check.timestamped);
        EXPECT_EQ(pdf_processor::check_seal(test_support::read_file(unsealed)).state,
                  SealState::unsealed);

        // The seal's cost in bytes, against the same document protected without it.
        const auto growth = static_cast<long long>(fs::file_size(output)) -
                            static_cast<long long>(fs::file_size(unsealed));
        // The limit is 24,576 bytes. The difference is taken in signed numbers, so a sealed file
        // smaller than the baseline would give a negative value and fail the next line instead of
        // wrapping to a huge one.
        EXPECT_LE(growth, 24 * 1024);
        EXPECT_GT(growth, 0);
    }
}

// Separates two kinds of damage: a change in the covered bytes, or bytes past them, gives
// modified, while damage to the signature itself gives invalid. One sealed file is made, and each
// change works on its own copy of it.
TEST(SealStage, ChangedBytesAreFoundByPopplerAndByTheCheck) {
    test_support::TemporaryDirectory folder;
    const fs::path p12 = seal_fixture::self_signed_p12(folder.path() / "f.p12", P12_PASSWORD);
    const fs::path output = pdf_processor::protect_and_seal_pdf(
        stamped_input(folder.path()), PASSWORD, pdf_processor::Seal::load(p12, P12_PASSWORD),
        folder.path() / "final.pdf");
    const std::string pdf = test_support::read_file(output);
    // With the opening bracket in the pattern, a page's reference to its content stream, which has
    // a number there, does not match.
    const std::size_t contents = pdf.find("/Contents <");
    ASSERT_NE(contents, std::string::npos);

    struct Change {
        const char* name;
        // Takes the bytes by value, so a change can edit them freely and the original stays as it
        // was for the next one.
        std::function<std::string(std::string)> apply;
        SealState expected;
        const char* poppler;  // what pdfsig says, or null
    };
    const std::vector<Change> changes = {
        {"a byte of a stream before the signature",
         [](std::string bytes) {
             // The keyword has 6 letters and a line break follows, so 20 bytes on lies a little
             // way inside the stream's data. Flipping the lowest bit always gives a different byte
             // and keeps the length.
             const std::size_t stream = bytes.find("stream");
             bytes[stream + 20] = static_cast<char>(bytes[stream + 20] ^ 0x01);
             return bytes;
         },
         SealState::modified, "Digest Mismatch"},
        {"a byte of the cross-reference table after it",
         [](std::string bytes) {
             // The entry that heads the list of free objects in a classic cross-reference table.
             // Searching from the end finds the last one, and the edit turns 0000000000 into
             // 0010000000 without moving any other byte.
             const std::size_t table = bytes.rfind("0000000000 65535 f");
             bytes[table + 2] = '1';
             return bytes;
         },
         SealState::modified, "Digest Mismatch"},
        {"bytes added at the end", [](std::string bytes) { return bytes + "% anadido\n"; },
         SealState::modified, nullptr},
        {"a digit of the signature value",
         [contents](std::string bytes) {
             // Well inside the DER (its first 100 bytes are structure and the certificate).
             char& digit = bytes[contents + 11 + 600];
             // Always a different character and still a hex digit, so the text can be decoded as
             // before and only its value changes.
             digit = digit == '0' ? '1' : '0';
             return bytes;
         },
         SealState::invalid, nullptr},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const std::string changed = change.apply(pdf);
        EXPECT_EQ(pdf_processor::check_seal(changed).state, change.expected);
        // Where no text is given, only the program's own check is asked. The file name is reused,
        // as each write replaces the one before.
        if (change.poppler != nullptr) {
            const fs::path file = folder.path() / "cambiado.pdf";
            test_support::write_file(file, changed);
            const auto shown = run_command({"pdfsig", "-upw", PASSWORD, file.string()});
            EXPECT_TRUE(contains(shown.output, change.poppler)) << shown.output << shown.error;
        }
    }
    // A range that breaks off before its fourth number counts as a broken seal, not as a file
    // without one.
    EXPECT_EQ(pdf_processor::check_seal("%PDF-1.7 /ByteRange [0 5 9").state, SealState::invalid);
    EXPECT_EQ(pdf_processor::check_seal("").state, SealState::unsealed);
}

// Each row builds one unusable certificate file and names the text its refusal must contain. The
// messages with a date are matched only up to the date, because it depends on the day the test
// runs.
TEST(SealStage, RefusesCertificatesThatCannotSealWithClearErrors) {
    test_support::TemporaryDirectory folder;
    const fs::path& dir = folder.path();
    using seal_fixture::CertificateOptions;
    struct Bad {
        const char* name;
        // Called inside the loop, so a file is written only when its row is tried.
        std::function<fs::path()> make;
        std::string password;
        const char* expected;
    };
    // The file is always written with P12_PASSWORD; the wrong password row differs only in what it
    // passes when loading.
    const auto p12_with = [&](const char* file, CertificateOptions options) {
        return seal_fixture::self_signed_p12(dir / file, P12_PASSWORD, options);
    };
    const std::vector<Bad> bad = {
        {"wrong password", [&] { return p12_with("a.p12", {}); }, "otra clave",
         "La contrasena del certificado no es correcta."},
        {"expired",
         [&] {
             // The two numbers are days from now for the start and the end of validity: this one
             // ran from 400 days ago to 2 days ago.
             return p12_with("b.p12", {"Vencido Perez", -400, -2, KU_DIGITAL_SIGNATURE, false});
         },
         P12_PASSWORD, "El certificado de Vencido Perez vencio el "},
        {"not yet valid",
         [&] {
             // Starts 3 days from now, so it is refused for being early although its end is far
             // off.
             return p12_with("c.p12", {"Futuro Perez", 3, 400, KU_DIGITAL_SIGNATURE, false});
         },
         P12_PASSWORD, "El certificado de Futuro Perez no es valido hasta el "},
        {"only for encryption",
         [&] {
             // In date, but its key usage allows only key encipherment, so the usage alone is the
             // ground for refusal.
             return p12_with("d.p12", {"Cifrado Perez", -1, 300, KU_KEY_ENCIPHERMENT, false});
         },
         P12_PASSWORD, "no sirve para firmar documentos"},
        {"without its private key",
         [&] {
             const auto key = seal_fixture::shared_key();
             // A null key leaves a p12 that opens with the right password but holds only the
             // certificate.
             seal_fixture::write_p12(dir / "e.p12", P12_PASSWORD, nullptr,
                                     seal_fixture::make_certificate(key, {}));
             return dir / "e.p12";
         },
         P12_PASSWORD, "no contiene la clave privada"},
        {"truncated",
         [&] {
             // A good file is written first, then replaced by its first half, so it starts like a
             // real p12 and ends in the middle of the structure.
             const std::string whole = test_support::read_file(p12_with("f.p12", {}));
             test_support::write_file(dir / "f.p12", whole.substr(0, whole.size() / 2));
             return dir / "f.p12";
         },
         P12_PASSWORD, "esta danado o no es un certificado PKCS#12"},
        {"not a certificate",
         [&] {
             test_support::write_file(dir / "g.p12", "%PDF-1.4 no es un certificado");
             return dir / "g.p12";
         },
         P12_PASSWORD, "esta danado o no es un certificado PKCS#12"},
        {"missing", [&] { return dir / "no-existe.p12"; }, P12_PASSWORD,
         "No se pudo leer el archivo del certificado"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        const fs::path p12 = b.make();
        try {
            // Loading must throw. Reaching the next line records a failure, and an exception of
            // another type is not caught here, so the framework reports it as one.
            pdf_processor::Seal::load(p12, b.password);
            ADD_FAILURE() << "no error";
        } catch (const pdf_processor::SealError& error) {
            EXPECT_TRUE(contains(error.what(), b.expected)) << error.what();
            EXPECT_TRUE(stamp_reader::is_plain_text(error.what())) << error.what();
        }
    }
}

TEST(SealStage, DescribesTheCertificateForTheUser) {
    test_support::TemporaryDirectory folder;
    const seal_fixture::Chain chain =
        seal_fixture::make_chain({"Ana Lopez", -10, 20, KU_NON_REPUDIATION, false});
    const fs::path p12 = folder.path() / "cadena.p12";
    seal_fixture::write_p12(p12, P12_PASSWORD, chain.signer_key, chain.signer,
                            {chain.intermediate, chain.root});
    const pdf_processor::CertificateInfo info = pdf_processor::read_certificate(p12, P12_PASSWORD);
    EXPECT_EQ(info.holder, "Ana Lopez");
    // The signer was issued by the intermediate, so its name is expected here and not the root's.
    EXPECT_EQ(info.issuer, "Autoridad Emisora de Prueba");
    EXPECT_TRUE(info.valid_for_signing) << "nonRepudiation alone is a signing certificate";
    EXPECT_FALSE(info.not_yet_valid);
    // The certificate ends 20 days after it was made. If any time passes before it is read, fewer
    // than 20 full days remain and the count is 19; within the same second it can still be 20.
    EXPECT_TRUE(info.days_left == 19 || info.days_left == 20) << info.days_left;
    EXPECT_EQ(info.valid_from.size(), 10u);
    EXPECT_LT(info.valid_from, info.valid_until);
    // 64 characters is the length of a 32-byte SHA-256 digest written in hex.
    EXPECT_EQ(info.fingerprint.size(), 64u);
    EXPECT_NO_THROW(pdf_processor::Seal::load(p12, P12_PASSWORD));

    // Without keyUsage a certificate may sign; an expired one is still described.
    const fs::path open = seal_fixture::self_signed_p12(folder.path() / "libre.p12", "",
                                                        {"Libre", -5, 30, std::nullopt, false});
    EXPECT_TRUE(pdf_processor::read_certificate(open, "").valid_for_signing);
    const fs::path old = seal_fixture::self_signed_p12(
        folder.path() / "viejo.p12", "x", {"Viejo", -50, -3, KU_DIGITAL_SIGNATURE, false});
    // Reading describes an expired certificate with a negative count of days, whereas loading one
    // as a seal throws.
    EXPECT_LT(pdf_processor::read_certificate(old, "x").days_left, 0);
}

// The timestamp token inside the signature, and its imprint: the SHA-256 of the signature value.
void expect_timestamp_of_signature(const std::string& der) {
    // The decoder moves the pointer it is given, so it gets a cursor of its own. It reads one
    // structure and ignores the zero bytes that may follow it.
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size()));
    // The fatal assertions return from this helper, which is why it returns void. They stop the
    // later calls from using a null pointer, but the calling test goes on.
    ASSERT_NE(cms, nullptr);
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    // The -3 asks for exactly one such attribute with exactly one value; a missing or repeated
    // token gives null. The result belongs to the CMS structure and must not be freed.
    const auto* token_string = static_cast<ASN1_STRING*>(CMS_unsigned_get0_data_by_OBJ(
        signer, OBJ_nid2obj(NID_id_smime_aa_timeStampToken), -3, V_ASN1_SEQUENCE));
    ASSERT_NE(token_string, nullptr);
    const unsigned char* token_cursor = ASN1_STRING_get0_data(token_string);
    // The attribute value is kept as raw DER, so the token needs a second decoding before its
    // contents can be read.
    PKCS7* token = d2i_PKCS7(nullptr, &token_cursor, ASN1_STRING_length(token_string));
    ASSERT_NE(token, nullptr);
    TS_TST_INFO* info = PKCS7_to_TS_TST_INFO(token);
    ASSERT_NE(info, nullptr);
    const ASN1_OCTET_STRING* imprint = TS_MSG_IMPRINT_get_msg(TS_TST_INFO_get_msg_imprint(info));
    // The timestamp covers the raw signature value, not the document. This proves that the
    // signature existed at that time, and through it the document it signs.
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(signer);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value)),
           digest);
    // The length must be settled first, since the comparison below reads 32 bytes from both sides.
    ASSERT_EQ(ASN1_STRING_length(imprint), SHA256_DIGEST_LENGTH);
    EXPECT_EQ(std::memcmp(ASN1_STRING_get0_data(imprint), digest, sizeof digest), 0);
    // Only the three decoded structures are freed. The imprint is part of the first, and the
    // signature value and token string are part of the CMS structure.
    TS_TST_INFO_free(info);
    PKCS7_free(token);
    CMS_ContentInfo_free(cms);
}

TEST(SealStage, TimestampFromTheServiceGoesIntoTheSignature) {
    test_support::TemporaryDirectory folder;
    const seal_fixture::TimestampAuthority authority;
    pdf_processor::Seal seal = pdf_processor::Seal::load(
        seal_fixture::self_signed_p12(folder.path() / "f.p12", P12_PASSWORD), P12_PASSWORD);
    int queries = 0;
    // The authority's own certificate is the trusted root here, so its token can be accepted.
    seal_fixture::write_pem(folder.path() / "tsa.pem", authority.certificate());
    // The service is a function from the request's bytes to the answer's bytes, so the authority
    // replies in the same process without a network. The lambda refers to local variables and the
    // seal must not be used after they are gone.
    seal.set_timestamp_service(
        [&](const std::string& query) {
            ++queries;
            return authority.answer(query);
        },
        folder.path() / "tsa.pem");
    const fs::path output = pdf_processor::protect_and_seal_pdf(
        stamped_input(folder.path()), PASSWORD, seal, folder.path() / "final.pdf");
    // One request is enough when the answer fits the room reserved for it; the test with a large
    // answer needs two.
    EXPECT_EQ(queries, 1);

    const auto shown = run_command({"pdfsig", "-upw", PASSWORD, output.string()});
    EXPECT_TRUE(contains(shown.output, "Signature Validation: Signature is Valid."))
        << shown.output;
    EXPECT_TRUE(contains(shown.output, "Total document signed")) << shown.output;
    const std::string pdf = test_support::read_file(output);
    const pdf_processor::SealCheck check = pdf_processor::check_seal(pdf);
    EXPECT_EQ(check.state, SealState::intact);
    EXPECT_TRUE(check.timestamped);
    expect_timestamp_of_signature(signed_parts(pdf).der);
}

// A seal with a timestamp service never falls back to a file without a timestamp: the failure
// surfaces as a SealError and no output remains.
TEST(SealStage, FailingTimestampServiceFailsTheStageAndLeavesNoFile) {
    test_support::TemporaryDirectory folder;
    const seal_fixture::TimestampAuthority authority;
    const fs::path p12 = seal_fixture::self_signed_p12(folder.path() / "f.p12", P12_PASSWORD);
    const fs::path input = stamped_input(folder.path());
    struct Failure {
        const char* name;
        pdf_processor::TimestampService service;
        const char* expected;
    };
    const std::vector<Failure> failures = {
        {"unreachable",
         [](const std::string&) -> std::string {
             // The text of the service's own exception must come through after the general
             // message, so the user sees the cause.
             throw std::runtime_error("no se pudo conectar con 127.0.0.1:9.");
         },
         "No se pudo obtener el sello de tiempo: no se pudo conectar con 127.0.0.1:9."},
        {"not an answer", [](const std::string&) { return std::string("<html>error</html>"); },
         "una respuesta que no se puede leer"},
        {"the answer to another query",
         [&](const std::string&) {
             // A query for other bytes, answered properly by the authority.
             TS_REQ* other = TS_REQ_new();
             TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
             X509_ALGOR* algorithm = X509_ALGOR_new();
             // The algorithm object takes over what it is given here. The two setters for the
             // request and the imprint copy their arguments, so the originals are still freed
             // below.
             X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
             TS_MSG_IMPRINT_set_algo(imprint, algorithm);
             // The remaining 29 of the 32 bytes are zero, which gives the right length for
             // SHA-256.
             unsigned char digest[SHA256_DIGEST_LENGTH] = {1, 2, 3};
             TS_MSG_IMPRINT_set_msg(imprint, digest, sizeof digest);
             TS_REQ_set_version(other, 1);
             TS_REQ_set_msg_imprint(other, imprint);
             unsigned char* der = nullptr;
             // Given a null pointer, the encoder allocates the buffer itself and the caller must
             // free it, which happens after the bytes are copied into the string.
             const int size = i2d_TS_REQ(other, &der);
             std::string query(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
             OPENSSL_free(der);
             TS_MSG_IMPRINT_free(imprint);
             X509_ALGOR_free(algorithm);
             TS_REQ_free(other);
             return authority.answer(query);
         },
         "no corresponde a la firma"},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.name);
        // A new seal for each failure, so no service is carried over from the previous row.
        pdf_processor::Seal seal = pdf_processor::Seal::load(p12, P12_PASSWORD);
        seal.set_timestamp_service(failure.service);
        const fs::path output = folder.path() / "final.pdf";
        try {
            pdf_processor::protect_and_seal_pdf(input, PASSWORD, seal, output);
            ADD_FAILURE() << "no error";
        } catch (const pdf_processor::SealError& error) {
            EXPECT_TRUE(contains(error.what(), failure.expected)) << error.what();
        }
        // The rows share one output path, so a file left behind by one of them would show here.
        EXPECT_FALSE(fs::exists(output));
    }
}

// A token is taken only from an authority whose chain leads to a trusted root (the configured
// ones, else the system's); otherwise the stage fails and leaves no file.
TEST(SealStage, TheTimestampAuthorityMustBeTrustedForTimestamps) {
    test_support::TemporaryDirectory folder;
    const fs::path p12 = seal_fixture::self_signed_p12(folder.path() / "f.p12", P12_PASSWORD);
    const fs::path input = stamped_input(folder.path());
    const seal_fixture::TimestampAuthority authority;
    // The root of an unrelated chain. The temporary chain lives until the end of this statement,
    // long enough for the bare pointer to be written out.
    seal_fixture::write_pem(folder.path() / "ajena.pem", seal_fixture::make_chain().root.get());
    // (An authority whose certificate is not for timestamps cannot be made here: OpenSSL's own
    // responder refuses to answer with one.)
    const struct {
        const char* name;
        const seal_fixture::TimestampAuthority& authority;
        // When empty, the system's roots decide, and they do not know an authority made for the
        // test.
        fs::path trust;
    } cases[] = {
        {"the system's roots", authority, {}},
        {"other roots", authority, folder.path() / "ajena.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pdf_processor::Seal seal = pdf_processor::Seal::load(p12, P12_PASSWORD);
        seal.set_timestamp_service(
            [&](const std::string& query) { return c.authority.answer(query); }, c.trust);
        const fs::path output = folder.path() / "final.pdf";
        try {
            pdf_processor::protect_and_seal_pdf(input, PASSWORD, seal, output);
            ADD_FAILURE() << "taken";
        } catch (const pdf_processor::SealError& error) {
            EXPECT_TRUE(contains(error.what(), "autoridad de sellos de tiempo de confianza"))
                << error.what();
        }
        EXPECT_FALSE(fs::exists(output));
    }
}

// An authority whose answers are larger than the room made for a timestamp: the file is made
// again with room for the answer, and the seal holds.
TEST(SealStage, ALargeTimestampAnswerGetsItsRoom) {
    test_support::TemporaryDirectory folder;
    const seal_fixture::TimestampAuthority authority(40);
    seal_fixture::write_pem(folder.path() / "tsa.pem", authority.certificate());
    pdf_processor::Seal seal = pdf_processor::Seal::load(
        seal_fixture::self_signed_p12(folder.path() / "f.p12", P12_PASSWORD), P12_PASSWORD);
    std::size_t answer_size = 0;
    // Counts the requests, while the size above keeps that of the last answer.
    int queries = 0;
    seal.set_timestamp_service(
        [&](const std::string& query) {
            ++queries;
            const std::string answer = authority.answer(query);
            answer_size = answer.size();
            return answer;
        },
        folder.path() / "tsa.pem");
    const fs::path output = pdf_processor::protect_and_seal_pdf(
        stamped_input(folder.path()), PASSWORD, seal, folder.path() / "final.pdf");
    // Guards the premise of the test: the answer must really be larger than 16,384 bytes, or the
    // second pass would not be exercised.
    EXPECT_GT(answer_size, 16384u);
    // The first answer does not fit. Making more room changes the byte range, which is itself
    // signed, so the signature changes and needs a token of its own; the first one cannot be
    // reused.
    EXPECT_EQ(queries, 2);
    const pdf_processor::SealCheck check =
        pdf_processor::check_seal(test_support::read_file(output));
    EXPECT_EQ(check.state, SealState::intact);
    EXPECT_TRUE(check.timestamped);
    const auto shown = run_command({"pdfsig", "-upw", PASSWORD, output.string()});
    EXPECT_TRUE(contains(shown.output, "Signature Validation: Signature is Valid."))
        << shown.output;
}

// Makes a key of the type RSA-PSS, which is distinct from plain RSA. If a step fails the result
// holds null, and the caller asserts on that before using the key.
seal_fixture::KeyPtr rsa_pss_key() {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr);
    EVP_PKEY* key = nullptr;
    if (context == nullptr || EVP_PKEY_keygen_init(context) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context, 2048) != 1 ||
        EVP_PKEY_generate(context, &key) != 1)
        key = nullptr;
    // The generated key does not depend on the context, so the context can go first. Freeing a
    // null context does nothing.
    EVP_PKEY_CTX_free(context);
    return seal_fixture::KeyPtr(key, EVP_PKEY_free);
}

// A key the seal cannot sign with is refused when the certificate is loaded, not at the first
// document's signature.
TEST(SealStage, KeysTheSealCannotUseAreRefusedOnLoading) {
    test_support::TemporaryDirectory folder;
    const seal_fixture::Chain chain = seal_fixture::make_chain();
    const struct {
        // Serves three times: as the trace label, as the file name and as text the error must
        // contain, so it has to match the message's spelling.
        const char* kind;
        seal_fixture::KeyPtr key;
    } cases[] = {
        {"ED25519",
         seal_fixture::KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free)},
        {"RSASSA-PSS", rsa_pss_key()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_TRUE(c.key);
        // Issued with the intermediate's key, so the key under test is only the certificate's
        // subject key and need not sign anything while the certificate is made.
        const seal_fixture::CertPtr certificate = seal_fixture::make_certificate(
            c.key, {}, chain.intermediate.get(), chain.intermediate_key.get());
        const fs::path p12 = folder.path() / (std::string(c.kind) + ".p12");
        seal_fixture::write_p12(p12, P12_PASSWORD, c.key, certificate);
        try {
            pdf_processor::Seal::load(p12, P12_PASSWORD);
            ADD_FAILURE() << "loaded";
        } catch (const pdf_processor::SealError& error) {
            EXPECT_TRUE(contains(error.what(), "use un certificado con clave RSA o ECDSA"))
                << error.what();
            EXPECT_TRUE(contains(error.what(), c.kind)) << error.what();
        }
    }
}

// The seal is good and stays the same, so each refusal can come only from the input file. The
// shared helper supplies the bad inputs and output paths, and this test supplies the call to try
// on them.
TEST(SealStage, RefusesBadInputWithReadableErrors) {
    test_support::TemporaryDirectory folder;
    const pdf_processor::Seal seal = pdf_processor::Seal::load(
        seal_fixture::self_signed_p12(folder.path() / "f.p12", P12_PASSWORD), P12_PASSWORD);
    stamp_reader::expect_refuses_bad_input([&](const fs::path& input, const fs::path& output) {
        pdf_processor::protect_and_seal_pdf(input, "secreto", seal, output);
    });
}

}  // namespace
