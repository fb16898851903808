// One-shot office processes on Windows: started suspended, put into a job object that kills
// everything in it when its last handle closes (this program ending, however it ends, closes
// it), then let run. cancel_office ends every such job.
#include "pdf_processor/office_process.h"

#include <windows.h>

#include <tlhelp32.h>

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <array>
#include <atomic>

#include "pdf_processor/office_converter.h"

namespace pdf_processor {

namespace {

std::atomic<bool> cancelled{false};
// The jobs of the offices this program runs, for cancel_office, which may run on the console's
// control thread: plain slots, no allocation.
std::array<std::atomic<HANDLE>, 16> office_jobs{};

void register_job(HANDLE job) {
    for (std::atomic<HANDLE>& slot : office_jobs) {
        HANDLE empty = nullptr;
        if (slot.compare_exchange_strong(empty, job))
            return;
    }
}

void unregister_job(HANDLE job) {
    for (std::atomic<HANDLE>& slot : office_jobs) {
        HANDLE expected = job;
        if (slot.compare_exchange_strong(expected, nullptr))
            return;
    }
}

// Resumes the threads of a process started suspended.
void resume_threads(DWORD process_id) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != process_id)
            continue;
        if (HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID)) {
            ResumeThread(thread);
            CloseHandle(thread);
        }
    }
    CloseHandle(snapshot);
}

// soffice.exe as LibreOffice's installer registers it, or in the usual Program Files folders.
QString installed_office() {
    for (const char* root : {"HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"}) {
        const QSettings app_paths(
            QStringLiteral(
                "%1\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\soffice.exe")
                .arg(QLatin1String(root)),
            QSettings::NativeFormat);
        const QString registered = app_paths.value(QStringLiteral("Default")).toString();
        if (!registered.isEmpty() && QFileInfo(registered).isFile())
            return QDir::toNativeSeparators(registered);
    }
    for (const char* variable : {"ProgramW6432", "ProgramFiles", "ProgramFiles(x86)"}) {
        const QString folder = qEnvironmentVariable(variable);
        const QString candidate = folder + QStringLiteral("\\LibreOffice\\program\\soffice.exe");
        if (!folder.isEmpty() && QFileInfo(candidate).isFile())
            return candidate;
    }
    return {};
}

}  // namespace

QString office_program(const std::string& program) {
    const QString name = QString::fromStdString(program);
    if (QFileInfo(name).isAbsolute())
        return QFileInfo(name).isFile() ? name : QString();
    if (name == QStringLiteral("soffice")) {
        if (const QString installed = installed_office(); !installed.isEmpty())
            return installed;
    }
    return QStandardPaths::findExecutable(name);
}

OfficeJob::OfficeJob(QProcess& process) : process_(process) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr)
        return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    job_ = job;
    register_job(job);
}

OfficeJob::~OfficeJob() {
    if (job_ != nullptr) {
        unregister_job(static_cast<HANDLE>(job_));
        CloseHandle(static_cast<HANDLE>(job_));  // kills what is left in it
    }
    if (process_.state() != QProcess::NotRunning)
        process_.kill();
}

bool OfficeJob::start() {
    if (cancelled.load())
        return false;
    process_.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* arguments) {
        arguments->flags |= CREATE_SUSPENDED | CREATE_NO_WINDOW;
    });
    process_.start();
    if (!process_.waitForStarted())
        return false;
    const DWORD id = static_cast<DWORD>(process_.processId());
    if (job_ != nullptr) {
        if (HANDLE handle = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, id)) {
            AssignProcessToJobObject(static_cast<HANDLE>(job_), handle);
            CloseHandle(handle);
        }
    }
    resume_threads(id);
    return true;
}

void OfficeJob::kill() {
    if (job_ != nullptr)
        TerminateJobObject(static_cast<HANDLE>(job_), 1);
    process_.kill();
}

bool office_cancelled() noexcept {
    return cancelled.load();
}

void cancel_office() noexcept {
    cancelled.store(true);
    for (std::atomic<HANDLE>& slot : office_jobs) {
        if (HANDLE job = slot.load())
            TerminateJobObject(job, 1);
    }
}

}  // namespace pdf_processor
