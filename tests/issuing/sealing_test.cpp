// The seal in the engine: a sealed run against the fake Google server (the Drive copy, the
// register and "Verificar" refer to the sealed bytes), a timestamp from a service on 127.0.0.1
// that answers with the OpenSSL tool, and a certificate or service that fails before Drive.
#include "issuing/sealing.h"

#include <openssl/pem.h>

#include <QProcess>
#include <algorithm>
#include <iterator>
#include <vector>

#include "config/work_folder.h"
#include "issuing/file_digest.h"
#include "issuing/issuer.h"
#include "issuing/register_in_drive.h"
#include "issuing_fixture.h"
#include "seal_fixture.h"

namespace {

using namespace issuing_test;

const std::string P12_PASSWORD = "clave del certificado";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// An RFC 3161 service on 127.0.0.1 (tests/issuing/timestamp_server.py), signing with a TSA
// certificate made here; with fail_status it answers every query with that HTTP status.
class TimestampServer {
  public:
    explicit TimestampServer(const fs::path& folder, int fail_status = 0) {
        const seal_fixture::TimestampAuthority authority;
        seal_fixture::write_pem(folder / "tsa.pem", authority.certificate());
        BIO* key = BIO_new_file((folder / "tsa.key").c_str(), "w");
        PEM_write_bio_PrivateKey(key, authority.key(), nullptr, nullptr, 0, nullptr, nullptr);
        BIO_free(key);
        test_support::write_file(folder / "serial", "01\n");
        const std::string dir = folder.string();
        test_support::write_file(folder / "tsa.cnf",
                                 "[ tsa ]\ndefault_tsa = tsa1\n[ tsa1 ]\nserial = " + dir +
                                     "/serial\nsigner_cert = " + dir + "/tsa.pem\ncerts = " + dir +
                                     "/tsa.pem\nsigner_key = " + dir +
                                     "/tsa.key\nsigner_digest = sha256\n"
                                     "default_policy = 1.3.6.1.4.1.99999.1\ndigests = sha256\n"
                                     "accuracy = secs:1\ness_cert_id_alg = sha256\n");
        QStringList arguments{QStringLiteral(TIMESTAMP_SERVER),
                              QString::fromStdString((folder / "tsa.cnf").string())};
        if (fail_status != 0)
            arguments << QStringLiteral("--fail") << QString::number(fail_status);
        process_.start(QStringLiteral("python3"), arguments);
        if (process_.waitForReadyRead(20000))
            port_ = process_.readLine().trimmed().toInt();
    }
    ~TimestampServer() {
        process_.kill();
        process_.waitForFinished();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tsa"; }
    bool running() const { return port_ > 0; }

  private:
    QProcess process_;
    int port_ = 0;
};

class SealingTest : public IssuingFixture {
  protected:
    fs::path certificate(const seal_fixture::CertificateOptions& options = {}) {
        return seal_fixture::self_signed_p12(base.path() / "firma.p12", P12_PASSWORD, options);
    }
    issuing::PreparedDocument prepare(const std::string& name) {
        return issuer.prepare({write_document(base.path() / "documentos", name), PASSWORD, "Acme"},
                              [](const std::string&) {});
    }
    history::IssuedDocument publish(const issuing::PreparedDocument& prepared) {
        return issuer.publish(prepared, [](const std::string&) {});
    }

    issuing::Issuer issuer{drive, issued};
};

// The progress log names the seal in a step of its own; every other step reads as in a run
// without a seal.
TEST_F(SealingTest, TheSealHasAStepLineOfItsOwn) {
    const auto steps_of = [this](const std::string& name) {
        std::vector<std::string> lines;
        const issuing::PreparedDocument prepared =
            issuer.prepare({write_document(base.path() / "documentos", name), PASSWORD, "Acme"},
                           [&lines](const std::string& line) { lines.push_back(line); });
        // Never published: its staged files go with it.
        pdf_processor::discard_staged_files(prepared.result);
        return lines;
    };
    const std::vector<std::string> plain = steps_of("Simple.docx");
    issuer.set_seal(issuing::load_seal({certificate(), P12_PASSWORD, ""}));
    std::vector<std::string> sealed = steps_of("Sellado.docx");
    const auto seal_line =
        std::find(sealed.begin(), sealed.end(), std::string("Documento sellado digitalmente."));
    ASSERT_NE(seal_line, sealed.end());
    ASSERT_NE(seal_line, sealed.begin());
    EXPECT_EQ(*std::prev(seal_line), "Documento protegido.");
    sealed.erase(seal_line);
    EXPECT_EQ(sealed, plain);
}

TEST_F(SealingTest, TheDriveCopyTheRegisterAndVerifyReferToTheSealedBytes) {
    issuer.set_seal(issuing::load_seal({certificate(), P12_PASSWORD, ""}));
    const history::IssuedDocument row = publish(prepare("Contrato.docx"));

    const std::vector<fake_google::DriveFile> documents = documents_in_drive();
    ASSERT_EQ(documents.size(), 1u);
    const std::string copy = documents[0].content;
    EXPECT_EQ(test_support::read_file(row.final_pdf), copy);
    const std::optional<history::IssuedDocument> stored = issued.find(row.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->sha256, issuing::sha256_hex(copy));
    EXPECT_EQ(stored->signer, "Maria Jose Perez Nunez");
    EXPECT_EQ(stored->signer_fingerprint, issuer.seal()->certificate().fingerprint);
    EXPECT_EQ(stored->signer_fingerprint.size(), 64u);

    // The Drive copy, read as poppler reads it.
    const fs::path downloaded = base.path() / "copia.pdf";
    test_support::write_file(downloaded, copy);
    const auto shown = test_support::run_command({"pdfsig", "-upw", PASSWORD, downloaded.string()});
    EXPECT_TRUE(contains(shown.output, "Signature is Valid")) << shown.output;
    EXPECT_TRUE(contains(shown.output, "Total document signed")) << shown.output;
    EXPECT_EQ(test_support::decode_qr_codes(downloaded, PASSWORD),
              std::vector<std::string>{row.link});
    // The printable copy has no password and no seal.
    EXPECT_FALSE(contains(test_support::read_file(row.printable_pdf), "/ByteRange"));

    // "Verificar": the same bytes; a changed byte; a copy sealed anew by someone else; a copy
    // whose seal was taken away.
    EXPECT_EQ(issuing::judge_copy(copy, *stored), issuing::CopyVerdict::intact);
    std::string changed = copy;
    changed[changed.find("stream") + 30] ^= 0x04;
    EXPECT_EQ(issuing::judge_copy(changed, *stored), issuing::CopyVerdict::modified);

    // Another key and certificate under the same holder's name.
    const fs::path other_p12 = base.path() / "otro.p12";
    seal_fixture::write_p12(other_p12, "x", seal_fixture::shared_key(2),
                            seal_fixture::make_certificate(seal_fixture::shared_key(2), {}));
    issuing::Issuer forger(drive, issued);
    forger.set_seal(issuing::load_seal({other_p12, "x", ""}));
    const history::IssuedDocument forged = forger.publish(
        forger.prepare({write_document(base.path() / "otros", "Contrato.docx"), PASSWORD, ""},
                       [](const std::string&) {}),
        [](const std::string&) {});
    EXPECT_EQ(issuing::judge_copy(test_support::read_file(forged.final_pdf), *stored),
              issuing::CopyVerdict::invalid_seal);
    issuing::Issuer plain(drive, issued);
    const history::IssuedDocument plain_issue = plain.publish(
        plain.prepare({write_document(base.path() / "planos", "Contrato.docx"), PASSWORD, ""},
                      [](const std::string&) {}),
        [](const std::string&) {});
    EXPECT_EQ(plain_issue.signer, "");
    EXPECT_EQ(plain_issue.signer_fingerprint, "");
    EXPECT_EQ(issuing::judge_copy(test_support::read_file(plain_issue.final_pdf), *stored),
              issuing::CopyVerdict::invalid_seal);
    EXPECT_EQ(issuing::verdict_label(issuing::CopyVerdict::invalid_seal), "Firma no valida");
    EXPECT_TRUE(
        contains(issuing::verdict_message(issuing::CopyVerdict::intact, *stored), "Intacto"));
}

TEST_F(SealingTest, TimestampFromAServiceOnTheLoopback) {
    test_support::TemporaryDirectory tsa_folder;
    const TimestampServer service(tsa_folder.path());
    ASSERT_TRUE(service.running());
    // An authority of its own making: trusted only when configured so.
    issuer.set_seal(issuing::load_seal({certificate(), P12_PASSWORD, service.url()}));
    try {
        prepare("Sellado.docx");
        ADD_FAILURE() << "a timestamp of an untrusted authority was taken";
    } catch (const pdf_processor::SealError& error) {
        EXPECT_TRUE(contains(error.what(), "autoridad de sellos de tiempo de confianza"))
            << error.what();
    }
    issuer.set_seal(issuing::load_seal(
        {certificate(), P12_PASSWORD, service.url(), tsa_folder.path() / "tsa.pem"}));
    const history::IssuedDocument row = publish(prepare("Sellado.docx"));

    const std::string copy = documents_in_drive().at(0).content;
    const pdf_processor::SealCheck check = pdf_processor::check_seal(copy);
    EXPECT_EQ(check.state, pdf_processor::SealState::intact);
    EXPECT_TRUE(check.timestamped);
    const auto shown = test_support::run_command({"pdfsig", "-upw", PASSWORD, row.final_pdf});
    EXPECT_TRUE(contains(shown.output, "Signature is Valid")) << shown.output;
    EXPECT_TRUE(contains(shown.output, "Total document signed")) << shown.output;
    // The serial file the OpenSSL tool counts up: it answered one query for each document, the
    // refused one included.
    EXPECT_EQ(test_support::read_file(tsa_folder.path() / "serial"), "03\n");
}

// A register rebuilt from Drive alone still knows which certificate sealed each copy, so
// "Verificar" checks the seal there too (a holder's name of the longest a common name can be).
TEST_F(SealingTest, ARebuiltRegisterStillChecksTheSeal) {
    const std::string holder = "Fundacion " + std::string(54, 'x');
    issuer.set_seal(issuing::load_seal({certificate({.common_name = holder}), P12_PASSWORD, ""}));
    const history::IssuedDocument row = publish(prepare("Contrato.docx"));
    ASSERT_EQ(row.signer_fingerprint.size(), 64u);

    fs::remove(issued.path());
    history::Register rebuilt(issued.path());
    issuing::rebuild_register(drive, rebuilt);
    const std::optional<history::IssuedDocument> found = rebuilt.find_by_file_id(row.file_id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->signer_fingerprint, row.signer_fingerprint);
    EXPECT_EQ(found->signer, holder);

    const std::string copy = documents_in_drive().at(0).content;
    EXPECT_EQ(issuing::judge_copy(copy, *found), issuing::CopyVerdict::intact);
    EXPECT_TRUE(contains(issuing::verdict_message(issuing::CopyVerdict::intact, *found),
                         "sello digital (Fundacion xxx"));
    std::string changed = copy;
    changed[changed.find("stream") + 30] ^= 0x04;
    EXPECT_EQ(issuing::judge_copy(changed, *found), issuing::CopyVerdict::modified);

    // A row the register kept without the seal (written before it was recorded) gains it.
    history::IssuedDocument unsealed = *found;
    unsealed.signer.clear();
    unsealed.signer_fingerprint.clear();
    rebuilt.replace(unsealed);
    issuing::rebuild_register(drive, rebuilt);
    EXPECT_EQ(rebuilt.find_by_file_id(row.file_id)->signer_fingerprint, row.signer_fingerprint);
}

// A certificate or a service that fails ends the run before anything reaches Drive, with no
// register row, no output and no run folder left.
TEST_F(SealingTest, FailuresComeBeforeDriveAndLeaveNothing) {
    test_support::TemporaryDirectory tsa_folder;
    const TimestampServer failing(tsa_folder.path(), 503);
    ASSERT_TRUE(failing.running());
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"expired certificate",
         [&] {
             issuing::load_seal(
                 {certificate({"Vencido", -300, -1, KU_DIGITAL_SIGNATURE}), P12_PASSWORD, ""});
         },
         "vencio el"},
        {"wrong password",
         [&] {
             issuing::load_seal({certificate(), "no es esta", ""});
         },
         "La contrasena del certificado no es correcta."},
        {"a timestamp address that is no web address",
         [&] {
             issuing::load_seal({certificate(), P12_PASSWORD, "file:///etc/passwd"});
         },
         "debe empezar por https:// o http://"},
        {"timestamp service answering 503",
         [&] {
             issuer.set_seal(issuing::load_seal({certificate(), P12_PASSWORD, failing.url()}));
             prepare("Fallido.docx");
         },
         "No se pudo obtener el sello de tiempo: el servicio respondio con el estado HTTP 503."},
        {"timestamp service that is not there",
         [&] {
             issuer.set_seal(
                 issuing::load_seal({certificate(), P12_PASSWORD, "http://127.0.0.1:9/tsa"}));
             prepare("Fallido.docx");
         },
         "No se pudo obtener el sello de tiempo: No se pudo comunicar con 127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        google.clear_requests();
        try {
            c.run();
            ADD_FAILURE() << "no error";
        } catch (const pdf_processor::SealError& error) {
            EXPECT_TRUE(contains(error.what(), c.expected)) << error.what();
        }
        for (const std::string& line : request_lines())
            EXPECT_TRUE(contains(line, "generateIds")) << "only an id reserved: " << line;
        EXPECT_TRUE(documents_in_drive().empty());
        EXPECT_TRUE(issued.documents().empty());
        EXPECT_TRUE(output_files().empty());
        for (const auto& entry : fs::directory_iterator(config::work_folder()))
            ADD_FAILURE() << "left in the work folder: " << entry.path();
    }
}

}  // namespace
