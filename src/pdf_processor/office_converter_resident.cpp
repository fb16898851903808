// The resident office on Linux: soffice.bin started directly (so that the kernel kills it when
// this program ends), connected over a named pipe, and driven through UNO from one thread.
#include "pdf_processor/office_converter_resident.h"
#include "pdf_processor/pipeline_files.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QStandardPaths>
#include <QUrl>
#include <atomic>
#include <com/sun/star/beans/PropertyValue.hpp>
#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/bridge/UnoUrlResolver.hpp>
#include <com/sun/star/bridge/XUnoUrlResolver.hpp>
#include <com/sun/star/connection/NoConnectException.hpp>
#include <com/sun/star/container/XEnumerationAccess.hpp>
#include <com/sun/star/document/MacroExecMode.hpp>
#include <com/sun/star/document/UpdateDocMode.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/frame/XComponentLoader.hpp>
#include <com/sun/star/frame/XDesktop2.hpp>
#include <com/sun/star/frame/XStorable.hpp>
#include <com/sun/star/lang/DisposedException.hpp>
#include <com/sun/star/lang/XServiceInfo.hpp>
#include <com/sun/star/task/XInteractionAbort.hpp>
#include <com/sun/star/task/XInteractionHandler.hpp>
#include <com/sun/star/text/FilenameDisplayFormat.hpp>
#include <com/sun/star/text/XTextFieldsSupplier.hpp>
#include <com/sun/star/util/XCloseable.hpp>
#include <condition_variable>
#include <cppuhelper/bootstrap.hxx>
#include <cppuhelper/implbase1.hxx>
#include <cstring>
#include <deque>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <rtl/bootstrap.hxx>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "config/work_folder.h"
#include "pdf_processor/word_file_kind.h"

extern char** environ;

namespace pdf_processor {

namespace fs = std::filesystem;
namespace css = com::sun::star;
using Clock = std::chrono::steady_clock;
using css::uno::Reference;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;

namespace {

// Plain characters, not a path object: the office's threads outlive the program's static
// destructors at exit and may still read it then.
constexpr char OFFICE_PROGRAM_DIR[] = SELLORIA_OFFICE_PROGRAM_DIR;
// What soffice.bin returns when it has just made a new profile and wants to be started again.
constexpr int EXIT_RESTART_REQUESTED = 81;
constexpr auto SHUTDOWN_LIMIT = std::chrono::seconds(10);

rtl::OUString ou(const std::string& text) {
    return rtl::OStringToOUString(rtl::OString(text.c_str(), static_cast<sal_Int32>(text.size())),
                                  RTL_TEXTENCODING_UTF8);
}

std::string utf8(const rtl::OUString& text) {
    const rtl::OString bytes = rtl::OUStringToOString(text, RTL_TEXTENCODING_UTF8);
    return std::string(bytes.getStr(), static_cast<std::size_t>(bytes.getLength()));
}

rtl::OUString file_url(const fs::path& path) {
    return ou(QUrl::fromLocalFile(QString::fromStdString(path.string()))
                  .toString(QUrl::FullyEncoded)
                  .toStdString());
}

css::beans::PropertyValue property(const char* name, const css::uno::Any& value) {
    css::beans::PropertyValue property;
    property.Name = rtl::OUString::createFromAscii(name);
    property.Value = value;
    return property;
}

css::uno::Sequence<css::beans::PropertyValue> properties(
    std::initializer_list<css::beans::PropertyValue> list) {
    return css::uno::Sequence<css::beans::PropertyValue>(list.begin(),
                                                         static_cast<sal_Int32>(list.size()));
}

// The component context of this process, made once: it only knows the office's types and the
// few services that reach a remote office. Never released, as UNO's own teardown at exit may
// run after it.
Reference<css::uno::XComponentContext> local_context() {
    static const auto* context = [] {
        const rtl::OUString program = file_url(fs::path(OFFICE_PROGRAM_DIR));
        rtl::Bootstrap::set("URE_INTERNAL_LIB_DIR", program);
        rtl::Bootstrap::set("UNO_TYPES", program + "/types.rdb " + program + "/types/offapi.rdb");
        rtl::Bootstrap::set("UNO_SERVICES", program + "/services.rdb");
        return new Reference<css::uno::XComponentContext>(
            cppu::defaultBootstrap_InitialComponentContext());
    }();
    return *context;
}

// Says no to every question the office would ask (a password, a repair, a missing filter) and
// remembers what the last one was about.
class AbortingInteractionHandler : public cppu::WeakImplHelper1<css::task::XInteractionHandler> {
  public:
    void SAL_CALL handle(const Reference<css::task::XInteractionRequest>& request) override {
        const rtl::OUString question = request->getRequest().getValueTypeName();
        last_question = utf8(question);
        if (last_question.find("Password") != std::string::npos)
            password_asked = true;
        for (const auto& continuation : request->getContinuations()) {
            Reference<css::task::XInteractionAbort> abort(continuation, UNO_QUERY);
            if (abort.is()) {
                abort->select();
                return;
            }
        }
    }
    std::string last_question;
    bool password_asked = false;
};

std::optional<std::size_t> resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return static_cast<std::size_t>(std::stoull(line.substr(6))) * 1024;
    }
    return std::nullopt;
}

fs::path default_profiles_dir() {
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty())
        return fs::temp_directory_path() / ("selloria-office-" + std::to_string(::getuid()));
    return fs::path(cache.toStdString()) / "selloria" / "office";
}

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

// This program's environment with TMPDIR pointing at the office's own folder inside the work
// folder: the office's temporary files (lu*.tmp folders and the like) then go with the work
// folder, even when the office is killed. Built before fork, as the child may not allocate.
std::vector<std::string> office_environment(const fs::path& temporary_folder) {
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, "TMPDIR=", 7) != 0)
            environment.emplace_back(*variable);
    }
    environment.push_back("TMPDIR=" + temporary_folder.string());
    return environment;
}

// The prefix of this program's office pipe names; the rest is the instance id and a counter.
constexpr std::string_view PIPE_PREFIX = "selloria-office-";

// A call into the office failed because the office is gone (killed, crashed, or its connection
// broke); the document itself may be fine.
struct OfficeLost {};

struct Job {
    fs::path document;
    fs::path output;
    Clock::time_point queued = Clock::now();
    bool done = false;
    std::exception_ptr error;
};

}  // namespace

class ResidentOffice {
  public:
    explicit ResidentOffice(ResidentOfficeOptions options) : options_(std::move(options)) {
        if (options_.profiles_dir.empty())
            options_.profiles_dir = default_profiles_dir();
        watchdog_ = std::thread([this] { watch(); });
        worker_ = std::thread([this] { serve(); });
    }

    ~ResidentOffice() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            // A call into the office under way is not waited for.
            if (in_office_call_ && pid_ > 0)
                ::kill(-pid_, SIGKILL);
        }
        changed_.notify_all();
        worker_.join();
        {
            std::lock_guard lock(mutex_);
            watchdog_stopping_ = true;
        }
        watchdog_changed_.notify_all();
        watchdog_.join();
        if (lock_fd_ >= 0)
            ::close(lock_fd_);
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
        if (status_ == Status::ready && pid_ > 0)
            return pid_;
        return std::nullopt;
    }

    std::optional<fs::path> profile_dir() const {
        std::lock_guard lock(mutex_);
        return profile_;
    }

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
        if (!ensure_running(job)) {
            if (!fs::exists(fs::path(OFFICE_PROGRAM_DIR) / "soffice.bin"))
                throw OfficeMissingError("LibreOffice no esta instalado.");
            throw OfficeConversionError("LibreOffice no se pudo iniciar.");
        }
        for (int attempt = 1;; ++attempt) {
            try {
                convert_once(job, filter);
                break;
            } catch (const OfficeLost&) {
                const bool timed_out = timed_out_;
                kill_office();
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
        const auto memory = resident_bytes(pid_);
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

        auto* handler = new AbortingInteractionHandler;
        const Reference<css::task::XInteractionHandler> handler_ref(handler);
        const auto store = properties({
            property("FilterName", css::uno::Any(rtl::OUString("writer_pdf_Export"))),
            property("Overwrite", css::uno::Any(true)),
        });

        begin_operation(options_.time_limit);
        Reference<css::lang::XComponent> document;
        try {
            if (filter != nullptr)
                document = load(file_url(copy), filter, handler_ref);
            if (!document.is() && !asked_for_password(*handler)) {
                handler->last_question.clear();
                document = load(file_url(copy), nullptr, handler_ref);
            }
            if (!document.is())
                reject(*handler);
            show_name_only_in_file_name_fields(document);
            Reference<css::frame::XStorable>(document, UNO_QUERY_THROW)
                ->storeToURL(file_url(partial), store);
            close(document);
        } catch (const css::uno::RuntimeException&) {
            end_operation();
            if (timed_out_ || !office_alive())
                throw OfficeLost{};
            close(document);
            // Type detection ends this way when a question it asked (a password, a repair) was
            // answered no: a refusal, as the one-shot office would meet it too.
            if (!document.is() && !handler->last_question.empty())
                reject(*handler);
            throw OfficeConversionError("LibreOffice no pudo convertir el documento.");
        } catch (const css::uno::Exception&) {
            // Read but not written as PDF: the one-shot office may still manage it.
            end_operation();
            close(document);
            throw OfficeConversionError("LibreOffice no pudo convertir el documento.");
        } catch (...) {
            end_operation();
            close(document);
            throw;
        }
        end_operation();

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

    // The document in a hidden frame, read with the given import filter or, without one, with
    // the filter the office's type detection picks from the file's content: Word 6.0 and Word
    // 95 files, which the Word 97 filter refuses, get their own filters that way. Null when the
    // office refuses the file; throws css::uno::RuntimeException when the office is in trouble.
    Reference<css::lang::XComponent> load(
        const rtl::OUString& url, const char* filter,
        const Reference<css::task::XInteractionHandler>& handler) {
        std::vector<css::beans::PropertyValue> load_properties = {
            property("Hidden", css::uno::Any(true)),
            property("ReadOnly", css::uno::Any(true)),
            property("MacroExecutionMode",
                     css::uno::Any(css::document::MacroExecMode::NEVER_EXECUTE)),
            property("UpdateDocMode", css::uno::Any(css::document::UpdateDocMode::NO_UPDATE)),
            property("InteractionHandler", css::uno::Any(handler)),
        };
        if (filter != nullptr) {
            load_properties.push_back(
                property("FilterName", css::uno::Any(rtl::OUString::createFromAscii(filter))));
        }
        try {
            return desktop_->loadComponentFromURL(
                url, "_blank", 0,
                css::uno::Sequence<css::beans::PropertyValue>(
                    load_properties.data(), static_cast<sal_Int32>(load_properties.size())));
        } catch (const css::uno::RuntimeException&) {
            throw;
        } catch (const css::uno::Exception&) {
            // IllegalArgumentException and IOException: the filter refused the file.
            return {};
        }
    }

    static bool asked_for_password(const AbortingInteractionHandler& handler) {
        return handler.password_asked;
    }

    [[noreturn]] static void reject(const AbortingInteractionHandler& handler) {
        if (asked_for_password(handler))
            throw DocumentProtectedError("El documento esta protegido con contrasena.");
        throw DocumentRejectedError("LibreOffice no pudo leer el documento.");
    }

    static void close(const Reference<css::lang::XComponent>& document) {
        if (!document.is())
            return;
        try {
            Reference<css::util::XCloseable> closeable(document, UNO_QUERY);
            if (closeable.is())
                closeable->close(true);
            else
                document->dispose();
        } catch (const css::uno::Exception&) {
            // A document that refuses to close goes with the office at its next restart.
        }
    }

    // A field that shows the document's path would show the private copy's folder: it shows
    // the file name instead.
    static void show_name_only_in_file_name_fields(
        const Reference<css::lang::XComponent>& document) {
        Reference<css::text::XTextFieldsSupplier> supplier(document, UNO_QUERY);
        if (!supplier.is())
            return;
        const Reference<css::container::XEnumeration> fields =
            supplier->getTextFields()->createEnumeration();
        while (fields->hasMoreElements()) {
            Reference<css::lang::XServiceInfo> info(fields->nextElement(), UNO_QUERY);
            if (!info.is() || !info->supportsService("com.sun.star.text.TextField.FileName"))
                continue;
            Reference<css::beans::XPropertySet> field(info, UNO_QUERY);
            sal_Int16 format = 0;
            if (field.is() && (field->getPropertyValue("FileFormat") >>= format) &&
                (format == css::text::FilenameDisplayFormat::FULL ||
                 format == css::text::FilenameDisplayFormat::PATH)) {
                field->setPropertyValue(
                    "FileFormat", css::uno::Any(css::text::FilenameDisplayFormat::NAME_AND_EXT));
            }
        }
    }

    // After a runtime error: whether the office process and its connection still work.
    bool office_alive() {
        if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) != 0)
            return false;
        begin_operation(std::chrono::seconds(5));
        bool alive = true;
        try {
            desktop_->getFrames();
        } catch (const css::uno::Exception&) {
            alive = false;
        }
        end_operation();
        return alive;
    }

    // ------------------------------------------------------------------------------------------
    // Process and profile

    // Takes the first profile no other program holds; the lock lasts as long as this converter
    // and, through an inherited descriptor, the office.
    bool take_profile() {
        if (lock_fd_ >= 0)
            return true;
        std::error_code error;
        fs::create_directories(options_.profiles_dir, error);
        ::chmod(options_.profiles_dir.c_str(), 0700);
        for (int slot = 0; slot < 32; ++slot) {
            const fs::path profile = options_.profiles_dir / std::to_string(slot);
            const fs::path lock_path = options_.profiles_dir / (std::to_string(slot) + ".lock");
            const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0)
                return false;
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd);
                continue;
            }
            fs::create_directories(profile, error);
            if (error || ::chmod(profile.c_str(), 0700) != 0) {
                ::close(fd);
                return false;
            }
            lock_fd_ = fd;
            std::lock_guard lock(mutex_);
            profile_ = profile;
            return true;
        }
        return false;
    }

    pid_t spawn(const std::string& pipe_name, const std::vector<std::string>& environment) {
        const std::string program = (fs::path(OFFICE_PROGRAM_DIR) / "soffice.bin").string();
        std::vector<std::string> arguments = {
            program,
            "-env:UserInstallation=" + utf8(file_url(*profile_)),
            "--headless",
            "--invisible",
            "--norestore",
            "--nologo",
            "--nodefault",
            "--nolockcheck",
            "--accept=pipe,name=" + pipe_name + ";urp;StarOffice.ComponentContext",
        };
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& variable : environment)
            envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);
        const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const pid_t parent = ::getpid();

        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here on. Its own process group, so a hung office
            // is killed with every process it started; killed itself when the thread that
            // started it (this converter's worker, which lives as long as the program uses it)
            // or the whole program ends, however it ends.
            ::setsid();
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            ::dup2(null_fd, STDIN_FILENO);
            ::dup2(null_fd, STDOUT_FILENO);
            ::dup2(null_fd, STDERR_FILENO);
            // The profile's lock stays held while the office runs.
            if (lock_fd_ == 3)
                ::fcntl(3, F_SETFD, 0);
            else
                ::dup2(lock_fd_, 3);
            ::close_range(4, ~0U, 0);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (null_fd >= 0)
            ::close(null_fd);
        return pid;
    }

    bool start_office() {
        stop_office();
        timed_out_ = false;
        {
            std::lock_guard lock(mutex_);
            status_ = Status::starting;
        }
        const bool started = take_profile() && launch_and_connect();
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
        static std::atomic<int> counter = 0;
        // The instance id in the name lets a later program tell a pipe left by a killed office
        // from one in use.
        const std::string pipe_name =
            std::string(PIPE_PREFIX) + config::instance_id() + "-" + std::to_string(counter++);
        static std::once_flag swept;
        std::call_once(swept, [] { remove_stale_office_pipes(); });
        std::vector<std::string> environment;
        try {
            const fs::path temporary = config::work_folder() / "office-tmp";
            std::error_code error;
            fs::create_directories(temporary, error);
            environment = office_environment(temporary);
        } catch (const std::runtime_error&) {
            return false;
        }
        begin_operation(options_.start_limit);
        bool connected = false;
        try {
            const Reference<css::bridge::XUnoUrlResolver> resolver =
                css::bridge::UnoUrlResolver::create(local_context());
            const rtl::OUString url =
                ou("uno:pipe,name=" + pipe_name + ";urp;StarOffice.ComponentContext");
            // A new profile makes the office end once with a request to be started again.
            for (int launch = 0; launch < 3 && !connected && !timed_out_; ++launch) {
                set_pid(spawn(pipe_name, environment));
                if (pid_ <= 0)
                    break;
                while (!timed_out_) {
                    try {
                        Reference<css::uno::XComponentContext> remote(resolver->resolve(url),
                                                                      UNO_QUERY_THROW);
                        desktop_ = css::frame::Desktop::create(remote);
                        connected = true;
                        break;
                    } catch (const css::connection::NoConnectException&) {
                    }
                    int status = 0;
                    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                        set_pid(-1);
                        if (!WIFEXITED(status) || WEXITSTATUS(status) != EXIT_RESTART_REQUESTED)
                            launch = 3;
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
        } catch (const css::uno::Exception&) {
            connected = false;
        }
        end_operation();
        return connected && !timed_out_;
    }

    void set_pid(pid_t pid) {
        std::lock_guard lock(mutex_);
        pid_ = pid;
    }

    // Asks the office to end, and kills it when it does not.
    void stop_office() {
        if (desktop_.is() && pid_ > 0) {
            begin_operation(SHUTDOWN_LIMIT);
            try {
                desktop_->terminate();
            } catch (const css::uno::Exception&) {
                // The connection closes as the office ends.
            }
            end_operation();
            const auto deadline = Clock::now() + SHUTDOWN_LIMIT;
            while (::waitpid(pid_, nullptr, WNOHANG) == 0 && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill_office();
    }

    void kill_office() {
        desktop_.clear();
        {
            std::lock_guard lock(mutex_);
            if (pid_ > 0) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                pid_ = -1;
            }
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
                if (pid_ > 0)
                    ::kill(-pid_, SIGKILL);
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
    pid_t pid_ = -1;
    int lock_fd_ = -1;
    std::optional<fs::path> profile_;
    // Set by the watchdog when it killed the office.
    std::atomic<bool> timed_out_ = false;
    // Used by the worker thread only.
    Reference<css::frame::XDesktop2> desktop_;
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

int remove_stale_office_pipes(const fs::path& folder) {
    const std::string prefix =
        "OSL_PIPE_" + std::to_string(::getuid()) + "_" + std::string(PIPE_PREFIX);
    std::error_code error;
    int removed = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0)
            continue;
        // <instance id>-<counter>
        const std::string rest = name.substr(prefix.size());
        const std::size_t counter = rest.rfind('-');
        if (counter == std::string::npos || counter == 0)
            continue;
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) ||
            status.st_uid != ::getuid() || config::instance_alive(rest.substr(0, counter)))
            continue;
        if (::unlink(entry.path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

std::shared_ptr<OfficeConverter> make_platform_office_converter() {
    return std::make_shared<OfficeConverterChain>(std::vector<std::shared_ptr<OfficeConverter>>{
        std::make_shared<ResidentOfficeConverter>(), std::make_shared<LibreOfficeConverter>()});
}

}  // namespace pdf_processor
