#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <array>
#include <cmath>
#include <filesystem>
#include <set>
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
constexpr double TOLERANCE = 0.02;
constexpr std::array<double, 5> OFFSETS = {-300, -150, 0, 150, 300};

// Where the baseline of the line at offset starts on a page whose media box centre is centre.
std::array<double, 2> line_start(std::array<double, 2> centre, double offset) {
    const double c = std::sqrt(0.5);
    return {centre[0] + c * (-TEXT_WIDTH / 2) - c * offset,
            centre[1] + c * (-TEXT_WIDTH / 2) + c * offset};
}

// Checks the five lines of a page and returns the form XObject that draws them.
int expect_watermark(const PageMarks& page, std::array<double, 2> centre, const std::string& what) {
    const std::vector<Mark> lines = page.texts_in("Helvetica-Bold");
    EXPECT_EQ(lines.size(), OFFSETS.size()) << what;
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
        EXPECT_EQ(line.form, lines[0].form) << what;
    }
    // The middle line's baseline has its midpoint on the centre of the media box.
    const double half = std::sqrt(0.5) * TEXT_WIDTH / 2;
    EXPECT_NEAR(lines[2].x + half, centre[0], TOLERANCE) << what;
    EXPECT_NEAR(lines[2].y + half, centre[1], TOLERANCE) << what;
    return lines[0].form;
}

TEST(WatermarkStage, FiveDiagonalLinesCentredOnEveryPagesOwnMediaBox) {
    struct Case {
        std::array<double, 4> media_box;
        std::array<double, 2> centre;
    };
    const std::vector<Case> cases = {
        {{0, 0, 612, 792}, {306, 396}},      // US Letter
        {{100, 100, 712, 892}, {406, 496}},  // the same page moved by 100 both ways
        {{0, 0, 842, 595}, {421, 297.5}},    // A4 landscape
        {{0, 0, 612, 792}, {306, 396}},      // same size as page 1: still an overlay of its own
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

    ASSERT_EQ(stamp_reader::page_count(output), static_cast<int>(cases.size()));
    std::set<int> forms;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const PageMarks page = stamp_reader::read_page(output, static_cast<int>(i));
        const std::string what = "page " + std::to_string(i + 1);
        EXPECT_EQ(page.media_box, cases[i].media_box) << what;
        forms.insert(expect_watermark(page, cases[i].centre, what));

        // The page's own content stays where it was, under the watermark.
        const std::vector<Mark> own = page.texts_in("Helvetica");
        ASSERT_EQ(own.size(), 1u) << what;
        EXPECT_EQ(own[0].text, "Pagina " + std::to_string(i + 1));
        EXPECT_NEAR(own[0].x, cases[i].media_box[0] + 72, TOLERANCE) << what;
        EXPECT_NEAR(own[0].y, cases[i].media_box[3] - 100, TOLERANCE) << what;
        EXPECT_EQ(page.marks.front().text, own[0].text) << what << ": drawn first";
    }
    EXPECT_EQ(forms.size(), cases.size()) << "every page gets an overlay of its own";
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
    const fs::path input = folder.path() / "informe.final.pdf";
    test_support::make_test_pdf(input, std::vector<std::array<double, 4>>(3, {0, 0, 612, 792}));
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
    expect_watermark(page, {150, 200.25}, "overlay");
    fs::remove(first);
    fs::remove(second);
}

TEST(WatermarkStage, RefusesBadInputWithReadableErrors) {
    stamp_reader::expect_refuses_bad_input(
        [](const fs::path& input, const fs::path& output) { add_watermark_to_pdf(input, output); });
}

}  // namespace
