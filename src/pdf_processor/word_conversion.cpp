// Word to PDF: the office suite first, then our own DOCX-to-HTML-to-PDF fallback.
#include "pdf_processor/pdf_processor.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <utility>

#include "config/config.h"
#include "config/files.h"
#include "pdf_processor/docx_to_html.h"
#include "pdf_processor/html_renderer.h"
#include "pdf_processor/office_converter.h"
#include "pdf_processor/pipeline_files.h"
#include "pdf_processor/word_file_kind.h"

namespace pdf_processor {

namespace fs = std::filesystem;

namespace {

std::mutex office_mutex;

std::shared_ptr<OfficeConverter>& current_office_converter() {
    // Never destroyed: an office still running when the program exits is ended by the kernel
    // with it, rather than driven while the libraries it needs are being torn down.
    static auto* converter = new std::shared_ptr<OfficeConverter>(make_platform_office_converter());
    return *converter;
}

}  // namespace

std::shared_ptr<OfficeConverter> office_converter() {
    std::lock_guard lock(office_mutex);
    return current_office_converter();
}

void set_office_converter(std::shared_ptr<OfficeConverter> converter) {
    std::shared_ptr<OfficeConverter> previous;
    {
        std::lock_guard lock(office_mutex);
        previous = std::exchange(current_office_converter(), std::move(converter));
    }
    // The previous one may close an office on its way out: not while holding the lock.
    previous.reset();
}

void warm_up_office() {
    if (const std::shared_ptr<OfficeConverter> office = office_converter())
        office->warm_up();
}

OfficeConverterChain::OfficeConverterChain(std::vector<std::shared_ptr<OfficeConverter>> converters)
    : converters_(std::move(converters)) {}

void OfficeConverterChain::convert(const fs::path& document, const fs::path& output_pdf) {
    std::exception_ptr last_error;
    for (const std::shared_ptr<OfficeConverter>& converter : converters_) {
        try {
            converter->convert(document, output_pdf);
            return;
        } catch (const DocumentRejectedError&) {
            throw;
        } catch (const OfficeCancelledError&) {
            throw;
        } catch (...) {
            last_error = std::current_exception();
        }
    }
    if (last_error)
        std::rethrow_exception(last_error);
    throw OfficeConversionError("No hay ningun paquete ofimatico.");
}

void OfficeConverterChain::warm_up() {
    for (const std::shared_ptr<OfficeConverter>& converter : converters_)
        converter->warm_up();
}

fs::path convert_word_to_pdf(const fs::path& docx_path,
                             const std::optional<fs::path>& requested_output) {
    const fs::path output_path = requested_output.value_or(
        config::OUTPUT_DIR / config::utf8_path(base_name(docx_path) + ".pdf"));

    // Any failure of the office suite, its absence included, leads to the fallback without a
    // trace; the next call tries the office suite again. What the office said only chooses the
    // reason given when the fallback cannot help either.
    OfficeOutcome outcome = OfficeOutcome::missing;
    WordFileKind kind = WordFileKind::unreadable;
    bool known_kind = false;
    // A .docx is a zip package. The office's type detection would import anything else that
    // is named so (plain text as a text document, for one): such a file is refused here. Other
    // names keep the detection, which reads RTF or a web page saved as .doc.
    std::string extension = docx_path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".docx" && word_file_kind(docx_path) == WordFileKind::not_word)
        throw ConversionError(unconvertible_reason(WordFileKind::not_word, OfficeOutcome::refused));
    if (const std::shared_ptr<OfficeConverter> office = office_converter()) {
        try {
            office->convert(docx_path, output_path);
            return output_path;
        } catch (const OfficeCancelledError&) {
            throw;
        } catch (const OfficeMissingError&) {
            outcome = OfficeOutcome::missing;
        } catch (const DocumentProtectedError&) {
            outcome = OfficeOutcome::refused;
            kind = WordFileKind::password_protected;
            known_kind = true;
        } catch (const DocumentRejectedError&) {
            outcome = OfficeOutcome::refused;
        } catch (...) {
            outcome = OfficeOutcome::failed;
        }
    }

    // What cannot be a readable .docx gets its own reason rather than the DOCX converter's.
    if (!known_kind)
        kind = word_file_kind(docx_path);
    const std::string reason = unconvertible_reason(kind, outcome);
    if (!reason.empty())
        throw ConversionError(reason);
    const std::string fragment = docx_file_to_html(docx_path);
    const std::string page = build_fallback_page(fragment);
    const fs::path folder = output_path.has_parent_path() ? output_path.parent_path() : ".";
    std::ofstream output(output_path, std::ios::binary | std::ios::trunc);
    if (!output) {
        if (config::folder_is_full(folder))
            throw config::DiskFullError(std::string("No se pudo crear el archivo PDF: ") +
                                        config::DISK_FULL_TEXT + ".");
        throw ConversionError("No se pudo crear el archivo PDF en la carpeta de salida.");
    }
    // The renderer's own report is not looked at: the next stage finds out whether this is a PDF
    // (and, when it is short, whether the disk was full).
    render_html_to_pdf(page, output);
    output.close();
    return output_path;
}

}  // namespace pdf_processor
