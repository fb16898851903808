// The document list as the engine reads it for every front: RFC 4180 records with their line
// numbers, the header in any order, ',' or ';', UTF-8 or Windows-1252, and errors that name a
// row by its line and its document only, never by a field that may be a password.
#include <QTest>

#include "issuing/document_list.h"
#include "issuing/password_rule.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// The ListError text the call throws, or "no error".
template <typename Call>
std::string list_error(Call call) {
    // Only ListError is turned into text; any other exception escapes and fails the test. A call
    // that does not throw gives "no error", which holds none of the message fragments the tests
    // look for, so a check for an expected message fails then too.
    try {
        call();
    } catch (const issuing::ListError& error) {
        return error.what();
    }
    return "no error";
}

// Compares bytes, so part must be in the same encoding as text. An empty part is found in any
// text.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

// Qt Test runs each private slot as a test, except that a slot named X_data fills the table from
// which X runs once per row. The tests that read a list write it into a temporary folder of their
// own, so none depends on what another left or on the order they run in.
class DocumentListTest : public QObject {
    Q_OBJECT

  private slots:
    // The expected problem travels as an int, a type that test columns can already store and
    // print, so the enum needs no registration.
    void password_rule_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("problem");
        QTest::newRow("empty") << "" << int(issuing::PasswordProblem::missing);
        QTest::newRow("three") << "abc" << int(issuing::PasswordProblem::too_short);
        // Four characters in seven UTF-8 bytes: accented letters count as one each and are
        // accepted.
        QTest::newRow("four accented") << "ñañá" << int(issuing::PasswordProblem::none);
        // Two emoji: four UTF-16 units and eight bytes, but two characters.
        QTest::newRow("two emoji")
            << "\U0001F600\U0001F600" << int(issuing::PasswordProblem::too_short);
        QTest::newRow("four") << "abcd" << int(issuing::PasswordProblem::none);
    }

    void password_rule() {
        QFETCH(QString, password);
        QFETCH(int, problem);
        QCOMPARE(int(issuing::check_password(password.toStdString())), problem);
        // Keeps the two functions in step: the message must be empty exactly when the code is
        // none. A new problem value without a text would break this once it has a row above.
        QCOMPARE(issuing::password_problem(password.toStdString()).empty(),
                 problem == int(issuing::PasswordProblem::none));
        // Blanks are taken off both ends only. On the "empty" row the input is nothing but blanks
        // and must come back as an empty string.
        QCOMPARE(issuing::trimmed_password(" \t" + password.toStdString() + " \n"),
                 password.toStdString());
    }

    void csv_records_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<char>("separator");
        // One record per line: "LINE|field|field" or "LINE!" for a record that does not parse.
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("plain, CRLF, no final break")
            << QByteArray("a,b\r\nc,d") << ',' << QStringList{"1|a|b", "2|c|d"};
        QTest::newRow("quotes, escaped quotes, commas and breaks inside")
            << QByteArray("\"x, y\",\"say \"\"hi\"\"\"\n\"two\nlines\",z\nlast,\"\"\n") << ','
            << QStringList{"1|x, y|say \"hi\"", "2|two\nlines|z", "4|last|"};
        // One separator makes two empty fields, hence "1||". The blank line is still a record
        // here, with one empty field ("2|"); it is the list reader that leaves such lines out. The
        // final break starts no fourth record.
        QTest::newRow("empty fields and a blank line")
            << QByteArray(",\n\nq,\n") << ',' << QStringList{"1||", "2|", "3|q|"};
        QTest::newRow("stray quote; reading goes on")
            << QByteArray("a,b\"c\nd,e\n") << ',' << QStringList{"1!", "2|d|e"};
        QTest::newRow("text after closing quote")
            << QByteArray("\"a\"b,c\nd,e\n") << ',' << QStringList{"1!", "2|d|e"};
        QTest::newRow("unclosed quote costs only its own line")
            << QByteArray("ok,1\n\"open,2\nnext,3\n") << ','
            << QStringList{"1|ok|1", "2!", "3|next|3"};
        QTest::newRow("semicolons keep commas inside fields")
            << QByteArray("a;b,c\r\n\"x;y\";z\r\n") << ';' << QStringList{"1|a|b,c", "2|x;y|z"};
    }

    void csv_records() {
        QFETCH(QByteArray, text);
        QFETCH(char, separator);
        QFETCH(QStringList, expected);
        QStringList found;
        for (const issuing::CsvRecord& record : issuing::parse_csv(text.toStdString(), separator)) {
            QString row = QString::number(record.line);
            if (!record.error.empty()) {
                // A record that failed to parse must hand over no fields, so half-read text cannot
                // be taken for a document or a password.
                QVERIFY(record.fields.empty());
                row += "!";
            }
            for (const std::string& field : record.fields)
                row += "|" + QString::fromStdString(field);
            found << row;
        }
        // Comparing the whole list at once also checks the order and that no record is missing or
        // added.
        QCOMPARE(found, expected);
    }

    void list_entries_resolve_paths_and_report_lines() {
        test_support::TemporaryDirectory folder;
        // The list sits in a subfolder so that a relative name such as cartas/Ana.docx is found
        // only if it is resolved against the list's own folder.
        const fs::path list = folder.path() / "envios" / "lista.csv";
        fs::create_directories(list.parent_path() / "cartas");
        // The content is not a Word document, and reading the list does not mind. Fede and Gabi
        // get no file because their rows must fail for their shape.
        for (const char* name :
             {"cartas/Ana.docx", "Ceci.docx", "Dani.docx", "Emo.docx", "Ines.docx", "Beto.docx"}) {
            test_support::write_file(list.parent_path() / name, "x");
        }
        const fs::path beto = list.parent_path() / "Beto.docx";
        // The mark is a separate literal because the D of "Documento" is a hexadecimal digit and
        // would be read as part of the \xBF escape. Beto's absolute path goes in unquoted, so the
        // temporary folder's path must hold no comma or quote.
        test_support::write_file(list,
                                 "\xEF\xBB\xBF"
                                 "Documento , CONTRASEÑA,empresa\r\n"
                                 "cartas/Ana.docx,  clave-ana ,\r\n" +
                                     beto.string() +
                                     ",\"co,ma\",\"Beto \"\"SA\"\"\"\r\n"
                                     "\r\n"
                                     "Ceci.docx,abc,X\r\n"
                                     "Dani.docx,\"ñañá\",\r\n"
                                     "Emo.docx,\xF0\x9F\x98\x80\xF0\x9F\x98\x80,\r\n"
                                     "\"Fede\nlargo.docx\",clave-f\r\n"
                                     "Gabi.docx,\"abierta,sin cierre\r\n"
                                     ",clave-h,\r\n"
                                     "Ines.docx,clave-i,\r\n");
        const std::vector<issuing::ListEntry> entries = issuing::read_document_list(list, "Emisor");
        QCOMPARE(entries.size(), std::size_t(9));

        QCOMPARE(entries[0].line, 2);
        QCOMPARE(entries[0].document, list.parent_path() / "cartas" / "Ana.docx");
        QCOMPARE(entries[0].document_text, std::string("cartas/Ana.docx"));
        QCOMPARE(entries[0].password, std::string("clave-ana"));
        // An empty company field takes the default passed to read_document_list.
        QCOMPARE(entries[0].company, std::string("Emisor"));
        QVERIFY(entries[0].error.empty());

        QCOMPARE(entries[1].document, beto);
        QCOMPARE(entries[1].password, std::string("co,ma"));
        QCOMPARE(entries[1].company, std::string("Beto \"SA\""));

        QCOMPARE(entries[2].line, 5);
        QVERIFY(contains(entries[2].error, "al menos 4 caracteres (linea 5 de lista.csv)"));
        // A refused password is not kept in the entry either.
        QVERIFY(entries[2].password.empty());
        QVERIFY(entries[3].error.empty());
        QCOMPARE(entries[3].password, std::string("ñañá"));
        // Emo's password is eight bytes but two characters, under the minimum of four, so the list
        // applies the same count as check_password.
        QVERIFY(contains(entries[4].error, "linea 7"));

        // A quoted break keeps its record on line 8 and moves the next to line 10.
        QCOMPARE(entries[5].line, 8);
        QVERIFY(contains(entries[5].error, "tiene 2 campos; la cabecera tiene 3"));
        QCOMPARE(issuing::entry_name(entries[5]), std::string("linea 8"));
        QCOMPARE(entries[6].line, 10);
        QVERIFY(contains(entries[6].error, "linea 10 de lista.csv no se puede leer"));
        QCOMPARE(entries[7].line, 11);
        QVERIFY(contains(entries[7].error, "no nombra un documento"));
        QCOMPARE(entries[8].line, 12);
        QVERIFY(entries[8].error.empty());

        // These are pieces of the passwords above, "clave" being the start of several. An error
        // text that used the word "clave" itself would therefore fail here as well.
        for (const issuing::ListEntry& entry : entries) {
            for (const char* secret : {"abc", "clave", "co,ma", "\xF0\x9F\x98\x80"})
                QVERIFY2(!contains(entry.error, secret), entry.error.c_str());
        }
    }

    // The password column first and a row with a field too many or too few: the row is named
    // by its line, never by its first field (the password).
    void a_row_of_the_wrong_width_never_shows_its_password() {
        test_support::TemporaryDirectory folder;
        const fs::path list = folder.path() / "lista.csv";
        // The document exists, so the rows can fail only for their shape: three fields, one field,
        // and text after a closing quote, against a header of two.
        test_support::write_file(folder.path() / "Ana.docx", "x");
        test_support::write_file(list,
                                 "contrasena,documento\n"
                                 "Secreto-Uno,Ana.docx,sobra\n"
                                 "Secreto-Dos\n"
                                 "\"Secreto-Tres\"x,Ana.docx\n");
        const std::vector<issuing::ListEntry> entries = issuing::read_document_list(list, "");
        QCOMPARE(entries.size(), std::size_t(3));
        for (const issuing::ListEntry& entry : entries) {
            QVERIFY(!entry.error.empty());
            // The name and the error are checked together, since a front may show either one.
            const std::string shown = issuing::entry_name(entry) + " " + entry.error;
            QVERIFY2(!contains(shown, "Secreto"), shown.c_str());
            QVERIFY(entry.password.empty());
            QVERIFY(contains(entry.error, "linea " + std::to_string(entry.line)));
        }
        QCOMPARE(issuing::entry_name(entries[0]), std::string("linea 2"));
    }

    // A list without a header: its first line is a record, quoted nowhere.
    void a_missing_header_is_not_quoted() {
        test_support::TemporaryDirectory folder;
        const fs::path list = folder.path() / "lista.csv";
        test_support::write_file(list, "Secreto-Uno,Ana.docx\n");
        // Neither field is a known column name, so the line is taken as data and the message must
        // not repeat it. A header with one known column is different: there the unknown name is
        // quoted, as lists_that_do_not_run expects for "clave".
        const std::string error = list_error([&] { issuing::read_document_list(list, ""); });
        QVERIFY2(contains(error, "falta la cabecera"), error.c_str());
        QVERIFY2(!contains(error, "Secreto"), error.c_str());
    }

    // As a Spanish spreadsheet saves "CSV": ';' and Windows-1252; also UTF-8 with a mark and
    // ';'. The same documents and passwords either way.
    void lists_as_spreadsheets_save_them_data() {
        QTest::addColumn<QByteArray>("text");
        // Each \xF1 here is followed by a byte that cannot continue a UTF-8 sequence, so the text
        // is not valid UTF-8 and has to be read as Windows-1252. The literals are split before an
        // "a" because it is a hexadecimal digit and would join the escape.
        QTest::newRow("semicolons, Windows-1252") << QByteArray(
            "documento;contrase\xF1"
            "a;empresa\r\n"
            "Ni\xF1o.docx;se\xF1or-1;Compa\xF1\xED"
            "a\r\n"
            "Dos.docx;\"a;b;c;d\";\r\n");
        QTest::newRow("semicolons, UTF-8 with mark") << QByteArray(
            "\xEF\xBB\xBF"
            "documento;contraseña;empresa\r\n"
            "Niño.docx;señor-1;Compañía\r\n"
            "Dos.docx;\"a;b;c;d\";\r\n");
        // The last row holds three semicolons and two commas, so the separator cannot be guessed
        // by counting on that row; the header is what shows it to be the comma.
        QTest::newRow("commas, UTF-8") << QByteArray(
            "documento,contrasena,empresa\n"
            "Niño.docx,señor-1,Compañía\n"
            "Dos.docx,a;b;c;d,\n");
    }

    void lists_as_spreadsheets_save_them() {
        QFETCH(QByteArray, text);
        test_support::TemporaryDirectory folder;
        // The u8 prefix makes the path from UTF-8 whatever the system's locale, so the file's name
        // matches the one decoded from the list.
        test_support::write_file(folder.path() / u8"Niño.docx", "x");
        test_support::write_file(folder.path() / "Dos.docx", "x");
        const fs::path list = folder.path() / "lista.csv";
        test_support::write_file(list, text.toStdString());
        const auto entries = issuing::read_document_list(list, "Emisor");
        QCOMPARE(entries.size(), std::size_t(2));
        QVERIFY2(entries[0].error.empty(), entries[0].error.c_str());
        QCOMPARE(entries[0].document, folder.path() / u8"Niño.docx");
        // Whatever the file's encoding, the fields come back as UTF-8, the form these literals
        // have.
        QCOMPARE(entries[0].password, std::string("señor-1"));
        QCOMPARE(entries[0].company, std::string("Compañía"));
        QVERIFY2(entries[1].error.empty(), entries[1].error.c_str());
        QCOMPARE(entries[1].password, std::string("a;b;c;d"));
        QCOMPARE(entries[1].company, std::string("Emisor"));
    }

    // A document that is missing, or a folder, fails its line, named with it.
    void documents_that_are_not_files_name_their_line() {
        test_support::TemporaryDirectory folder;
        // The folder has a name that passes for a document, so checking that the path exists is
        // not enough: it must be a regular file.
        fs::create_directories(folder.path() / "Carpeta.docx");
        const fs::path list = folder.path() / "lista.csv";
        test_support::write_file(list,
                                 "documento,contrasena\n"
                                 "Falta.docx,clave-uno\n"
                                 "Carpeta.docx,clave-dos\n");
        const auto entries = issuing::read_document_list(list, "");
        QCOMPARE(entries.size(), std::size_t(2));
        QCOMPARE(entries[0].error,
                 std::string("No se encontro el documento Falta.docx (linea 2 de lista.csv)."));
        QCOMPARE(entries[1].error,
                 std::string("No se encontro el documento Carpeta.docx (linea 3 de lista.csv)."));
    }

    void lists_that_do_not_run_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("message");
        // These faults belong to the list as a whole, so read_document_list throws and returns no
        // entries, unlike a bad row, which only marks its own entry.
        QTest::newRow("missing column") << QByteArray("documento\nA.docx\n") << "documento y";
        QTest::newRow("unknown column")
            << QByteArray("documento,clave\nA.docx,1234\n") << "\"clave\" no se esperaba";
        QTest::newRow("column twice")
            << QByteArray("documento,contrasena,documento\n") << "no se esperaba";
        // The quote that is never closed takes in the only line, so no header can be read from it.
        QTest::newRow("header does not parse")
            << QByteArray("\"documento,contrasena\n") << "debe empezar con la cabecera";
        // The header is good but just blank lines follow, and since those give no entries the list
        // is empty, which is an error and not an empty result.
        QTest::newRow("no document")
            << QByteArray("documento,contrasena\n\n\n") << "no nombra ningun documento";
    }

    void lists_that_do_not_run() {
        QFETCH(QByteArray, text);
        QFETCH(QString, message);
        test_support::TemporaryDirectory folder;
        const fs::path list = folder.path() / "lista.csv";
        test_support::write_file(list, text.toStdString());
        const std::string error = list_error([&] { issuing::read_document_list(list, ""); });
        QVERIFY2(contains(error, message.toStdString()), error.c_str());
        // A list file that does not exist is reported as a ListError too, so a front needs to
        // catch just the one type.
        QVERIFY(
            contains(list_error([&] { issuing::read_document_list(folder.path() / "no.csv", ""); }),
                     "No se encontro la lista"));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc include has to come
// after the class, because Q_OBJECT is used in a .cpp file and the generated code needs the full
// definition.
QTEST_GUILESS_MAIN(DocumentListTest)
#include "document_list_test.moc"
