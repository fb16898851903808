// process_document end to end on documents built here (fallback conversion, real PDF stages), read
// back from the output folder as a reader would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <set>

#include "config/config.h"
#include "config/files.h"
#include "config/work_folder.h"
#include "docx_fixture.h"
#include "full_disk.h"
#include "office_strategy.h"
#include "pdf_processor/docx_to_html.h"
#include "pdf_processor/pdf_processor.h"
#include "pdf_processor/pipeline_files.h"
#include "pdf_processor/stamping.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using docx_fixture::Docx;
using docx_fixture::paragraph;

// Compared whole with result.steps, so the wording, the accent-free spelling and the order all
// count. The link steps stand before the QR steps because the QR code encodes the reserved link.
const std::vector<std::string> STEPS = {
    "Convirtiendo documento...",
    "Documento convertido a PDF.",
    "Aplicando marca de agua DEMO...",
    "Marca de agua aplicada.",
    "Reservando enlace en la nube...",
    "Enlace reservado.",
    "Generando codigo QR...",
    "Codigo QR generado.",
    "Insertando QR en el documento...",
    "QR insertado correctamente.",
    "Aplicando proteccion con contrasena...",
    "Documento protegido.",
    "Documento listo para imprimir.",
    "Proceso completado (version DEMO).",
};

const std::string LINK = "https://drive.google.com/file/d/1AbC-xyz_09/view?usp=sharing";
// The spaces are deliberate: the helpers that take it must hand it on as one argument.
const std::string PASSWORD = "Clave segura 2024";

// qpdf answers this from the file's encryption data and needs no password: it exits with 0 for an
// encrypted file and 2 for one that is not.
bool encrypted(const fs::path& pdf) {
    return test_support::run_command({"qpdf", "--is-encrypted", pdf.string()}).exit_code == 0;
}

// The PDF's objects and content streams, uncompressed.
std::string pdf_content(const fs::path& pdf) {
    // The final "-" sends the rewritten PDF to standard output. In QDF form the streams are
    // uncompressed, so a plain substring search finds text operators that a normal PDF hides in
    // compressed data.
    return test_support::run_command(
               {"qpdf", "--qdf", "--object-streams=disable", pdf.string(), "-"})
        .output;
}

// Bare names in a set, so tests compare the whole folder at once whatever the listing order: an
// unexpected extra file fails as surely as a missing one.
std::set<std::string> output_files() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(config::OUTPUT_DIR)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The return type needs the word struct because the function stat hides the type's name. A failed
// call is reported with the path and the test goes on with a zeroed status; an ASSERT could not
// stand here, as it needs a function returning void.
struct stat file_status(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status;
}

// Seconds decide first and nanoseconds only break a tie: {5, 900} <= {6, 100} holds although 900 >
// 100. Tests use it inside EXPECT_TRUE, because the lookup in gtest's comparison templates would
// not reach an operator in this unnamed namespace.
bool operator<=(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// Each test gets its own base folder and loads the configuration from it, so no run sees another
// test's output. Members are destroyed in reverse order: the office strategy goes first, the
// folder last.
class PipelineTest : public ::testing::Test {
  protected:
    void SetUp() override { config::load(base_.path()); }
    // Writes a document with one paragraph under the given name, which is used exactly as passed:
    // "sin_extension" becomes a Word file without an extension. The folder is apart from the
    // output folder, which tests expect to be empty after this call.
    fs::path document(const std::string& name, const std::string& text = "Contenido del acuerdo") {
        fs::create_directories(base_.path() / "documentos");
        const fs::path path = base_.path() / "documentos" / name;
        docx_fixture::write_docx(path, Docx{paragraph(text), "", "", {}, {}, {}});
        return path;
    }
    test_support::TemporaryDirectory base_;
    pdf_processor_test::OfficeStrategy no_office_{nullptr};
};

// Follows one run through its three moments: inside the callback, after process_document returns,
// and after place_finished_files. The checks on the output folder depend on that order, as it must
// stay empty until the last step.
TEST_F(PipelineTest, SuccessfulRunStagesTwoFinishedFilesThenPlacesThem) {
    const fs::path source = document("Contrato.docx");
    int calls = 0;
    const auto callback = [&](const std::string& name) {
        ++calls;
        EXPECT_EQ(name, "Contrato.pdf");
        // The link is reserved before the QR code is made: nothing is finished yet.
        EXPECT_TRUE(output_files().empty());
        // The file id comes first and the link second; the checks below expect them back in
        // result.file_id and result.drive_link.
        return std::pair<std::string, std::string>{"archivo-123", LINK};
    };

    const pdf_processor::ProcessResult result =
        pdf_processor::process_document(source, PASSWORD, callback);

    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result.steps, STEPS);
    EXPECT_EQ(result.file_id, "archivo-123");
    EXPECT_EQ(result.drive_link, LINK);
    EXPECT_EQ(result.pdf_name, "Contrato.pdf");
    // These two paths name where the files will go, not where they are: at this point the files
    // are still in the staging folder.
    EXPECT_EQ(result.final_pdf, config::OUTPUT_DIR / "Contrato_final.pdf");
    EXPECT_EQ(result.printable_pdf, config::OUTPUT_DIR / "Contrato_para_imprimir.pdf");
    // Until the caller places them, the output folder shows nothing of the run, and the run's
    // folder holds only the two finished files.
    EXPECT_TRUE(output_files().empty());
    // The run's folder is a direct child of the work folder.
    EXPECT_EQ(result.staging_folder.parent_path(), config::work_folder());
    std::set<std::string> staged;
    for (const auto& entry : fs::directory_iterator(result.staging_folder))
        staged.insert(entry.path().filename().string());
    // The converted, watermarked and QR-stamped PDFs must already be gone here, since any leftover
    // would make the sets differ.
    EXPECT_EQ(staged, (std::set<std::string>{"Contrato_final.pdf", "Contrato_para_imprimir.pdf"}));

    // Placing is a separate call made by the caller. It moves both files to the paths named in the
    // result and takes the staging folder away.
    pdf_processor::place_finished_files(result);
    EXPECT_EQ(output_files(),
              (std::set<std::string>{"Contrato_final.pdf", "Contrato_para_imprimir.pdf"}));
    EXPECT_FALSE(fs::exists(result.staging_folder));
    // Owner-only, the printable copy (no password) too.
    EXPECT_EQ(file_status(result.final_pdf).st_mode & 07777, 0600u);
    // The mask drops the file-type bits of st_mode and keeps the permission, set-id and sticky
    // bits, so 0600 also means that none of those special bits is set.
    EXPECT_EQ(file_status(result.printable_pdf).st_mode & 07777, 0600u);

    // The protected PDF: the password opens it; its QR code is exactly the callback's link.
    EXPECT_TRUE(encrypted(result.final_pdf));
    // Without the password the text must not be readable at all; the next check, with it, shows
    // that the failure comes from the encryption and not from a broken file.
    EXPECT_THROW(test_support::pdf_text(result.final_pdf), std::runtime_error);
    EXPECT_NE(test_support::pdf_text(result.final_pdf, PASSWORD).find("Contenido del acuerdo"),
              std::string::npos);
    // Comparing the whole list means a second code, or one with a single changed character, fails
    // too.
    EXPECT_EQ(test_support::decode_qr_codes(result.final_pdf, PASSWORD),
              std::vector<std::string>{LINK});

    // The printable copy: no password, the same QR code, and the QR-stamped PDF's time, which
    // is not later than the protected PDF's.
    EXPECT_FALSE(encrypted(result.printable_pdf));
    EXPECT_EQ(test_support::decode_qr_codes(result.printable_pdf), std::vector<std::string>{LINK});
    // The watermark is looked for as the operator that draws it, which shows that the printable
    // copy comes from the watermarked PDF and not from the bare conversion.
    EXPECT_NE(pdf_content(result.printable_pdf).find("(DEMO - Selloria) Tj"), std::string::npos);
    EXPECT_TRUE(file_status(result.printable_pdf).st_mtim <= file_status(result.final_pdf).st_mtim);
}

TEST_F(PipelineTest, FileNamesDropOnlyTheLastExtension) {
    struct Case {
        std::string document, base;
    };
    // Only what follows the last dot goes: acta.2024.docx gives acta.2024, so its protected file
    // is acta.2024_final.pdf. A name without a dot is kept whole.
    for (const Case& c : std::vector<Case>{{"acta.2024.docx", "acta.2024"},
                                           {"Contrato_final.docx", "Contrato_final"},
                                           {"sin_extension", "sin_extension"}}) {
        std::string received;
        const auto result = pdf_processor::process_document(
            document(c.document), PASSWORD, [&](const std::string& name) {
                // Kept for comparison after the run: the callback must get the same name that the
                // result reports.
                received = name;
                return std::pair<std::string, std::string>{"id", LINK};
            });
        pdf_processor::place_finished_files(result);
        EXPECT_EQ(received, c.base + ".pdf");
        EXPECT_EQ(result.pdf_name, c.base + ".pdf");
        EXPECT_EQ(result.final_pdf, config::OUTPUT_DIR / (c.base + "_final.pdf"));
        EXPECT_EQ(result.printable_pdf, config::OUTPUT_DIR / (c.base + "_para_imprimir.pdf"));
        EXPECT_TRUE(fs::exists(result.final_pdf));
        EXPECT_TRUE(fs::exists(result.printable_pdf));
        // The names of the three intermediate PDFs (converted, watermarked, with QR) must not turn
        // up in the output folder.
        EXPECT_FALSE(fs::exists(config::OUTPUT_DIR / (c.base + ".pdf")));
        EXPECT_FALSE(fs::exists(config::OUTPUT_DIR / (c.base + "_wm.pdf")));
        EXPECT_FALSE(fs::exists(config::OUTPUT_DIR / (c.base + "_con_qr.pdf")));
    }
}

// Contrato_final.docx converts to Contrato_final.pdf, the name of Contrato.docx's protected PDF:
// as intermediates live in the run's own folder, neither run touches the other's files.
TEST_F(PipelineTest, ABaseNameEndingInASuffixKeepsTheOtherRunsFiles) {
    const auto callback = [](const std::string&) {
        return std::pair<std::string, std::string>{"id", LINK};
    };
    // The first run is finished and placed before the second begins, so the second meets an
    // existing Contrato_final.pdf.
    pdf_processor::place_finished_files(
        pdf_processor::process_document(document("Contrato.docx"), PASSWORD, callback));
    pdf_processor::place_finished_files(
        pdf_processor::process_document(document("Contrato_final.docx"), PASSWORD, callback));
    // The second run adds its suffixes to a base that already ends in one, hence
    // Contrato_final_final.pdf; four separate files remain.
    EXPECT_EQ(output_files(), (std::set<std::string>{
                                  "Contrato_final.pdf", "Contrato_para_imprimir.pdf",
                                  "Contrato_final_final.pdf", "Contrato_final_para_imprimir.pdf"}));
    // The second run's conversion is an unprotected PDF of this same name. Had it been written
    // here, the file would no longer be encrypted.
    EXPECT_TRUE(encrypted(config::OUTPUT_DIR / "Contrato_final.pdf"));
}

TEST_F(PipelineTest, FailedRunsPassTheirErrorAndLeaveNothing) {
    // A type known only to this test: catching it shows that process_document lets the callback's
    // exception through with its type, not just its text.
    class ReserveError : public std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    // Lists the work folder by name. Comparing with an earlier listing, instead of expecting an
    // empty folder, allows for entries that were there before the run.
    const auto work_entries = [] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(config::work_folder()))
            names.insert(entry.path().filename().string());
        return names;
    };
    const std::set<std::string> before = work_entries();
    try {
        pdf_processor::process_document(
            document("Informe.docx"), PASSWORD,
            [](const std::string&) -> std::pair<std::string, std::string> {
                // Thrown after conversion and watermark, so the run already has intermediate files
                // to clear away.
                throw ReserveError("No se pudo reservar el enlace.");
            });
        ADD_FAILURE() << "the run succeeded";
    } catch (const ReserveError& error) {
        EXPECT_EQ(std::string(error.what()), "No se pudo reservar el enlace.");
    }
    EXPECT_TRUE(output_files().empty());
    EXPECT_EQ(work_entries(), before);

    // A failing conversion leaves nothing and never reaches the callback.
    const fs::path doc = base_.path() / "Antiguo.doc";
    // These eight bytes are the whole file; no document follows them, so the conversion has
    // nothing to read and must throw ConversionError.
    test_support::write_file(doc, std::string("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8));
    bool called = false;
    EXPECT_THROW(pdf_processor::process_document(doc, PASSWORD,
                                                 [&](const std::string&) {
                                                     called = true;
                                                     return std::pair<std::string, std::string>{};
                                                 }),
                 pdf_processor::ConversionError);
    EXPECT_FALSE(called);
    EXPECT_TRUE(output_files().empty());
    EXPECT_EQ(work_entries(), before);
}

// A copy into the output folder that an ended instance left half done is removed; a running
// A full disk is named as such ("el disco esta lleno"), never as a document that is not a PDF:
// a stage's output on a full disk, a PDF left short by a full disk, and a full temporary
// folder. A short PDF on a disk with room is still the document's fault. On a real full file
// system.
TEST_F(PipelineTest, AFullDiskIsNamedAsSuchNeverBlamedOnTheDocument) {
    const test_support::FullDisk disk;
    if (!disk.mounted())
        GTEST_SKIP() << disk.skip_reason();
    // Everything is prepared before fill(), because the short PDF could not be written to a disk
    // that is already full. The same half goes to both disks, so only the free space differs
    // between the two cases that read it.
    const fs::path pdf = base_.path() / "entrada.pdf";
    test_support::make_test_pdf(pdf, {{0, 0, 595, 842}});
    const std::string bytes = test_support::read_file(pdf);
    const std::string half = bytes.substr(0, bytes.size() / 2);
    test_support::write_file(disk.path() / "corto.pdf", half);
    test_support::write_file(base_.path() / "corto.pdf", half);
    disk.fill();

    // Runs a stage and turns its outcome into text: "disco: " for DiskFullError, "otro: " for
    // another exception, "sin error" for none. Handlers are tried in order, so the specific one
    // has to come first.
    const auto failure = [](const std::function<void()>& stage) -> std::string {
        try {
            stage();
        } catch (const config::DiskFullError& error) {
            return std::string("disco: ") + error.what();
        } catch (const std::exception& error) {
            return std::string("otro: ") + error.what();
        }
        return "sin error";
    };
    // A named predicate so that EXPECT_PRED1 prints the offending text when it fails.
    const auto full_disk = [](const std::string& text) {
        return text.starts_with("disco: ") &&
               text.find("el disco esta lleno") != std::string::npos &&
               text.find("no es un PDF valido") == std::string::npos;
    };

    // The input is whole and lies on a disk with room; only the output meets the full disk.
    const std::string output_on_full_disk =
        failure([&] { pdf_processor::add_watermark_to_pdf(pdf, disk.path() / "salida.pdf"); });
    EXPECT_PRED1(full_disk, output_on_full_disk);

    // The reverse: the output has room, and the damaged input lies on the full disk, so its
    // shortness is put down to the disk.
    const std::string short_on_full_disk = failure([&] {
        pdf_processor::add_watermark_to_pdf(disk.path() / "corto.pdf", base_.path() / "a.pdf");
    });
    EXPECT_PRED1(full_disk, short_on_full_disk);

    // The control case: the same bytes on a disk with room must blame the document, or every
    // broken PDF would be reported as a full disk.
    const std::string short_with_room = failure([&] {
        pdf_processor::add_watermark_to_pdf(base_.path() / "corto.pdf", base_.path() / "b.pdf");
    });
    EXPECT_TRUE(short_with_room.starts_with("otro: ")) << short_with_room;
    EXPECT_NE(short_with_room.find("no es un PDF valido"), std::string::npos) << short_with_room;

    // An overlay drawn into a full temporary folder.
    const char* before = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the pointer from getenv. The empty optional keeps "not
    // set" apart from "set to an empty text", so the variable can be put back exactly.
    const std::optional<std::string> saved =
        before != nullptr ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("TMPDIR", disk.path().c_str(), 1);
    // failure() catches the stage's exception, so control reaches the lines that restore TMPDIR
    // before the result is checked.
    const std::string full_temporary_folder = failure([&] {
        const fs::path overlay = pdf_processor::_create_watermark_overlay(595, 842);
        fs::remove(overlay);
    });
    if (saved)
        ::setenv("TMPDIR", saved->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_PRED1(full_disk, full_temporary_folder);
}

// instance's is not.
TEST_F(PipelineTest, PartialOutputOfEndedInstancesIsSwept) {
    // The instance id stands between the prefix and the final name. This one belongs to no running
    // instance, while the next path carries this process's own id.
    const fs::path ended = config::OUTPUT_DIR / ".selloria-parcial-999999-0badf00d-Acta_final.pdf";
    const fs::path running = config::OUTPUT_DIR / (".selloria-parcial-" + config::instance_id() +
                                                   "-Acta_para_imprimir.pdf");
    const fs::path finished = config::OUTPUT_DIR / "Acta_final.pdf";
    for (const fs::path& path : {ended, running, finished})
        test_support::write_file(path, "%PDF-1.4");
    pdf_processor::sweep_partial_output();
    EXPECT_EQ(output_files(),
              (std::set<std::string>{running.filename().string(), "Acta_final.pdf"}));
}

TEST(PipelineFiles, CopyKeepsBytesPermissionsAndTimes) {
    test_support::TemporaryDirectory folder;
    const fs::path source = folder.path() / "origen.pdf";
    const fs::path target = folder.path() / "copia.pdf";
    std::string bytes = "%PDF-1.4\n";
    // Multiplying by 7, an odd number, runs through all 256 byte values, zeros and line ends
    // included. With the 9 header bytes the file has 70009 bytes, more than one 64 KiB block.
    for (int i = 0; i < 70000; ++i)
        bytes += static_cast<char>(i * 7);
    test_support::write_file(source, bytes);
    // The target exists beforehand, so its content, permissions and times must all be replaced.
    test_support::write_file(target, "una copia anterior, mas larga que nada");
    ::chmod(source.c_str(), 0640);
    // utimensat takes the access time first and the modification time second. The nanoseconds are
    // not zero, so a copy that kept only whole seconds would be noticed.
    const timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

    pdf_processor::copy_file_with_metadata(source, target);

    // The times are read before the bytes: reading the copy may move its access time.
    const struct stat from = file_status(source), to = file_status(target);
    EXPECT_EQ(test_support::read_file(target), bytes);
    EXPECT_EQ(to.st_mode & 07777, 0640u);
    EXPECT_EQ(to.st_mtim.tv_sec, from.st_mtim.tv_sec);
    EXPECT_EQ(to.st_mtim.tv_nsec, from.st_mtim.tv_nsec);
    EXPECT_EQ(to.st_atim.tv_sec, from.st_atim.tv_sec);
    EXPECT_EQ(to.st_atim.tv_nsec, from.st_atim.tv_nsec);
    // The lines above compare the two files with each other; this one ties them to the time set at
    // the start.
    EXPECT_EQ(to.st_mtim.tv_sec, 1200000000);

    EXPECT_THROW(pdf_processor::copy_file_with_metadata(folder.path() / "falta.pdf", target),
                 std::runtime_error);
    // The dot in the folder name b.c plays no part; only the file name is looked at.
    EXPECT_EQ(pdf_processor::base_name("/a/b.c/acta.2024.docx"), "acta.2024");
    EXPECT_EQ(pdf_processor::base_name("informe"), "informe");
}

}  // namespace
