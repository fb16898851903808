// convert_word_to_pdf: the office strategy (real LibreOffice), its silent fall-through, and the
// fallback's page and rendering, read back from the PDF as a reader would.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "docx_fixture.h"
#include "office_strategy.h"
#include "ole_fixture.h"
#include "pdf_processor/docx_to_html.h"
#include "pdf_processor/html_renderer.h"
#include "pdf_processor/office_converter.h"
#include "pdf_processor/pdf_processor.h"
#include "pdf_processor/word_file_kind.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using docx_fixture::Docx;
using docx_fixture::paragraph;
using pdf_processor_test::OfficeStrategy;

// Builds the image in memory and returns the encoded bytes, ready to go into a document, a file or
// a data URI.
std::string png(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    // Solid black lets the rendering test find the image by looking for dark pixels.
    image.fill(Qt::black);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return buffer.data().toStdString();
}

// One word of pdftotext -bbox: its text and box in points.
struct Word {
    std::string text;
    double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
};

// Relies on pdftotext writing each word element on a line of its own; lines without one, such as
// the page and document tags, are skipped.
std::vector<Word> pdf_words(const fs::path& pdf) {
    const auto result = test_support::run_command({"pdftotext", "-bbox", pdf.string(), "-"});
    std::vector<Word> words;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        const auto start = line.find("<word ");
        if (start == std::string::npos)
            continue;
        Word word;
        // A value that does not parse keeps its initial 0, so a changed output format shows up as
        // wrong positions in the tests.
        std::sscanf(line.c_str() + start,
                    "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\"", &word.x_min,
                    &word.y_min, &word.x_max, &word.y_max);
        // The text lies between the end of the opening tag and the closing tag. Entities are not
        // decoded, so the words looked up should be free of characters that HTML escapes.
        const auto open = line.find('>', start) + 1;
        word.text = line.substr(open, line.find("</word>") - open);
        words.push_back(word);
    }
    return words;
}

// Returns the first exact match, so a word used for measuring should occur once in the document.
// When it is absent the failure is recorded and an empty word with zero coordinates lets the test
// go on.
Word find_word(const std::vector<Word>& words, const std::string& text) {
    for (const Word& word : words) {
        if (word.text == text)
            return word;
    }
    ADD_FAILURE() << "no word " << text;
    return {};
}

class WordConversionTest : public ::testing::Test {
  protected:
    // The settings are loaded again for each test from a new folder, so config::OUTPUT_DIR has to
    // be read after this point.
    void SetUp() override { config::load(base_.path()); }
    // Sources go into a subfolder of their own, away from the other files a test puts directly
    // under the base folder.
    fs::path document(const std::string& name, const Docx& docx) {
        fs::create_directories(base_.path() / "documentos");
        const fs::path path = base_.path() / "documentos" / name;
        docx_fixture::write_docx(path, docx);
        return path;
    }
    test_support::TemporaryDirectory base_;
};

TEST(FallbackPage, IsTheSeventeenLinesWithTheFragmentUnchanged) {
    // Malformed on purpose: an unclosed tag, a bare ampersand, quotes and trailing line breaks
    // would each be changed by any escaping, repair or trimming.
    const std::string fragment = "<p>uno</p>\n<b>sin cerrar & \"sin escapar\"\n\n";
    const std::string page = pdf_processor::build_fallback_page(fragment);
    const std::string expected =
        "<!DOCTYPE html>\n"
        "<html>\n"
        "<head>\n"
        "<meta charset=\"utf-8\">\n"
        "<style>\n"
        "    body { font-family: Arial, Helvetica, sans-serif; font-size: 11pt; line-height: 1.6; "
        "margin: 2cm; color: #1a1a1a; }\n"
        "    h1 { font-size: 18pt; margin-bottom: 0.5em; }\n"
        "    h2 { font-size: 15pt; margin-bottom: 0.5em; }\n"
        "    h3 { font-size: 13pt; margin-bottom: 0.5em; }\n"
        "    p { margin-bottom: 0.6em; }\n"
        "    table { border-collapse: collapse; width: 100%; margin: 1em 0; }\n"
        "    td, th { border: 1px solid #ccc; padding: 6px 10px; }\n"
        "    img { max-width: 100%; }\n"
        "</style>\n"
        "</head>\n"
        "<body>" +
        fragment +
        "</body>\n"
        "</html>";
    EXPECT_EQ(page, expected);
    // The template brings 16 line breaks, which makes 17 lines, because the fragment sits directly
    // against the body tags. With the 3 in this fragment the page has 19.
    EXPECT_EQ(std::count(page.begin(), page.end(), '\n'),
              16 + std::count(fragment.begin(), fragment.end(), '\n'));
    // The page ends at the closing tag, without a final line break, and an empty fragment is
    // accepted.
    EXPECT_EQ(pdf_processor::build_fallback_page("").back(), '>');
}

// The renderer draws the images carried in the page and loads nothing from files or the network.
TEST(HtmlRenderer, LoadsDataUrisOnly) {
    test_support::TemporaryDirectory folder;
    const fs::path local = folder.path() / "local.png";
    // The file really exists, so its absence from the PDF can only mean that the renderer did not
    // load it. Its 30 x 30 size also differs from the embedded 20 x 10, which tells the two apart
    // in the listing.
    test_support::write_file(local, png(30, 30));
    const std::string data_uri =
        "data:image/png;base64," + QByteArray::fromStdString(png(20, 10)).toBase64().toStdString();
    const fs::path pdf = folder.path() / "pagina.pdf";
    {
        std::ofstream out(pdf, std::ios::binary);
        // The same file is asked for once as a URL and once as a bare path, next to a network
        // address. Images that are not loaded must not make the rendering fail. The stream closes
        // with this block, so the PDF is complete before pdfimages opens it.
        EXPECT_TRUE(pdf_processor::render_html_to_pdf(
            pdf_processor::build_fallback_page(
                "<p>texto</p><img src=\"" + data_uri + "\"><img src=\"file://" + local.string() +
                "\"><img src=\"" + local.string() + "\"><img src=\"http://127.0.0.1:9/x.png\">"),
            out));
    }
    const auto images = test_support::run_command({"pdfimages", "-list", pdf.string()});
    // A header of two lines, then one line per image.
    EXPECT_EQ(std::count(images.output.begin(), images.output.end(), '\n'), 3) << images.output;
    // Width and height of the one image listed, which identifies it as the embedded one.
    EXPECT_NE(images.output.find("   20    10 "), std::string::npos) << images.output;
}

// The fallback alone on a document with headings, a table, a list, an image and accents.
TEST_F(WordConversionTest, FallbackRendersTheStyleSheet) {
    // With no office strategy in place, the built-in conversion has to produce the PDF.
    OfficeStrategy no_office(nullptr);
    Docx docx;
    // Paragraphs refer to a style by its id, and the heading level stands only in the style's
    // name. The ids H1 to H3 therefore have to be resolved through this part.
    docx.styles = "<w:styles " + docx_fixture::W_NS +
                  "><w:style w:styleId=\"H1\"><w:name w:val=\"heading 1\"/></w:style>"
                  "<w:style w:styleId=\"H2\"><w:name w:val=\"heading 2\"/></w:style>"
                  "<w:style w:styleId=\"H3\"><w:name w:val=\"heading 3\"/></w:style></w:styles>";
    // A list item is resolved in steps: the paragraph names number 1, number 1 points to abstract
    // definition 0, and level 0 of that definition says it is a bullet.
    docx.numbering = "<w:numbering " + docx_fixture::W_NS +
                     "><w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt "
                     "w:val=\"bullet\"/></w:lvl></w:abstractNum><w:num w:numId=\"1\">"
                     "<w:abstractNumId w:val=\"0\"/></w:num></w:numbering>";
    // Far wider than the text column, so the image has to be scaled down to stay inside the
    // margins.
    docx.media = {{"ancha.png", png(2000, 40)}};
    // The page break sits just before the picture, so page 2 holds nothing but the image. Accented
    // letters are written as UTF-8 bytes; a hex escape swallows any hex digits after it, so the
    // letter that follows one must not be between a and f.
    docx.body = paragraph("Primero", "H1") + paragraph("Segundo", "H2") +
                paragraph("Tercero", "H3") +
                paragraph("Cuerpo con acentos: a\xc3\xb1o canci\xc3\xb3n ping\xc3\xbcino") +
                "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>Izquierda</w:t></w:r></w:p></w:tc><w:tc><w:p>"
                "<w:r><w:t>Derecha</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
                "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr>"
                "</w:pPr><w:r><w:t>Elemento</w:t></w:r></w:p>" +
                "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>" +
                docx_fixture::picture("ancha.png", 2000, 40);
    const fs::path source = document("informe.docx", docx);

    const fs::path pdf = pdf_processor::convert_word_to_pdf(source);
    // With no output given, the PDF takes the source's name and goes to the output folder.
    EXPECT_EQ(pdf, config::OUTPUT_DIR / "informe.pdf");
    const std::string text = test_support::pdf_text(pdf);
    for (const char* expected : {"Primero", "Segundo", "Tercero", "a\xc3\xb1o", "canci\xc3\xb3n",
                                 "ping\xc3\xbcino", "Izquierda", "Derecha", "Elemento"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }

    // Arial's stand-in, embedded.
    const auto fonts = test_support::run_command({"pdffonts", pdf.string()});
    EXPECT_NE(fonts.output.find("LiberationSans"), std::string::npos) << fonts.output;

    // A4 with 2 cm margins (56.7 pt); heading sizes 18/15/13 against the body's 11 pt.
    const auto info = test_support::run_command({"pdfinfo", pdf.string()});
    EXPECT_NE(info.output.find("595 x 842 pts (A4)"), std::string::npos) << info.output;
    // The spaces are part of the match, since pdfinfo lines its values up in a column.
    EXPECT_NE(info.output.find("Pages:           2"), std::string::npos) << info.output;
    const auto words = pdf_words(pdf);
    const Word body = find_word(words, "Cuerpo");
    // 2 cm is 2 / 2.54 * 72 = 56.69 points.
    EXPECT_NEAR(body.x_min, 56.7, 1.0);
    // The slack is wider here because the top of a word's box depends on the font's ascent and the
    // line spacing as well as on the margin.
    EXPECT_NEAR(find_word(words, "Primero").y_min, 56.7, 6.0);
    const double body_height = body.y_max - body.y_min;
    for (const auto& [heading, size] : std::vector<std::pair<std::string, double>>{
             {"Primero", 18}, {"Segundo", 15}, {"Tercero", 13}}) {
        const Word word = find_word(words, heading);
        // Box heights follow the font's metrics, so the ratio to the body text is compared and not
        // the height itself. The expected values are 18 / 11 = 1.64, 15 / 11 = 1.36 and 13 / 11 =
        // 1.18, far enough apart for 0.04 to tell them from each other.
        EXPECT_NEAR((word.y_max - word.y_min) / body_height, size / 11.0, 0.04) << heading;
    }
    // The table spans the text column: its second cell starts past the middle of the page.
    EXPECT_GT(find_word(words, "Derecha").x_min, 595.276 / 2);
    // Margin, border and padding add up to about 56.7 + 0.75 + 7.5 = 65 points, counting a CSS
    // pixel as 0.75 points.
    EXPECT_LT(find_word(words, "Izquierda").x_min, 75.0);

    // The 2000-pixel image is drawn no wider than the text column, on the second page.
    test_support::TemporaryDirectory folder;
    // At 72 dots per inch one pixel is one point, so the pixel columns found below can be compared
    // with page measures directly. The singlefile option keeps the page number out of the file
    // name.
    const auto rendered = test_support::run_command({"pdftoppm", "-r", "72", "-gray", "-f", "2",
                                                     "-l", "2", "-singlefile", pdf.string(),
                                                     (folder.path() / "pagina").string()});
    ASSERT_EQ(rendered.exit_code, 0);
    QImage page((folder.path() / "pagina.pgm").c_str());
    ASSERT_FALSE(page.isNull());
    // Both start outside the page on the wrong side, so the first dark pixel sets them both, and
    // right stays at -1 if there is none.
    int left = page.width(), right = -1;
    for (int y = 0; y < page.height(); ++y) {
        for (int x = 0; x < page.width(); ++x) {
            // Only dark pixels count: the black image passes, while white paper and the light
            // edges left by scaling do not.
            if (qGray(page.pixel(x, y)) < 64) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    ASSERT_GE(right, 0) << "image not drawn";
    // The margins are at about 56.7 and 538.6, and the limits of 55 and 540 leave a little over a
    // point for rounding to pixels.
    EXPECT_GE(left, 55);
    EXPECT_LE(right, 595 - 55);
    // The column is about 482 points wide, so this rules out an image that stays within the
    // margins only because it was shrunk too much.
    EXPECT_GT(right - left, 400);
}

// What no strategy converts gets a reason the user can act on, told from the file's content
// whatever its name. Here no office suite is used: a Word 97-2003 document says so.
TEST_F(WordConversionTest, FailureNamesTheReason) {
    OfficeStrategy no_office(nullptr);
    const std::string protected_docx =
        "El documento de Word esta protegido con contrasena. Quite la contrasena en Word y vuelva "
        "a intentarlo.";
    const std::string legacy =
        "El documento tiene el formato antiguo de Word 97-2003 (.doc), que solo se puede "
        "convertir con LibreOffice, y LibreOffice no esta instalado. Instale LibreOffice o guarde "
        "el documento como .docx en Word y vuelva a intentarlo.";
    const std::string damaged = "El documento de Word esta danado y no se puede leer.";
    const std::string not_word = "El archivo no es un documento de Word.";
    const std::string ole_signature("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8);
    // Writes a complete document and returns its bytes. The file stays on disk and is used again
    // further down as the example of a sound .docx.
    const auto full_zip = [](const fs::path& path) {
        docx_fixture::write_docx(path, Docx{paragraph("Hola"), "", "", {}, {}, {}});
        return test_support::read_file(path);
    };
    struct Case {
        std::string name;
        std::string bytes;
        pdf_processor::WordFileKind kind;
        std::string reason;
    };
    const std::string zip = full_zip(base_.path() / "completo.docx");
    // Each row gives the content, the kind it must be recognised as and the message the user must
    // see. Half a zip still begins like one but has lost the directory at its end, so it counts as
    // damaged. A compound file without a Word stream, plain text and an empty file are not Word at
    // all, whatever their extension.
    const std::vector<Case> cases = {
        {"cifrado.docx",
         ole_fixture::compound_file({{"EncryptionInfo", std::string(200, 'i')},
                                     {"EncryptedPackage", std::string(5000, 'e')}}),
         pdf_processor::WordFileKind::password_protected, protected_docx},
        {"cifrado.doc",
         ole_fixture::compound_file({{"WordDocument", ole_fixture::word_document_stream(true)}}),
         pdf_processor::WordFileKind::password_protected, protected_docx},
        {"antiguo.doc",
         ole_fixture::compound_file({{"1Table", std::string(600, 't')},
                                     {"WordDocument", ole_fixture::word_document_stream(false)}}),
         pdf_processor::WordFileKind::legacy_doc, legacy},
        // OLE compares stream names without regard to case.
        {"minusculas.doc",
         ole_fixture::compound_file({{"worddocument", ole_fixture::word_document_stream(false)}}),
         pdf_processor::WordFileKind::legacy_doc, legacy},
        // The name says .docx, the content is Word 97-2003.
        {"antiguo.docx",
         ole_fixture::compound_file({{"WordDocument", ole_fixture::word_document_stream(false)}}),
         pdf_processor::WordFileKind::legacy_doc, legacy},
        {"truncado.docx", zip.substr(0, zip.size() / 2), pdf_processor::WordFileKind::damaged,
         damaged},
        {"cabecera.doc", ole_signature + std::string(1024, '\0'),
         pdf_processor::WordFileKind::damaged, damaged},
        {"hoja.xls", ole_fixture::compound_file({{"Workbook", std::string(5000, 'w')}}),
         pdf_processor::WordFileKind::not_word, not_word},
        {"notas.txt", "solo texto", pdf_processor::WordFileKind::not_word, not_word},
        {"vacio.docx", "", pdf_processor::WordFileKind::not_word, not_word},
    };
    for (const Case& test : cases) {
        const fs::path input = base_.path() / test.name;
        test_support::write_file(input, test.bytes);
        // The kind is checked apart from the message, so a failure shows whether the recognition
        // or the wording went wrong.
        EXPECT_EQ(pdf_processor::word_file_kind(input), test.kind) << test.name;
        try {
            // Caught by hand because the text of the error is compared as well as its type. An
            // error of another type is not caught and fails the test.
            pdf_processor::convert_word_to_pdf(input);
            ADD_FAILURE() << test.name << " was converted";
        } catch (const pdf_processor::ConversionError& error) {
            EXPECT_EQ(std::string(error.what()), test.reason) << test.name;
        }
    }
    // Made by LibreOffice with a password.
    for (const char* name : {"protegido.docx", "protegido.doc"}) {
        // These go only through the recognition. They complement the fixtures above, which are put
        // together by hand, with files written by a real office suite.
        EXPECT_EQ(pdf_processor::word_file_kind(test_support::test_data_dir() / "office" / name),
                  pdf_processor::WordFileKind::password_protected)
            << name;
    }
    // The counterpart of the truncated case: the same bytes in full are recognised as a .docx.
    EXPECT_EQ(pdf_processor::word_file_kind(base_.path() / "completo.docx"),
              pdf_processor::WordFileKind::docx);
    const fs::path missing = base_.path() / "no_existe.docx";
    // A file that cannot be opened has a kind and a message of its own, separate from one whose
    // content is not Word.
    EXPECT_EQ(pdf_processor::word_file_kind(missing), pdf_processor::WordFileKind::unreadable);
    try {
        pdf_processor::convert_word_to_pdf(missing);
        ADD_FAILURE() << "a missing file was converted";
    } catch (const pdf_processor::ConversionError& error) {
        EXPECT_EQ(std::string(error.what()), "No se pudo abrir el documento de Word.");
    }
}

// An office strategy that fails in a given way, counting its calls.
class FailingConverter : public pdf_processor::OfficeConverter {
  public:
    void convert(const fs::path&, const fs::path& output) override {
        ++calls;
        // Leaves an output that begins like a PDF but is cut short, as an office suite stopped in
        // the middle of its work would.
        test_support::write_file(output, "%PDF-1.4 a medio escribir");
        // A plain runtime_error, not one of the converter's own types, so falling through must not
        // depend on which exception the strategy throws.
        throw std::runtime_error("fallo del paquete ofimatico");
    }
    std::atomic<int> calls = 0;
};

TEST_F(WordConversionTest, AFailingOfficeStrategyFallsThroughSilentlyOnEveryCall) {
    // The test keeps its own pointer in order to read the call count after the strategy has been
    // handed over.
    auto failing = std::make_shared<FailingConverter>();
    OfficeStrategy office(failing);
    const fs::path source =
        document("carta.docx", Docx{paragraph("Estimado cliente"), "", "", {}, {}, {}});
    // Two rounds show that a failure is not remembered: the count must grow by exactly one each
    // time, so the office is tried again and is not retried within one conversion.
    for (int call = 1; call <= 2; ++call) {
        const fs::path pdf = pdf_processor::convert_word_to_pdf(source);
        EXPECT_EQ(failing->calls, call);
        // The fallback replaced the half-written file.
        EXPECT_NE(test_support::pdf_text(pdf).find("Estimado cliente"), std::string::npos);
    }
    // A missing office suite is no different; it is the one reason to blame it for a Word
    // 97-2003 document.
    OfficeStrategy missing(std::make_shared<pdf_processor::LibreOfficeConverter>(
        std::nullopt, std::chrono::seconds(120), "/nonexistent/soffice"));
    EXPECT_NE(
        test_support::pdf_text(pdf_processor::convert_word_to_pdf(source)).find("Estimado cliente"),
        std::string::npos);
    // The built-in converter cannot take over for this format, so here the missing office suite
    // does reach the user.
    const fs::path legacy = base_.path() / "antiguo.doc";
    test_support::write_file(
        legacy,
        ole_fixture::compound_file({{"WordDocument", ole_fixture::word_document_stream(false)}}));
    try {
        pdf_processor::convert_word_to_pdf(legacy);
        ADD_FAILURE() << "converted without an office suite";
    } catch (const pdf_processor::ConversionError& error) {
        // Only the part that blames the missing suite is looked for; the full text is compared in
        // the other tests on Word 97-2003 documents.
        EXPECT_NE(std::string(error.what()).find("LibreOffice no esta instalado"),
                  std::string::npos)
            << error.what();
    }
}

// The real LibreOffice, on a name with several dots, from another folder, over a stale file.
TEST_F(WordConversionTest, OfficeStrategyConvertsWithLibreOffice) {
    test_support::TemporaryDirectory profile;
    // LibreOffice allows one running instance per profile, so a fresh folder keeps this run away
    // from an instance that is already open.
    OfficeStrategy office(std::make_shared<pdf_processor::LibreOfficeConverter>(profile.path()));
    const fs::path source = document("acta.2024.docx", Docx{paragraph("Acta de la reuni\xc3\xb3n") +
                                                                paragraph("Segundo parrafo"),
                                                            "",
                                                            "",
                                                            {},
                                                            {},
                                                            {}});
    const fs::path expected = config::OUTPUT_DIR / "acta.2024.pdf";
    // An old file already stands where the result belongs, so the checks below pass only if the
    // conversion replaces it.
    test_support::write_file(expected, "viejo");
    const fs::path pdf = pdf_processor::convert_word_to_pdf(source);
    EXPECT_EQ(pdf, expected);
    const auto info = test_support::run_command({"pdfinfo", pdf.string()});
    // The PDF's own metadata names the program that made it. Without this check, a silent
    // fall-through to the built-in converter would pass unnoticed.
    EXPECT_NE(info.output.find("LibreOffice"), std::string::npos) << info.output;
    EXPECT_NE(test_support::pdf_text(pdf).find("Acta de la reuni\xc3\xb3n"), std::string::npos);
    // Exactly one entry means that nothing was left beside the result: no intermediate file, and
    // no second PDF cut off at the first dot.
    EXPECT_EQ(std::distance(fs::directory_iterator(config::OUTPUT_DIR), fs::directory_iterator()),
              1);
}

// Stand-ins for soffice: one that hangs with a child, one that exits 0 having written nothing.
TEST_F(WordConversionTest, LibreOfficeFailuresAreDetected) {
    // The script starts a long sleep in the background, records its process id and waits. Killing
    // the shell alone would leave the sleep running, and the recorded id is how the test finds
    // out.
    const fs::path pid_file = base_.path() / "hijo.pid";
    const fs::path hanging = base_.path() / "colgado.sh";
    test_support::write_file(hanging,
                             "#!/bin/sh\nsleep 300 &\necho $! > " + pid_file.string() + "\nwait\n");
    const fs::path silent = base_.path() / "mudo.sh";
    test_support::write_file(silent, "#!/bin/sh\nexit 0\n");
    // A newly written file is not executable, and the converter has to run these as programs.
    for (const fs::path& script : {hanging, silent})
        fs::permissions(script, fs::perms::owner_all);
    const fs::path source = document("carta.docx", Docx{paragraph("Hola"), "", "", {}, {}, {}});
    const fs::path output = config::OUTPUT_DIR / "carta.pdf";

    // One second is far below the 300 that the script's child sleeps, so only the time limit can
    // end this conversion.
    pdf_processor::LibreOfficeConverter hung(base_.path() / "perfil", std::chrono::seconds(1),
                                             hanging.string());
    try {
        hung.convert(source, output);
        ADD_FAILURE() << "a hung conversion succeeded";
    } catch (const pdf_processor::OfficeConversionError& error) {
        EXPECT_EQ(std::string(error.what()), "LibreOffice no termino a tiempo.");
    }
    // The child of the killed process is gone too.
    std::ifstream pid_stream(pid_file);
    pid_t child = 0;
    // Without an id there is nothing to look for, so the test stops here if the script never got
    // as far as writing it.
    ASSERT_TRUE(pid_stream >> child);
    const auto running = [](pid_t pid) {
        // A killed child whose parent died may linger as a zombie until it is reaped.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pid_field, name, state;
        return stat >> pid_field >> name >> state && state != "Z";
    };
    // Waits up to 100 * 20 ms = 2 seconds, because a killed process does not vanish at once.
    for (int i = 0; i < 100 && running(child); ++i)
        ::usleep(20000);
    EXPECT_FALSE(running(child)) << "child " << child << " still running";

    // Puts an old PDF in place before a program that reports success and writes nothing. Checking
    // only that the output exists would then accept the old file as the result.
    test_support::write_file(output, "%PDF-1.4 viejo");
    pdf_processor::LibreOfficeConverter mute(base_.path() / "perfil", std::chrono::seconds(30),
                                             silent.string());
    try {
        mute.convert(source, output);
        ADD_FAILURE() << "a conversion without output succeeded";
    } catch (const pdf_processor::OfficeConversionError& error) {
        EXPECT_EQ(std::string(error.what()), "LibreOffice no genero el PDF.");
    }
    EXPECT_FALSE(fs::exists(output)) << "the stale output was left as if it were the result";
}

// A program killed while LibreOffice converts for it takes the office along (the kernel's
// parent-death signal), and the office's temporary files and the copy of the document are in
// the program's work folder, which the next start sweeps: nothing is left in the temporary
// folder.
TEST_F(WordConversionTest, AKilledProgramLeavesNoOneShotOfficeAndNoTemporaryFiles) {
    const fs::path temporary = base_.path() / "tmp";
    const fs::path profile = base_.path() / "perfil-una-vez";
    fs::create_directories(temporary);
    const fs::path source = document("carta.docx", Docx{paragraph("Hola"), "", "", {}, {}, {}});
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        // The inherited value is left out so that the one added below is the only TMPDIR. The 7 is
        // the length of the compared text, equals sign included, so variables with a longer name
        // are kept.
        if (std::strncmp(*variable, "TMPDIR=", 7) != 0)
            environment.emplace_back(*variable);
    }
    environment.push_back("TMPDIR=" + temporary.string());
    // Runs the helper as a separate process, which the test can kill without ending itself. The
    // arguments come by value because the program's own path is put in front of them.
    const auto spawn = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), ONE_SHOT_OFFICE_HELPER);
        // These hold bare pointers into the strings, so they are filled only after the insertion
        // above, which may move them, and the strings must not change until the spawn has
        // returned. Both lists end in a null pointer, as the call requires.
        std::vector<char*> argv, envp;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        for (std::string& variable : environment)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
        return pid;
    };

    const pid_t helper =
        spawn({source.string(), (base_.path() / "carta.pdf").string(), profile.string()});
    // This must be fatal: the id starts as -1, and killing process -1 would signal every process
    // the user is allowed to signal.
    ASSERT_GT(helper, 0);
    // The office is running once a process other than the helper names the profile.
    const auto offices = [&] {
        // The helper received the profile path as an argument too, so it is found along with the
        // office and has to be taken out.
        std::vector<int> found = test_support::processes_with_argument(profile.string());
        std::erase(found, helper);
        return found;
    };
    bool office_seen = false;
    // Waits up to 600 * 50 ms = 30 seconds for the office to appear, so that the kill lands while
    // it is running.
    for (int i = 0; i < 600 && !office_seen; ++i) {
        office_seen = !offices().empty();
        if (!office_seen)
            ::usleep(50000);
    }
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
    // Checked only after the helper has been killed and reaped, so a failure here does not leave
    // it behind.
    ASSERT_TRUE(office_seen) << "the office never started";
    std::vector<int> left = offices();
    // Allows the office processes up to 200 * 50 ms = 10 seconds to disappear.
    for (int i = 0; i < 200 && !left.empty(); ++i) {
        ::usleep(50000);
        left = offices();
    }
    EXPECT_EQ(left, std::vector<int>{}) << "office processes outlived the killed program";

    // Only the work folders' parent in the temporary folder, and the sweep empties it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temporary))
        names.push_back(entry.path().filename().string());
    // The whole list is compared, so any other file or folder left in the temporary folder makes
    // this fail.
    EXPECT_EQ(names, std::vector<std::string>{"selloria-" + std::to_string(::getuid())});
    // It runs with the same TMPDIR as the killed helper, so it sweeps the folder that one left
    // behind.
    const pid_t sweeper = spawn({"--sweep"});
    int status = 0;
    ::waitpid(sweeper, &status, 0);
    // The exit code means something only if the process ended by itself, so that is tested first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent folder itself may stay; it is what was inside it that has to be gone.
    EXPECT_TRUE(fs::is_empty(temporary / ("selloria-" + std::to_string(::getuid()))));
}

// An office strategy that fails with a given error.
template <typename Error>
class RefusingConverter : public pdf_processor::OfficeConverter {
  public:
    // Throws at once and writes no output. The type of the error is all that differs between the
    // cases, so the reason has to come from the type.
    void convert(const fs::path&, const fs::path&) override { throw Error("negado"); }
};

// A Word 97-2003 document only the office suite reads: the reason follows what the office said.
// Its absence is blamed only when it is missing; a file it refused is damaged.
TEST_F(WordConversionTest, AWord97DocumentsReasonFollowsWhatTheOfficeSaid) {
    const fs::path legacy = base_.path() / "antiguo.doc";
    test_support::write_file(
        legacy,
        ole_fixture::compound_file({{"1Table", std::string(600, 't')},
                                    {"WordDocument", ole_fixture::word_document_stream(false)}}));
    struct Case {
        std::shared_ptr<pdf_processor::OfficeConverter> office;
        std::string reason;
    };
    // One row for each kind of refusal. The document is the same in all of them and the built-in
    // converter cannot read it, so what the office reported decides the message.
    const std::vector<Case> cases = {
        {std::make_shared<RefusingConverter<pdf_processor::OfficeMissingError>>(),
         "El documento tiene el formato antiguo de Word 97-2003 (.doc), que solo se puede "
         "convertir con LibreOffice, y LibreOffice no esta instalado. Instale LibreOffice o guarde "
         "el documento como .docx en Word y vuelva a intentarlo."},
        {std::make_shared<RefusingConverter<pdf_processor::DocumentRejectedError>>(),
         "El documento de Word esta danado y no se puede leer."},
        {std::make_shared<RefusingConverter<pdf_processor::DocumentProtectedError>>(),
         "El documento de Word esta protegido con contrasena. Quite la contrasena en Word y vuelva "
         "a intentarlo."},
        {std::make_shared<RefusingConverter<pdf_processor::OfficeConversionError>>(),
         "LibreOffice no pudo convertir el documento de Word 97-2003 (.doc). Vuelva a intentarlo "
         "o guardelo como .docx en Word."},
    };
    for (const Case& test : cases) {
        // Each pass sets its own strategy, and the object has to stay alive until the conversion
        // below is over.
        OfficeStrategy office(test.office);
        try {
            pdf_processor::convert_word_to_pdf(legacy);
            ADD_FAILURE() << "converted: " << test.reason;
        } catch (const pdf_processor::ConversionError& error) {
            // The full text is compared, so the strategy's own message, "negado", must not reach
            // the user.
            EXPECT_EQ(std::string(error.what()), test.reason);
        }
    }
}

}  // namespace
