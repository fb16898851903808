// A stand-in for Word's automation server, for the tests of the Word strategy under Wine: a COM
// local server registered (for the current user) under the ProgID Word.Application that answers
// the calls the strategy makes, writes each one to a log, saves a small real PDF, and fails on
// demand.
//
//   word_standin.exe /registrar LOG [open|export|start|hang]   registers it in the classes root
//                                                                (replacing an earlier one) and
//                                                                returns
//   word_standin.exe /desregistrar                             removes the registration
// Started by COM (its registration's command line), it serves until Word would end: Quit, or its
// last object released.
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// {264485CC-3090-4249-9072-646BFE1C02FE}
const CLSID STANDIN_CLSID = {
    0x264485cc, 0x3090, 0x4249, {0x90, 0x72, 0x64, 0x6b, 0xfe, 0x1c, 0x02, 0xfe}};
const wchar_t* const CLSID_TEXT = L"{264485CC-3090-4249-9072-646BFE1C02FE}";

// Both log_path and failure are filled by wmain from the command line before the class object is
// registered, and only read after that.
std::wstring log_path;
std::wstring failure;  // "open", "export", "start", "hang" or empty
// Counts Object instances: the constructor raises it and object_gone lowers it. The factory is not
// counted, so a server waiting for its first client stays alive at zero.
std::atomic<long> live_objects{0};
// The thread that runs the message loop. wmain sets it before COM can deliver a call, because
// object_gone and Quit post WM_QUIT to it.
DWORD main_thread = 0;

// Opens, appends and closes for each line, so what was logged before a hang or a kill is already
// in the file, and later server processes add to the same log. When the file can't be opened the
// line is dropped and the call goes on.
void log_line(const std::wstring& line) {
    std::FILE* file = _wfopen(log_path.c_str(), L"a");
    if (file == nullptr)
        return;
    std::fputws((line + L"\n").c_str(), file);
    std::fclose(file);
}

void object_gone() {
    // WM_QUIT makes GetMessageW in wmain return 0, which ends the loop. Only the drop to exactly
    // zero posts it, so releasing a document while the application object is still held leaves the
    // server running.
    if (--live_objects == 0)
        PostThreadMessageW(main_thread, WM_QUIT, 0, 0);
}

// The members and argument names the stand-in knows, each with its DISPID.
struct Name {
    const wchar_t* text;
    DISPID id;
};
// Member names and argument names share this one table, as GetIDsOfNames resolves both. Visible
// therefore has a single id, 1, used both as the property and as an argument of Open. The ids are
// repeated as plain numbers in Invoke and must change together with it.
const Name NAMES[] = {
    {L"Visible", 1},
    {L"DisplayAlerts", 2},
    {L"Documents", 3},
    {L"Quit", 4},
    {L"Open", 5},
    {L"ExportAsFixedFormat", 6},
    {L"Close", 7},
    {L"FileName", 100},
    {L"ConfirmConversions", 101},
    {L"ReadOnly", 102},
    {L"AddToRecentFiles", 103},
    {L"PasswordDocument", 104},
    {L"NoEncodingDialog", 105},
    {L"OutputFileName", 106},
    {L"ExportFormat", 107},
    {L"SaveChanges", 108},
};

// Finds a named argument by its DISPID and returns it as text for the log. "-" means the caller
// didn't pass it by name, since positional arguments are not searched, and "?" means its value has
// no string form. A true boolean comes out as "-1" and a false one as "0".
std::wstring argument_text(const DISPPARAMS* parameters, DISPID name) {
    for (UINT index = 0; index < parameters->cNamedArgs; ++index) {
        if (parameters->rgdispidNamedArgs[index] != name)
            continue;
        VARIANT converted;
        VariantInit(&converted);
        // Named arguments come first in rgvarg, in the order of rgdispidNamedArgs, so the same
        // index serves both arrays. The converted copy leaves the caller's variant untouched.
        if (FAILED(VariantChangeType(&converted, &parameters->rgvarg[index], 0, VT_BSTR)))
            return L"?";
        // The length is taken from the BSTR itself, and the text is copied before VariantClear
        // frees the string.
        std::wstring text(converted.bstrVal, SysStringLen(converted.bstrVal));
        VariantClear(&converted);
        return text;
    }
    return L"-";
}

// A one-page PDF that qpdf reads: the stand-in's "conversion".
void write_pdf(const std::wstring& path) {
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length 41 >>\nstream\nBT /F1 12 Tf 72 760 Td (Sustituto) Tj ET\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t index = 0; index < std::size(objects); ++index) {
        // The offset is noted before the object is appended, so it points at its "N 0 obj" line.
        // The header is 9 bytes long, so object 1 starts at 9.
        offsets.push_back(pdf.size());
        pdf += std::to_string(index + 1) + " 0 obj\n" + objects[index] + "\nendobj\n";
    }
    const std::size_t table = pdf.size();
    // The cross-reference count includes the free entry for object 0: five objects give "0 6", and
    // the trailer's Size repeats that 6.
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        // Each cross-reference entry must be exactly 20 bytes, and the buffer has one more for the
        // terminator. Offset 9 becomes "0000000009 00000 n " plus the newline.
        char line[21];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(table) + "\n%%EOF\n";
    // Binary mode keeps each "\n" a single byte. Text mode on Windows would write two and shift
    // every recorded offset.
    std::ofstream(std::filesystem::path(path), std::ios::binary) << pdf;
}

// One class plays the application, its documents collection and a document, with Invoke choosing
// the answer from the member id alone. Objects live on the heap and delete themselves at their
// last Release.
class Object : public IDispatch {
  public:
    enum class Kind { application, documents, document };
    explicit Object(Kind kind) : kind_(kind) { ++live_objects; }
    virtual ~Object() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            *out = static_cast<IDispatch*>(this);
            // The caller receives its own reference here and must release it.
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) {
            // object_gone is a free function using only globals, so it can run once the object is
            // deleted. The count is kept in a local for the same reason.
            delete this;
            object_gone();
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        *count = 0;
        // Reporting no type information sends clients through GetIDsOfNames and Invoke.
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // Resolves a member name and, after it, the names of its arguments, ignoring case. An unknown
    // name gets DISPID_UNKNOWN and makes the whole call return DISP_E_UNKNOWNNAME, but the
    // remaining names are still looked up.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                            DISPID* ids) override {
        HRESULT result = S_OK;
        for (UINT index = 0; index < count; ++index) {
            ids[index] = DISPID_UNKNOWN;
            for (const Name& name : NAMES) {
                if (_wcsicmp(name.text, names[index]) == 0)
                    ids[index] = name.id;
            }
            if (ids[index] == DISPID_UNKNOWN)
                result = DISP_E_UNKNOWNNAME;
        }
        return result;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID, LCID, WORD flags,
                                     DISPPARAMS* parameters, VARIANT* result, EXCEPINFO*,
                                     UINT*) override {
        switch (member) {
            case 1:
            case 2:
                // Visible and DisplayAlerts can only be set: reading one is answered as an unknown
                // member.
                if ((flags & DISPATCH_PROPERTYPUT) == 0 || parameters->cArgs != 1)
                    return DISP_E_MEMBERNOTFOUND;
                {
                    VARIANT value;
                    VariantInit(&value);
                    VariantChangeType(&value, &parameters->rgvarg[0], 0, VT_I4);
                    log_line(std::wstring(member == 1 ? L"Visible=" : L"DisplayAlerts=") +
                             std::to_wstring(value.lVal));
                }
                return S_OK;
            case 3:
                return give(result, new Object(Kind::documents));
            case 4:
                log_line(L"Quit SaveChanges=" + argument_text(parameters, 108));
                // The message is only queued here, so this call still returns to the client before
                // the loop in wmain sees it and ends.
                PostThreadMessageW(main_thread, WM_QUIT, 0, 0);
                return S_OK;
            case 5:
                log_line(L"Open " + argument_text(parameters, 100) + L" ReadOnly=" +
                         argument_text(parameters, 102) + L" AddToRecentFiles=" +
                         argument_text(parameters, 103) + L" Visible=" +
                         argument_text(parameters, 1));
                // The failure comes after the log line, so a test can still see that Open was
                // attempted and with which arguments.
                if (failure == L"open")
                    return DISP_E_EXCEPTION;
                return give(result, new Object(Kind::document));
            case 6: {
                const std::wstring output = argument_text(parameters, 106);
                log_line(L"Export " + output + L" " + argument_text(parameters, 107));
                // Calls run on the thread of the message loop, so this sleep stops the whole
                // server: no later call is answered, Quit included, and the process has to be
                // ended from outside.
                if (failure == L"hang")
                    Sleep(INFINITE);
                if (failure == L"export")
                    return DISP_E_EXCEPTION;
                write_pdf(output);
                return S_OK;
            }
            case 7:
                log_line(L"Close SaveChanges=" + argument_text(parameters, 108));
                return S_OK;
            default:
                return DISP_E_MEMBERNOTFOUND;
        }
    }

  private:
    // Hands a new object, still at zero references, to the caller's VARIANT, which then owns the
    // one reference added here.
    static HRESULT give(VARIANT* result, Object* object) {
        if (result == nullptr) {
            // With nowhere to put the object, raising the count to one and releasing it deletes it
            // through the normal path, which keeps live_objects right.
            object->AddRef();
            object->Release();
            return S_OK;
        }
        VariantInit(result);
        result->vt = VT_DISPATCH;
        result->pdispVal = object;
        object->AddRef();
        return S_OK;
    }

    Kind kind_;
    std::atomic<ULONG> references_{0};
};

// The factory is a static in wmain, so its reference counts are constants and QueryInterface has
// no need to call AddRef.
class Factory : public IClassFactory {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *out = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        log_line(L"start");
        auto* application = new Object(Object::Kind::application);
        // This temporary reference keeps the object alive through QueryInterface. On success the
        // Release below leaves the caller's reference alone; on failure it deletes the object, and
        // the live count falling to zero ends the server.
        application->AddRef();
        const HRESULT result = application->QueryInterface(iid, out);
        application->Release();
        return result;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// Creates the key or opens the existing one, so registering again overwrites. A null name writes
// the key's default value.
bool set_value(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY opened = nullptr;
    if (RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &opened, nullptr) !=
        ERROR_SUCCESS)
        return false;
    const LONG result =
        RegSetValueExW(opened, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(opened);
    return result == ERROR_SUCCESS;
}

int register_server(const std::wstring& log, const std::wstring& fail) {
    wchar_t program[MAX_PATH];
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    // The log path and failure mode travel in the command COM runs, since the server is not
    // started by the test itself. The quotes keep a path with spaces as one argument.
    const std::wstring command =
        L"\"" + std::wstring(program) + L"\" --log \"" + log + L"\" --falla \"" + fail + L"\"";
    // Where Word's installer registers it: the classes root (Wine's does not merge the user's
    // own classes into it).
    const bool done =
        set_value(HKEY_CLASSES_ROOT, L"Word.Application\\CLSID", nullptr, CLSID_TEXT) &&
        set_value(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + CLSID_TEXT, nullptr,
                  L"Sustituto de Word") &&
        set_value(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + CLSID_TEXT + L"\\LocalServer32",
                  nullptr, command) &&
        set_value(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + CLSID_TEXT + L"\\ProgID", nullptr,
                  L"Word.Application");
    // The chain stops at the first value that can't be written and leaves the earlier ones in
    // place.
    return done ? 0 : 1;
}

int unregister_server() {
    // Each call removes a key with everything below it, so LocalServer32 and ProgID go with the
    // CLSID key. The results are ignored: removing what isn't registered also returns 0.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, L"Word.Application");
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (std::wstring(L"CLSID\\") + CLSID_TEXT).c_str());
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && arguments[0] == L"/registrar")
        return register_server(arguments.size() > 1 ? arguments[1] : L"",
                               arguments.size() > 2 ? arguments[2] : L"");
    if (!arguments.empty() && arguments[0] == L"/desregistrar")
        return unregister_server();

    // Looks for option and value pairs and ignores other arguments, such as the one COM adds to
    // the command line. The bound guarantees that a value follows the option.
    for (std::size_t index = 0; index + 1 < arguments.size(); ++index) {
        if (arguments[index] == L"--log")
            log_path = arguments[index + 1];
        if (arguments[index] == L"--falla")
            failure = arguments[index + 1];
    }
    // Leaving before the class object is registered means the client's activation never gets its
    // object. Nothing is logged in this case.
    if (failure == L"start")
        return 1;
    main_thread = GetCurrentThreadId();
    // In a single-threaded apartment COM delivers incoming calls through this thread's message
    // loop, so Object and Factory methods run one at a time inside it.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
        return 1;
    static Factory factory;
    DWORD cookie = 0;
    // REGCLS_SINGLEUSE lets one client activation use this process; the next starts a new one,
    // with its own "start" line in the log.
    if (FAILED(CoRegisterClassObject(STANDIN_CLSID, &factory, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE,
                                     &cookie))) {
        CoUninitialize();
        return 1;
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    CoRevokeClassObject(cookie);
    CoUninitialize();
    // Written only when the loop ended normally, so a log without "end" shows a server that was
    // killed or is still running.
    log_line(L"end");
    return 0;
}
