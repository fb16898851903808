// The resident office on Linux: its job queue and the one worker thread that makes every call
// into the office, with a watchdog that kills an office whose call outlives its limit. The
// office's process and profile are office_resident_process.cpp; the UNO calls,
// office_resident_session.cpp.
#include "pdf_processor/office_converter_resident.h"

#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "config/work_folder.h"
#include "pdf_processor/office_resident_process.h"
#include "pdf_processor/office_resident_session.h"
#include "pdf_processor/pipeline_files.h"
#include "pdf_processor/word_file_kind.h"

namespace pdf_processor {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Plain characters, not a path object: the office's threads outlive the program's static
// destructors at exit and may still read it then.
constexpr char OFFICE_PROGRAM_DIR[] = SELLORIA_OFFICE_PROGRAM_DIR;
// What soffice.bin returns when it has just made a new profile and wants to be started again.
constexpr int EXIT_RESTART_REQUESTED = 81;
constexpr auto SHUTDOWN_LIMIT = std::chrono::seconds(10);

const char* const CANCELLED = "Conversion cancelada.";

// A private folder for one document, mode 0700, inside this program instance's work folder
// (so a killed program leaves it to the next start's sweep); removed with its content.
class WorkFolder {
  public:
    WorkFolder() {
        try {
            std::string pattern = (config::work_folder() / "documento-XXXXXX").string();
            if (::mkdtemp(pattern.data()) != nullptr) {
                path_ = pattern;
                return;
            }
        } catch (const std::runtime_error&) {
        }
        throw OfficeConversionError("No se pudo crear una carpeta temporal.");
    }
    ~WorkFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

struct Job {
    fs::path document;
    fs::path output;
    Clock::time_point queued = Clock::now();
    bool done = false;
    std::exception_ptr error;
};

ResidentOfficeOptions with_defaults(ResidentOfficeOptions options) {
    if (options.profiles_dir.empty())
        options.profiles_dir = default_office_profiles_dir();
    return options;
}

}  // namespace

class ResidentOffice {
  public:
    explicit ResidentOffice(ResidentOfficeOptions options)
        : options_(with_defaults(std::move(options))), process_(options_.profiles_dir) {
        watchdog_ = std::thread([this] { watch(); });
        worker_ = std::thread([this] { serve(); });
    }

    ~ResidentOffice() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            // A call into the office under way is not waited for.
            if (in_office_call_)
                process_.kill_group();
        }
        changed_.notify_all();
        worker_.join();
        {
            std::lock_guard lock(mutex_);
            watchdog_stopping_ = true;
        }
        watchdog_changed_.notify_all();
        watchdog_.join();
    }

    void convert(const fs::path& document, const fs::path& output) {
        auto job = std::make_shared<Job>();
        job->document = document;
        job->output = output;
        std::unique_lock lock(mutex_);
        jobs_.push_back(job);
        changed_.notify_all();
        // The worker always comes back (the watchdog sees to it); this bound is a last guard.
        const auto bound = options_.start_limit * 2 + options_.time_limit * 2 + SHUTDOWN_LIMIT;
        if (!changed_.wait_for(lock, bound, [&] { return job->done; })) {
            std::erase(jobs_, job);
            throw OfficeConversionError("LibreOffice no respondio a tiempo.");
        }
        if (job->error)
            std::rethrow_exception(job->error);
    }

    void warm_up() {
        std::lock_guard lock(mutex_);
        if (status_ != Status::ready && status_ != Status::starting) {
            start_wanted_ = true;
            changed_.notify_all();
        }
    }

    bool wait_until_ready(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] {
            return status_ == Status::ready || (status_ == Status::failed && !start_wanted_);
        });
        return status_ == Status::ready;
    }

    std::optional<int> process_id() const {
        std::lock_guard lock(mutex_);
        const int pid = process_.pid();
        if (status_ == Status::ready && pid > 0)
            return pid;
        return std::nullopt;
    }

    std::optional<fs::path> profile_dir() const { return process_.profile(); }

    int conversions() const {
        std::lock_guard lock(mutex_);
        return conversions_;
    }

    int starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }

  private:
    enum class Status { stopped, starting, ready, failed };

    // ------------------------------------------------------------------------------------------
    // The worker thread: every call into the office, and the office's start and end.

    void serve() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (!jobs_.empty()) {
                const std::shared_ptr<Job> job = jobs_.front();
                jobs_.pop_front();
                lock.unlock();
                try {
                    run_job(*job);
                } catch (...) {
                    job->error = std::current_exception();
                }
                lock.lock();
                if (renew_)
                    status_ = Status::starting;
                job->done = true;
                changed_.notify_all();
                if (renew_) {
                    // Started afresh once the caller has its result.
                    renew_ = false;
                    lock.unlock();
                    stop_office();
                    start_office();
                    lock.lock();
                }
                continue;
            }
            if (start_wanted_) {
                start_wanted_ = false;
                lock.unlock();
                start_office();
                lock.lock();
                continue;
            }
            const auto wake = [&] { return stopping_ || !jobs_.empty() || start_wanted_; };
            if (status_ == Status::ready) {
                if (!changed_.wait_until(lock, last_used_ + options_.idle_limit, wake)) {
                    lock.unlock();
                    stop_office();
                    lock.lock();
                }
            } else {
                changed_.wait(lock, wake);
            }
        }
        lock.unlock();
        stop_office();
    }

    void run_job(Job& job) {
        if (fs::is_directory(job.document) || fs::file_size(job.document) == 0)
            throw DocumentRejectedError("El documento esta vacio.");
        // The filter that the file's kind names is tried first; when it refuses the file, or
        // the kind names none (a file behind a password, which may be either Word format; Word
        // 2.0, RTF or a web page saved as .doc; a damaged file), the
        // office's own type detection chooses, as its command line does (see load). So the
        // one-shot office, which reads files the same way, is left only what this office
        // could not finish: a crash, a hang, no PDF.
        const WordFileKind kind = word_file_kind(job.document);
        const char* filter = nullptr;
        if (kind == WordFileKind::legacy_doc)
            filter = "MS Word 97";
        else if (kind == WordFileKind::docx)
            filter = "MS Word 2007 XML";
        timed_out_ = false;
        if (office_cancelled())
            throw OfficeCancelledError(CANCELLED);
        if (!ensure_running(job)) {
            if (office_cancelled())
                throw OfficeCancelledError(CANCELLED);
            if (!fs::exists(fs::path(OFFICE_PROGRAM_DIR) / "soffice.bin"))
                throw OfficeMissingError("LibreOffice no esta instalado.");
            if (!start_error_.empty())
                throw OfficeConversionError(start_error_);
            throw OfficeConversionError("LibreOffice no se pudo iniciar.");
        }
        for (int attempt = 1;; ++attempt) {
            try {
                convert_once(job, filter);
                break;
            } catch (const OfficeLost&) {
                const bool timed_out = timed_out_;
                kill_office();
                if (office_cancelled())
                    throw OfficeCancelledError(CANCELLED);
                if (timed_out) {
                    request_start();
                    throw OfficeConversionError("LibreOffice no termino a tiempo.");
                }
                // A crashed office is started again once, and the document tried once more.
                if (attempt == 2 || !start_office()) {
                    request_start();
                    throw OfficeConversionError("LibreOffice dejo de responder.");
                }
            }
        }
        bool renew = false;
        {
            std::lock_guard lock(mutex_);
            ++conversions_;
            renew = ++conversions_since_start_ >= options_.max_conversions;
            last_used_ = Clock::now();
        }
        const auto memory = process_.resident_bytes();
        renew_ = renew || (memory && *memory > options_.max_memory_bytes);
    }

    void request_start() {
        std::lock_guard lock(mutex_);
        start_wanted_ = true;
    }

    // Starts the office for a job unless it runs; a start that failed after the job was queued
    // is not tried again for it.
    bool ensure_running(const Job& job) {
        {
            std::lock_guard lock(mutex_);
            if (status_ == Status::ready)
                return true;
            if (status_ == Status::failed && failed_at_ >= job.queued)
                return false;
        }
        return start_office();
    }

    void convert_once(const Job& job, const char* filter) {
        WorkFolder work;
        // A private copy under the document's own name: file-name fields show that name.
        const fs::path copy = work.path() / job.document.filename();
        std::error_code error;
        fs::copy_file(job.document, copy, error);
        if (error)
            throw OfficeConversionError("No se pudo leer el documento.");
        const fs::path partial =
            job.output.parent_path() / ("." + job.output.filename().string() + ".partial");
        fs::remove(job.output, error);
        fs::remove(partial, error);

        begin_operation(options_.time_limit);
        session_.convert(
            copy, partial, filter,
            {[this] { end_operation(); }, [this] { return timed_out_ || !office_alive(); }});

        if (!is_finished_pdf(partial)) {
            fs::remove(partial, error);
            throw OfficeConversionError("LibreOffice no genero el PDF.");
        }
        fs::rename(partial, job.output, error);
        if (error) {
            fs::remove(partial, error);
            throw OfficeConversionError("No se pudo escribir el PDF en la carpeta de salida.");
        }
    }

    // After a runtime error: whether the office process and its connection still work.
    bool office_alive() {
        if (!process_.running())
            return false;
        begin_operation(std::chrono::seconds(5));
        const bool alive = session_.answers();
        end_operation();
        return alive;
    }

    // ------------------------------------------------------------------------------------------
    // Start and end

    bool start_office() {
        stop_office();
        timed_out_ = false;
        {
            std::lock_guard lock(mutex_);
            status_ = Status::starting;
        }
        bool started = false;
        if (!office_cancelled()) {
            try {
                process_.take_profile();
                start_error_.clear();
                started = launch_and_connect();
            } catch (const OfficeConversionError& error) {
                start_error_ = error.what();
            }
        }
        {
            std::lock_guard lock(mutex_);
            status_ = started ? Status::ready : Status::failed;
            if (started) {
                ++starts_;
                conversions_since_start_ = 0;
                last_used_ = Clock::now();
            } else {
                failed_at_ = Clock::now();
            }
        }
        changed_.notify_all();
        if (!started)
            kill_office();
        return started;
    }

    bool launch_and_connect() {
        const std::string pipe_name = new_office_pipe_name();
        static std::once_flag swept;
        std::call_once(swept, [] { remove_stale_office_pipes(); });
        fs::path temporary;
        try {
            temporary = config::work_folder() / "office-tmp";
            std::error_code error;
            fs::create_directories(temporary, error);
        } catch (const std::runtime_error&) {
            return false;
        }
        begin_operation(options_.start_limit);
        bool connected = false;
        bool failed = false;
        // A new profile makes the office end once with a request to be started again. A cancel
        // kills the office and ends the tries at once.
        for (int launch = 0; launch < 3 && !connected && !failed && !timed_out_; ++launch) {
            if (!process_.start(pipe_name, temporary))
                break;
            while (!timed_out_ && !office_cancelled()) {
                const UnoSession::Connection connection = session_.connect(pipe_name);
                if (connection == UnoSession::Connection::made) {
                    connected = true;
                    break;
                }
                if (connection == UnoSession::Connection::failed) {
                    failed = true;
                    break;
                }
                int status = 0;
                if (!process_.running(&status)) {
                    if (!WIFEXITED(status) || WEXITSTATUS(status) != EXIT_RESTART_REQUESTED)
                        launch = 3;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        end_operation();
        return connected && !timed_out_ && !office_cancelled();
    }

    // Asks the office to end, and kills it when it does not.
    void stop_office() {
        if (session_.connected() && process_.pid() > 0) {
            begin_operation(SHUTDOWN_LIMIT);
            session_.terminate();
            end_operation();
            process_.wait_for_end(SHUTDOWN_LIMIT);
        }
        kill_office();
    }

    void kill_office() {
        session_.clear();
        process_.kill();
        {
            std::lock_guard lock(mutex_);
            if (status_ == Status::ready || status_ == Status::starting)
                status_ = Status::stopped;
        }
        changed_.notify_all();
    }

    // ------------------------------------------------------------------------------------------
    // The watchdog: a call into the office that outlives its limit kills the office, which
    // makes the call fail at once.

    void begin_operation(std::chrono::milliseconds limit) {
        {
            std::lock_guard lock(mutex_);
            deadline_ = Clock::now() + limit;
            in_office_call_ = true;
        }
        watchdog_changed_.notify_all();
    }

    void end_operation() {
        std::lock_guard lock(mutex_);
        deadline_.reset();
        in_office_call_ = false;
    }

    void watch() {
        std::unique_lock lock(mutex_);
        while (!watchdog_stopping_) {
            if (!deadline_) {
                watchdog_changed_.wait(lock);
                continue;
            }
            const Clock::time_point deadline = *deadline_;
            watchdog_changed_.wait_until(lock, deadline);
            if (deadline_ && *deadline_ == deadline && Clock::now() >= deadline) {
                deadline_.reset();
                timed_out_ = true;
                process_.kill_group();
            }
        }
    }

    ResidentOfficeOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable watchdog_changed_;
    std::deque<std::shared_ptr<Job>> jobs_;
    bool stopping_ = false;
    bool watchdog_stopping_ = false;
    bool start_wanted_ = false;
    bool renew_ = false;
    Status status_ = Status::stopped;
    Clock::time_point failed_at_;
    Clock::time_point last_used_ = Clock::now();
    int conversions_ = 0;
    int conversions_since_start_ = 0;
    int starts_ = 0;
    std::optional<Clock::time_point> deadline_;
    bool in_office_call_ = false;
    // Set by the watchdog when it killed the office.
    std::atomic<bool> timed_out_ = false;
    OfficeProcess process_;
    // Used by the worker thread only.
    UnoSession session_;
    std::string start_error_;
    std::thread watchdog_;
    std::thread worker_;
};

ResidentOfficeConverter::ResidentOfficeConverter(ResidentOfficeOptions options)
    : office_(std::make_unique<ResidentOffice>(std::move(options))) {}

ResidentOfficeConverter::~ResidentOfficeConverter() = default;

void ResidentOfficeConverter::convert(const fs::path& document, const fs::path& output_pdf) {
    office_->convert(document, output_pdf);
}

void ResidentOfficeConverter::warm_up() {
    office_->warm_up();
}

bool ResidentOfficeConverter::wait_until_ready(std::chrono::milliseconds timeout) {
    return office_->wait_until_ready(timeout);
}

std::optional<int> ResidentOfficeConverter::process_id() const {
    return office_->process_id();
}

std::optional<fs::path> ResidentOfficeConverter::profile_dir() const {
    return office_->profile_dir();
}

int ResidentOfficeConverter::conversions() const {
    return office_->conversions();
}

int ResidentOfficeConverter::starts() const {
    return office_->starts();
}

std::shared_ptr<OfficeConverter> make_platform_office_converter() {
    return std::make_shared<OfficeConverterChain>(std::vector<std::shared_ptr<OfficeConverter>>{
        std::make_shared<ResidentOfficeConverter>(), std::make_shared<LibreOfficeConverter>()});
}

}  // namespace pdf_processor
