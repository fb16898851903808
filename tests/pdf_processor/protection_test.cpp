/*
 * Runs the password stage on small generated PDFs and judges the result with outside tools, so the
 * stage is not checked by its own library calls alone. qpdf reports the kind of encryption and
 * whether a password opens the file, poppler's pdftotext gives a second opinion, and the stamp
 * reader looks at what is drawn on the pages. The tests cover right, wrong and very long
 * passwords, stamps made by the earlier stages, the default output name and bad input. Each works
 * in its own temporary folder.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "pdf_processor/pdf_processor.h"
#include "stamp_reader.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using pdf_processor::protect_pdf_with_password;
using test_support::run_command;

// Keeps the checks on qpdf's report short; the match is exact, capitals and spaces included.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(ProtectionStage, Aes256RevisionSixOpensOnlyWithThePassword) {
    // poppler 22 reads at most 32 bytes of a password, so these stay within 32 bytes of UTF-8.
    for (const std::string password : {"clave1234", "contraseña ñandú áéíóú"}) {
        // The accented password is 30 bytes long: 11 for "contraseña", 7 for "ñandú", 10 for
        // "áéíóú" and 2 spaces. It shows that the text is passed on as UTF-8.
        test_support::TemporaryDirectory folder;
        const fs::path input = folder.path() / "sellado.pdf";
        // Two pages of different size and orientation, so a lost page shows in the count at the
        // end.
        test_support::make_test_pdf(input, {{0, 0, 612, 792}, {0, 0, 842, 595}});
        const fs::path output = folder.path() / "final.pdf";
        EXPECT_EQ(protect_pdf_with_password(input, password, output), output);

        // qpdf: revision 6, AES-256, and the one password is user and owner password.
        const auto shown =
            run_command({"qpdf", "--show-encryption", "--password=" + password, output.string()});
        EXPECT_EQ(shown.exit_code, 0) << password << ": " << shown.error;
        EXPECT_TRUE(contains(shown.output, "R = 6")) << shown.output;
        EXPECT_TRUE(contains(shown.output, "stream encryption method: AESv3")) << shown.output;
        // Both lines must appear. If the owner password were a different one, qpdf would recognise
        // this one as the user password only.
        EXPECT_TRUE(contains(shown.output, "Supplied password is owner password")) << shown.output;
        EXPECT_TRUE(contains(shown.output, "Supplied password is user password")) << shown.output;
        // The check also reads through the file's structure, so exit code 0 means more than an
        // accepted password.
        EXPECT_EQ(
            run_command({"qpdf", "--check", "--password=" + password, output.string()}).exit_code,
            0);
        // The empty text matters most: a file with an empty user password opens in readers without
        // asking. The last one resembles the accented password with plain letters.
        for (const std::string wrong : {"", "otra", "contrasena nandu aeiou N"}) {
            EXPECT_NE(
                run_command({"qpdf", "--check", "--password=" + wrong, output.string()}).exit_code,
                0)
                << "qpdf opened it with \"" << wrong << "\"";
            EXPECT_NE(run_command({"pdftotext", "-upw", wrong, output.string(), "-"}).exit_code, 0)
                << "poppler opened it with \"" << wrong << "\"";
        }

        // poppler, given the password, reads the same pages as the input's.
        EXPECT_EQ(test_support::pdf_text(output, password), test_support::pdf_text(input));
        EXPECT_EQ(stamp_reader::page_count(output, password), 2);
    }
}

TEST(ProtectionStage, LongPasswordCountsBeyondThirtyTwoBytes) {
    test_support::TemporaryDirectory folder;
    const fs::path input = folder.path() / "largo.pdf";
    test_support::make_test_pdf(input, {{0, 0, 612, 792}});
    // This takes 62 bytes in UTF-8. Its first 32 are exactly "una frase de paso bastante larga",
    // all plain ASCII, so the cut below splits no character.
    const std::string password = "una frase de paso bastante larga, con ñ y acentos: áéíóú";
    const fs::path output = protect_pdf_with_password(input, password, folder.path() / "f.pdf");

    EXPECT_EQ(run_command({"qpdf", "--check", "--password=" + password, output.string()}).exit_code,
              0);
    // Older encryption revisions ignored whatever came after byte 32, and there the shortened
    // password would open the file. Here it must be refused.
    EXPECT_NE(
        run_command({"qpdf", "--check", "--password=" + password.substr(0, 32), output.string()})
            .exit_code,
        0);
}

TEST(ProtectionStage, KeepsTheStampsPageForPage) {
    test_support::TemporaryDirectory folder;
    const fs::path input = folder.path() / "documento.pdf";
    test_support::make_test_pdf(input, {{0, 0, 612, 792}, {0, 0, 612, 792}});
    const std::string link = "https://drive.google.com/file/d/abc123XYZ/view?usp=sharing";
    // The same order as in the pipeline: watermark, then QR code, then protection. Stamping comes
    // first because it has to read and change pages that are still open.
    const fs::path stamped = pdf_processor::insert_qr_into_pdf(
        pdf_processor::add_watermark_to_pdf(input, folder.path() / "wm.pdf"),
        pdf_processor::generate_qr_image(link), folder.path() / "qr.pdf");

    const fs::path output = protect_pdf_with_password(stamped, "segura", folder.path() / "f.pdf");

    EXPECT_EQ(test_support::decode_qr_codes(output, "segura"), std::vector<std::string>{link});
    for (int page = 0; page < 2; ++page) {
        const auto marks = stamp_reader::read_page(output, page, "segura");
        // Five watermark texts are expected on both pages, but the QR image only on the first.
        // Pages count from 0 here and from 1 in the message.
        EXPECT_EQ(marks.texts_in("Helvetica-Bold").size(), 5u) << "page " << page + 1;
        EXPECT_EQ(marks.of_kind(stamp_reader::Mark::Image).size(), page == 0 ? 1u : 0u);
    }
}

TEST(ProtectionStage, DefaultOutputBesideTheUntouchedInput) {
    test_support::TemporaryDirectory folder;
    const fs::path input = folder.path() / "contrato.pdf";
    test_support::make_test_pdf(input, {{0, 0, 612, 792}});
    const std::string before = test_support::read_file(input);

    const fs::path output = protect_pdf_with_password(input, "secreto");

    // With no output path given, the suffix goes between base name and extension, in the input's
    // own folder.
    EXPECT_EQ(output, folder.path() / "contrato_protected.pdf");
    EXPECT_EQ(test_support::read_file(input), before);
    // The input still opens without a password, so the protection went into the new file only.
    EXPECT_EQ(run_command({"qpdf", "--check", input.string()}).exit_code, 0);
    EXPECT_EQ(run_command({"qpdf", "--check", "--password=secreto", output.string()}).exit_code, 0);
}

TEST(ProtectionStage, RefusesBadInputWithReadableErrors) {
    // The shared helper supplies the bad inputs and does the checking; the lambda only fits this
    // stage to its two-path form.
    stamp_reader::expect_refuses_bad_input([](const fs::path& input, const fs::path& output) {
        protect_pdf_with_password(input, "secreto", output);
    });
}

}  // namespace
