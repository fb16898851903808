#include "pdf_processor/office_converter.h"
#include "pdf_processor/pipeline_files.h"

#include <signal.h>
#include <unistd.h>

#include <QLockFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <fstream>
#include <system_error>

namespace pdf_processor {

namespace fs = std::filesystem;

namespace {

QString qt_path(const fs::path& path) {
    return QString::fromStdString(path.string());
}

fs::path per_user_profile() {
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty())
        return {};
    return fs::path(cache.toStdString()) / "selloria" / "libreoffice-profile";
}

}  // namespace

LibreOfficeConverter::LibreOfficeConverter(std::optional<fs::path> profile_dir,
                                           std::chrono::milliseconds time_limit,
                                           std::string program)
    : profile_dir_(std::move(profile_dir)), time_limit_(time_limit), program_(std::move(program)) {}

void LibreOfficeConverter::convert(const fs::path& document, const fs::path& output_pdf) {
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
    QTemporaryDir profile;
    if (!profile.isValid())
        throw OfficeConversionError("No se pudo crear una carpeta temporal.");
    run(document, output_pdf, profile.path().toStdString());
}

void LibreOfficeConverter::run(const fs::path& document, const fs::path& output_pdf,
                               const fs::path& profile) {
    const QString program = fs::path(program_).is_absolute()
                                ? QString::fromStdString(program_)
                                : QStandardPaths::findExecutable(QString::fromStdString(program_));
    if (program.isEmpty())
        throw OfficeConversionError("LibreOffice no esta instalado.");

    // A copy under the document's own name, so that file-name fields show that name, in a
    // private folder; LibreOffice names its output after it, and not the same way for every
    // name, so the one PDF in the output folder is the result.
    QTemporaryDir work;
    if (!work.isValid())
        throw OfficeConversionError("No se pudo crear una carpeta temporal.");
    const fs::path folder = work.path().toStdString();
    const fs::path input = folder / document.filename();
    const fs::path out_dir = folder / "out";
    std::error_code error;
    fs::copy_file(document, input, error);
    if (error)
        throw OfficeConversionError("No se pudo leer el documento.");
    fs::create_directory(out_dir, error);

    QProcess process;
    process.setProgram(program);
    process.setArguments({QStringLiteral("-env:UserInstallation=") +
                              QUrl::fromLocalFile(qt_path(profile)).toString(QUrl::FullyEncoded),
                          QStringLiteral("--headless"), QStringLiteral("--norestore"),
                          QStringLiteral("--convert-to"), QStringLiteral("pdf"),
                          QStringLiteral("--outdir"), qt_path(out_dir), qt_path(input)});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // Its own process group, so a hung conversion can be ended together with its children.
    process.setChildProcessModifier([] { ::setsid(); });
    process.start();
    if (!process.waitForStarted())
        throw OfficeConversionError("LibreOffice no se pudo iniciar.");
    const qint64 pid = process.processId();
    if (!process.waitForFinished(static_cast<int>(time_limit_.count()))) {
        if (pid > 0)
            ::kill(-static_cast<pid_t>(pid), SIGKILL);
        process.kill();
        process.waitForFinished(5000);
        throw OfficeConversionError("LibreOffice no termino a tiempo.");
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
