/*
 * Checks the QR code from the bare image to the stamped page. The image tests read single pixels
 * at places worked out from the QR symbol's geometry. The stamp tests insert an image into
 * generated PDFs, read the drawing operations back as a list of marks and compare their positions
 * in points, while other tests decode the page and compare the link. One helper, expect_qr_box,
 * holds the whole expected layout and serves stamped documents and the bare overlay alike.
 * Failures must leave neither an output nor temporary files.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "pdf_processor/pdf_processor.h"
#include "pdf_processor/stamping.h"
#include "stamp_reader.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using pdf_processor::generate_qr_image;
using pdf_processor::insert_qr_into_pdf;
using pdf_processor::QrImage;
using stamp_reader::Mark;
using stamp_reader::PageMarks;

// Its 14 bytes are exactly what version 1 holds at level M, so one more character would need
// version 2.
const std::string SHORT_LINK = "https://x.co/a";  // fits version 1 at level M
// A Drive viewer link: 82 bytes, version 5 at level M.
const std::string DRIVE_LINK =
    "https://drive.google.com/file/d/1Zx9Yw8Vu7Ts6Rq5Po4Nm3Lk2Ji1Hg0FeDc/view?usp=sharing";
// In PDF points, 1/72 inch each; it leaves room for the rounding of numbers written to the PDF.
constexpr double TOLERANCE = 0.01;

// Pixels lie row by row, one byte each, from 0 for black to 255 for white. The cast makes the
// product a size_t before x is added. x and y must be below size_px, as nothing checks them here.
std::uint8_t pixel(const QrImage& image, int x, int y) {
    return image.pixels[static_cast<std::size_t>(y) * image.size_px + x];
}

TEST(QrImage, SmallestVersionWithTwoModuleQuietZoneResampledToExactSize) {
    struct Case {
        std::string link;
        int version;
    };
    for (const Case& c : {Case{SHORT_LINK, 1}, Case{DRIVE_LINK, 5}}) {
        const QrImage image = generate_qr_image(c.link);
        ASSERT_EQ(image.size_px, 300) << c.link;
        ASSERT_EQ(image.pixels.size(), 300u * 300u) << c.link;
        // The whole image is compared, size and pixels, so making a code must not depend on
        // anything but the link and the size.
        EXPECT_EQ(generate_qr_image(c.link), image) << "the same link gives the same image";

        // 4v + 17 modules plus 2 of quiet zone on each side fill the 300 pixels; the top-left
        // finder pattern (7 modules, dark outer ring, dark 3x3 centre) starts after the quiet zone.
        const double module = 300.0 / (4 * c.version + 21);
        // A row through the middle of the finder's top edge, far from the blurred borders between
        // modules: 2.5 * 12 = 30 for version 1.
        const int middle_of_first_module = static_cast<int>(2.5 * module);
        int first_dark = -1;
        // Walks right from the left edge to the first pixel darker than mid-grey. If there is
        // none, first_dark stays -1 and the check below fails.
        for (int x = 0; x < 300 && first_dark < 0; ++x) {
            if (pixel(image, x, middle_of_first_module) < 128)
                first_dark = x;
        }
        // The first dark pixel should follow two light modules: near 24 for version 1 and 14.6 for
        // version 5. The 1.5 pixels allow for blur from resampling. A wrong version or quiet zone
        // would move this edge.
        EXPECT_NEAR(first_dark, 2 * module, 1.5) << c.link;
        EXPECT_GT(pixel(image, 1, 1), 200) << "white quiet zone";
        // The finder covers modules 2 to 8, so its centre is at 2 + 3.5 = 5.5 modules: pixel 66
        // for version 1, 40 for version 5. The symbol is the same along both axes here, so one
        // number serves as x and y.
        const int finder_centre = static_cast<int>(5.5 * module);
        EXPECT_LT(pixel(image, finder_centre, finder_centre), 60) << "black modules";
        // Module 3 is the second of the finder, between the dark outer ring and the dark centre:
        // pixel 42 for version 1.
        const int finder_gap = static_cast<int>(3.5 * module);  // light ring inside the finder
        EXPECT_GT(pixel(image, finder_gap, finder_centre), 200) << c.link;
    }
}

TEST(QrImage, OtherSizesAreExactBothUpAndDown) {
    // The drive link needs 41 modules with its quiet zone, so 37 pixels is less than one per
    // module, while 301 and 800 are no multiples of 41. The size must come out exact all the same.
    for (int size : {37, 123, 250, 301, 800}) {
        const QrImage image = generate_qr_image(DRIVE_LINK, size);
        EXPECT_EQ(image.size_px, size);
        EXPECT_EQ(image.pixels.size(), static_cast<std::size_t>(size) * size);
    }
}

TEST(QrImage, TooLongATextOrNoSizeIsAReadableError) {
    // One fault at a time: 3000 bytes are more than the 2331 that the largest version holds at
    // level M, at a normal size; then a good link with size 0.
    for (const auto& [text, size] :
         std::vector<std::pair<std::string, int>>{{std::string(3000, 'a'), 300}, {DRIVE_LINK, 0}}) {
        try {
            generate_qr_image(text, size);
            ADD_FAILURE() << "no error for size " << size;
        } catch (const std::runtime_error& error) {
            // Another type of exception is not caught here and fails the test by itself.
            EXPECT_TRUE(stamp_reader::is_plain_text(error.what())) << error.what();
        }
    }
}

// The box, the frame, the image and the caption, in that order, for a first page of width W
// whose media box starts at (x0, y0).
void expect_qr_box(const PageMarks& page, double x0, double y0, double width,
                   const std::string& what) {
    // Sorts the marks that belong to the box into four groups and notes their places in the
    // drawing order. Other marks, such as the page's own text or a watermark, are passed over, so
    // the helper works on full pages too.
    std::vector<Mark> white, frame, images, captions;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < page.marks.size(); ++i) {
        const Mark& mark = page.marks[i];
        if (mark.kind == Mark::FilledRect && mark.fill == stamp_reader::Rgb{1, 1, 1}) {
            white.push_back(mark);
            order.push_back(i);
        } else if (mark.kind == Mark::StrokedRect) {
            frame.push_back(mark);
            order.push_back(i);
        } else if (mark.kind == Mark::Image) {
            images.push_back(mark);
            order.push_back(i);
        } else if (mark.kind == Mark::Text && mark.text == "Escanee para verificar") {
            captions.push_back(mark);
            order.push_back(i);
        }
    }
    // These stop the helper before the [0] and order[...] accesses below, which need exactly one
    // mark of each kind. They end only this function; the calling test goes on.
    ASSERT_EQ(white.size(), 1u) << what;
    ASSERT_EQ(frame.size(), 1u) << what;
    ASSERT_EQ(images.size(), 1u) << what;
    ASSERT_EQ(captions.size(), 1u) << what;
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << what;
    // With one mark of each kind, order has four entries. Later drawing covers earlier drawing, so
    // a white box painted after the image or the caption would hide it.
    EXPECT_TRUE(page.marks[order[0]].kind == Mark::FilledRect &&
                page.marks[order[1]].kind == Mark::StrokedRect &&
                page.marks[order[2]].kind == Mark::Image && page.marks[order[3]].kind == Mark::Text)
        << what << ": white box, frame, image, caption";

    const double w = width;
    // Box and frame share one rectangle, 80 points wide and 90 high, 36 points from the right
    // edge. On a Letter page, 612 wide, it runs from x = 496 to 576 and from y = 26 to 116.
    for (const Mark& box : {white[0], frame[0]}) {
        EXPECT_NEAR(box.x, x0 + w - 116, TOLERANCE) << what;
        EXPECT_NEAR(box.y, y0 + 26, TOLERANCE) << what;
        EXPECT_NEAR(box.right, x0 + w - 36, TOLERANCE) << what;
        EXPECT_NEAR(box.top, y0 + 116, TOLERANCE) << what;
    }
    EXPECT_NEAR(frame[0].line_width, 0.5, 1e-6) << what;
    for (double channel : frame[0].stroke)
        EXPECT_NEAR(channel, 0.7, 1e-6) << what;

    // A square of 72 points, one inch, with 4 points of white at the left, right and top. The 14
    // points left below it hold the caption.
    EXPECT_NEAR(images[0].x, x0 + w - 112, TOLERANCE) << what;
    EXPECT_NEAR(images[0].y, y0 + 40, TOLERANCE) << what;
    EXPECT_NEAR(images[0].right, x0 + w - 40, TOLERANCE) << what;
    EXPECT_NEAR(images[0].top, y0 + 112, TOLERANCE) << what;
    // All 300 pixels go into the PDF, on one inch of paper, so the code prints at 300 dots per
    // inch.
    EXPECT_EQ(images[0].image_width, 300) << what;
    EXPECT_EQ(images[0].image_height, 300) << what;

    // Helvetica 6 pt: 59.688 points wide, so it starts 6.156 right of the image's left edge.
    EXPECT_EQ(captions[0].font, "Helvetica") << what;
    EXPECT_DOUBLE_EQ(captions[0].font_size, 6) << what;
    // The caption is centred under the image: (72 - 59.688) / 2 = 6.156, which puts it at x =
    // 506.156 on a Letter page. The narrow tolerance would show a width measured with the wrong
    // font or size.
    EXPECT_NEAR(captions[0].x, x0 + w - 112 + 6.156, 0.002) << what;
    EXPECT_NEAR(captions[0].y, y0 + 32, TOLERANCE) << what;
    EXPECT_NEAR(captions[0].angle, 0, 1e-6) << what;
    for (double channel : captions[0].fill)
        EXPECT_NEAR(channel, 0.4, 1e-6) << what;
}

TEST(QrStamp, BoxImageAndCaptionFollowTheFirstPagesOwnMediaBox) {
    struct Case {
        std::string name;
        std::vector<std::array<double, 4>> pages;
    };
    // The first page decides the position, so the second case gives it a different width from the
    // rest. In the third, the corner is not at 0: the width is 712 - 100 = 612 and the box has to
    // start at x = 100 + 612 - 116 = 596, y = 126.
    const std::vector<Case> cases = {
        {"US Letter", {{0, 0, 612, 792}, {0, 0, 612, 792}}},
        {"wide first page", {{0, 0, 842, 595}, {0, 0, 612, 792}, {0, 0, 300, 300}}},
        {"media box moved by 100", {{100, 100, 712, 892}}},
    };
    const QrImage qr = generate_qr_image(DRIVE_LINK);
    for (const Case& c : cases) {
        test_support::TemporaryDirectory folder;
        const fs::path input = folder.path() / "entrada.pdf";
        const fs::path output = folder.path() / "con_qr.pdf";
        test_support::make_test_pdf(input, c.pages);
        EXPECT_EQ(insert_qr_into_pdf(input, qr, output), output);

        const auto& box = c.pages[0];
        expect_qr_box(stamp_reader::read_page(output, 0), box[0], box[1], box[2] - box[0], c.name);
        for (std::size_t i = 1; i < c.pages.size(); ++i) {
            // One mark is the text the test document was made with; a second one would mean that
            // the stamp spread beyond the first page.
            const PageMarks other = stamp_reader::read_page(output, static_cast<int>(i));
            EXPECT_EQ(other.marks.size(), 1u) << c.name << ": only page " << i + 1 << "'s text";
        }
    }
}

TEST(QrStamp, StampedPageDecodesToTheLinkExactly) {
    for (const std::string& link : {SHORT_LINK, DRIVE_LINK}) {
        test_support::TemporaryDirectory folder;
        const fs::path input = folder.path() / "documento.pdf";
        test_support::make_test_pdf(input, {{0, 0, 612, 792}, {0, 0, 612, 792}});
        // The watermark goes on first, as in the pipeline, so the code has to stay readable on a
        // page that already carries other drawing.
        const fs::path watermarked =
            pdf_processor::add_watermark_to_pdf(input, folder.path() / "documento_wm.pdf");
        const fs::path output =
            insert_qr_into_pdf(watermarked, generate_qr_image(link), folder.path() / "qr.pdf");

        EXPECT_EQ(test_support::decode_qr_codes(output), std::vector<std::string>{link});
        // Page 2 gets no code, so the list for it is empty.
        EXPECT_TRUE(test_support::decode_qr_codes(output, "", 2).empty());
    }
}

TEST(QrStamp, DefaultOutputBesideTheUntouchedInputAndNoTemporaryFileLeft) {
    test_support::TemporaryDirectory folder;
    // Must exist before the stage runs, so that the stage's temporary files end up in a folder
    // this test can list.
    stamp_reader::ScopedTemporaryFolder temporary;
    const fs::path input = folder.path() / "acta.pdf";
    test_support::make_test_pdf(input, {{0, 0, 612, 792}});
    const std::string before = test_support::read_file(input);

    const fs::path output = insert_qr_into_pdf(input, generate_qr_image(SHORT_LINK));

    // Without an output path the name is the input's base name with _qr, in the same folder.
    EXPECT_EQ(output, folder.path() / "acta_qr.pdf");
    EXPECT_EQ(test_support::read_file(input), before);
    EXPECT_TRUE(temporary.files().empty()) << "neither the PNG nor the overlay is left";
    expect_qr_box(stamp_reader::read_page(output, 0), 0, 0, 612, "default output");
}

TEST(QrOverlay, OnePageOwnerOnlyTemporaryFileAndThePngRemoved) {
    stamp_reader::ScopedTemporaryFolder temporary;
    const fs::path overlay =
        pdf_processor::_create_qr_overlay(generate_qr_image(SHORT_LINK), 500, 700);

    // Comparing the whole set proves two things: the overlay was made in the temporary folder, and
    // the PNG it was drawn from is already gone.
    EXPECT_EQ(temporary.files(), std::set<std::string>{overlay.filename().string()});
    EXPECT_EQ(overlay.extension(), ".pdf");
    // Exactly read and write for the owner; a single bit for group or others would make this
    // differ.
    EXPECT_EQ(fs::status(overlay).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(stamp_reader::page_count(overlay), 1);
    const PageMarks page = stamp_reader::read_page(overlay, 0);
    // The overlay takes the page size passed in, here 500 by 700, so it can be laid over a page of
    // that size without scaling.
    EXPECT_EQ(page.media_box, (std::array<double, 4>{0, 0, 500, 700}));
    EXPECT_EQ(page.marks.size(), 4u) << "box, frame, image and caption only";
    expect_qr_box(page, 0, 0, 500, "overlay");
    EXPECT_EQ(test_support::decode_qr_codes(overlay), std::vector<std::string>{SHORT_LINK});
    // The overlay belongs to the caller, who has to remove it after use.
    fs::remove(overlay);
}

TEST(QrStamp, RefusesBadInputWithReadableErrors) {
    // One valid image for all the bad inputs, so that a refusal can only come from the PDF.
    const QrImage qr = generate_qr_image(SHORT_LINK);
    stamp_reader::expect_refuses_bad_input([&](const fs::path& input, const fs::path& output) {
        insert_qr_into_pdf(input, qr, output);
    });

    test_support::TemporaryDirectory folder;
    stamp_reader::ScopedTemporaryFolder temporary;
    // A PDF without pages has no first page to carry the stamp. It gets its own message and is not
    // treated as an unreadable file.
    const fs::path empty = folder.path() / "sin_paginas.pdf";
    test_support::make_test_pdf(empty, {});
    const fs::path output = folder.path() / "salida.pdf";
    struct Case {
        std::string name;
        fs::path input;
        QrImage image;
        std::string expected_text;
    };
    const fs::path good = folder.path() / "bueno.pdf";
    test_support::make_test_pdf(good, {{0, 0, 612, 792}});
    // Each case breaks one thing and keeps the other good. The broken image claims 300 pixels a
    // side, which calls for 90000 bytes, but brings 3; the stage has to notice this before reading
    // pixels that are not there.
    for (const Case& c : {Case{"no page", empty, qr, "no tiene paginas"},
                          Case{"broken image", good, QrImage{300, {0, 1, 2}}, "no es valida"}}) {
        try {
            insert_qr_into_pdf(c.input, c.image, output);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.expected_text), std::string::npos)
                << c.name << ": " << error.what();
            EXPECT_TRUE(stamp_reader::is_plain_text(error.what())) << error.what();
        }
        // Checked after each case, since both share one output path and one temporary folder: a
        // refusal must leave nothing in either place.
        EXPECT_FALSE(fs::exists(output)) << c.name;
        EXPECT_TRUE(temporary.files().empty()) << c.name;
    }
}

}  // namespace
