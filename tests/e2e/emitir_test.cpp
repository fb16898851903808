// `selloria_harness URL emitir ...` as a script runs it: a child process without a display,
// against the fake Google server in this process, with a copy of the harness in a folder of
// its own (its credentials/, output/ and register). What it prints is checked against Drive,
// the PDFs it left and the register.
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDate>
#include <QProcess>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "docx_fixture.h"
#include "drive_service/drive_service.h"
#include "fake_google_server.h"
#include "harness_folder.h"
#include "history/history.h"
#include "issuing/file_digest.h"
#include "issuing/journal.h"
#include "pdf_processor/office_converter_resident.h"
#include "seal_fixture.h"
#include "test_support.h"

namespace {

using namespace emitir_harness;

// qpdf's own verdict: 0 when the file cannot be opened without a password.
int requires_password(const fs::path& pdf) {
    return test_support::run_command({"qpdf", "--requires-password", pdf.string()}).exit_code;
}

// qpdf opens the file with this password and finds it sound.
bool opens_with(const fs::path& pdf, const std::string& password) {
    return test_support::run_command({"qpdf", "--password=" + password, "--check", pdf.string()})
               .exit_code == 0;
}

}  // namespace

class EmitirTest : public QObject {
    Q_OBJECT

    // Checks one issued document end to end against what the command printed: in Drive, public,
    // the printed sha256 of the very bytes Drive holds, protected by the password, its QR code
    // leading to the printed link, and a row of the register in the state shared.
    static void check_issued(const json& line, const fake_google::FakeGoogleServer& google,
                             history::Register& issued, const std::string& password,
                             const fs::path& folder) {
        QCOMPARE(line.at("estado").get<std::string>(), std::string("emitido"));
        QVERIFY(line.at("error").is_null());
        const std::string id = line.at("id_drive").get<std::string>();
        const std::string link = line.at("enlace").get<std::string>();
        QVERIFY(link.find(id) != std::string::npos);
        const std::optional<fake_google::DriveFile> file = google.file(id);
        QVERIFY(file.has_value());
        QVERIFY(is_public(*file));
        QCOMPARE(issuing::sha256_hex(file->content), line.at("sha256").get<std::string>());

        const fs::path from_drive = folder / (id + ".pdf");
        test_support::write_file(from_drive, file->content);
        QCOMPARE(requires_password(from_drive), 0);
        QVERIFY(opens_with(from_drive, password));
        QVERIFY(!opens_with(from_drive, password + "x"));
        QCOMPARE(test_support::decode_qr_codes(from_drive, password),
                 std::vector<std::string>{link});

        const fs::path protected_pdf = line.at("pdf_protegido").get<std::string>();
        const fs::path printable_pdf = line.at("pdf_imprimible").get<std::string>();
        QCOMPARE(test_support::read_file(protected_pdf), file->content);
        QCOMPARE(requires_password(printable_pdf), 2);
        QCOMPARE(test_support::decode_qr_codes(printable_pdf), std::vector<std::string>{link});

        bool in_register = false;
        for (const history::IssuedDocument& row : issued.documents()) {
            if (row.file_id != id)
                continue;
            in_register = true;
            QCOMPARE(row.state, history::State::shared);
            QCOMPARE(row.link, link);
            QCOMPARE(row.sha256, line.at("sha256").get<std::string>());
        }
        QVERIFY(in_register);
    }

  private slots:
    // Three Word files and two bad inputs in one `emitir --json`, the password on standard input.
    void issues_documents_and_reports_bad_inputs() {
        fake_google::FakeGoogleServer google;
        HarnessFolder folder(google, true, true);
        const std::string password = "Clave-Secreta-4711";
        QStringList arguments{"--json", "--contrasena-stdin"};
        for (const char* name : {"Acta uno.docx", "Acta_dos.docx", "Acta-tres.docx"})
            arguments << to_qstring(folder.word(name, std::string("Texto de ") + name));
        test_support::write_file(folder.path() / "notword.docx", "solo texto, no es Word\n");
        arguments << to_qstring(folder.path() / "missing.docx")
                  << to_qstring(folder.path() / "notword.docx");

        const Outcome outcome = folder.run(arguments, password + "\n");
        QVERIFY2(outcome.exit_code == 65, outcome.error.c_str());
        QVERIFY(outcome.output.find(password) == std::string::npos);
        QVERIFY(outcome.error.find(password) == std::string::npos);

        const std::map<std::string, json> lines = json_lines(outcome.output);
        QCOMPARE(lines.size(), std::size_t(5));
        const std::set<std::string> keys = {
            "documento",      "estado", "enlace",      "id_drive", "pdf_protegido",
            "pdf_imprimible", "sha256", "firmado_por", "vence",    "error"};
        history::Register issued(folder.register_file());
        for (const auto& [name, line] : lines) {
            std::set<std::string> line_keys;
            for (const auto& item : line.items())
                line_keys.insert(item.key());
            QCOMPARE(line_keys, keys);
            if (name.ends_with("missing.docx") || name.ends_with("notword.docx")) {
                QCOMPARE(line.at("estado").get<std::string>(), std::string("error"));
                QVERIFY(!line.at("error").get<std::string>().empty());
                QVERIFY(line.at("id_drive").is_null());
                continue;
            }
            check_issued(line, google, issued, password, folder.path());
            if (QTest::currentTestFailed())
                return;
        }
        // Nothing of the bad inputs reached Drive or the register.
        QCOMPARE(pdfs_in(google).size(), std::size_t(3));
        QCOMPARE(issued.documents().size(), std::size_t(3));
        // One request reserved the ids of the four documents that were tried (the file that is
        // not Word exists: only the office finds out).
        QCOMPARE(google.requests("/drive/v3/files/generateIds").size(), std::size_t(1));
        QCOMPARE(google.requests("/drive/v3/files/generateIds")[0].query_value("count"),
                 std::string("4"));
        // The work folder went with the program.
        QVERIFY(!fs::exists(folder.work_folders()) || fs::is_empty(folder.work_folders()));
    }

    // A list with a password (and a company) per document: each document is protected with its
    // own; a short password fails its line only, by number.
    void list_with_a_password_per_document() {
        fake_google::FakeGoogleServer google;
        HarnessFolder folder(google, true, true);
        fs::create_directories(folder.path() / "docs");
        folder.word("docs/Uno.docx", "Primero");
        folder.word("docs/Dos.docx", "Segundo");
        folder.word("docs/Tres.docx", "Tercero");
        test_support::write_file(folder.path() / "docs" / "lista.csv",
                                 "documento,contrasena,empresa\r\n"
                                 "Uno.docx,clave-uno,Colegio A\r\n"
                                 "Dos.docx,\"cla,ve \"\"dos\"\"\",Colegio B\r\n"
                                 "Tres.docx,abc,Colegio C\r\n");

        const Outcome outcome =
            folder.run({"--json", "--lista", to_qstring(folder.path() / "docs" / "lista.csv")});
        QVERIFY2(outcome.exit_code == 65, outcome.error.c_str());
        for (const std::string secret : {"clave-uno", "cla,ve \"dos\"", "abc,"}) {
            QVERIFY(outcome.output.find(secret) == std::string::npos);
            QVERIFY(outcome.error.find(secret) == std::string::npos);
        }
        const std::map<std::string, json> lines = json_lines(outcome.output);
        QCOMPARE(lines.size(), std::size_t(3));
        history::Register issued(folder.register_file());
        check_issued(lines.at("Uno.docx"), google, issued, "clave-uno", folder.path());
        check_issued(lines.at("Dos.docx"), google, issued, "cla,ve \"dos\"", folder.path());
        const json& short_password = lines.at("Tres.docx");
        QCOMPARE(short_password.at("estado").get<std::string>(), std::string("error"));
        QVERIFY(short_password.at("error").get<std::string>().find("linea 4") != std::string::npos);
        QCOMPARE(pdfs_in(google).size(), std::size_t(2));

        std::set<std::string> companies;
        for (const history::IssuedDocument& row : issued.documents())
            companies.insert(row.company);
        QCOMPARE(companies, (std::set<std::string>{"Colegio A", "Colegio B"}));
    }

    // Every document issued: 0, and readable lines without --json.
    void all_issued() {
        fake_google::FakeGoogleServer google;
        HarnessFolder folder(google, true, true);
        test_support::write_file(folder.path() / "clave.txt", "  clave-de-archivo \n");
        const Outcome outcome = folder.run(
            {"--contrasena-archivo", to_qstring(folder.path() / "clave.txt"),
             to_qstring(folder.word("A.docx", "a")), to_qstring(folder.word("B.docx", "b"))});
        QVERIFY2(outcome.exit_code == 0, outcome.error.c_str());
        QCOMPARE(pdfs_in(google).size(), std::size_t(2));
        for (const fake_google::DriveFile& file : pdfs_in(google)) {
            QVERIFY(is_public(file));
            QVERIFY(outcome.output.find(file.id) != std::string::npos);
        }
        QCOMPARE(std::count(outcome.output.begin(), outcome.output.end(), '\n'), 2);
        QVERIFY(outcome.output.starts_with("emitido: "));
        QVERIFY(outcome.output.find("clave-de-archivo") == std::string::npos);
        QVERIFY(outcome.error.find("clave-de-archivo") == std::string::npos);
    }

    // Issued with and without an expiry date (the list's vence column), one revoked, the
    // register removed and rebuilt from Drive by `registro reconstruir`: every row back with
    // the same id, link, document, issuer, pages, SHA-256 and state; a second rebuild changes
    // nothing. Then a date that has passed: `vencidos` revokes that link only.
    void register_rebuilt_and_expired_links_revoked() {
        fake_google::FakeGoogleServer google;
        HarnessFolder folder(google, true, true);
        folder.word("Uno.docx", "Primero");
        folder.word("Dos.docx", "Segundo");
        folder.word("Tres.docx", "Tercero");
        const QDate next_month = QDate::currentDate().addDays(30);
        test_support::write_file(folder.path() / "lista.csv",
                                 "documento,contrasena,empresa,vence\n"
                                 "Uno.docx,clave-uno,Colegio A,\n"
                                 "Dos.docx,clave-dos,Colegio B," +
                                     next_month.toString(Qt::ISODate).toStdString() +
                                     "\n"
                                     "Tres.docx,clave-tres,Colegio C,2001-01-01\n");
        Outcome outcome =
            folder.run({"--json", "--lista", to_qstring(folder.path() / "lista.csv")});
        QVERIFY2(outcome.exit_code == 65, outcome.error.c_str());
        std::map<std::string, json> lines = json_lines(outcome.output);
        QVERIFY(lines.at("Tres.docx").at("error").get<std::string>().find("ya paso") !=
                std::string::npos);
        const std::string uno = lines.at("Uno.docx").at("id_drive").get<std::string>();
        const std::string dos = lines.at("Dos.docx").at("id_drive").get<std::string>();
        QCOMPARE(google.file(dos)->app_properties.at("vence"),
                 next_month.toString(Qt::ISODate).toStdString());
        QCOMPARE(lines.at("Dos.docx").at("vence").get<std::string>(),
                 next_month.toString(Qt::ISODate).toStdString());
        // A date beyond five years is refused before anything starts.
        outcome = folder.run(
            {"--vence", "2999-01-01", "--contrasena-stdin", to_qstring(folder.path() / "Uno.docx")},
            "clave-uno\n");
        QCOMPARE(outcome.exit_code, 64);

        // One revoked, through the engine as the register window does it.
        {
            config::load(folder.path());
            drive_service::DriveService drive(google.base_url());
            drive.authenticate();
            history::Register issued(folder.register_file());
            issuing::revoke_access(drive, issued, *issued.find_by_file_id(uno));
        }
        const auto kept = [&] {
            std::map<std::string, std::vector<std::string>> rows;
            for (const history::IssuedDocument& r :
                 history::Register(folder.register_file()).documents()) {
                rows[r.file_id] = {r.link,
                                   r.document_name,
                                   r.company,
                                   r.sha256,
                                   std::to_string(r.pages),
                                   r.expires_on,
                                   r.issued_at,
                                   history::state_name(r.state)};
            }
            return rows;
        };
        const auto before = kept();
        QCOMPARE(before.size(), std::size_t(2));
        QCOMPARE(before.at(uno).back(), std::string("revoked"));

        for (const char* suffix : {"", "-wal", "-shm"})
            fs::remove(folder.register_file().string() + suffix);
        folder.command = {"registro", "reconstruir"};
        outcome = folder.run({"--json"});
        QVERIFY2(outcome.exit_code == 0, outcome.error.c_str());
        lines = json_lines(outcome.output);
        QCOMPARE(lines.size(), std::size_t(2));
        QCOMPARE(lines.at("Dos.docx").at("cambio").get<std::string>(), std::string("agregado"));
        QCOMPARE(kept(), before);
        for (const history::IssuedDocument& row :
             history::Register(folder.register_file()).documents())
            QVERIFY(row.printable_pdf.empty());

        outcome = folder.run({});
        QVERIFY2(outcome.exit_code == 0, outcome.error.c_str());
        QVERIFY2(outcome.output.find("ya estaba al dia") != std::string::npos,
                 outcome.output.c_str());
        QCOMPARE(kept(), before);

        // The clock past Dos's last day, as the register sees it.
        history::Register(folder.register_file())
            .set_expiry(history::Register(folder.register_file()).find_by_file_id(dos)->id,
                        "2001-01-01");
        folder.command = {"vencidos"};
        outcome = folder.run({"--json"});
        QVERIFY2(outcome.exit_code == 0, outcome.error.c_str());
        lines = json_lines(outcome.output);
        QCOMPARE(lines.size(), std::size_t(1));
        QCOMPARE(lines.at("Dos.docx").at("estado").get<std::string>(), std::string("vencido"));
        QVERIFY(!is_public(*google.file(dos)));
        QCOMPARE(history::Register(folder.register_file()).find_by_file_id(dos)->state,
                 history::State::expired);
        QCOMPARE(history::Register(folder.register_file()).find_by_file_id(uno)->state,
                 history::State::revoked);
        // Nothing due any more: no connection at all.
        google.clear_requests();
        outcome = folder.run({});
        QCOMPARE(outcome.exit_code, 0);
        QVERIFY(google.requests().empty());
    }

    // The seal: a certificate given to the command, the window's configured one (its password in
    // the owner-only file when no keyring is there), and --sin-sello over the configured one.
    void sealed_documents() {
        fake_google::FakeGoogleServer google;
        HarnessFolder folder(google, true, true);
        const fs::path p12 =
            seal_fixture::self_signed_p12(folder.path() / "firma.p12", " clave p12 ");
        test_support::write_file(folder.path() / "clave_p12.txt", " clave p12 \n");
        const Outcome given =
            folder.run({"--json", "--contrasena-stdin", "--certificado", to_qstring(p12),
                        "--clave-certificado-archivo", to_qstring(folder.path() / "clave_p12.txt"),
                        to_qstring(folder.word("Sellado.docx", "a"))},
                       "clave-larga\n");
        QVERIFY2(given.exit_code == 0, given.error.c_str());
        const json line = json_lines(given.output).begin()->second;
        QCOMPARE(line.at("firmado_por").get<std::string>(), std::string("Maria Jose Perez Nunez"));
        const fs::path from_drive = folder.path() / "copia.pdf";
        test_support::write_file(from_drive,
                                 google.file(line.at("id_drive").get<std::string>())->content);
        const auto shown =
            test_support::run_command({"pdfsig", "-upw", "clave-larga", from_drive.string()});
        QVERIFY2(shown.output.find("Signature is Valid") != std::string::npos,
                 shown.output.c_str());
        history::Register issued(folder.register_file());
        QCOMPARE(issued.documents().at(0).signer, std::string("Maria Jose Perez Nunez"));
        QCOMPARE(issued.documents().at(0).signer_fingerprint.size(), std::size_t(64));

        test_support::write_file(folder.path() / "credentials" / "settings.json",
                                 json{{"seal_certificate", p12.string()}}.dump());
        test_support::write_file(folder.path() / "credentials" / "seal_password", " clave p12 ");
        const Outcome configured = folder.run(
            {"--json", "--contrasena-stdin", to_qstring(folder.word("Config.docx", "b"))},
            "clave-larga\n");
        QVERIFY2(configured.exit_code == 0, configured.error.c_str());
        QCOMPARE(json_lines(configured.output).begin()->second.at("firmado_por").get<std::string>(),
                 std::string("Maria Jose Perez Nunez"));
        const Outcome without = folder.run({"--json", "--contrasena-stdin", "--sin-sello",
                                            to_qstring(folder.word("Libre.docx", "c"))},
                                           "clave-larga\n");
        QVERIFY2(without.exit_code == 0, without.error.c_str());
        QVERIFY(json_lines(without.output).begin()->second.at("firmado_por").is_null());
    }

    // A certificate that cannot seal ends the command before Drive hears of it: 64 for one given
    // on the command line, 78 for the window's configured one.
    void certificate_that_cannot_seal() {
        fake_google::FakeGoogleServer google;
        HarnessFolder folder(google, true, true);
        const fs::path p12 = seal_fixture::self_signed_p12(
            folder.path() / "vencido.p12", "p12",
            {"Vencido", -300, -2, KU_DIGITAL_SIGNATURE, false, false});
        test_support::write_file(folder.path() / "clave_p12.txt", "p12\n");
        test_support::write_file(folder.path() / "otra.txt", "otra\n");
        const fs::path document = folder.word("A.docx", "a");
        const Outcome expired = folder.run(
            {"--contrasena-stdin", "--certificado", to_qstring(p12), "--clave-certificado-archivo",
             to_qstring(folder.path() / "clave_p12.txt"), to_qstring(document)},
            "clave-larga\n");
        QCOMPARE(expired.exit_code, 64);
        QVERIFY2(expired.error.find("El certificado de Vencido vencio el") != std::string::npos,
                 expired.error.c_str());
        const Outcome wrong = folder.run(
            {"--contrasena-stdin", "--certificado", to_qstring(p12), "--clave-certificado-archivo",
             to_qstring(folder.path() / "otra.txt"), to_qstring(document)},
            "clave-larga\n");
        QCOMPARE(wrong.exit_code, 64);
        QVERIFY(wrong.error.find("La contrasena del certificado no es correcta.") !=
                std::string::npos);
        test_support::write_file(folder.path() / "credentials" / "settings.json",
                                 json{{"seal_certificate", p12.string()}}.dump());
        test_support::write_file(folder.path() / "credentials" / "seal_password", "p12");
        const Outcome configured =
            folder.run({"--contrasena-stdin", to_qstring(document)}, "clave-larga\n");
        QCOMPARE(configured.exit_code, 78);
        QVERIFY2(configured.error.find("--sin-sello") != std::string::npos,
                 configured.error.c_str());
        QVERIFY(google.requests().empty());
        QVERIFY(!fs::exists(folder.path() / "output") || fs::is_empty(folder.path() / "output"));
    }

    // Without the window's authorization (or its client file) the command ends with 78 before
    // sending anything, and says how to get one; it never opens a browser.
    void without_authorization_data() {
        QTest::addColumn<bool>("client_file");
        QTest::newRow("no token file") << true;
        QTest::newRow("no client file") << false;
    }
    void without_authorization() {
        QFETCH(bool, client_file);
        fake_google::FakeGoogleServer google;
        HarnessFolder folder(google, client_file, false);
        const Outcome outcome = folder.run(
            {"--contrasena-stdin", to_qstring(folder.word("A.docx", "a"))}, "clave-larga\n");
        QCOMPARE(outcome.exit_code, 78);
        QVERIFY2(outcome.error.find("conecte una vez con Google Drive") != std::string::npos,
                 outcome.error.c_str());
        QVERIFY(outcome.output.empty());
        QVERIFY(google.requests().empty());
        QCOMPARE(google.finished_visits(), 0);
    }

    // A saved authorization that Google refuses ends with 78 too, without a browser.
    void refused_authorization() {
        fake_google::FakeGoogleServer google;
        HarnessFolder folder(google, true, false);
        test_support::write_file(
            folder.path() / "credentials" / "token.json",
            google.token_file_json(std::nullopt, google.issue_refresh_token(),
                                   std::chrono::system_clock::now() - std::chrono::hours(1)));
        google.revoke_refresh_tokens();
        const Outcome outcome = folder.run(
            {"--contrasena-stdin", to_qstring(folder.word("A.docx", "a"))}, "clave-larga\n");
        QCOMPARE(outcome.exit_code, 78);
        QVERIFY(outcome.error.find("conecte una vez con Google Drive") != std::string::npos);
        QCOMPARE(google.finished_visits(), 0);
        QVERIFY(google.requests("/o/oauth2/auth").empty());
        QVERIFY(pdfs_in(google).empty());
    }

    // Drive cannot be reached (nothing listens where its API should be): 69, nothing issued.
    void drive_unreachable() {
        fake_google::FakeGoogleServer google;
        HarnessFolder folder(google, true, true);
        folder.api_root = "http://127.0.0.1:9";
        const Outcome outcome = folder.run(
            {"--contrasena-stdin", to_qstring(folder.word("A.docx", "a"))}, "clave-larga\n");
        QCOMPARE(outcome.exit_code, 69);
        QVERIFY(pdfs_in(google).empty());
    }

    // The program's own files name the cause: a client file that is not one Google issued is
    // a configuration problem (78), an output folder that cannot be made a file that cannot
    // be created (73); nothing reaches Drive either way.
    void local_files_name_their_cause_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("status");
        QTest::newRow("client file unusable") << "client" << 78;
        QTest::newRow("output folder cannot be made") << "output" << 73;
    }
    void local_files_name_their_cause() {
        QFETCH(QString, fault);
        QFETCH(int, status);
        fake_google::FakeGoogleServer google;
        HarnessFolder folder(google, true, true);
        if (fault == "client")
            test_support::write_file(folder.path() / "credentials" / "credentials.json", "{}");
        else
            test_support::write_file(folder.path() / "output", "un archivo, no una carpeta");
        const Outcome outcome = folder.run(
            {"--contrasena-stdin", to_qstring(folder.word("A.docx", "a"))}, "clave-larga\n");
        QVERIFY2(outcome.exit_code == status, outcome.error.c_str());
        QVERIFY(!outcome.error.empty());
        QVERIFY(google.requests().empty());
    }

    // Help, and command lines that cannot run.
    void usage_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::newRow("help") << QStringList{"--help"} << 0;
        QTest::newRow("no password source") << QStringList{"A.docx"} << 64;
        QTest::newRow("no document") << QStringList{"--contrasena-stdin"} << 64;
        QTest::newRow("two password sources")
            << QStringList{"--contrasena-stdin", "--contrasena-archivo", "x", "A.docx"} << 64;
        QTest::newRow("unknown option") << QStringList{"--contrasena=abcd", "A.docx"} << 64;
    }
    void usage() {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        fake_google::FakeGoogleServer google;
        HarnessFolder folder(google, true, true);
        const Outcome outcome = folder.run(arguments, "clave-larga\n");
        QCOMPARE(outcome.exit_code, status);
        if (status == 0)
            QVERIFY(outcome.output.find("emitir") != std::string::npos);
        else
            QVERIFY(!outcome.error.empty());
        QVERIFY(google.requests().empty());
    }

    // What a program that ended mid-run left pending is settled when the command connects: the
    // Drive file goes, the row says interrupted, and standard error says so.
    void settles_what_an_ended_program_left() {
        fake_google::FakeGoogleServer google;
        HarnessFolder folder(google, true, true);
        fake_google::DriveFile left;
        left.name = "Viejo.pdf";
        left.mime_type = "application/pdf";
        left.content = "%PDF-1.7";
        const std::string left_id = google.add_file(left);
        {
            history::Register issued(folder.register_file());
            history::IssuedDocument row;
            row.document_name = "Viejo.docx";
            row.file_id = left_id;
            row.link = "https://drive.google.com/file/d/" + left_id + "/view";
            row.state = history::State::issuing;
            row.owner = "1-00000000";  // an instance that is not running
            issued.add(row);
        }
        const Outcome outcome = folder.run(
            {"--contrasena-stdin", to_qstring(folder.word("A.docx", "a"))}, "clave-larga\n");
        QVERIFY2(outcome.exit_code == 0, outcome.error.c_str());
        QVERIFY(outcome.error.find("Viejo.docx") != std::string::npos);
        QVERIFY(!google.file(left_id).has_value());
        history::Register issued(folder.register_file());
        for (const history::IssuedDocument& row : issued.documents()) {
            QCOMPARE(row.state,
                     row.file_id == left_id ? history::State::interrupted : history::State::shared);
        }
    }

    // The same documents again (a run stopped and started anew): what is issued and still
    // shared is reported with its link as "omitido", nothing new reaches Drive, status 0;
    // --repetir issues a second copy under new file names, the first copy's PDFs untouched.
    void running_again_skips_what_is_issued() {
        fake_google::FakeGoogleServer google;
        HarnessFolder folder(google, true, true);
        const QString a = to_qstring(folder.word("A.docx", "a"));
        const Outcome first = folder.run({"--json", "--contrasena-stdin", a}, "clave-larga\n");
        QVERIFY2(first.exit_code == 0, first.error.c_str());
        const json issued = json_lines(first.output).at(a.toStdString());
        const std::string first_printable =
            test_support::read_file(issued.at("pdf_imprimible").get<std::string>());

        const QString b = to_qstring(folder.word("B.docx", "b"));
        const Outcome again = folder.run({"--json", "--contrasena-stdin", a, b}, "clave-larga\n");
        QVERIFY2(again.exit_code == 0, again.error.c_str());
        const auto lines = json_lines(again.output);
        const json& skipped = lines.at(a.toStdString());
        QCOMPARE(skipped.at("estado").get<std::string>(), std::string("omitido"));
        QVERIFY(skipped.at("enlace") == issued.at("enlace"));
        QVERIFY(skipped.at("id_drive") == issued.at("id_drive"));
        QCOMPARE(lines.at(b.toStdString()).at("estado").get<std::string>(), std::string("emitido"));
        QCOMPARE(pdfs_in(google).size(), std::size_t(2));

        const Outcome repeated =
            folder.run({"--json", "--repetir", "--contrasena-stdin", a}, "otra-clave\n");
        QVERIFY2(repeated.exit_code == 0, repeated.error.c_str());
        const json copy = json_lines(repeated.output).at(a.toStdString());
        QCOMPARE(copy.at("estado").get<std::string>(), std::string("emitido"));
        QVERIFY(copy.at("id_drive") != issued.at("id_drive"));
        QCOMPARE(fs::path(copy.at("pdf_protegido").get<std::string>()).filename().string(),
                 std::string("A (2)_final.pdf"));
        QCOMPARE(test_support::read_file(issued.at("pdf_imprimible").get<std::string>()),
                 first_printable);
        QCOMPARE(pdfs_in(google).size(), std::size_t(3));

        // Another password, or an expiry date the earlier copies lack: those copies are not what
        // is asked for (their PDF opens with the other password, their link never expires), so
        // a new one is issued, not the earlier link.
        for (const QStringList& arguments :
             {QStringList{"--json", "--contrasena-stdin", a},
              QStringList{"--json", "--vence",
                          QDate::currentDate().addDays(30).toString(Qt::ISODate),
                          "--contrasena-stdin", a}}) {
            const std::string password =
                arguments.contains("--vence") ? "clave-larga\n" : "tercera-clave\n";
            const std::size_t before = pdfs_in(google).size();
            const Outcome other = folder.run(arguments, password);
            QVERIFY2(other.exit_code == 0, other.error.c_str());
            const json line = json_lines(other.output).at(a.toStdString());
            QCOMPARE(line.at("estado").get<std::string>(), std::string("emitido"));
            QVERIFY(line.at("id_drive") != issued.at("id_drive"));
            QCOMPARE(pdfs_in(google).size(), before + 1);
        }
    }

    // A list whose password column comes first, with rows of the wrong width: the rows fail by
    // their line number; no password reaches standard output, standard error or a JSON line.
    void a_broken_list_row_never_prints_its_password() {
        fake_google::FakeGoogleServer google;
        HarnessFolder folder(google, true, true);
        folder.word("Uno.docx", "uno");
        test_support::write_file(folder.path() / "lista.csv",
                                 "contrasena,documento\n"
                                 "Secreto-Uno,Uno.docx,sobra\n"
                                 "Secreto-Dos\n"
                                 "Secreto-Tres,Uno.docx\n");
        for (const bool as_json : {true, false}) {
            QStringList arguments{"--lista", to_qstring(folder.path() / "lista.csv")};
            if (as_json)
                arguments.prepend("--json");
            const Outcome outcome = folder.run(arguments);
            QVERIFY2(outcome.exit_code == 65, outcome.error.c_str());
            QVERIFY2(outcome.output.find("Secreto") == std::string::npos, outcome.output.c_str());
            QVERIFY2(outcome.error.find("Secreto") == std::string::npos, outcome.error.c_str());
            QVERIFY(outcome.output.find("linea 2") != std::string::npos);
            QVERIFY(outcome.output.find("linea 3") != std::string::npos);
        }
    }

    // Drive refusing for a while: standard error says what the command waits for; the
    // document is issued once Drive answers.
    void waits_for_drive_are_told() {
        fake_google::FakeGoogleServer google;
        HarnessFolder folder(google, true, true);
        google.fail_next("/upload/drive/v3/files", 503, 2);
        const Outcome outcome = folder.run(
            {"--contrasena-stdin", to_qstring(folder.word("A.docx", "a"))}, "clave-larga\n");
        QVERIFY2(outcome.exit_code == 0, outcome.error.c_str());
        QVERIFY2(
            outcome.error.find("Google Drive no responde; nuevo intento en ") != std::string::npos,
            outcome.error.c_str());
        QVERIFY2(outcome.error.find(" s (2 de 5)") != std::string::npos, outcome.error.c_str());
        QVERIFY2(outcome.error.find(" s (3 de 5)") != std::string::npos, outcome.error.c_str());
        QCOMPARE(pdfs_in(google).size(), std::size_t(1));
    }

    // Drive silent on the create (its answer would come after 12 s): standard error says how
    // long it has waited, the create goes again on a new connection, and the document is
    // issued once although both creates reach Drive.
    void silence_of_drive_is_told() {
        fake_google::FakeGoogleServer google;
        HarnessFolder folder(google, true, true);
        google.delay_next("/upload/drive/v3/files", std::chrono::seconds(12));
        const Outcome outcome = folder.run(
            {"--contrasena-stdin", to_qstring(folder.word("A.docx", "a"))}, "clave-larga\n");
        QVERIFY2(outcome.exit_code == 0, outcome.error.c_str());
        QVERIFY2(outcome.error.find("Google Drive no responde desde hace 10 s; se sigue "
                                    "intentando") != std::string::npos,
                 outcome.error.c_str());
        QCOMPARE(google.requests("/upload/drive/v3/files").size(), std::size_t(2));
        QCOMPARE(pdfs_in(google).size(), std::size_t(1));
    }

    // A register another program holds (an exclusive transaction open): 75, nothing issued.
    void a_busy_register_is_a_temporary_failure() {
        fake_google::FakeGoogleServer google;
        HarnessFolder folder(google, true, true);
        history::Register(folder.register_file()).documents();  // the file, with its schema
        sqlite3* holder = nullptr;
        QCOMPARE(sqlite3_open(folder.register_file().c_str(), &holder), SQLITE_OK);
        QCOMPARE(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        const Outcome outcome = folder.run(
            {"--contrasena-stdin", to_qstring(folder.word("A.docx", "a"))}, "clave-larga\n");
        // The daily expiry command says the same of the same register.
        folder.command = {"vencidos"};
        const Outcome expiry = folder.run({});
        sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(holder);
        QVERIFY2(outcome.exit_code == 75, outcome.error.c_str());
        QVERIFY(outcome.error.find("otro programa lo esta usando") != std::string::npos);
        QVERIFY(pdfs_in(google).empty());
        QVERIFY2(expiry.exit_code == 75, expiry.error.c_str());
        QVERIFY(expiry.error.find("otro programa lo esta usando") != std::string::npos);
    }

    // The output folder's disk full: the document is an error naming the full disk, Drive keeps
    // nothing of it, no PDF is left, status 74 (only where a small file system can be mounted).
    void a_full_output_disk_fails_the_documents() {
        fake_google::FakeGoogleServer google;
        HarnessFolder folder(google, true, true);
        const fs::path output = folder.path() / "output";
        fs::create_directories(output);
        if (::mount("tmpfs", output.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
            QSKIP("no tmpfs can be mounted here (needs root)");
        struct Unmount {
            fs::path path;
            ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
        } unmount{output};
        {
            std::ofstream filler(output / "relleno", std::ios::binary);
            const std::string block(4096, 'x');
            while (filler.write(block.data(), std::streamsize(block.size())))
                ;
        }
        const Outcome outcome =
            folder.run({"--json", "--contrasena-stdin", to_qstring(folder.word("A.docx", "a")),
                        to_qstring(folder.word("B.docx", "b"))},
                       "clave-larga\n");
        QVERIFY2(outcome.exit_code == 74, outcome.error.c_str());
        for (const auto& [name, line] : json_lines(outcome.output)) {
            QCOMPARE(line.at("estado").get<std::string>(), std::string("error"));
            QVERIFY2(line.at("error").get<std::string>().find("el disco esta lleno") !=
                         std::string::npos,
                     line.dump().c_str());
        }
        QCOMPARE(json_lines(outcome.output).size(), std::size_t(2));
        QVERIFY(pdfs_in(google).empty());
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(output))
            left.insert(entry.path().filename().string());
        QCOMPARE(left, std::set<std::string>{"relleno"});
    }
};

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    EmitirTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "emitir_test.moc"
