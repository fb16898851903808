// The DOCX-to-HTML converter on documents built here: what it makes of each construct, and how it
// fails on input that is no DOCX or costs too much.
#include "pdf_processor/docx_to_html.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <chrono>

#include "docx_fixture.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using docx_fixture::Docx;
using docx_fixture::paragraph;
using pdf_processor::ConversionError;
using pdf_processor::docx_to_html;

// Goes through a real file on disk, so the tests built on it cover the zip reading and the path
// entry point as well as the XML mapping. Errors are not caught here, which is why the tests of
// rejected input call the converter themselves.
std::string convert(const Docx& docx) {
    test_support::TemporaryDirectory folder;
    const fs::path path = folder.path() / "documento.docx";
    docx_fixture::write_docx(path, docx);
    return pdf_processor::docx_file_to_html(path);
}

// Both arguments are pasted in as raw XML, so text holding & or < must arrive already escaped. The
// xml:space attribute keeps leading and trailing spaces significant.
std::string run(const std::string& properties, const std::string& text) {
    return "<w:r><w:rPr>" + properties + "</w:rPr><w:t xml:space=\"preserve\">" + text +
           "</w:t></w:r>";
}

// Encodes in memory, so a test can compare the exact bytes it put into the document with those
// that come out. The fill matters because a new QImage has uninitialised pixels.
std::string png(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::black);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return buffer.data().toStdString();
}

// The style ids are Spanish while the built-in names are English, so a converter that recognised
// headings by id would fail these tests. MiTitulo comes before Esquema, the style it is based on,
// so the chain cannot be resolved in a single pass as styles are read.
const std::string STYLES =
    "<w:styles " + docx_fixture::W_NS +
    ">"
    "<w:style w:type=\"paragraph\" w:styleId=\"Ttulo\"><w:name w:val=\"Title\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Ttulo1\"><w:name w:val=\"heading 1\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Ttulo2\"><w:name w:val=\"heading 2\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Ttulo6\"><w:name w:val=\"heading 6\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"MiTitulo\"><w:name w:val=\"Mi titulo\"/>"
    "<w:basedOn w:val=\"Esquema\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Esquema\"><w:name w:val=\"Esquema\"/>"
    "<w:pPr><w:outlineLvl w:val=\"2\"/></w:pPr></w:style>"
    "<w:style w:type=\"character\" w:styleId=\"Fuerte\"><w:name w:val=\"Strong\"/>"
    "<w:rPr><w:b/></w:rPr></w:style>"
    "</w:styles>";

TEST(DocxToHtml, HeadingsByStyleNameBasedOnChainAndOutlineLevel) {
    Docx docx;
    docx.styles = STYLES;
    // Outline levels count from zero. Heredado has no level of its own and takes 2 from Esquema
    // through basedOn, giving h3; Directo sets 3 on the paragraph itself, giving h4. An unknown
    // style id falls back to a plain paragraph instead of failing.
    docx.body = paragraph("Titulo general", "Ttulo") + paragraph("Capitulo", "Ttulo1") +
                paragraph("Seccion", "Ttulo2") + paragraph("Detalle", "Ttulo6") +
                paragraph("Heredado", "MiTitulo") +
                "<w:p><w:pPr><w:outlineLvl w:val=\"3\"/></w:pPr><w:r><w:t>Directo</w:t></w:r>"
                "</w:p>" +
                paragraph("Texto normal") + paragraph("Estilo desconocido", "NoExiste");
    const std::string html = convert(docx);
    // Searches for each fragment separately, so a failure names the heading concerned; the order
    // of the paragraphs is not checked.
    for (const char* expected : {"<h1>Titulo general</h1>", "<h1>Capitulo</h1>", "<h2>Seccion</h2>",
                                 "<h6>Detalle</h6>", "<h3>Heredado</h3>", "<h4>Directo</h4>",
                                 "<p>Texto normal</p>", "<p>Estilo desconocido</p>"}) {
        EXPECT_NE(html.find(expected), std::string::npos) << expected << "\n" << html;
    }
}

TEST(DocxToHtml, RunFormattingBecomesInlineTags) {
    // The expected value is a fragment to find in the HTML, and ">x<" stands for text with no
    // inline tag around it.
    struct Case {
        std::string properties, expected;
    };
    // A property that is present without a value is on, while "0", "false" and, for underline,
    // "none" turn it off. In the pair with Fuerte, the run's own w:b outranks the bold of its
    // character style. The last case fixes the nesting order, with bold outside italics.
    const std::vector<Case> cases = {
        {"<w:b/>", "<b>x</b>"},
        {"<w:b w:val=\"0\"/>", ">x<"},
        {"<w:i/>", "<i>x</i>"},
        {"<w:u w:val=\"single\"/>", "<u>x</u>"},
        {"<w:u w:val=\"none\"/>", ">x<"},
        {"<w:strike/>", "<s>x</s>"},
        {"<w:dstrike/>", "<s>x</s>"},
        {"<w:vertAlign w:val=\"superscript\"/>", "<sup>x</sup>"},
        {"<w:vertAlign w:val=\"subscript\"/>", "<sub>x</sub>"},
        {"<w:rStyle w:val=\"Fuerte\"/>", "<b>x</b>"},
        {"<w:rStyle w:val=\"Fuerte\"/><w:b w:val=\"false\"/>", ">x<"},
        {"<w:b/><w:i/>", "<b><i>x</i></b>"},
    };
    for (const Case& c : cases) {
        Docx docx;
        docx.styles = STYLES;
        docx.body = "<w:p>" + run(c.properties, "x") + "</w:p>";
        const std::string html = convert(docx);
        EXPECT_NE(html.find(c.expected), std::string::npos) << c.properties << "\n" << html;
        // The fragment ">x<" also occurs inside "<b>x</b>", so finding it proves nothing about
        // formatting. These cases therefore compare the whole output, which must be the bare
        // paragraph.
        if (c.expected == ">x<") {
            EXPECT_EQ(html, "<p>x</p>\n") << c.properties;
        }
    }
}

TEST(DocxToHtml, TextIsEscapedAndAccentsKept) {
    Docx docx;
    // XML-escaped here, so the document's text is: <script>alert(1)</script> &amp; "comillas" 'x'
    docx.body =
        paragraph("&lt;script&gt;alert(1)&lt;/script&gt; &amp;amp; &quot;comillas&quot; 'x' ") +
        paragraph("A\xc3\xb1o, canci\xc3\xb3n, ping\xc3\xbc\xc3\xafno, \xe2\x82\xac");
    const std::string html = convert(docx);
    EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
    // The source's &amp;amp; is read as the text &amp; and must be escaped again to &amp;amp;.
    // Output with a single &amp; would mean that the converter had passed markup from the document
    // through. Both kinds of quote are escaped too, as attribute values need.
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp;amp; &quot;comillas&quot; "
                        "&#39;x&#39;"),
              std::string::npos)
        << html;
    // Accents and the euro sign stay as UTF-8 bytes and do not become entities. When editing these
    // literals, note that a hex escape takes in every hex digit after it, so a letter from a to f
    // cannot follow one directly.
    EXPECT_NE(html.find("A\xc3\xb1o, canci\xc3\xb3n, ping\xc3\xbc\xc3\xafno, \xe2\x82\xac"),
              std::string::npos);
}

TEST(DocxToHtml, BreaksTabsAndPageBreaks) {
    Docx docx;
    // One run holds all the breaks, so the converter has to act on a run's children in order, and
    // the page break has to split the paragraph from inside the run.
    docx.body =
        "<w:p><w:r><w:t>uno</w:t><w:br/><w:t>dos</w:t><w:tab/><w:t>tres</w:t>"
        "<w:br w:type=\"page\"/><w:t>cuatro</w:t></w:r></w:p>";
    const std::string html = convert(docx);
    // A tab becomes one ordinary space and three non-breaking ones, since HTML would collapse a
    // row of ordinary spaces into one.
    EXPECT_NE(html.find("<p>uno<br>dos &nbsp;&nbsp;&nbsp;tres</p>"), std::string::npos) << html;
    // The text after the page break opens a second paragraph that carries the break as its style.
    EXPECT_NE(html.find("<p style=\"page-break-before: always;\">cuatro</p>"), std::string::npos)
        << html;
}

TEST(DocxToHtml, HyperlinksOnlyForWebMailAndAnchors) {
    Docx docx;
    // The targets are written as XML, so the first one means b=1&c=2. It has to be decoded on
    // reading and escaped once on writing, which gives &amp; in the href and not &amp;amp;.
    docx.hyperlinks = {{"rWeb", "https://ejemplo.com/a?b=1&amp;c=2"},
                       {"rMail", "mailto:ana@ejemplo.com"},
                       {"rScript", "javascript:alert(1)"},
                       {"rFile", "file:///etc/passwd"}};
    // The attributes select the kind of link: r:id names a relationship from the list above, and
    // w:anchor names a place inside the document.
    const auto link = [](const std::string& attributes, const std::string& text) {
        return "<w:hyperlink " + attributes + "><w:r><w:t>" + text + "</w:t></w:r></w:hyperlink>";
    };
    docx.body = "<w:p>" + link("r:id=\"rWeb\"", "web") + link("r:id=\"rMail\"", "correo") +
                link("w:anchor=\"capitulo\"", "interno") + link("r:id=\"rScript\"", "guion") +
                link("r:id=\"rFile\"", "archivo") + "</w:p>";
    const std::string html = convert(docx);
    EXPECT_NE(html.find("<a href=\"https://ejemplo.com/a?b=1&amp;c=2\">web</a>"), std::string::npos)
        << html;
    EXPECT_NE(html.find("<a href=\"mailto:ana@ejemplo.com\">correo</a>"), std::string::npos);
    EXPECT_NE(html.find("<a href=\"#capitulo\">interno</a>"), std::string::npos);
    // A link with a scheme that is not accepted loses its anchor but keeps its text, so the reader
    // misses no words. The link texts avoid the scheme names, or the two absence checks below
    // would match them.
    EXPECT_NE(html.find("guion"), std::string::npos);
    EXPECT_NE(html.find("archivo"), std::string::npos);
    EXPECT_EQ(html.find("javascript"), std::string::npos) << html;
    EXPECT_EQ(html.find("file:"), std::string::npos) << html;
}

TEST(DocxToHtml, BulletedAndNumberedListsNest) {
    Docx docx;
    // A paragraph's numId leads to a w:num, which leads to an abstractNum holding the levels. List
    // 1 uses abstract 0, with bullets and then letters from 3; list 2 uses abstract 1, with
    // decimals and no w:start.
    docx.numbering =
        "<w:numbering " + docx_fixture::W_NS +
        ">"
        "<w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/>"
        "</w:lvl><w:lvl w:ilvl=\"1\"><w:start w:val=\"3\"/><w:numFmt w:val=\"lowerLetter\"/>"
        "</w:lvl></w:abstractNum>"
        "<w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"decimal\"/>"
        "</w:lvl></w:abstractNum>"
        "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
        "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/></w:num>"
        "</w:numbering>";
    const auto item = [](const std::string& num, int level, const std::string& text) {
        return "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"" + std::to_string(level) +
               "\"/><w:numId w:val=\"" + num + "\"/></w:numPr></w:pPr><w:r><w:t>" + text +
               "</w:t></w:r></w:p>";
    };
    // Covers going down a level, coming back up, a plain paragraph that ends the list, and a
    // second list of another kind. A numId of 0 means no list, so the last item must come out as
    // an ordinary paragraph.
    docx.body = item("1", 0, "a") + item("1", 1, "b") + item("1", 1, "c") + item("1", 0, "d") +
                paragraph("fuera") + item("2", 0, "uno") + item("2", 0, "dos") +
                item("0", 0, "sin lista");
    const std::string html = convert(docx);
    // Compares the whole output because the placing of the closing tags is the point: the nested
    // ol lies inside the li of "a", which closes after it. The start of 3 is carried over, so "b"
    // shows as c. Without w:start the numbering begins at 1.
    EXPECT_EQ(html,
              "<ul><li>a<ol type=\"a\" start=\"3\"><li>b</li>\n<li>c</li></ol>\n</li>\n<li>d"
              "</li></ul>\n<p>fuera</p>\n<ol type=\"1\" start=\"1\"><li>uno</li>\n<li>dos</li>"
              "</ol>\n<p>sin lista</p>\n");
}

TEST(DocxToHtml, TablesWithMergedCellsAndNestedTables) {
    const auto cell = [](const std::string& properties, const std::string& content) {
        return "<w:tc><w:tcPr>" + properties + "</w:tcPr>" + content + "</w:tc>";
    };
    Docx docx;
    // The grid has three columns. In row one "ancha" covers the first two and "alta" starts a
    // vertical merge in the third. The merge goes on in the third cell of row two, although "alta"
    // is the second cell of its row, so cells must be matched by grid column and not by index. Row
    // three has no vMerge there, which ends the merge.
    docx.body = "<w:tbl><w:tr>" + cell("<w:gridSpan w:val=\"2\"/>", paragraph("ancha")) +
                cell("<w:vMerge w:val=\"restart\"/>", paragraph("alta")) + "</w:tr><w:tr>" +
                cell("", paragraph("a")) + cell("", paragraph("b")) +
                cell("<w:vMerge/>", paragraph("")) + "</w:tr><w:tr>" +
                cell("", "<w:tbl><w:tr>" + cell("", paragraph("interior")) + "</w:tr></w:tbl>") +
                cell("", paragraph("c")) + cell("", paragraph("d")) + "</w:tr></w:tbl>";
    const std::string html = convert(docx);
    // The continued cell yields no td at all, not even for its empty paragraph; it shows up as
    // rowspan 2 on "alta". The inner table sits whole inside its cell.
    EXPECT_EQ(html,
              "<table>\n<tr><td colspan=\"2\"><p>ancha</p>\n</td><td rowspan=\"2\"><p>alta</p>\n"
              "</td></tr>\n<tr><td><p>a</p>\n</td><td><p>b</p>\n</td></tr>\n<tr><td><table>\n"
              "<tr><td><p>interior</p>\n</td></tr>\n</table>\n</td><td><p>c</p>\n</td><td><p>d"
              "</p>\n</td></tr>\n</table>\n");
}

TEST(DocxToHtml, ImagesBecomeDataUrisWithTheirSize) {
    Docx docx;
    const std::string image = png(40, 20);
    // The third picture in the body, "falta", has no entry here, so it stands for a reference to a
    // part that does not exist.
    docx.media = {{"imagen1.png", image}, {"dibujo.emf", "\x01\x00\x00\x00 no es png"}};
    docx.body = docx_fixture::picture("imagen1.png", 40, 20) +
                docx_fixture::picture("dibujo.emf", 10, 10) + docx_fixture::picture("falta", 5, 5);
    const std::string html = convert(docx);
    const std::string prefix = "<img src=\"data:image/png;base64,";
    const auto start = html.find(prefix);
    // An assertion that stops the test, because the offsets below are computed from this position.
    ASSERT_NE(start, std::string::npos) << html;
    // Base64 has no quote character, so the next one closes the src attribute.
    const auto end = html.find('"', start + prefix.size());
    const QByteArray decoded = QByteArray::fromBase64(
        QByteArray::fromStdString(html.substr(start + prefix.size(), end - start - prefix.size())));
    // The image must be embedded byte for byte, not decoded and encoded again.
    EXPECT_EQ(decoded.toStdString(), image);
    EXPECT_NE(html.find("width=\"40\" height=\"20\" alt=\"logo\">", end), std::string::npos);
    // Formats the renderer cannot draw, and missing parts, are left out.
    EXPECT_EQ(html.find("<img", end), std::string::npos) << html;
}

TEST(DocxToHtml, TextBoxesNotesTrackedChangesAndFields) {
    Docx docx;
    const std::string notes_header = "<?xml version=\"1.0\"?>";
    // The separator is a footnote entry that Word keeps for drawing its dividing line, so its text
    // must not appear among the notes.
    docx.extra_parts["word/footnotes.xml"] =
        notes_header + "<w:footnotes " + docx_fixture::W_NS +
        "><w:footnote w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:t>SEPARADOR</w:t></w:r></w:p>"
        "</w:footnote><w:footnote w:id=\"1\"><w:p><w:r><w:footnoteRef/></w:r><w:r><w:t>Nota al "
        "pie</w:t></w:r></w:p></w:footnote></w:footnotes>";
    docx.extra_parts["word/endnotes.xml"] =
        notes_header + "<w:endnotes " + docx_fixture::W_NS +
        "><w:endnote w:id=\"2\"><w:p><w:r><w:t>Nota final</w:t></w:r></w:p></w:endnote>"
        "</w:endnotes>";
    docx.hyperlinks = {};
    // Relationships are written by hand to cover both forms of target: "footnotes.xml" is relative
    // to the folder of the document part, while "/word/endnotes.xml" starts at the root of the
    // package.
    docx.extra_parts["word/_rels/document.xml.rels"] =
        "<?xml version=\"1.0\"?><Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"f\" Type=\"" +
        docx_fixture::REL_NS +
        "footnotes\" Target=\"footnotes.xml\"/><Relationship Id=\"e\" Type=\"" +
        docx_fixture::REL_NS + "endnotes\" Target=\"/word/endnotes.xml\"/></Relationships>";
    docx.body =
        "<w:p><w:r><w:t>Cuerpo</w:t></w:r><w:r><w:footnoteReference w:id=\"1\"/></w:r>"
        "<w:r><w:endnoteReference w:id=\"2\"/></w:r>"
        "<w:r><w:drawing><wp:anchor><wps:wsp xmlns:wps=\"x\"><wps:txbx><w:txbxContent>"
        "<w:p><w:r><w:t>Texto del cuadro</w:t></w:r></w:p></w:txbxContent></wps:txbx></wps:wsp>"
        "</wp:anchor></w:drawing></w:r>"
        "<w:ins><w:r><w:t>insertado</w:t></w:r></w:ins>"
        "<w:del><w:r><w:delText>borrado</w:delText></w:r></w:del>"
        "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>PAGE \\* "
        "MERGEFORMAT</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>"
        "<w:r><w:t>resultado</w:t></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>"
        // A field that a damaged document never closes hides nothing after its paragraph.
        "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>TOC</w:instrText>"
        "</w:r></w:p><w:p><w:r><w:t>visible</w:t></w:r></w:p>";
    const std::string html = convert(docx);
    // Footnotes and endnotes are counted separately and by order of appearance, so both marks read
    // 1 even though the endnote's id is 2. The text box follows its paragraph, since HTML does not
    // allow a p inside a p. Inserted text and the field's result stay in the line.
    EXPECT_NE(html.find("<p>Cuerpo<sup>1</sup><sup>1</sup>insertadoresultado</p>\n<p>Texto del "
                        "cuadro</p>\n"),
              std::string::npos)
        << html;
    // The notes come after the body, below a rule. The footnote shows its number because it
    // contains a footnoteRef; the endnote has none and so gets no number.
    EXPECT_NE(html.find("<hr>\n<p><sup>1</sup> Nota al pie</p>\n<p>Nota final</p>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("<p>visible</p>"), std::string::npos) << html;
    // These are the deleted text, the field instructions and the separator: content present in the
    // XML that the document would not show.
    for (const char* absent : {"borrado", "PAGE", "MERGEFORMAT", "SEPARADOR", "TOC"}) {
        EXPECT_EQ(html.find(absent), std::string::npos) << absent << "\n" << html;
    }
}

// Input from outside: each kind of bad file fails with a readable error, and fast.
TEST(DocxToHtml, RejectsWhatIsNoDocx) {
    struct Case {
        std::string name, bytes, message;
    };
    const std::string not_docx = "El archivo no es un documento de Word (.docx) valido.";
    test_support::TemporaryDirectory folder;
    // Each call writes to the same path, so the bytes are read back before the next call replaces
    // the file.
    const auto zip_bytes = [&](const std::map<std::string, std::string>& entries) {
        const fs::path path = folder.path() / "entrada.zip";
        docx_fixture::write_zip(path, entries);
        return test_support::read_file(path);
    };
    auto valid = docx_fixture::docx_entries(Docx{paragraph("hola"), "", "", {}, {}, {}});
    // Each damaged variant starts from a copy of the valid entries and changes one part, so that
    // part alone explains the error.
    auto broken_xml = valid;
    broken_xml["word/document.xml"] = "<w:document><w:body><w:p>";
    auto no_body = valid;
    // Well-formed XML that lacks a body is reported as no Word document, not as bad XML.
    no_body["word/document.xml"] = "<w:document " + docx_fixture::W_NS + "/>";
    const std::string docx = zip_bytes(valid);
    // The truncated case loses the end of the file, where a zip keeps its central directory. The
    // "word 97" case pads an 8-byte signature with 504 zeros, making 512 bytes of a file that is
    // not a zip.
    const std::vector<Case> cases = {
        {"empty", "", not_docx},
        {"text", "esto no es un zip", not_docx},
        {"word 97", std::string("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8) + std::string(504, '\0'),
         not_docx},
        {"zip without document", zip_bytes({{"hola.txt", "hola"}}), not_docx},
        {"truncated", docx.substr(0, docx.size() / 2), not_docx},
        {"no body", zip_bytes(no_body), not_docx},
        {"malformed XML", zip_bytes(broken_xml),
         "El documento de Word contiene XML no valido (word/document.xml)."},
    };
    for (const Case& c : cases) {
        try {
            docx_to_html(c.bytes);
            // Records a failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.name << " was converted";
        } catch (const ConversionError& error) {
            EXPECT_EQ(std::string(error.what()), c.message) << c.name;
        }
    }
    // The control: the entries from which the bad files were made do convert, so the rejections
    // come from the damage.
    EXPECT_EQ(docx_to_html(docx), "<p>hola</p>\n");
}

TEST(DocxToHtml, ZipBombFailsOnTheUncompressedSize) {
    // Highly compressible parts: small on disk, far beyond the limits once inflated.
    auto entries = docx_fixture::docx_entries(Docx{paragraph("hola"), "", "", {}, {}, {}});
    // Appends 80u << 20 spaces, which is 83,886,080 bytes, and these compress to almost nothing.
    entries["word/document.xml"] =
        docx_fixture::document_xml(paragraph("x") + std::string(80u << 20, ' '));
    test_support::TemporaryDirectory folder;
    const fs::path path = folder.path() / "bomba.docx";
    docx_fixture::write_zip(path, entries);
    // Confirms that the file takes less than 1 MiB on disk, so its stored size cannot be what
    // triggers the error.
    ASSERT_LT(fs::file_size(path), 1u << 20);
    // Frees the 80 MiB string before the conversion, as it is already in the file.
    entries.clear();
    try {
        pdf_processor::docx_file_to_html(path);
        ADD_FAILURE() << "the bomb was converted";
    } catch (const ConversionError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "El documento es demasiado grande al descomprimirlo; no se puede convertir.");
    }
    // The limit counts what is inflated, whatever sizes the zip directory claims.
    pdf_processor::DocxLimits small;
    small.max_part_size = 1000;
    EXPECT_THROW(docx_to_html(test_support::read_file(path), small), ConversionError);
}

TEST(DocxToHtml, TooManyEntriesAndTooDeepNestingFail) {
    auto entries = docx_fixture::docx_entries(Docx{paragraph("hola"), "", "", {}, {}, {}});
    auto many = entries;
    // The added entries are empty, so their number is what must be rejected, not their size.
    for (int i = 0; i < 10001; ++i)
        many["relleno/" + std::to_string(i)] = "";
    auto deep = entries;
    std::string nested;
    // Opens two elements per turn, 200,000 in all, and closes none of them.
    for (int i = 0; i < 100000; ++i)
        nested += "<w:sdt><w:sdtContent>";
    deep["word/document.xml"] = docx_fixture::document_xml(nested);

    test_support::TemporaryDirectory folder;
    const std::vector<std::tuple<std::string, std::map<std::string, std::string>, std::string>>
        cases = {
            {"many", many, "El documento tiene demasiadas entradas para ser un documento de Word."},
            {"deep", deep, "El documento de Word contiene XML no valido (word/document.xml)."},
        };
    // The unclosed nesting is expected to be reported as invalid XML, unlike the closed version
    // further down, which gets a message of its own.
    for (const auto& [name, parts, message] : cases) {
        const fs::path path = folder.path() / (name + ".docx");
        docx_fixture::write_zip(path, parts);
        try {
            pdf_processor::docx_file_to_html(path);
            ADD_FAILURE() << name << " was converted";
        } catch (const ConversionError& error) {
            EXPECT_EQ(std::string(error.what()), message) << name;
        }
    }

    // Well-formed but nested past the limit.
    std::string closed = nested;
    // Closes the pairs from the inside out, so the XML is valid and depth is the one thing left to
    // object to.
    for (int i = 0; i < 100000; ++i)
        closed += "</w:sdtContent></w:sdt>";
    deep["word/document.xml"] = docx_fixture::document_xml(closed);
    const fs::path path = folder.path() / "profundo.docx";
    docx_fixture::write_zip(path, deep);
    // Depth has to end in a ConversionError: code that recursed through 200,000 levels without a
    // limit could exhaust the stack and take down the whole test program.
    try {
        pdf_processor::docx_file_to_html(path);
        ADD_FAILURE() << "the deep document was converted";
    } catch (const ConversionError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "El documento de Word tiene un anidamiento demasiado profundo.");
    }
}

}  // namespace
