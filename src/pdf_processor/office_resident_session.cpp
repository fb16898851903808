// The resident office's UNO session: a local component context that knows the office's types,
// the remote context resolved over the office's pipe, and the Desktop that loads and stores
// documents.
#include "pdf_processor/office_resident_session.h"

#include <QUrl>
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
#include <cppuhelper/bootstrap.hxx>
#include <cppuhelper/implbase1.hxx>
#include <initializer_list>
#include <rtl/bootstrap.hxx>
#include <vector>

#include "pdf_processor/office_converter.h"

namespace pdf_processor {

namespace fs = std::filesystem;
namespace css = com::sun::star;
using css::uno::Reference;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;

namespace {

// Plain characters, not a path object: the office's threads outlive the program's static
// destructors at exit and may still read it then.
constexpr char OFFICE_PROGRAM_DIR[] = SELLORIA_OFFICE_PROGRAM_DIR;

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

bool asked_for_password(const AbortingInteractionHandler& handler) {
    return handler.password_asked;
}

[[noreturn]] void reject(const AbortingInteractionHandler& handler) {
    if (asked_for_password(handler))
        throw DocumentProtectedError("El documento esta protegido con contrasena.");
    throw DocumentRejectedError("LibreOffice no pudo leer el documento.");
}

void close(const Reference<css::lang::XComponent>& document) {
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

// A field that shows the document's path would show the private copy's folder: it shows the
// file name instead.
void show_name_only_in_file_name_fields(const Reference<css::lang::XComponent>& document) {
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
            field->setPropertyValue("FileFormat",
                                    css::uno::Any(css::text::FilenameDisplayFormat::NAME_AND_EXT));
        }
    }
}

}  // namespace

struct UnoSession::State {
    Reference<css::bridge::XUnoUrlResolver> resolver;
    Reference<css::frame::XDesktop2> desktop;

    // The document in a hidden frame, read with the given import filter or, without one, with
    // the filter the office's type detection picks from the file's content: Word 6.0 and Word
    // 95 files, which the Word 97 filter refuses, get their own filters that way. Null when
    // the office refuses the file; throws css::uno::RuntimeException when the office is in
    // trouble.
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
            return desktop->loadComponentFromURL(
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
};

UnoSession::UnoSession() : state_(std::make_unique<State>()) {}

UnoSession::~UnoSession() = default;

UnoSession::Connection UnoSession::connect(const std::string& pipe_name) {
    try {
        if (!state_->resolver.is())
            state_->resolver = css::bridge::UnoUrlResolver::create(local_context());
        const rtl::OUString url =
            ou("uno:pipe,name=" + pipe_name + ";urp;StarOffice.ComponentContext");
        try {
            Reference<css::uno::XComponentContext> remote(state_->resolver->resolve(url),
                                                          UNO_QUERY_THROW);
            state_->desktop = css::frame::Desktop::create(remote);
            return Connection::made;
        } catch (const css::connection::NoConnectException&) {
            return Connection::not_yet;
        }
    } catch (const css::uno::Exception&) {
        return Connection::failed;
    }
}

bool UnoSession::connected() const {
    return state_->desktop.is();
}

void UnoSession::clear() noexcept {
    state_->desktop.clear();
}

void UnoSession::terminate() noexcept {
    if (!state_->desktop.is())
        return;
    try {
        state_->desktop->terminate();
    } catch (const css::uno::Exception&) {
        // The connection closes as the office ends.
    }
}

bool UnoSession::answers() noexcept {
    if (!state_->desktop.is())
        return false;
    try {
        state_->desktop->getFrames();
        return true;
    } catch (const css::uno::Exception&) {
        return false;
    }
}

void UnoSession::convert(const fs::path& copy, const fs::path& pdf, const char* filter,
                         const Watch& watch) {
    auto* handler = new AbortingInteractionHandler;
    const Reference<css::task::XInteractionHandler> handler_ref(handler);
    const auto store = properties({
        property("FilterName", css::uno::Any(rtl::OUString("writer_pdf_Export"))),
        property("Overwrite", css::uno::Any(true)),
    });

    Reference<css::lang::XComponent> document;
    try {
        if (filter != nullptr)
            document = state_->load(file_url(copy), filter, handler_ref);
        if (!document.is() && !asked_for_password(*handler)) {
            handler->last_question.clear();
            document = state_->load(file_url(copy), nullptr, handler_ref);
        }
        if (!document.is())
            reject(*handler);
        show_name_only_in_file_name_fields(document);
        Reference<css::frame::XStorable>(document, UNO_QUERY_THROW)
            ->storeToURL(file_url(pdf), store);
        close(document);
    } catch (const css::uno::RuntimeException&) {
        watch.calls_ended();
        if (watch.office_gone())
            throw OfficeLost{};
        close(document);
        // Type detection ends this way when a question it asked (a password, a repair) was
        // answered no: a refusal, as the one-shot office would meet it too.
        if (!document.is() && !handler->last_question.empty())
            reject(*handler);
        throw OfficeConversionError("LibreOffice no pudo convertir el documento.");
    } catch (const css::uno::Exception&) {
        // Read but not written as PDF: the one-shot office may still manage it.
        watch.calls_ended();
        close(document);
        throw OfficeConversionError("LibreOffice no pudo convertir el documento.");
    } catch (...) {
        watch.calls_ended();
        close(document);
        throw;
    }
    watch.calls_ended();
}

}  // namespace pdf_processor
