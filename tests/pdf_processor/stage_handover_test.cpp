// A stage that reads the file the previous stage just wrote takes that stage's document from
// memory; these tests change the file in between and check that the stage then reads the file
// as it is now.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pdf_processor/pdf_processor.h"
#include "stamp_reader.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using pdf_processor::add_watermark_to_pdf;
using pdf_processor::generate_qr_image;
using pdf_processor::insert_qr_into_pdf;
using pdf_processor::protect_pdf_with_password;
using stamp_reader::Mark;

// The text put into the QR codes here; the first test decodes its output and expects exactly this
// string back, once.
const std::string LINK = "https://drive.google.com/file/d/1Qw2Er3Ty4/view?usp=sharing";
using Box = std::array<double, 4>;
const Box LETTER = {0, 0, 612, 792};
const Box LANDSCAPE = {0, 0, 842, 595};

// One row of the first test: apply runs after the watermark stage has written its file and before
// the QR stage reads it, and the other fields say what must come out. Rows with an error leave
// pages_after empty, because the page checks are skipped for them.
struct Change {
    std::string name;
    std::function<void(const fs::path& file, const fs::path& folder)> apply;
    std::vector<Box> pages_after;  // the file's pages after the change
    bool watermarked_after = true;
    std::string error;  // a part of the QR stage's error; empty when it succeeds
};

std::vector<Change> changes() {
    return {
        {"nothing", [](const fs::path&, const fs::path&) {}, {LETTER, LETTER, LETTER}, true, ""},
        {"times changed only",
         [](const fs::path& file, const fs::path&) {
             // The first entry is the access time, the second the modification time, so the
             // timestamps move while the bytes stay the same. ASSERT_EQ is allowed because the
             // lambda returns void; a failure leaves the lambda, not the test.
             const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
         },
         {LETTER, LETTER, LETTER},
         true,
         ""},
        {"the same bytes written again",
         [](const fs::path& file, const fs::path&) {
             test_support::write_file(file, test_support::read_file(file));
         },
         {LETTER, LETTER, LETTER},
         true,
         ""},
        {"replaced by another PDF",
         [](const fs::path& file, const fs::path&) {
             // Two pages instead of three, the first one landscape: a result built from the
             // document in memory would differ in page count, page box and watermarks.
             test_support::make_test_pdf(file, {LANDSCAPE, LETTER});
         },
         {LANDSCAPE, LETTER},
         false,
         ""},
        {"replaced through a rename",
         [](const fs::path& file, const fs::path& folder) {
             test_support::make_test_pdf(folder / "nuevo.pdf", {LANDSCAPE});
             // The rename puts a different file under the same path instead of rewriting the
             // existing one in place.
             fs::rename(folder / "nuevo.pdf", file);
         },
         {LANDSCAPE},
         false,
         ""},
        {"overwritten by a protected copy",
         [](const fs::path& file, const fs::path& folder) {
             // Encrypts the plain input, not the watermarked file, over the path the QR stage
             // reads next.
             protect_pdf_with_password(folder / "entrada.pdf", "clave", file);
         },
         {},
         false,
         "protegido"},
        {"replaced by a text file",
         [](const fs::path& file, const fs::path&) {
             test_support::write_file(file, "ya no es un PDF\n");
         },
         {},
         false,
         "no es un PDF valido"},
        {"removed",
         [](const fs::path& file, const fs::path&) { fs::remove(file); },
         {},
         false,
         "No se encontro"},
    };
}

TEST(StageHandover, TheNextStageReadsTheFileAsItIsNow) {
    for (const Change& change : changes()) {
        // Each row gets a new folder, so an output left by an earlier row cannot affect the checks
        // of the next.
        test_support::TemporaryDirectory folder;
        const fs::path input = folder.path() / "entrada.pdf";
        const fs::path watermarked = folder.path() / "entrada_wm.pdf";
        const fs::path output = folder.path() / "con_qr.pdf";
        test_support::make_test_pdf(input, {LETTER, LETTER, LETTER});
        // The order matters: the stage writes its file, the change touches it, and the QR stage
        // follows in the same process.
        add_watermark_to_pdf(input, watermarked);
        change.apply(watermarked, folder.path());

        try {
            insert_qr_into_pdf(watermarked, generate_qr_image(LINK), output);
            // Reached when nothing was thrown, so a row that names an error fails here.
            EXPECT_TRUE(change.error.empty()) << change.name << ": no error";
        } catch (const std::runtime_error& error) {
            EXPECT_FALSE(change.error.empty()) << change.name << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find(change.error), std::string::npos)
                << change.name << ": " << error.what();
            EXPECT_FALSE(fs::exists(output)) << change.name;
            continue;
        }

        // ASSERT rather than EXPECT: the loop below asks the output for a page per entry of
        // pages_after, so a wrong count has to stop the test first.
        ASSERT_EQ(stamp_reader::page_count(output), static_cast<int>(change.pages_after.size()))
            << change.name;
        for (std::size_t i = 0; i < change.pages_after.size(); ++i) {
            const std::string what = change.name + ", page " + std::to_string(i + 1);
            const stamp_reader::PageMarks page =
                stamp_reader::read_page(output, static_cast<int>(i));
            EXPECT_EQ(page.media_box, change.pages_after[i]) << what;
            // The watermark shows as five Helvetica-Bold texts on a page; a file put in its place
            // never went through that stage and has none.
            EXPECT_EQ(page.texts_in("Helvetica-Bold").size(), change.watermarked_after ? 5u : 0u)
                << what;
            EXPECT_EQ(page.of_kind(Mark::Image).size(), i == 0 ? 1u : 0u) << what;
            const std::vector<Mark> own = page.texts_in("Helvetica");
            ASSERT_FALSE(own.empty()) << what;
            // The page's own label, "Pagina 1" for i = 0, must still be the first Helvetica text
            // drawn, which shows that page content and order survived.
            EXPECT_EQ(own[0].text, "Pagina " + std::to_string(i + 1)) << what;
        }
        EXPECT_EQ(test_support::decode_qr_codes(output), std::vector<std::string>{LINK})
            << change.name;
    }
}

// The protected file is never opened as the plain document it was written from, even when it
// takes the place of a file whose document is in memory.
TEST(StageHandover, AProtectedOutputIsNeverReadAsPlain) {
    test_support::TemporaryDirectory folder;
    const fs::path input = folder.path() / "entrada.pdf";
    const fs::path stamped = folder.path() / "sellado.pdf";
    test_support::make_test_pdf(input, {LETTER});

    add_watermark_to_pdf(input, stamped);
    // Same path, same process, but the bytes on disk are now encrypted, so the QR stage below has
    // to refuse them.
    protect_pdf_with_password(input, "clave", stamped);
    EXPECT_THROW(insert_qr_into_pdf(stamped, generate_qr_image(LINK)), std::runtime_error);

    const fs::path protected_pdf = protect_pdf_with_password(
        add_watermark_to_pdf(input, folder.path() / "wm.pdf"), "clave", folder.path() / "f.pdf");
    EXPECT_THROW(protect_pdf_with_password(protected_pdf, "otra"), std::runtime_error);
    // Opening with the password and finding the five texts shows that the protected file holds the
    // watermark stage's result.
    EXPECT_EQ(stamp_reader::read_page(protected_pdf, 0, "clave").texts_in("Helvetica-Bold").size(),
              5u);
}

}  // namespace
