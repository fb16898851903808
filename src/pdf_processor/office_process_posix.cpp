// One-shot office processes on Linux: a session (and process group) of their own, killed by the
// kernel when the thread that started them or this program ends.
#include "pdf_processor/office_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QStandardPaths>
#include <filesystem>
#include <system_error>

namespace pdf_processor {

namespace fs = std::filesystem;

QString office_program(const std::string& program) {
    const QString found = fs::path(program).is_absolute()
                              ? QString::fromStdString(program)
                              : QStandardPaths::findExecutable(QString::fromStdString(program));
    if (found.isEmpty() || !fs::exists(found.toStdString()))
        return {};
    if (fs::path(program).filename() != "soffice")
        return found;
    std::error_code error;
    // Links are followed first, as soffice.bin lies beside the real launcher: /usr/bin/soffice
    // linked to /opt/office/program/soffice gives /opt/office/program/soffice.bin. If that fails
    // or is absent, the launcher found is used.
    const fs::path office = fs::canonical(found.toStdString(), error).parent_path() / "soffice.bin";
    return !error && fs::exists(office) ? QString::fromStdString(office.string()) : found;
}

OfficeJob::OfficeJob(QProcess& process) : process_(process) {}

OfficeJob::~OfficeJob() {
    if (process_.state() != QProcess::NotRunning)
        kill();
}

bool OfficeJob::start() {
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec. setsid makes the child's pid its group id too,
    // which is what lets kill() signal -pid.
    process_.setChildProcessModifier([parent] {
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that ended before prctl sends no death signal; the changed parent id shows it.
        if (::getppid() != parent)
            ::_exit(127);
    });
    process_.start();
    return process_.waitForStarted();
}

void OfficeJob::kill() {
    const qint64 pid = process_.processId();
    // Without a process the id is 0, and kill(0) would hit this program's own group.
    if (pid > 0)
        ::kill(-static_cast<pid_t>(pid), SIGKILL);
    // Reaches a child that has not yet called setsid and so has no group.
    process_.kill();
}

}  // namespace pdf_processor
