#include "pdf_processor/office_converter.h"
#include "pdf_processor/pipeline_files.h"

#include <QLockFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <fstream>
#include <memory>
#include <system_error>

#include "config/work_folder.h"
#include "pdf_processor/office_process.h"

namespace pdf_processor {

namespace fs = std::filesystem;

namespace {

QString qt_path(const fs::path& path) {
    return QString::fromStdU16String(path.u16string());
}

fs::path per_user_profile() {
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty())
        return {};
    return fs::path(cache.toStdU16String()) / "selloria" / "libreoffice-profile";
}

// What the office returns when it has just made a new profile and wants to be started again.
constexpr int EXIT_RESTART_REQUESTED = 81;

// A new private folder inside this program instance's work folder.
std::unique_ptr<QTemporaryDir> private_folder(const char* name) {
    try {
        auto folder = std::make_unique<QTemporaryDir>(
            qt_path(config::work_folder() / (std::string(name) + "-XXXXXX")));
        if (folder->isValid())
            return folder;
    } catch (const std::runtime_error&) {
    }
    throw OfficeConversionError("No se pudo crear una carpeta temporal.");
}

}  // namespace

LibreOfficeConverter::LibreOfficeConverter(std::optional<fs::path> profile_dir,
                                           std::chrono::milliseconds time_limit,
                                           std::string program)
    : profile_dir_(std::move(profile_dir)), time_limit_(time_limit), program_(std::move(program)) {}

void LibreOfficeConverter::convert(const fs::path& document, const fs::path& output_pdf) {
    if (office_cancelled())
        throw OfficeCancelledError("Conversion cancelada.");
    std::error_code ignored;
    fs::remove(output_pdf, ignored);
    if (profile_dir_) {
        run(document, output_pdf, *profile_dir_);
        return;
    }
    // A profile that has started once makes every later start faster; two LibreOffice processes
    // must never share one, or the second hands its job to the first and returns at once.
    const fs::path shared = per_user_profile();
    if (!shared.empty()) {
        fs::create_directories(shared.parent_path(), ignored);
        QLockFile lock(qt_path(shared) + QStringLiteral(".lock"));
        lock.setStaleLockTime(static_cast<int>(time_limit_.count()) + 60000);
        if (lock.tryLock(0)) {
            try {
                run(document, output_pdf, shared);
            } catch (...) {
                // A broken profile would make every later call fail: start afresh next time.
                fs::remove_all(shared, ignored);
                throw;
            }
            return;
        }
    }
    const auto profile = private_folder("perfil");
    run(document, output_pdf, profile->path().toStdU16String());
}

namespace {

// Runs the office once for the conversion; its exit status, or -1 when it did not exit normally.
int run_office(const QString& program, const QProcessEnvironment& environment,
               const fs::path& profile, const fs::path& out_dir, const fs::path& input,
               std::chrono::milliseconds time_limit) {
    QProcess process;
    process.setProgram(program);
    process.setArguments({QStringLiteral("-env:UserInstallation=") +
                              QUrl::fromLocalFile(qt_path(profile)).toString(QUrl::FullyEncoded),
                          QStringLiteral("--headless"), QStringLiteral("--norestore"),
                          QStringLiteral("--convert-to"), QStringLiteral("pdf"),
                          QStringLiteral("--outdir"), qt_path(out_dir), qt_path(input)});
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // In a group of its own that ends with this program, so that a hung conversion can be ended
    // together with its children.
    OfficeJob job(process);
    if (!job.start())
        throw OfficeConversionError("LibreOffice no se pudo iniciar.");
    if (!process.waitForFinished(static_cast<int>(time_limit.count()))) {
        job.kill();
        process.waitForFinished(5000);
        throw OfficeConversionError("LibreOffice no termino a tiempo.");
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

}  // namespace

void LibreOfficeConverter::run(const fs::path& document, const fs::path& output_pdf,
                               const fs::path& profile) {
    const QString program = office_program(program_);
    if (program.isEmpty())
        throw OfficeMissingError("LibreOffice no esta instalado.");

    // A copy under the document's own name, so that file-name fields show that name, in a
    // private folder; LibreOffice names its output after it, and not the same way for every
    // name, so the one PDF in the output folder is the result. The office's own temporary
    // files go there too: a killed office leaves them to the sweep of the work folder rather
    // than in the shared temporary folder.
    const auto work = private_folder("una-vez");
    const fs::path folder = work->path().toStdU16String();
    const fs::path input = folder / document.filename();
    const fs::path out_dir = folder / "out";
    const fs::path office_temporary = folder / "tmp";
    std::error_code error;
    fs::copy_file(document, input, error);
    if (error)
        throw OfficeConversionError("No se pudo leer el documento.");
    fs::create_directory(out_dir, error);
    fs::create_directory(office_temporary, error);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), qt_path(office_temporary));

    // A new profile makes the office end once with a request to be started again.
    for (int launch = 1; launch <= 2; ++launch) {
        if (run_office(program, environment, profile, out_dir, input, time_limit_) !=
            EXIT_RESTART_REQUESTED)
            break;
    }

    fs::path produced;
    for (const auto& entry : fs::directory_iterator(out_dir, error)) {
        if (entry.path().extension() == ".pdf")
            produced = entry.path();
    }
    if (produced.empty() || !is_finished_pdf(produced))
        throw OfficeConversionError("LibreOffice no genero el PDF.");
    fs::rename(produced, output_pdf, error);
    if (error) {
        // Another file system: copy instead.
        error.clear();
        fs::copy_file(produced, output_pdf, fs::copy_options::overwrite_existing, error);
    }
    if (error || !is_finished_pdf(output_pdf)) {
        throw OfficeConversionError("No se pudo escribir el PDF en la carpeta de salida.");
    }
}

}  // namespace pdf_processor
