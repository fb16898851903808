// Start-up to the main window shown, and the memory of the idle program once its office has
// started in the background, with the office's own memory apart.
// Prints: startup_seconds=S idle_rss_mb=M office_rss_mb=O. Run it on a real display (bench/run
// uses Xvfb).
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "app/application.h"
#include "drive_service/drive_service.h"
#include "pdf_processor/office_converter.h"
#include "pdf_processor/office_converter_resident.h"
#include "test_support.h"

namespace {

// Seconds since this process was started by the kernel.
double seconds_since_process_start() {
    std::ifstream stat_file("/proc/self/stat");
    std::string content((std::istreambuf_iterator<char>(stat_file)), {});
    std::istringstream fields(content.substr(content.rfind(')') + 2));
    std::string field;
    for (int index = 3; index <= 22; ++index)
        fields >> field;  // field 22: start time in ticks
    const double started = std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 - started;
}

double resident_megabytes(const std::string& process = "self") {
    std::ifstream status("/proc/" + process + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

class ExposeWatcher : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && shown_at < 0)
            shown_at = seconds_since_process_start();
        return QObject::eventFilter(watched, event);
    }
    double shown_at = -1;
};

// The resident office of the program's office strategy.
std::shared_ptr<pdf_processor::ResidentOfficeConverter> resident_office() {
    const auto chain = std::dynamic_pointer_cast<pdf_processor::OfficeConverterChain>(
        pdf_processor::office_converter());
    if (!chain || chain->converters().empty())
        return nullptr;
    return std::dynamic_pointer_cast<pdf_processor::ResidentOfficeConverter>(
        chain->converters().front());
}

}  // namespace

int main(int, char** argv) {
    test_support::TemporaryDirectory base;
    // The office's profiles in a folder of this run, as a new user would have them.
    ::setenv("XDG_CACHE_HOME", (base.path() / "cache").c_str(), 1);
    ExposeWatcher watcher;
    return app::run(
        argv[0], base.path(), drive_service::DriveService::GOOGLE_API_ROOT,
        [&watcher](QMainWindow& root, app::SelloriaApp&) {
            root.windowHandle()->installEventFilter(&watcher);
            // Once the office has started in the background, let the program sit
            // idle for two seconds, then read both memories.
            QTimer::singleShot(1000, [&watcher] {
                const auto office = resident_office();
                const bool ready = office && office->wait_until_ready(std::chrono::minutes(3));
                QTimer::singleShot(2000, [&watcher, office, ready] {
                    const auto pid = office ? office->process_id() : std::nullopt;
                    std::printf("startup_seconds=%.3f idle_rss_mb=%.1f office_rss_mb=%.1f\n",
                                watcher.shown_at, resident_megabytes(),
                                ready && pid ? resident_megabytes(std::to_string(*pid)) : -1.0);
                    QApplication::quit();
                });
            });
        });
}
