/*
 * Wraps an HTML fragment in a fixed page and prints such a page to A4 PDF through QTextDocument.
 * After the HTML is parsed, the document is edited block by block to set heading sizes, line
 * height, images and table widths that the engine does not take from the style sheet. Those edits
 * come before pagination, so page breaks follow the final sizes. The PDF is collected in memory
 * and copied to the output stream once the writer is gone.
 */
#include "pdf_processor/html_renderer.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>
#include <QUrl>
#include <QVariant>
#include <algorithm>
#include <array>
#include <vector>

namespace pdf_processor {

namespace {

// The style sheet's values, for the fix-ups below.
constexpr double PAGE_MARGIN_MM = 20.0;
// These repeat values of the style sheet in build_fallback_page, so a change there needs the same
// change here.
constexpr double BODY_POINT_SIZE = 11.0;
// Indexed by heading level minus one: h1 gets 18, h3 gets 13, and deeper levels keep the engine's
// size.
constexpr std::array<double, 3> HEADING_POINT_SIZES = {18.0, 15.0, 13.0};
constexpr double LINE_HEIGHT_PERCENT = 160.0;
// Layout lengths (image sizes, borders) are in pixels of a 96 dpi reference device.
constexpr double REFERENCE_DPI = 96.0;

// The page's document: resources it is asked for are never fetched, neither from files nor from
// the network; the images the page carries are registered beforehand (see fix_images).
class PageDocument : public QTextDocument {
  protected:
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

// The first call drops any old selection and sets the anchor; KeepAnchor then stretches the
// selection to the end position.
void select(QTextCursor& cursor, int from, int to) {
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
}

// Headings at the style sheet's sizes: the engine's own heading scale would win otherwise.
void fix_heading(QTextDocument& document, const QTextBlock& block, double point_size) {
    QTextCursor cursor(&document);
    // Each fragment is a run of equal formatting, so changing its own format copy keeps bold,
    // italics and colour within the heading.
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        QTextCharFormat format = fragment.charFormat();
        format.clearProperty(QTextFormat::FontSizeAdjustment);
        format.setFontPointSize(point_size);
        select(cursor, fragment.position(), fragment.position() + fragment.length());
        cursor.setCharFormat(format);
    }
    cursor.setPosition(block.position());
    QTextCharFormat block_format = block.charFormat();
    block_format.clearProperty(QTextFormat::FontSizeAdjustment);
    block_format.setFontPointSize(point_size);
    cursor.setBlockCharFormat(block_format);
}

// Returns a null image for anything but a base64 data: URI that Qt can decode, and the caller
// takes null as the sign to remove the image.
QImage decode_data_uri(const QString& uri) {
    if (!uri.startsWith(QLatin1String("data:")))
        return {};
    const qsizetype comma = uri.indexOf(QLatin1Char(','));
    if (comma < 0 || !uri.left(comma).endsWith(QLatin1String(";base64")))
        return {};
    return QImage::fromData(QByteArray::fromBase64(uri.mid(comma + 1).toLatin1()));
}

// Images come only from data: URIs, registered here; any other image is removed, since the
// engine would otherwise read it from a local file. Images are no wider than the text column.
void fix_images(QTextDocument& document, const QTextBlock& block, double column_width) {
    struct Image {
        int position, length;
        QTextImageFormat format;
    };
    // Positions are gathered before any edit, because removing text while walking the block's
    // fragments would disturb the iteration.
    std::vector<Image> images;
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (fragment.charFormat().isImageFormat()) {
            images.push_back(
                {fragment.position(), fragment.length(), fragment.charFormat().toImageFormat()});
        }
    }
    QTextCursor cursor(&document);
    // From the end, so removals do not move the images still to come.
    for (auto item = images.rbegin(); item != images.rend(); ++item) {
        QTextImageFormat format = item->format;
        select(cursor, item->position, item->position + item->length);
        const QImage image = decode_data_uri(format.name());
        if (image.isNull()) {
            cursor.removeSelectedText();
            continue;
        }
        // Registered under the same name the image format carries, since that is the key the
        // layout looks up; loadResource supplies nothing for other names.
        document.addResource(QTextDocument::ImageResource, QUrl(format.name()), image);
        double width = format.width();
        double height = format.height();
        // Works out the size the image will be drawn at. With only a height of 100 given, a 400 by
        // 200 image gets a width of 100 * 400 / 200 = 200.
        if (width <= 0 && height <= 0) {
            width = image.width();
            height = image.height();
        } else if (width <= 0) {
            width = height * image.width() / std::max(1, image.height());
        } else if (height <= 0) {
            height = width * image.height() / std::max(1, image.width());
        }
        if (width <= column_width)
            continue;
        // Both sides shrink by the same factor: 1280 by 600 in a 640 pixel column becomes 640 by
        // 300. Images that already fit keep their format untouched.
        format.setWidth(column_width);
        format.setHeight(height * column_width / width);
        cursor.setCharFormat(format);
    }
}

// Recurses through child frames so that tables nested in table cells are reached too.
void fix_tables(QTextFrame* frame) {
    for (QTextFrame* child : frame->childFrames()) {
        if (auto* table = qobject_cast<QTextTable*>(child)) {
            QTextTableFormat format = table->format();
            format.setWidth(QTextLength(QTextLength::PercentageLength, 100));
            format.setBorderCollapse(true);
            table->setFormat(format);
        }
        fix_tables(child);
    }
}

void apply_style_sheet(QTextDocument& document, double column_width) {
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        // Headings are handled before images, because fix_images reads the fragments' formats
        // afresh and so keeps the sizes set here.
        const int level = block.blockFormat().headingLevel();
        if (level >= 1 && level <= static_cast<int>(HEADING_POINT_SIZES.size())) {
            fix_heading(document, block, HEADING_POINT_SIZES[static_cast<std::size_t>(level - 1)]);
        }
        fix_images(document, block, column_width);
        QTextBlockFormat format = block.blockFormat();
        // SingleHeight means the block has no line height of its own; blocks that already carry
        // one are left alone.
        if (format.lineHeightType() == QTextBlockFormat::SingleHeight) {
            format.setLineHeight(LINE_HEIGHT_PERCENT, QTextBlockFormat::ProportionalHeight);
            QTextCursor(block).setBlockFormat(format);
        }
    }
    fix_tables(document.rootFrame());
}

}  // namespace

// The fragment is inserted without escaping, so the caller must pass finished HTML with its text
// already escaped.
std::string build_fallback_page(const std::string& fragment) {
    return "<!DOCTYPE html>\n"
           "<html>\n"
           "<head>\n"
           "<meta charset=\"utf-8\">\n"
           "<style>\n"
           "    body { font-family: Arial, Helvetica, sans-serif; font-size: 11pt; "
           "line-height: 1.6; margin: 2cm; color: #1a1a1a; }\n"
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
}

bool render_html_to_pdf(const std::string& html_page, std::ostream& out) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    bool painted = false;
    {
        // Declared before the document, so it is destroyed after it: the document's layout holds a
        // pointer to this writer. The enclosing scope ends both before the buffer is read, when
        // the PDF is complete.
        QPdfWriter writer(&buffer);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setPageMargins(
            QMarginsF(PAGE_MARGIN_MM, PAGE_MARGIN_MM, PAGE_MARGIN_MM, PAGE_MARGIN_MM),
            QPageLayout::Millimeter);

        PageDocument document;
        // Lay out in the writer's own units so fonts and page breaks match the printed page.
        document.documentLayout()->setPaintDevice(&writer);
        // The writer's page margins already supply the 20 mm border; a document margin would add
        // to it.
        document.setDocumentMargin(0);
        QFont font(QStringLiteral("Arial"));
        font.setPointSizeF(BODY_POINT_SIZE);
        document.setDefaultFont(font);
        document.setHtml(
            QString::fromUtf8(html_page.data(), static_cast<qsizetype>(html_page.size())));
        // The writer's width excludes the margins, so A4 leaves 210 - 40 = 170 mm, about 642
        // pixels at 96 dpi, the unit image sizes use.
        const double column_width = writer.width() * REFERENCE_DPI / writer.resolution();
        apply_style_sheet(document, column_width);
        // With a page size set, print uses this document's own pagination; without one, it would
        // lay out a temporary copy with margins of its own.
        document.setPageSize(QSizeF(writer.width(), writer.height()));
        document.print(&writer);
        painted = document.pageCount() > 0;
    }
    const QByteArray& pdf = buffer.data();
    out.write(pdf.constData(), pdf.size());
    // Success also needs the stream to have accepted the bytes, so a failed write is reported as
    // false rather than thrown, unless the stream has exceptions enabled.
    return painted && !pdf.isEmpty() && static_cast<bool>(out);
}

}  // namespace pdf_processor
