// The parsing half of `selloria emitir`: its arguments, the list file (RFC 4180, UTF-8, line
// numbers), the password sources and the rule they share with the window, and its output.
#include <QTest>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/command_line.h"
#include "test_support.h"

namespace cl = app::command_line;
namespace fs = std::filesystem;

namespace {

// Puts a program name in front, because the parser takes a whole argument list as a process
// receives it. The word emitir itself is not part of that list.
QStringList emitir(const QStringList& arguments) {
    return QStringList{"selloria"} + arguments;
}

// The UsageError text the call throws, or "no error".
template <typename Call>
std::string usage_error(Call call) {
    // Only UsageError is turned into text. Any other exception type leaves this helper, so it
    // can't be mistaken for a refusal that a test expects.
    try {
        call();
    } catch (const cl::UsageError& error) {
        return error.what();
    }
    // A call that did not throw gives ordinary text, which holds none of the fragments the tests
    // look for. The caller's contains() check then fails and prints "no error" as the reason.
    return "no error";
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// slot of the same name without the suffix. The class has no fields, and tests that need files
// make their own temporary directory, so a slot can be run alone or in another order.
class CommandLineTest : public QObject {
    Q_OBJECT

  private slots:
    void arguments_that_run() {
        // The padded company shows that the value is trimmed, and "b dir/b.docx" that a space
        // inside an argument does not split a document name.
        const auto file =
            cl::parse_emitir(emitir({"--json", "--contrasena-archivo", "clave.txt", "--empresa",
                                     "  ACME  ", "a.docx", "b dir/b.docx"}));
        // options is empty when there is only text to print. QVERIFY returns from the slot on
        // failure, so the dereferences below are not reached with an empty value.
        QVERIFY(file.options);
        QVERIFY(file.options->json);
        QCOMPARE(file.options->source, cl::PasswordSource::file);
        QCOMPARE(file.options->password_file, fs::path("clave.txt"));
        QCOMPARE(file.options->company, std::string("ACME"));
        // The outer parentheses keep the comma inside the braces from being read by the
        // preprocessor as another macro argument.
        QCOMPARE(file.options->documents, (std::vector<std::string>{"a.docx", "b dir/b.docx"}));

        // After "--" an argument that starts with a dash is a document. Without it, "-raro.docx"
        // would be taken for an option.
        const auto input = cl::parse_emitir(emitir({"--contrasena-stdin", "--", "-raro.docx"}));
        QVERIFY(input.options);
        QVERIFY(!input.options->json);
        QCOMPARE(input.options->source, cl::PasswordSource::standard_input);
        QCOMPARE(input.options->documents, std::vector<std::string>{"-raro.docx"});

        // A list is a password source of its own, so neither --contrasena-archivo nor
        // --contrasena-stdin is needed, and documents stays empty because the names come from the
        // file.
        const auto list = cl::parse_emitir(emitir({"--lista", "lista.csv"}));
        QVERIFY(list.options);
        QCOMPARE(list.options->source, cl::PasswordSource::list);
        QCOMPARE(list.options->list_file, fs::path("lista.csv"));
        QVERIFY(list.options->documents.empty());
        QVERIFY(list.options->certificate.empty());
        QVERIFY(!list.options->no_seal);

        // The full sealing set: certificate, the file with its password and a timestamp address,
        // which is trimmed like the company.
        const auto sealed = cl::parse_emitir(emitir(
            {"--contrasena-stdin", "--certificado", "firma.p12", "--clave-certificado-archivo",
             "clave_p12.txt", "--sello-tiempo", " http://127.0.0.1:8080/tsa ", "a.docx"}));
        QVERIFY(sealed.options);
        QCOMPARE(sealed.options->certificate, fs::path("firma.p12"));
        QCOMPARE(sealed.options->certificate_password_file, fs::path("clave_p12.txt"));
        QCOMPARE(sealed.options->timestamp_url, std::string("http://127.0.0.1:8080/tsa"));
        // --sin-sello takes no value. If it did, it would swallow "a" and the call would be
        // refused for having no document.
        const auto unsealed = cl::parse_emitir(emitir({"--contrasena-stdin", "--sin-sello", "a"}));
        QVERIFY(unsealed.options && unsealed.options->no_seal);
    }

    void help_and_version_print_and_do_not_run() {
        for (const QString& option : {QString("--help"), QString("-h")}) {
            // No password source and no document are given, yet nothing is thrown: help is
            // answered before those requirements are enforced.
            const auto help = cl::parse_emitir(emitir({option}));
            QVERIFY(!help.options);
            QVERIFY(contains(help.text_to_print, "Uso: selloria emitir"));
            // 78 is the value of EXIT_CONFIG, checked in exit_statuses, so the help has to show
            // that number.
            QVERIFY(contains(help.text_to_print, "78"));
        }
        const auto version = cl::parse_emitir(emitir({"--version"}));
        QVERIFY(!version.options);
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        QVERIFY(version.text_to_print.rfind("selloria ", 0) == 0);
    }

    // Each row pairs arguments with a fragment of the expected message, so the rest of the wording
    // can change without touching the table.
    void arguments_that_do_not_run_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("no source") << QStringList{"a.docx"} << "la contrasena nunca va";
        QTest::newRow("two sources") << QStringList{"--contrasena-stdin", "--lista", "l.csv"}
                                     << "una de --contrasena-archivo";
        QTest::newRow("no document") << QStringList{"--contrasena-stdin"} << "al menos un";
        QTest::newRow("list and documents")
            << QStringList{"--lista", "l.csv", "a.docx"} << "vienen de la lista";
        // The option comes last so that nothing is left to serve as its value.
        QTest::newRow("missing value") << QStringList{"a.docx", "--lista"} << "Falta el valor";
        // A repeated option is refused rather than letting the last value win, so neither "A" nor
        // "B" is picked silently.
        QTest::newRow("twice") << QStringList{"--empresa",          "A",     "--empresa", "B",
                                              "--contrasena-stdin", "a.docx"}
                               << "mas de una vez";
        // A password on the command line is refused without being repeated anywhere.
        QTest::newRow("password option")
            << QStringList{"--contrasena", "Secreto123", "a.docx"} << "Opcion desconocida";
        // Here the secret is part of the same argument as the option name, so a message that
        // quoted the argument whole would reveal it.
        QTest::newRow("password option with =")
            << QStringList{"--contrasena=Secreto123", "a.docx"} << "Opcion desconocida";
        QTest::newRow("short option") << QStringList{"-p", "a.docx"} << "Opcion desconocida";
        QTest::newRow("certificate without its password")
            << QStringList{"--contrasena-stdin", "--certificado", "f.p12", "a.docx"}
            << "van juntas";
        QTest::newRow("certificate password without certificate")
            << QStringList{"--contrasena-stdin", "--clave-certificado-archivo", "c", "a.docx"}
            << "van juntas";
        QTest::newRow("certificate password on the command line")
            << QStringList{"--contrasena-stdin", "--clave-certificado", "Secreto123", "a.docx"}
            << "Opcion desconocida";
        QTest::newRow("timestamp without certificate")
            << QStringList{"--contrasena-stdin", "--sello-tiempo", "http://t", "a.docx"}
            << "acompana a --certificado";
        QTest::newRow("no seal and a certificate")
            << QStringList{"--contrasena-stdin",          "--sin-sello", "--certificado", "f.p12",
                           "--clave-certificado-archivo", "c",           "a.docx"}
            << "se excluyen";
    }

    void arguments_that_do_not_run() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const std::string error = usage_error([&] { cl::parse_emitir(emitir(arguments)); });
        QVERIFY2(contains(error, message.toStdString()), error.c_str());
        // Checked for every row, though only the rows that carry Secreto123 can break it.
        QVERIFY2(!contains(error, "Secreto123"), error.c_str());
    }

    void csv_records_data() {
        QTest::addColumn<QByteArray>("text");
        // One record per line: "LINE|field|field" or "LINE!" for a record that does not parse.
        QTest::addColumn<QStringList>("expected");
        // The last record counts even without a line break after it, and the CR of a CRLF does not
        // end up in field "b".
        QTest::newRow("plain, CRLF, no final break")
            << QByteArray("a,b\r\nc,d") << QStringList{"1|a|b", "2|c|d"};
        QTest::newRow("quotes, escaped quotes, commas and breaks inside")
            << QByteArray("\"x, y\",\"say \"\"hi\"\"\"\n\"two\nlines\",z\nlast,\"\"\n")
            << QStringList{"1|x, y|say \"hi\"", "2|two\nlines|z", "4|last|"};
        // A lone comma gives two empty fields, while a blank line is still a record, with one
        // empty field. Skipping blank lines is left to read_document_list.
        QTest::newRow("empty fields and a blank line")
            << QByteArray(",\n\nq,\n") << QStringList{"1||", "2|", "3|q|"};
        QTest::newRow("stray quote; reading goes on")
            << QByteArray("a,b\"c\nd,e\n") << QStringList{"1!", "2|d|e"};
        QTest::newRow("text after closing quote")
            << QByteArray("\"a\"b,c\nd,e\n") << QStringList{"1!", "2|d|e"};
        QTest::newRow("unclosed quote costs only its own line")
            << QByteArray("ok,1\n\"open,2\nnext,3\n") << QStringList{"1|ok|1", "2!", "3|next|3"};
    }

    void csv_records() {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, expected);
        QStringList found;
        for (const cl::CsvRecord& record : cl::parse_csv(text.toStdString())) {
            QString row = QString::number(record.line);
            if (!record.error.empty()) {
                // A failed record carries no partial fields, so its row is just the number and
                // "!", as in "2!".
                QVERIFY(record.fields.empty());
                row += "!";
            }
            for (const std::string& field : record.fields)
                row += "|" + QString::fromStdString(field);
            found << row;
        }
        QCOMPARE(found, expected);
    }

    void list_entries_resolve_paths_and_report_lines() {
        test_support::TemporaryDirectory folder;
        // The list sits in a subfolder so that relative documents can be seen to resolve against
        // the list's own folder, not the working directory.
        const fs::path list = folder.path() / "envios" / "lista.csv";
        fs::create_directories(list.parent_path());
        // The text starts with a UTF-8 byte order mark, and the header has mixed case, padding and
        // an Ñ; all of these are accepted. The mark is a separate literal because a hex escape
        // takes in every hex digit that follows, and the "D" of Documento is one.
        test_support::write_file(list,
                                 "\xEF\xBB\xBF"
                                 "Documento , CONTRASEÑA,empresa\r\n"
                                 "cartas/Ana.docx,  clave-ana ,\r\n"
                                 "/abs/Beto.docx,\"co,ma\",\"Beto \"\"SA\"\"\"\r\n"
                                 "\r\n"
                                 "Ceci.docx,abc,X\r\n"
                                 "Dani.docx,\"ñañá\",\r\n"
                                 "Emo.docx,\xF0\x9F\x98\x80\xF0\x9F\x98\x80,\r\n"
                                 "\"Fede\nlargo.docx\",clave-f\r\n"
                                 "Gabi.docx,\"abierta,sin cierre\r\n"
                                 ",clave-h,\r\n"
                                 "Ines.docx,clave-i,\r\n");
        // The second argument is the company for rows that leave theirs empty, as Ana's does.
        const std::vector<cl::ListEntry> entries = cl::read_document_list(list, "Emisor");
        QCOMPARE(entries.size(), std::size_t(9));

        QCOMPARE(entries[0].line, 2);
        QCOMPARE(entries[0].document, list.parent_path() / "cartas" / "Ana.docx");
        // The name as written in the list is kept beside the resolved path.
        QCOMPARE(entries[0].document_text, std::string("cartas/Ana.docx"));
        QCOMPARE(entries[0].password, std::string("clave-ana"));
        QCOMPARE(entries[0].company, std::string("Emisor"));
        QVERIFY(entries[0].error.empty());

        // An absolute path is not joined to the list's folder.
        QCOMPARE(entries[1].document, fs::path("/abs/Beto.docx"));
        QCOMPARE(entries[1].password, std::string("co,ma"));
        QCOMPARE(entries[1].company, std::string("Beto \"SA\""));

        // Counted in Unicode characters: three is short, four accented ones are enough, two
        // emoji (four UTF-16 units, eight bytes) are short.
        QCOMPARE(entries[2].line, 5);
        QVERIFY(contains(entries[2].error, "al menos 4 caracteres (linea 5 de lista.csv)"));
        // A refused password is not kept in the entry.
        QVERIFY(entries[2].password.empty());
        QVERIFY(entries[3].error.empty());
        QCOMPARE(entries[3].password, std::string("ñañá"));
        QVERIFY(contains(entries[4].error, "linea 7"));

        // A quoted break keeps its record on line 8 and moves the next to line 10.
        QCOMPARE(entries[5].line, 8);
        // A short row is refused rather than filled up with empty fields, even though the missing
        // one is the company, which may be empty.
        QVERIFY(contains(entries[5].error, "tiene 2 campos; la cabecera tiene 3"));
        QCOMPARE(entries[6].line, 10);
        QVERIFY(contains(entries[6].error, "linea 10 de lista.csv no se puede leer"));
        QCOMPARE(entries[7].line, 11);
        QVERIFY(contains(entries[7].error, "no nombra un documento"));
        QCOMPARE(entries[8].line, 12);
        QVERIFY(entries[8].error.empty());

        // No error may repeat password text. "clave" covers several rows at once, such as clave-f
        // and clave-h.
        for (const cl::ListEntry& entry : entries) {
            for (const char* secret : {"abc", "clave", "co,ma", "\xF0\x9F\x98\x80"})
                QVERIFY2(!contains(entry.error, secret), entry.error.c_str());
        }
    }

    void lists_that_do_not_run_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("message");
        // These faults concern the list as a whole, so they throw UsageError instead of being
        // reported in one entry.
        QTest::newRow("missing column") << QByteArray("documento\nA.docx\n") << "documento y";
        QTest::newRow("unknown column")
            << QByteArray("documento,clave\nA.docx,1234\n") << "\"clave\" no se esperaba";
        // A repeated column gets the same refusal as an unknown one, since it would leave two
        // candidates for the document.
        QTest::newRow("column twice")
            << QByteArray("documento,contrasena,documento\n") << "no se esperaba";
        QTest::newRow("header does not parse")
            << QByteArray("\"documento,contrasena\n") << "debe empezar con la cabecera";
        // Blank lines give no entries, so a header followed only by them counts as an empty list.
        QTest::newRow("no document")
            << QByteArray("documento,contrasena\n\n\n") << "no nombra ningun documento";
        QTest::newRow("not UTF-8")
            << QByteArray("documento,contrasena\nA.docx,clave\nB.docx,cla\xF1\x65\n")
            << "linea 3: el texto no es UTF-8";
    }

    void lists_that_do_not_run() {
        QFETCH(QByteArray, text);
        QFETCH(QString, message);
        test_support::TemporaryDirectory folder;
        const fs::path list = folder.path() / "lista.csv";
        test_support::write_file(list, text.toStdString());
        const std::string error = usage_error([&] { cl::read_document_list(list, ""); });
        QVERIFY2(contains(error, message.toStdString()), error.c_str());
        QVERIFY(contains(usage_error([&] { cl::read_document_list(folder.path() / "no.csv", ""); }),
                         "No se encontro la lista"));
    }

    void password_sources() {
        test_support::TemporaryDirectory folder;
        const fs::path file = folder.path() / "clave.txt";
        // Only the first line counts, without its CR and outer spaces; the spaces between words
        // stay.
        test_support::write_file(file, "  una clave larga \r\nsegunda linea\n");
        QCOMPARE(cl::read_password_file(file), std::string("una clave larga"));
        // Exactly four characters, in six bytes and with no final line break, so the minimum is
        // met by characters.
        test_support::write_file(file, "ñoño");
        QCOMPARE(cl::read_password_file(file), std::string("ñoño"));
        // A certificate's password is taken as written: spaces kept, short or empty allowed.
        test_support::write_file(file, " p12 \r\nsegunda\n");
        // The CR belongs to the line break and is dropped, while both spaces are kept.
        // read_password_file would have trimmed them.
        QCOMPARE(cl::read_certificate_password_file(file), std::string(" p12 "));
        test_support::write_file(file, "\n");
        QCOMPARE(cl::read_certificate_password_file(file), std::string());
        QVERIFY(contains(
            usage_error([&] { cl::read_certificate_password_file(folder.path() / "no.txt"); }),
            "No se encontro el archivo de la contrasena del certificado"));

        // " ab " has four characters before trimming and two after, so the length must be measured
        // on the trimmed text. The third case shows that empty first lines are not skipped in
        // search of a password.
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
            // The test file is itself named clave.txt, so "clave" is accepted in a message that
            // names that file.
            QVERIFY2(!contains(error, "clave") || contains(error, "clave.txt"), error.c_str());
        }
        QVERIFY(contains(usage_error([&] { cl::read_password_file(folder.path() / "nada"); }),
                         "No se encontro"));

        // A stream follows the file rule: first line only, with the tabs around it trimmed.
        std::istringstream input("\tclave por la entrada\t\nresto\n");
        QCOMPARE(cl::read_password_stream(input), std::string("clave por la entrada"));
        // With no input at all the message names the source, so the user can tell which one came
        // up empty.
        std::istringstream empty("");
        QVERIFY(contains(usage_error([&] { cl::read_password_stream(empty); }),
                         "Falta la contrasena (la entrada estandar)"));
    }

    void output_lines() {
        cl::DocumentResult issued;
        issued.documento = "cartas/Ana.docx";
        issued.issued = true;
        issued.enlace = "https://drive.google.com/file/d/1abc/view?usp=sharing";
        issued.id_drive = "1abc";
        issued.pdf_protegido = "/out/Ana_final.pdf";
        issued.pdf_imprimible = "/out/Ana_para_imprimir.pdf";
        issued.sha256 = std::string(64, 'e');
        const std::string line = cl::json_line(issued);
        // Each result has to fit on one line, so that output for several documents can be split by
        // line.
        QVERIFY(line.find('\n') == std::string::npos);
        // Key order is checked on the raw text, since a default nlohmann::json object sorts its
        // keys and would put "enlace" before "estado".
        QCOMPARE(line.rfind("{\"documento\":\"cartas/Ana.docx\",\"estado\":\"emitido\"", 0),
                 std::size_t(0));
        const auto parsed = nlohmann::json::parse(line);
        // All nine keys are present even when some have no value; those are null rather than left
        // out, as firmado_por and error are here.
        QCOMPARE(parsed.size(), std::size_t(9));
        QVERIFY(parsed["firmado_por"].is_null());
        QCOMPARE(parsed["id_drive"].get<std::string>(), std::string("1abc"));
        QVERIFY(parsed["error"].is_null());

        cl::DocumentResult failed;
        failed.documento = "B\xFF.docx";  // a name that is not UTF-8 still gives a JSON line
        failed.error = "El archivo no es un documento Word.";
        // parse throws on malformed JSON, so reaching the checks below already shows that the
        // stray byte was handled. By default the library's dump throws on such bytes.
        const auto failure = nlohmann::json::parse(cl::json_line(failed));
        // issued was not set on this result, and its default reads as a failure.
        QCOMPARE(failure["estado"].get<std::string>(), std::string("error"));
        for (const char* key : {"enlace", "id_drive", "pdf_protegido", "pdf_imprimible", "sha256"})
            QVERIFY(failure[key].is_null());
        // The readable line passes the name's bytes through unchanged, unlike JSON, which must be
        // valid UTF-8.
        QCOMPARE(cl::readable_line(failed),
                 std::string("error: B\xFF.docx: El archivo no es un documento Word."));
        QVERIFY(contains(cl::readable_line(issued), "emitido: cartas/Ana.docx -> https://"));
        issued.firmado_por = "Ana Perez";
        QCOMPARE(nlohmann::json::parse(cl::json_line(issued))["firmado_por"].get<std::string>(),
                 std::string("Ana Perez"));
    }

    void exit_statuses() {
        cl::DocumentResult ok;
        ok.issued = true;
        // A result left at its defaults counts as not issued.
        const cl::DocumentResult bad;
        QCOMPARE(cl::exit_status({ok, ok}, false), cl::EXIT_ALL_ISSUED);
        QCOMPARE(cl::exit_status({ok, bad}, false), cl::EXIT_DATA_ERROR);
        // The second argument makes no difference once something was issued: {ok, bad} gives
        // EXIT_DATA_ERROR with either value. EXIT_UNAVAILABLE is expected only when it is true and
        // no document was issued.
        QCOMPARE(cl::exit_status({ok, bad}, true), cl::EXIT_DATA_ERROR);
        QCOMPARE(cl::exit_status({bad, bad}, true), cl::EXIT_UNAVAILABLE);
        QCOMPARE(cl::exit_status({bad}, false), cl::EXIT_DATA_ERROR);
        // Compared with plain numbers, so changing the constant's value fails here even if the
        // code still agrees with itself.
        QCOMPARE(cl::EXIT_USAGE, 64);
        QCOMPARE(cl::EXIT_CONFIG, 78);
    }
};

// Runs the class with a QCoreApplication, so no display is needed. The .moc include after it is
// required because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(CommandLineTest)
#include "command_line_test.moc"
