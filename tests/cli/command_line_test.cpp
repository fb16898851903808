// The parsing half of `selloria emitir`: its arguments, the password sources (checked by the
// engine's rule), its output lines and its exit statuses.
#include <QDate>
#include <QTest>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/command_line.h"
#include "drive_service/drive_client.h"
#include "drive_service/drive_service.h"
#include "history/history.h"
#include "issuing/output_files.h"
#include "test_support.h"

namespace cl = cli;
namespace fs = std::filesystem;

namespace {

// Puts the program name in front, since parse_emitir expects a list that begins with it. The word
// "emitir" is not part of that list, so the tests write only what would follow it.
QStringList emitir(const QStringList& arguments) {
    return QStringList{"selloria"} + arguments;
}

// The UsageError text the call throws, or "no error".
template <typename Call>
std::string usage_error(Call call) {
    // Only UsageError is turned into text. An exception of another type leaves the helper and
    // fails the running test, so a wrong error class cannot pass as a refusal.
    try {
        call();
    } catch (const cl::UsageError& error) {
        return error.what();
    }
    // This text holds none of the message fragments the tests look for, so a call that wrongly
    // succeeds fails their contains check.
    return "no error";
}

// An empty part is found in every text, so a table row with an empty message would check nothing
// beyond its other conditions.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data is not a test of its
// own: it fills the table for the slot without that ending, which then runs once per row.
class CommandLineTest : public QObject {
    Q_OBJECT

  private slots:
    void arguments_that_run() {
        // The spaces around the company are trimmed, "  ACME  " becoming "ACME", while the one
        // inside "b dir/b.docx" stays, as each list element is a whole argument. Documents keep
        // the order given.
        const auto file =
            cl::parse_emitir(emitir({"--json", "--contrasena-archivo", "clave.txt", "--empresa",
                                     "  ACME  ", "a.docx", "b dir/b.docx"}));
        QVERIFY(file.options);
        QVERIFY(file.options->json);
        QCOMPARE(file.options->source, cl::PasswordSource::file);
        QCOMPARE(file.options->password_file, fs::path("clave.txt"));
        QCOMPARE(file.options->company, std::string("ACME"));
        QCOMPARE(file.options->documents, (std::vector<std::string>{"a.docx", "b dir/b.docx"}));

        // After "--" nothing is read as an option, so a document whose name starts with a dash can
        // still be given. Without it, "-raro.docx" would have to be taken for an option.
        const auto input = cl::parse_emitir(emitir({"--contrasena-stdin", "--", "-raro.docx"}));
        QVERIFY(input.options);
        QVERIFY(!input.options->json);
        QCOMPARE(input.options->source, cl::PasswordSource::standard_input);
        QCOMPARE(input.options->documents, std::vector<std::string>{"-raro.docx"});

        // With a list the documents stay empty, because they come from the list's lines. The last
        // two checks fix the defaults: no certificate, and no_seal false unless asked for.
        const auto list = cl::parse_emitir(emitir({"--lista", "lista.csv"}));
        QVERIFY(list.options);
        QCOMPARE(list.options->source, cl::PasswordSource::list);
        QCOMPARE(list.options->list_file, fs::path("lista.csv"));
        QVERIFY(list.options->documents.empty());
        QVERIFY(list.options->certificate.empty());
        QVERIFY(!list.options->no_seal);

        // A certificate needs its password file beside it, and the timestamp address is accepted
        // because the certificate is there. The address is trimmed like the company.
        const auto sealed = cl::parse_emitir(emitir(
            {"--contrasena-stdin", "--certificado", "firma.p12", "--clave-certificado-archivo",
             "clave_p12.txt", "--sello-tiempo", " http://127.0.0.1:8080/tsa ", "a.docx"}));
        QVERIFY(sealed.options);
        QCOMPARE(sealed.options->certificate, fs::path("firma.p12"));
        QCOMPARE(sealed.options->certificate_password_file, fs::path("clave_p12.txt"));
        QCOMPARE(sealed.options->timestamp_url, std::string("http://127.0.0.1:8080/tsa"));
        const auto unsealed = cl::parse_emitir(emitir({"--contrasena-stdin", "--sin-sello", "a"}));
        // options is tested first, so the dereference after && is not reached when parsing gave
        // nothing to run.
        QVERIFY(unsealed.options && unsealed.options->no_seal);
    }

    // Empty options tell the caller to print text_to_print and stop. Neither option needs a
    // password source or a document, although a normal run is refused without them.
    void help_and_version_print_and_do_not_run() {
        for (const QString& option : {QString("--help"), QString("-h")}) {
            const auto help = cl::parse_emitir(emitir({option}));
            QVERIFY(!help.options);
            QVERIFY(contains(help.text_to_print, "Uso: selloria emitir"));
            QVERIFY(contains(help.text_to_print, "78"));
        }
        const auto version = cl::parse_emitir(emitir({"--version"}));
        QVERIFY(!version.options);
        // rfind with position 0 can match only at the very start, so this is a "begins with" test
        // that leaves the rest of the version text free.
        QVERIFY(version.text_to_print.rfind("selloria ", 0) == 0);
    }

    // Each row gives the arguments and a fragment of the expected message, not its full wording.
    // Apart from the fault under test, a row should be acceptable, or another check could answer
    // first.
    void arguments_that_do_not_run_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("no source") << QStringList{"a.docx"} << "la contrasena nunca va";
        QTest::newRow("two sources") << QStringList{"--contrasena-stdin", "--lista", "l.csv"}
                                     << "una de --contrasena-archivo";
        QTest::newRow("no document") << QStringList{"--contrasena-stdin"} << "al menos un";
        QTest::newRow("list and documents")
            << QStringList{"--lista", "l.csv", "a.docx"} << "vienen de la lista";
        // The option stands last, so there is no argument left to be its value.
        QTest::newRow("missing value") << QStringList{"a.docx", "--lista"} << "Falta el valor";
        // A source and a document are present, which leaves the repeated option as the one fault:
        // the second value does not silently replace the first.
        QTest::newRow("twice") << QStringList{"--empresa",          "A",     "--empresa", "B",
                                              "--contrasena-stdin", "a.docx"}
                               << "mas de una vez";
        // A password on the command line is refused without being repeated anywhere.
        QTest::newRow("password option")
            << QStringList{"--contrasena", "Secreto123", "a.docx"} << "Opcion desconocida";
        // The secret and the option are one argument here, so a message that quoted the unknown
        // argument whole would print the password. The check for Secreto123 in the test body
        // catches that.
        QTest::newRow("password option with =")
            << QStringList{"--contrasena=Secreto123", "a.docx"} << "Opcion desconocida";
        QTest::newRow("short option") << QStringList{"-p", "a.docx"} << "Opcion desconocida";
        QTest::newRow("certificate without its password")
            << QStringList{"--contrasena-stdin", "--certificado", "f.p12", "a.docx"}
            << "van juntas";
        QTest::newRow("certificate password without certificate")
            << QStringList{"--contrasena-stdin", "--clave-certificado-archivo", "c", "a.docx"}
            << "van juntas";
        // The name is the beginning of --clave-certificado-archivo, yet it must be unknown:
        // accepting abbreviated options would take the secret for a file name.
        QTest::newRow("certificate password on the command line")
            << QStringList{"--contrasena-stdin", "--clave-certificado", "Secreto123", "a.docx"}
            << "Opcion desconocida";
        QTest::newRow("timestamp without certificate")
            << QStringList{"--contrasena-stdin", "--sello-tiempo", "http://t", "a.docx"}
            << "acompana a --certificado";
        // The certificate comes with its password file, so the "van juntas" rule is met and the
        // conflict with --sin-sello is what remains.
        QTest::newRow("no seal and a certificate")
            << QStringList{"--contrasena-stdin",          "--sin-sello", "--certificado", "f.p12",
                           "--clave-certificado-archivo", "c",           "a.docx"}
            << "se excluyen";
    }

    void arguments_that_do_not_run() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        // The lambda captures the row's arguments by reference, which is fine as usage_error calls
        // it before returning.
        const std::string error = usage_error([&] { cl::parse_emitir(emitir(arguments)); });
        QVERIFY2(contains(error, message.toStdString()), error.c_str());
        // Checked on every row, though it bites only on those that carry the secret. The error
        // text is shown when a check fails.
        QVERIFY2(!contains(error, "Secreto123"), error.c_str());
    }

    // An expiry date from --vence, or per line from the list's vence column (which wins); a
    // date the engine refuses stops the command, or fails its line only.
    void expiry_dates_from_the_option_and_the_list() {
        // Dates are counted from today so the test does not expire. The two offsets differ, 10 and
        // 20 days, so that the checks below can tell the option's date from the list's.
        const std::string soon =
            QDate::currentDate().addDays(10).toString(Qt::ISODate).toStdString();
        const std::string later =
            QDate::currentDate().addDays(20).toString(Qt::ISODate).toStdString();
        const auto parsed =
            cl::parse_emitir(emitir({"--vence", QString::fromStdString(soon), "--lista", "l.csv"}));
        QVERIFY(parsed.options);
        QCOMPARE(parsed.options->expires_on, soon);
        // One date already past, one too far ahead, one in another format, and one well formed but
        // absent from the calendar, as February has no day 30.
        for (const QString& bad : {QString("2001-01-01"), QString("2999-01-01"),
                                   QString("31/12/2027"), QString("2027-02-30")}) {
            const std::string error = usage_error([&] {
                cl::parse_emitir(emitir({"--vence", bad, "--lista", "l.csv"}));
            });
            QVERIFY2(contains(error, "vencimiento"), error.c_str());
        }

        test_support::TemporaryDirectory folder;
        const fs::path list = folder.path() / "lista.csv";
        for (const char* name : {"A.docx", "B.docx", "C.docx"})
            test_support::write_file(folder.path() / name, "PK");
        test_support::write_file(list,
                                 "documento,contrasena,vence\n"
                                 "A.docx,clave-a,\n"
                                 "B.docx,clave-b," +
                                     later + "\nC.docx,clave-c,2001-01-01\n");
        // The third argument is the date for lines that give none: A takes soon, while B keeps
        // later.
        const std::vector<issuing::ListEntry> entries = cl::read_list(list, "Emisor", soon);
        QCOMPARE(entries.size(), std::size_t(3));
        QCOMPARE(entries[0].expires_on, soon);
        QVERIFY(entries[0].error.empty());
        QCOMPARE(entries[1].expires_on, later);
        QVERIFY(contains(entries[2].error, "ya paso (linea 4 de lista.csv)"));
        // A line that failed does not keep its password in memory with the entry.
        QVERIFY(entries[2].password.empty());
    }

    void password_sources() {
        test_support::TemporaryDirectory folder;
        const fs::path file = folder.path() / "clave.txt";
        // Only the first line counts. Its outer spaces and the carriage return of a Windows line
        // ending are dropped, and the inner spaces stay.
        test_support::write_file(file, "  una clave larga \r\nsegunda linea\n");
        QCOMPARE(cl::read_password_file(file), std::string("una clave larga"));
        // Exactly four characters, the shortest accepted, though six bytes in UTF-8. The file also
        // has no line end, which must not matter.
        test_support::write_file(file, "ñoño");
        QCOMPARE(cl::read_password_file(file), std::string("ñoño"));
        // A certificate's password is taken as written: spaces kept, short or empty allowed.
        test_support::write_file(file, " p12 \r\nsegunda\n");
        // Here only the line ending goes. Trimming the spaces would change a password chosen by
        // whoever made the certificate, and it would no longer open.
        QCOMPARE(cl::read_certificate_password_file(file), std::string(" p12 "));
        test_support::write_file(file, "\n");
        QCOMPARE(cl::read_certificate_password_file(file), std::string());
        QVERIFY(contains(
            usage_error([&] { cl::read_certificate_password_file(folder.path() / "no.txt"); }),
            "No se encontro el archivo de la contrasena del certificado"));

        // Two emoji are eight bytes and four UTF-16 units but two characters, so they are refused
        // only if characters are counted. In the last row, F1 announces a longer sequence that the
        // next byte does not continue; that byte is written \x65 because a plain "e" would be read
        // as part of the hex escape.
        const struct {
            std::string content;
            std::string message;
        } refused[] = {
            {" ab \n", "al menos 4 caracteres"},
            {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\n", "al menos 4 caracteres"},
            {"\n\nclave-en-la-tercera\n", "Falta la contrasena"},
            {"cla\xF1\x65-rota\n", "no es texto UTF-8"},
        };
        for (const auto& [content, message] : refused) {
            test_support::write_file(file, content);
            const std::string error = usage_error([&] { cl::read_password_file(file); });
            QVERIFY2(contains(error, message), error.c_str());
            // The file's own name contains "clave", so a message with that word is accepted when
            // it names clave.txt.
            QVERIFY2(!contains(error, "clave") || contains(error, "clave.txt"), error.c_str());
        }
        QVERIFY(contains(usage_error([&] { cl::read_password_file(folder.path() / "nada"); }),
                         "No se encontro"));

        // A stream follows the same rule as a file: first line, outer white space removed, tabs
        // included. The rest of the input is ignored.
        std::istringstream input("\tclave por la entrada\t\nresto\n");
        QCOMPARE(cl::read_password_stream(input), std::string("clave por la entrada"));
        std::istringstream empty("");
        // The source stands in brackets, since a stream has no file name to report.
        QVERIFY(contains(usage_error([&] { cl::read_password_stream(empty); }),
                         "Falta la contrasena (la entrada estandar)"));
    }

    void output_lines() {
        cl::DocumentResult issued;
        issued.documento = "cartas/Ana.docx";
        issued.estado = cl::Estado::emitido;
        issued.enlace = "https://drive.google.com/file/d/1abc/view?usp=sharing";
        issued.id_drive = "1abc";
        issued.pdf_protegido = "/out/Ana_final.pdf";
        issued.pdf_imprimible = "/out/Ana_para_imprimir.pdf";
        issued.sha256 = std::string(64, 'e');
        const std::string line = cl::json_line(issued);
        // Each document's result must stay on one line, so that a reader can split the output at
        // line ends.
        QVERIFY(line.find('\n') == std::string::npos);
        // The order of the members is checked on the raw text because parsing loses it:
        // nlohmann::json sorts its keys, and would put "enlace" between these two.
        QCOMPARE(line.rfind("{\"documento\":\"cartas/Ana.docx\",\"estado\":\"emitido\"", 0),
                 std::size_t(0));
        const auto parsed = nlohmann::json::parse(line);
        // Ten members whatever the outcome. A value that is not set is written as null rather than
        // left out, so readers can rely on each key.
        QCOMPARE(parsed.size(), std::size_t(10));
        QVERIFY(parsed["firmado_por"].is_null());
        QVERIFY(parsed["vence"].is_null());
        QCOMPARE(parsed["id_drive"].get<std::string>(), std::string("1abc"));
        QVERIFY(parsed["error"].is_null());

        // An earlier issue: the same fields, its link, estado "omitido".
        cl::DocumentResult skipped = issued;
        skipped.estado = cl::Estado::omitido;
        const auto omitted = nlohmann::json::parse(cl::json_line(skipped));
        QCOMPARE(omitted["estado"].get<std::string>(), std::string("omitido"));
        QCOMPARE(omitted["enlace"].get<std::string>(), issued.enlace);
        QVERIFY(contains(cl::readable_line(skipped), "omitido: cartas/Ana.docx"));
        QVERIFY(contains(cl::readable_line(skipped), issued.enlace));

        // estado is not set here: a new DocumentResult already counts as an error until something
        // marks it issued or skipped.
        cl::DocumentResult failed;
        failed.documento = "B\xFF.docx";  // a name that is not UTF-8 still gives a JSON line
        failed.error = "El archivo no es un documento Word.";
        // The parser refuses text that is not UTF-8, so parsing at all shows that the bad byte did
        // not reach the JSON. The readable line below keeps it as it is.
        const auto failure = nlohmann::json::parse(cl::json_line(failed));
        QCOMPARE(failure["estado"].get<std::string>(), std::string("error"));
        for (const char* key : {"enlace", "id_drive", "pdf_protegido", "pdf_imprimible", "sha256"})
            QVERIFY(failure[key].is_null());
        QCOMPARE(cl::readable_line(failed),
                 std::string("error: B\xFF.docx: El archivo no es un documento Word."));
        QVERIFY(contains(cl::readable_line(issued), "emitido: cartas/Ana.docx -> https://"));
        issued.firmado_por = "Ana Perez";
        issued.vence = "2027-01-31";
        const auto sealed = nlohmann::json::parse(cl::json_line(issued));
        QCOMPARE(sealed["firmado_por"].get<std::string>(), std::string("Ana Perez"));
        QCOMPARE(sealed["vence"].get<std::string>(), std::string("2027-01-31"));
    }

    void exit_statuses_data() {
        // Each result: "e" issued, "o" skipped, or the failure's own status.
        QTest::addColumn<QStringList>("results");
        QTest::addColumn<int>("status");
        // Skipped documents count as success: they were issued before, so nothing is left to do.
        QTest::newRow("all issued") << QStringList{"e", "e"} << 0;
        QTest::newRow("issued and skipped") << QStringList{"e", "o"} << 0;
        QTest::newRow("all skipped") << QStringList{"o", "o"} << 0;
        QTest::newRow("one document failed") << QStringList{"e", "65"} << 65;
        // 65 stands for a partial or mixed result. One document was issued, so 69, which would say
        // that the whole run found the service unreachable, does not fit.
        QTest::newRow("unreachable after one issued") << QStringList{"e", "69"} << 65;
        QTest::newRow("unreachable, none issued") << QStringList{"69", "69"} << 69;
        // A skipped document is not one issued in this run, so the shared cause 69 is kept, unlike
        // in the row with "e".
        QTest::newRow("skipped and unreachable") << QStringList{"o", "69"} << 69;
        QTest::newRow("disk full") << QStringList{"74", "74"} << 74;
        QTest::newRow("output not writable") << QStringList{"73"} << 73;
        QTest::newRow("register busy") << QStringList{"75", "75"} << 75;
        QTest::newRow("authorization") << QStringList{"78"} << 78;
        // Failures with different causes have no single status to report, so 69 and 74 together
        // give 65. When they agree, as in "74", "74", that status is the answer.
        QTest::newRow("mixed causes") << QStringList{"69", "74"} << 65;
        QTest::newRow("a document and unreachable") << QStringList{"65", "69"} << 65;
    }

    void exit_statuses() {
        QFETCH(QStringList, results);
        QFETCH(int, status);
        std::vector<cl::DocumentResult> given;
        // In the last branch estado keeps its default, error, and the row's number becomes the
        // failure's status. A mistyped row would give 0, as toInt does for text that is no number.
        for (const QString& result : results) {
            cl::DocumentResult one;
            if (result == "e")
                one.estado = cl::Estado::emitido;
            else if (result == "o")
                one.estado = cl::Estado::omitido;
            else
                one.failure_status = result.toInt();
            given.push_back(one);
        }
        QCOMPARE(cl::exit_status(given), status);
    }

    // An error that ends the command: each known cause its own status, and whatever the program
    // did not expect 70, an exception of no standard type included (it must not abort).
    void failure_statuses() {
        using history::RegisterError;
        // exception_ptr lets one table hold exceptions of unrelated types, even a thrown int. The
        // same class can lead to different statuses: a DriveApiError with 429 gives 69 but with
        // 404 gives 78, and OutputError's flag chooses between 74 and 73. A plain runtime_error
        // gives 74, while a logic_error gives 70.
        const struct {
            const char* name;
            std::exception_ptr error;
            int status;
        } cases[] = {
            {"usage", std::make_exception_ptr(cl::UsageError("x")), 64},
            {"no client file", std::make_exception_ptr(drive_service::MissingCredentialsError()),
             78},
            {"authorization lost",
             std::make_exception_ptr(drive_service::AuthorizationLostError("x")), 78},
            {"unreachable", std::make_exception_ptr(drive_service::DriveUnreachableError("x")), 69},
            {"rate limit", std::make_exception_ptr(drive_service::DriveApiError("x", 429)), 69},
            {"refused", std::make_exception_ptr(drive_service::DriveApiError("x", 404)), 78},
            {"register busy",
             std::make_exception_ptr(RegisterError("x", RegisterError::Reason::busy)), 75},
            {"register read-only",
             std::make_exception_ptr(RegisterError("x", RegisterError::Reason::read_only)), 73},
            {"register disk full",
             std::make_exception_ptr(RegisterError("x", RegisterError::Reason::disk_full)), 74},
            {"output disk full", std::make_exception_ptr(issuing::OutputError("x", true)), 74},
            {"output not writable", std::make_exception_ptr(issuing::OutputError("x", false)), 73},
            {"own files", std::make_exception_ptr(std::runtime_error("x")), 74},
            {"a fault of the program", std::make_exception_ptr(std::logic_error("x")), 70},
            {"out of memory", std::make_exception_ptr(std::bad_alloc()), 70},
            {"no standard type", std::make_exception_ptr(42), 70},
        };
        for (const auto& c : cases)
            QVERIFY2(cl::failure_status(c.error) == c.status, c.name);
    }

    // Ties the help text to the statuses tested above, so that a new or changed one is not left
    // undocumented. Success, 0, is not looked for.
    void help_names_every_exit_status() {
        const std::string help = cl::parse_emitir(emitir({"--help"})).text_to_print;
        for (const char* status : {"64", "65", "69", "70", "73", "74", "75", "78", "--repetir"})
            QVERIFY2(contains(help, status), status);
        QVERIFY(cl::parse_emitir(emitir({"--repetir", "--contrasena-stdin", "a.docx"}))
                    .options->repeat);
    }
};

QTEST_GUILESS_MAIN(CommandLineTest)
#include "command_line_test.moc"
