// The office suites on Windows: Microsoft Word through its automation interface first (invisible,
// no alerts, the document opened read-only without joining the recent files, saved as PDF,
// closed), kept running on a thread of its own with its own COM apartment for the documents that
// follow and quit when the converter goes; then LibreOffice started for the one document.
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pdf_processor/office_converter.h"
#include "pdf_processor/pipeline_files.h"

namespace pdf_processor {

namespace fs = std::filesystem;

namespace {

constexpr int WD_ALERTS_NONE = 0;
constexpr int WD_DO_NOT_SAVE_CHANGES = 0;
constexpr int WD_EXPORT_FORMAT_PDF = 17;
constexpr auto WORD_TIME_LIMIT = std::chrono::seconds(120);

struct ComError : std::runtime_error {
    ComError(const char* what, HRESULT code = E_FAIL) : std::runtime_error(what), result(code) {}
    HRESULT result;

    // Word itself is gone (ended, crashed, killed): the next document starts it again.
    bool word_gone() const {
        return result == RPC_E_DISCONNECTED || result == RPC_E_SERVER_DIED ||
               result == RPC_E_SERVER_DIED_DNE ||
               result == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) ||
               result == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED) || result == CO_E_OBJNOTCONNECTED;
    }
};

void check(HRESULT result, const char* what) {
    if (FAILED(result))
        throw ComError(what, result);
}

// An owned VARIANT.
struct Variant {
    VARIANT value;
    Variant() { VariantInit(&value); }
    ~Variant() { VariantClear(&value); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
};

// An owned IDispatch pointer.
struct Dispatch {
    IDispatch* object = nullptr;
    Dispatch() = default;
    explicit Dispatch(IDispatch* owned) : object(owned) {}
    ~Dispatch() { reset(); }
    Dispatch(Dispatch&& other) noexcept : object(other.object) { other.object = nullptr; }
    Dispatch& operator=(Dispatch&& other) noexcept {
        if (this != &other) {
            reset();
            object = other.object;
            other.object = nullptr;
        }
        return *this;
    }
    void reset() {
        if (object != nullptr)
            object->Release();
        object = nullptr;
    }
    explicit operator bool() const { return object != nullptr; }
};

// One argument of a call, by name: a string, a whole number or a truth value.
struct Argument {
    std::wstring name;
    VARIANT value;
};

Argument text_argument(std::wstring name, const std::wstring& text) {
    Argument argument{std::move(name), {}};
    VariantInit(&argument.value);
    argument.value.vt = VT_BSTR;
    argument.value.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return argument;
}

Argument number_argument(std::wstring name, int number) {
    Argument argument{std::move(name), {}};
    VariantInit(&argument.value);
    argument.value.vt = VT_I4;
    argument.value.lVal = number;
    return argument;
}

Argument truth_argument(std::wstring name, bool truth) {
    Argument argument{std::move(name), {}};
    VariantInit(&argument.value);
    argument.value.vt = VT_BOOL;
    argument.value.boolVal = truth ? VARIANT_TRUE : VARIANT_FALSE;
    return argument;
}

// Calls member on object through IDispatch with named arguments (in any order: their names are
// looked up with the member's), as kind (a method call, a property get or put). Throws ComError
// naming what failed.
void invoke(IDispatch* object, const std::wstring& member, WORD kind,
            std::vector<Argument> arguments, VARIANT* result, const char* what) {
    std::vector<LPOLESTR> names{const_cast<LPOLESTR>(member.c_str())};
    for (Argument& argument : arguments)
        names.push_back(const_cast<LPOLESTR>(argument.name.c_str()));
    std::vector<DISPID> ids(names.size());
    const HRESULT named = object->GetIDsOfNames(
        IID_NULL, names.data(), static_cast<UINT>(names.size()), LOCALE_USER_DEFAULT, ids.data());
    if (FAILED(named)) {
        for (Argument& argument : arguments)
            VariantClear(&argument.value);
        throw ComError(what);
    }
    // IDispatch takes the arguments last to first.
    std::vector<VARIANT> values;
    std::vector<DISPID> value_ids;
    for (std::size_t index = arguments.size(); index-- > 0;) {
        values.push_back(arguments[index].value);
        value_ids.push_back(ids[index + 1]);
    }
    DISPID put_id = DISPID_PROPERTYPUT;
    DISPPARAMS parameters{values.data(), value_ids.data(), static_cast<UINT>(values.size()),
                          static_cast<UINT>(values.size())};
    if (kind == DISPATCH_PROPERTYPUT) {
        parameters.rgdispidNamedArgs = &put_id;
        parameters.cNamedArgs = 1;
    }
    EXCEPINFO exception{};
    const HRESULT called = object->Invoke(ids[0], IID_NULL, LOCALE_USER_DEFAULT, kind, &parameters,
                                          result, &exception, nullptr);
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    for (VARIANT& value : values)
        VariantClear(&value);
    check(called, what);
}

Dispatch get_object(IDispatch* object, const std::wstring& member, std::vector<Argument> arguments,
                    WORD kind, const char* what) {
    Variant result;
    invoke(object, member, kind, std::move(arguments), &result.value, what);
    if (result.value.vt != VT_DISPATCH || result.value.pdispVal == nullptr)
        throw ComError(what);
    IDispatch* found = result.value.pdispVal;
    found->AddRef();
    return Dispatch(found);
}

// Sets a property; its value passes without a name of its own.
void put(IDispatch* object, const std::wstring& member, Argument value, const char* what) {
    VARIANT raw = value.value;
    std::vector<LPOLESTR> names{const_cast<LPOLESTR>(member.c_str())};
    DISPID id = 0;
    if (FAILED(object->GetIDsOfNames(IID_NULL, names.data(), 1, LOCALE_USER_DEFAULT, &id))) {
        VariantClear(&raw);
        throw ComError(what);
    }
    DISPID put_id = DISPID_PROPERTYPUT;
    DISPPARAMS parameters{&raw, &put_id, 1, 1};
    const HRESULT called = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT,
                                          &parameters, nullptr, nullptr, nullptr);
    VariantClear(&raw);
    check(called, what);
}

// Word on a thread of its own: the COM objects belong to the apartment that made them, so every
// call to Word runs there, one job at a time.
class WordSession {
  public:
    WordSession() : thread_([this] { serve(); }) {}

    // Not for an abandoned session, whose thread may still be inside Word: such a session is
    // kept to the end of the program instead.
    ~WordSession() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // Runs job on Word's thread and waits for it up to the time limit; a job still running then
    // is abandoned with its thread (Word hangs in it) and the session is of no further use.
    void run(std::function<void(WordSession&)> job) {
        auto task = std::make_shared<std::packaged_task<void()>>(
            [this, job = std::move(job)] { job(*this); });
        std::future<void> done = task->get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.emplace_back([task] { (*task)(); });
        }
        wake_.notify_all();
        if (done.wait_for(WORD_TIME_LIMIT) != std::future_status::ready) {
            abandoned_ = true;
            throw OfficeConversionError("Word no termino a tiempo.");
        }
        done.get();
    }

    bool abandoned() const { return abandoned_; }

    // On Word's thread: the application, started when first needed or after it went away.
    IDispatch* word() {
        if (!word_) {
            CLSID id{};
            check(CLSIDFromProgID(L"Word.Application", &id), "Word no esta instalado.");
            IDispatch* application = nullptr;
            check(CoCreateInstance(id, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                                   reinterpret_cast<void**>(&application)),
                  "Word no se pudo iniciar.");
            word_ = Dispatch(application);
            put(word_.object, L"Visible", truth_argument(L"", false), "Word no se pudo iniciar.");
            put(word_.object, L"DisplayAlerts", number_argument(L"", WD_ALERTS_NONE),
                "Word no se pudo iniciar.");
        }
        return word_.object;
    }

    // On Word's thread: Word is gone or broken; the next job starts it again.
    void forget_word() { word_.reset(); }

  private:
    void serve() {
        const bool initialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty())
                    break;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
        if (word_) {
            try {
                invoke(word_.object, L"Quit", DISPATCH_METHOD,
                       {number_argument(L"SaveChanges", WD_DO_NOT_SAVE_CHANGES)}, nullptr,
                       "Word no se pudo cerrar.");
            } catch (const ComError&) {
            }
            word_.reset();
        }
        if (initialized)
            CoUninitialize();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::atomic<bool> abandoned_{false};
    Dispatch word_;
    std::thread thread_;
};

}  // namespace

// Word through its automation interface. Any failure (Word missing, a document it will not
// open, a hang) is an OfficeConversionError: the next strategy gets the document, without a
// word to the user.
class WordAutomationConverter : public OfficeConverter {
  public:
    void convert(const fs::path& document, const fs::path& output_pdf) override {
        if (office_cancelled())
            throw OfficeCancelledError("Conversion cancelada.");
        std::error_code ignored;
        fs::remove(output_pdf, ignored);
        std::shared_ptr<WordSession> session = this->session();
        const std::wstring input = fs::absolute(document).wstring();
        const std::wstring output = fs::absolute(output_pdf).wstring();
        try {
            session->run([&input, &output](WordSession& word) {
                try {
                    save_as_pdf(word, input, output);
                } catch (const ComError& error) {
                    // A document Word refused leaves Word running for the next one.
                    if (error.word_gone())
                        word.forget_word();
                    throw OfficeConversionError(error.what());
                }
            });
        } catch (const OfficeConversionError&) {
            if (session->abandoned()) {
                // Its thread hangs inside Word: kept, never joined; the next document starts a
                // new session.
                static auto* abandoned = new std::vector<std::shared_ptr<WordSession>>;
                std::lock_guard lock(mutex_);
                abandoned->push_back(session);
                session_.reset();
            }
            throw;
        }
        if (!is_finished_pdf(output_pdf))
            throw OfficeConversionError("Word no genero el PDF.");
    }

  private:
    static void save_as_pdf(WordSession& word, const std::wstring& input,
                            const std::wstring& output) {
        IDispatch* application = word.word();
        Dispatch documents = get_object(application, L"Documents", {}, DISPATCH_PROPERTYGET,
                                        "Word no pudo abrir el documento.");
        // A password that no document has: a protected document fails to open instead of
        // asking the user for its password.
        Dispatch opened = get_object(
            documents.object, L"Open",
            {text_argument(L"FileName", input), truth_argument(L"ConfirmConversions", false),
             truth_argument(L"ReadOnly", true), truth_argument(L"AddToRecentFiles", false),
             text_argument(L"PasswordDocument", L"\x1f"), truth_argument(L"Visible", false),
             truth_argument(L"NoEncodingDialog", true)},
            DISPATCH_METHOD | DISPATCH_PROPERTYGET, "Word no pudo abrir el documento.");
        std::exception_ptr failure;
        try {
            invoke(opened.object, L"ExportAsFixedFormat", DISPATCH_METHOD,
                   {text_argument(L"OutputFileName", output),
                    number_argument(L"ExportFormat", WD_EXPORT_FORMAT_PDF)},
                   nullptr, "Word no pudo guardar el PDF.");
        } catch (...) {
            failure = std::current_exception();
        }
        try {
            invoke(opened.object, L"Close", DISPATCH_METHOD,
                   {number_argument(L"SaveChanges", WD_DO_NOT_SAVE_CHANGES)}, nullptr,
                   "Word no pudo cerrar el documento.");
        } catch (const ComError&) {
            if (!failure)
                failure = std::current_exception();
        }
        if (failure)
            std::rethrow_exception(failure);
    }

    std::shared_ptr<WordSession> session() {
        std::lock_guard lock(mutex_);
        if (!session_)
            session_ = std::make_shared<WordSession>();
        return session_;
    }

    std::mutex mutex_;
    std::shared_ptr<WordSession> session_;
};

std::shared_ptr<OfficeConverter> make_platform_office_converter() {
    return std::make_shared<OfficeConverterChain>(std::vector<std::shared_ptr<OfficeConverter>>{
        std::make_shared<WordAutomationConverter>(), std::make_shared<LibreOfficeConverter>()});
}

}  // namespace pdf_processor
