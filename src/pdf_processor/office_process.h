// An office program started for one job (the one-shot conversion): found where the platform
// installs it, and run so that it and every process it starts end together, when the job is
// killed and when this program ends, however it ends. One implementation per platform: a process
// group with a parent-death signal on Linux, a job object on Windows.
#pragma once

#include <QProcess>
#include <QString>
#include <string>

namespace pdf_processor {

// The program to start for `program` ("soffice", or a path): on Linux, for LibreOffice's
// launcher, the office itself beside the launcher's real file (so that the parent-death signal
// reaches the process that does the work); on Windows soffice.exe as the registry's App Paths or
// Program Files name it. Anything else as it is. Empty when there is no such program.
QString office_program(const std::string& program);

class OfficeJob {
  public:
    // process: set up (program, arguments, environment) but not started; it must outlive this.
    explicit OfficeJob(QProcess& process);
    // Kills whatever of the job still runs.
    ~OfficeJob();
    OfficeJob(const OfficeJob&) = delete;
    OfficeJob& operator=(const OfficeJob&) = delete;

    // Starts the process in the job; false when it did not start.
    bool start();
    // Kills the process and every process it started.
    void kill();

  private:
    QProcess& process_;
    void* job_ = nullptr;  // the platform's handle of the group, where it needs one
};

}  // namespace pdf_processor
