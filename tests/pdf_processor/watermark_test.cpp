/*
 * Runs the watermark stage over small PDFs built for each test, then reads the results back and
 * compares every line of text with positions worked out here from plain geometry. The expected
 * start points feed one page check that tests share. That check also hands back the object number
 * of the drawing used, so tests can tell whether pages share a drawing or have their own. Other
 * cases cover disturbed page content, default output naming, temporary files and refused input.
 * Positions are in PDF points, with y growing upwards.
 */
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pdf_processor/pdf_processor.h"
#include "pdf_processor/stamping.h"
#include "stamp_reader.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using pdf_processor::add_watermark_to_pdf;
using stamp_reader::Mark;
using stamp_reader::PageMarks;

// "DEMO - Selloria" in Helvetica-Bold at 54 points, from the font's standard widths
// (D 722, E 667, M 833, O 778, space 278, hyphen 333, S 667, e 556, l 278, o 611, r 389, i 278,
// a 556): 7502 / 1000 * 54.
constexpr double TEXT_WIDTH = 405.108;
// Slack in points for positions that pass through rounded decimals in the PDF. It is far smaller
// than the 150 points between lines, so a line cannot pass for its neighbour.
constexpr double TOLERANCE = 0.02;
// Distances from the page centre, measured at right angles to the text. Lines are compared index
// by index, so this is also the order they must be read back in, and index 2 has to stay the line
// through the centre.
constexpr std::array<double, 5> OFFSETS = {-300, -150, 0, 150, 300};

// Where the baseline of the line at offset starts on a page whose media box centre is centre.
std::array<double, 2> line_start(std::array<double, 2> centre, double offset) {
    // The cosine and the sine of 45 degrees are equal, about 0.7071, so one factor serves both
    // axes.
    const double c = std::sqrt(0.5);
    // This is the point (-TEXT_WIDTH / 2, offset) turned by 45 degrees and moved to the centre.
    // For centre (306, 396) and offset 0 it gives about (162.77, 252.77); offset 150 moves that by
    // 106.07 left and up, to about (56.71, 358.84).
    return {centre[0] + c * (-TEXT_WIDTH / 2) - c * offset,
            centre[1] + c * (-TEXT_WIDTH / 2) + c * offset};
}

// Checks the five lines of a page and returns the form XObject that draws them.
int expect_watermark(const PageMarks& page, std::array<double, 2> centre, const std::string& what) {
    const std::vector<Mark> lines = page.texts_in("Helvetica-Bold");
    EXPECT_EQ(lines.size(), OFFSETS.size()) << what;
    // The lines are indexed below, so a wrong count has to stop here. An ASSERT_ macro cannot be
    // used in a function that returns a value, and 0 is never the number of a real PDF object.
    if (lines.size() != OFFSETS.size())
        return 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Mark& line = lines[i];
        const auto start = line_start(centre, OFFSETS[i]);
        EXPECT_EQ(line.text, pdf_processor::WATERMARK_TEXT) << what;
        EXPECT_NEAR(line.x, start[0], TOLERANCE) << what << " line " << i;
        EXPECT_NEAR(line.y, start[1], TOLERANCE) << what << " line " << i;
        EXPECT_NEAR(line.angle, 45, 0.01) << what;
        EXPECT_DOUBLE_EQ(line.font_size, 54) << what;
        EXPECT_NEAR(line.fill[0], 0.85, 1e-6) << what;
        EXPECT_NEAR(line.fill[1], 0.15, 1e-6) << what;
        EXPECT_NEAR(line.fill[2], 0.15, 1e-6) << what;
        EXPECT_NEAR(line.fill_opacity, 0.12, 1e-6) << what;
        // All five lines must come from the same form, which is what lets the first line's form
        // stand for the whole page.
        EXPECT_EQ(line.form, lines[0].form) << what;
    }
    // The middle line's baseline has its midpoint on the centre of the media box.
    const double half = std::sqrt(0.5) * TEXT_WIDTH / 2;
    // Half the text width along the diagonal is about 143.23 on each axis, so adding it to the
    // start point must give the centre back.
    EXPECT_NEAR(lines[2].x + half, centre[0], TOLERANCE) << what;
    EXPECT_NEAR(lines[2].y + half, centre[1], TOLERANCE) << what;
    return lines[0].form;
}

TEST(WatermarkStage, FiveDiagonalLinesCentredOnEveryPagesOwnMediaBox) {
    struct Case {
        std::array<double, 4> media_box;
        std::array<double, 2> centre;
    };
    // The centre is the mean of opposite corners, not half the size: the second box gives (100 +
    // 712) / 2 = 406 and the last one (-50 + 250) / 2 = 100. The order matters, because the form
    // checks at the end refer to these cases by index.
    const std::vector<Case> cases = {
        {{0, 0, 612, 792}, {306, 396}},      // US Letter
        {{100, 100, 712, 892}, {406, 496}},  // the same page moved by 100 both ways
        {{0, 0, 842, 595}, {421, 297.5}},    // A4 landscape
        {{0, 0, 612, 792}, {306, 396}},      // same size as page 1
        {{-50, 20, 250, 420}, {100, 220}},   // small, negative origin
    };
    std::vector<std::array<double, 4>> boxes;
    for (const Case& page : cases)
        boxes.push_back(page.media_box);

    test_support::TemporaryDirectory folder;
    const fs::path input = folder.path() / "documento.pdf";
    const fs::path output = folder.path() / "documento_wm.pdf";
    test_support::make_test_pdf(input, boxes);
    EXPECT_EQ(add_watermark_to_pdf(input, output), output);

    // Fatal, because the loop reads one page per case by index.
    ASSERT_EQ(stamp_reader::page_count(output), static_cast<int>(cases.size()));
    std::vector<int> forms;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const PageMarks page = stamp_reader::read_page(output, static_cast<int>(i));
        const std::string what = "page " + std::to_string(i + 1);
        EXPECT_EQ(page.media_box, cases[i].media_box) << what;
        forms.push_back(expect_watermark(page, cases[i].centre, what));

        // The page's own content stays where it was, under the watermark.
        const std::vector<Mark> own = page.texts_in("Helvetica");
        // A single match also shows that Helvetica does not take in the Helvetica-Bold lines of
        // the watermark. It has to be fatal because own[0] is read next.
        ASSERT_EQ(own.size(), 1u) << what;
        EXPECT_EQ(own[0].text, "Pagina " + std::to_string(i + 1));
        // The test page writes its text 72 points in from the left edge and 100 below the top edge
        // of its own box. On the last page that is (22, 320).
        EXPECT_NEAR(own[0].x, cases[i].media_box[0] + 72, TOLERANCE) << what;
        EXPECT_NEAR(own[0].y, cases[i].media_box[3] - 100, TOLERANCE) << what;
        EXPECT_EQ(page.marks.front().text, own[0].text) << what << ": drawn first";
    }
    // Pages 1, 2 and 4 are 612 x 792 (page 2 elsewhere on the canvas): one drawing serves them.
    EXPECT_EQ(forms[1], forms[0]);
    EXPECT_EQ(forms[3], forms[0]);
    // The set drops duplicates, so three members mean that 612 x 792, 842 x 595 and 300 x 400 each
    // have a different form. The extra parentheses keep the macro from splitting the braced list
    // at its commas.
    EXPECT_EQ((std::set<int>{forms[0], forms[2], forms[4]}).size(), 3u) << "one per page size";
}

// The /BBox of every form XObject in a PDF, by object number.
std::map<int, std::array<double, 4>> form_boxes(const fs::path& pdf_path) {
    QPDF pdf;
    pdf.processFile(pdf_path.c_str());
    std::map<int, std::array<double, 4>> boxes;
    // Going through all objects, and not just what the pages refer to, also finds a form that was
    // left in the file without being used.
    for (QPDFObjectHandle object : pdf.getAllObjects()) {
        if (!object.isStream() || !object.getDict().getKey("/Subtype").isNameAndEquals("/Form"))
            continue;
        const auto box = object.getDict().getKey("/BBox").getArrayAsRectangle();
        boxes[object.getObjectID()] = {box.llx, box.lly, box.urx, box.ury};
    }
    return boxes;
}

TEST(WatermarkStage, PagesOfTwoSizesEachGetTheirWatermarkFromOneDrawingPerSize) {
    using Box = std::array<double, 4>;
    const Box letter = {0, 0, 612, 792};
    const Box landscape = {0, 0, 842, 595};
    // The sizes alternate and then repeat, so a drawing must be found again after a page of the
    // other size came in between.
    const std::vector<Box> boxes = {letter, landscape, letter, landscape, letter, letter};
    using Pages = std::vector<QPDFPageObjectHelper>;
    // Each case rewrites where the pages keep their resources before the stage sees them; the page
    // sizes and the expected watermark stay the same.
    struct Case {
        std::string name;
        std::function<void(QPDF&, Pages&)> arrange;
    };
    const std::vector<Case> cases = {
        {"resources of its own on every page", [](QPDF&, Pages&) {}},
        {"one resource dictionary shared by every page (as office suites write it)",
         [](QPDF& pdf, Pages& pages) {
             // Every page then points to one and the same object, so a name added for one size is
             // visible to pages of the other size and must not change what they draw.
             QPDFObjectHandle shared =
                 pdf.makeIndirectObject(pages[0].getObjectHandle().getKey("/Resources"));
             for (QPDFPageObjectHelper& page : pages)
                 page.getObjectHandle().replaceKey("/Resources", shared);
         }},
        {"resources inherited from the page tree",
         [](QPDF& pdf, Pages& pages) {
             // The dictionary is copied to the root of the page tree before the pages lose theirs.
             // After that the page font is found by inheritance alone, and a stage that gave a
             // page fresh resources without the inherited ones would lose the page's own text.
             pdf.getRoot().getKey("/Pages").replaceKey(
                 "/Resources", pages[0].getObjectHandle().getKey("/Resources"));
             for (QPDFPageObjectHelper& page : pages)
                 page.getObjectHandle().removeKey("/Resources");
         }},
    };
    for (const Case& c : cases) {
        test_support::TemporaryDirectory folder;
        const fs::path plain = folder.path() / "plano.pdf";
        const fs::path input = folder.path() / "entrada.pdf";
        test_support::make_test_pdf(plain, boxes);
        {
            QPDF pdf;
            pdf.processFile(plain.c_str());
            Pages pages = QPDFPageDocumentHelper(pdf).getAllPages();
            c.arrange(pdf, pages);
            // QPDF reads objects from its source while writing, so the rearranged document goes to
            // a second file. Both objects end with this block, before the stage opens the result.
            QPDFWriter writer(pdf, input.c_str());
            writer.write();
        }
        const fs::path output = add_watermark_to_pdf(input, folder.path() / "salida.pdf");
        // qpdf returns a code other than 0 for warnings as well as errors, so this demands a file
        // it has no complaint about.
        const auto check = test_support::run_command({"qpdf", "--check", output.string()});
        EXPECT_EQ(check.exit_code, 0) << c.name << ": " << check.output << check.error;

        std::map<double, std::set<int>> forms_by_width;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            const std::string what = c.name + ", page " + std::to_string(i + 1);
            const PageMarks page = stamp_reader::read_page(output, static_cast<int>(i));
            const Box& box = boxes[i];
            // Both boxes start at 0, so the right edge is the width. The set grows past one member
            // if pages of the same width use different forms.
            forms_by_width[box[2]].insert(
                expect_watermark(page, {(box[0] + box[2]) / 2, (box[1] + box[3]) / 2}, what));
            EXPECT_EQ(page.texts_in("Helvetica").size(), 1u) << what << ": its own text";
        }

        // One form per size, drawn on a canvas of that size: the file holds these two only.
        ASSERT_EQ(forms_by_width[612].size(), 1u) << c.name;
        ASSERT_EQ(forms_by_width[842].size(), 1u) << c.name;
        const int letter_form = *forms_by_width[612].begin();
        const int landscape_form = *forms_by_width[842].begin();
        // Whole maps are compared, so a third form, a missing one or a box of the wrong size all
        // fail.
        EXPECT_EQ(form_boxes(output),
                  (std::map<int, Box>{{letter_form, letter}, {landscape_form, landscape}}))
            << c.name;
    }
}

TEST(WatermarkStage, ExistingContentCannotMoveOrRecolourTheWatermark) {
    test_support::TemporaryDirectory folder;
    const fs::path input = folder.path() / "desordenado.pdf";
    const fs::path plain = folder.path() / "plano.pdf";
    test_support::make_test_pdf(plain, {{0, 0, 612, 792}});
    {
        // Content that leaves the graphics state changed: scaled, moved and blue.
        QPDF pdf;
        pdf.processFile(plain.c_str());
        QPDFPageObjectHelper page = QPDFPageDocumentHelper(pdf).getAllPages().at(0);
        // The stream goes at the end of the page and has no q and Q around it, so its matrix and
        // colour would carry over to whatever follows. A watermark drawn in that state would have
        // its centre at (2 * 306 + 50, 2 * 396 + 50) = (662, 842) and not at (306, 396).
        page.addPageContents(QPDFObjectHandle::newStream(&pdf, "2 0 0 2 50 50 cm 0 0 1 rg\n"),
                             false);
        QPDFWriter writer(pdf, input.c_str());
        writer.write();
    }
    const fs::path output = add_watermark_to_pdf(input, folder.path() / "salida.pdf");
    expect_watermark(stamp_reader::read_page(output, 0), {306, 396}, "unbalanced content");
}

TEST(WatermarkStage, DefaultOutputBesideTheUntouchedInputAndNoTemporaryFileLeft) {
    test_support::TemporaryDirectory folder;
    stamp_reader::ScopedTemporaryFolder temporary;
    // The name has two dots so that the default output shows only the last extension being taken
    // off before the suffix is added.
    const fs::path input = folder.path() / "informe.final.pdf";
    test_support::make_test_pdf(input, std::vector<std::array<double, 4>>(3, {0, 0, 612, 792}));
    // The bytes are kept from before the run, so any rewrite of the input shows, even one that
    // yields an equivalent PDF.
    const std::string before = test_support::read_file(input);

    const fs::path output = add_watermark_to_pdf(input);

    EXPECT_EQ(output, folder.path() / "informe.final_watermarked.pdf");
    EXPECT_TRUE(fs::exists(output));
    EXPECT_EQ(test_support::read_file(input), before);
    EXPECT_TRUE(temporary.files().empty());
    for (int page = 0; page < 3; ++page) {
        expect_watermark(stamp_reader::read_page(output, page), {306, 396},
                         "page " + std::to_string(page + 1));
    }
}

TEST(WatermarkOverlay, OnePageOfTheGivenSizeInAnOwnerOnlyTemporaryFile) {
    stamp_reader::ScopedTemporaryFolder temporary;
    // Two calls with the same size must still give two separate files. The fractional height
    // checks that sizes are not rounded to whole points.
    const fs::path first = pdf_processor::_create_watermark_overlay(300, 400.5);
    const fs::path second = pdf_processor::_create_watermark_overlay(300, 400.5);

    EXPECT_NE(first, second);
    for (const fs::path& overlay : {first, second}) {
        EXPECT_EQ(overlay.parent_path(), temporary.path());
        EXPECT_EQ(overlay.extension(), ".pdf");
        EXPECT_EQ(fs::status(overlay).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    ASSERT_EQ(stamp_reader::page_count(first), 1);
    const PageMarks page = stamp_reader::read_page(first, 0);
    EXPECT_NEAR(page.media_box[2], 300, 1e-3);
    EXPECT_NEAR(page.media_box[3], 400.5, 1e-3);
    EXPECT_EQ(page.marks.size(), OFFSETS.size()) << "the watermark and nothing else";
    // Half of 300 x 400.5, since the overlay's box starts at the origin.
    expect_watermark(page, {150, 200.25}, "overlay");
    // The overlay stays on disk after the call, so whoever asked for it has to delete it.
    fs::remove(first);
    fs::remove(second);
}

TEST(WatermarkStage, RefusesBadInputWithReadableErrors) {
    // The shared check takes a callable with an input and an output path, so the lambda drops the
    // path that the stage returns.
    stamp_reader::expect_refuses_bad_input(
        [](const fs::path& input, const fs::path& output) { add_watermark_to_pdf(input, output); });
}

}  // namespace
