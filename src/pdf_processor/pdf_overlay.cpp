#include "pdf_processor/pdf_overlay.h"

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "config/files.h"
#include "config/process_hardening.h"
#include "config/system_files.h"
#include "pdf_processor/pdf_processor.h"

namespace pdf_processor {

namespace fs = std::filesystem;

namespace {

// Shortest text that reads back as the same double, as a PDF number.
std::string pdf_number(double value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// libharu calls this on every error; the exception unwinds out of the libharu call (the library
// is built with unwind tables) and HaruDocument's destructor frees the document.
void throw_haru_error(HPDF_STATUS error_number, HPDF_STATUS detail_number, void* user_data) {
    const auto* what_failed = static_cast<const std::string*>(user_data);
    char code[64];
    std::snprintf(code, sizeof code, " (error 0x%04X/%u de libharu)",
                  static_cast<unsigned>(error_number), static_cast<unsigned>(detail_number));
    throw StageError(*what_failed + code);
}

// The whole file as a qpdf input source. qpdf reading from a file seeks with a system call for
// nearly every object it reads; from memory it does not.
std::shared_ptr<InputSource> read_whole_file(const fs::path& path) {
    const std::optional<std::string> content = config::read_regular_file(path);
    if (!content)
        throw StageError("No se pudo leer el archivo " + path.string());
    auto buffer = std::make_unique<Buffer>(content->size());
    std::copy(content->begin(), content->end(), buffer->getBuffer());
    return std::make_shared<BufferInputSource>(path.string(), buffer.release(), true);
}

void keep_freed_heap() {
    config::keep_freed_heap();
}

// The identity of a file's current content as far as the file system tells.
using FileIdentity = config::FileStamp;

std::optional<FileIdentity> identify(const fs::path& path) {
    return config::file_stamp(path);
}

fs::path normal_path(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return (error ? path : absolute).lexically_normal();
}

// The document of the file a stage wrote last, for the next stage, which reads that file.
struct KeptDocument {
    std::mutex mutex;
    fs::path path;
    FileIdentity identity;
    std::unique_ptr<QPDF> pdf;
};

KeptDocument& kept_document() {
    static KeptDocument kept;
    return kept;
}

void keep_document(std::unique_ptr<QPDF> pdf, const fs::path& path) {
    const std::optional<FileIdentity> identity = identify(path);
    KeptDocument& kept = kept_document();
    const std::lock_guard lock(kept.mutex);
    kept.pdf.reset();
    if (!identity)
        return;
    kept.path = normal_path(path);
    kept.identity = *identity;
    kept.pdf = std::move(pdf);
}

void forget_kept_document_of(const fs::path& path) {
    const std::optional<FileIdentity> identity = identify(path);
    KeptDocument& kept = kept_document();
    const std::lock_guard lock(kept.mutex);
    const bool same_file = identity && identity->device == kept.identity.device &&
                           identity->file == kept.identity.file;
    if (kept.pdf && (same_file || kept.path == normal_path(path)))
        kept.pdf.reset();
}

// The kept document when path is its file, unchanged; the caller owns it from then on.
std::unique_ptr<QPDF> take_kept_document(const fs::path& path) {
    KeptDocument& kept = kept_document();
    const std::lock_guard lock(kept.mutex);
    if (!kept.pdf || kept.path != normal_path(path))
        return nullptr;
    const std::optional<FileIdentity> identity = identify(path);
    if (!identity || !(*identity == kept.identity)) {
        kept.pdf.reset();  // the file changed: the document no longer describes it
        return nullptr;
    }
    return std::move(kept.pdf);
}

// The folder a file is in, for probing whether its disk is full.
fs::path folder_of(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

[[noreturn]] void throw_disk_full(const std::string& what) {
    throw config::DiskFullError(what + ": " + config::DISK_FULL_TEXT);
}

}  // namespace

fs::path create_temporary_file(const std::string& suffix) {
    keep_freed_heap();
    std::error_code error;
    const fs::path folder = fs::temp_directory_path(error);
    if (error)
        throw StageError("No se encontro la carpeta temporal del sistema");
    const config::NewFile file = config::create_private_file(folder, "selloria-", suffix);
    if (file.error != 0) {
        if (config::is_disk_full(file.error))
            throw_disk_full("No se pudo crear un archivo temporal en " + folder.string());
        throw StageError("No se pudo crear un archivo temporal en " + folder.string());
    }
    return file.path;
}

void fill_temporary_file(const fs::path& path, std::string_view content) {
    const int cause = config::write_file_content(path, content, false);
    if (cause != 0) {
        if (config::is_disk_full(cause))
            throw_disk_full("No se pudo escribir el archivo temporal " + path.string());
        throw StageError("No se pudo escribir el archivo temporal " + path.string());
    }
}

fs::path write_temporary_file(const std::string& suffix, std::string_view content) {
    const fs::path path = create_temporary_file(suffix);
    try {
        fill_temporary_file(path, content);
    } catch (...) {
        remove_quietly(path);
        throw;
    }
    return path;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

fs::path resolve_output_path(const fs::path& pdf_path, const std::optional<fs::path>& output_path,
                             const std::string& suffix) {
    fs::path output = pdf_path;
    if (output_path) {
        output = *output_path;
    } else {
        output.replace_filename(
            config::utf8_path(pdf_path.stem().string() + suffix + pdf_path.extension().string()));
    }
    std::error_code error;
    if (fs::equivalent(pdf_path, output, error)) {
        throw StageError("El archivo de salida no puede ser el mismo archivo de entrada: " +
                         output.string());
    }
    return output;
}

std::unique_ptr<QPDF> open_input_pdf(const fs::path& pdf_path) {
    keep_freed_heap();
    std::error_code error;
    if (!fs::is_regular_file(pdf_path, error)) {
        throw StageError("No se encontro el archivo " + pdf_path.string());
    }
    if (std::unique_ptr<QPDF> kept = take_kept_document(pdf_path))
        return kept;

    const std::string encrypted =
        "El archivo " + pdf_path.string() + " esta protegido con contrasena y no se puede procesar";
    std::shared_ptr<InputSource> content = read_whole_file(pdf_path);
    auto pdf = std::make_unique<QPDF>();
    pdf->setSuppressWarnings(true);
    try {
        pdf->processInputSource(content);
    } catch (const QPDFExc& exception) {
        if (exception.getErrorCode() == qpdf_e_password)
            throw StageError(encrypted);
        throw_damaged(pdf_path);
    } catch (const std::exception&) {
        throw_damaged(pdf_path);
    }
    if (pdf->isEncrypted())
        throw StageError(encrypted);
    return pdf;
}

std::vector<QPDFPageObjectHelper> input_pages(QPDF& pdf, const fs::path& pdf_path) {
    try {
        return QPDFPageDocumentHelper(pdf).getAllPages();
    } catch (const std::exception&) {
        throw_damaged(pdf_path);
    }
}

void throw_damaged(const fs::path& pdf_path) {
    // A file the pipeline wrote on a full disk ends short: that is the disk, not the document.
    if (config::folder_is_full(folder_of(pdf_path)))
        throw_disk_full("No se pudo escribir entero el archivo " + pdf_path.string());
    throw StageError("El archivo " + pdf_path.string() + " no es un PDF valido");
}

bool opens_with_password(const fs::path& pdf_path, const std::string& password) {
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        // Read through the path itself: qpdf's own file opening takes a narrow name.
        pdf.processInputSource(read_whole_file(pdf_path), password.c_str());
        return pdf.isEncrypted() && (pdf.userPasswordMatched() || pdf.ownerPasswordMatched());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        // A wrong password (qpdf refuses to open the file), or a file that cannot be read.
        return false;
    }
}

int count_pdf_pages(const fs::path& pdf_path) {
    const std::unique_ptr<QPDF> pdf = open_input_pdf(pdf_path);
    return static_cast<int>(input_pages(*pdf, pdf_path).size());
}

QPDFObjectHandle::Rectangle effective_media_box(QPDFPageObjectHelper& page) {
    QPDFObjectHandle box = page.getMediaBox();
    if (!box.isRectangle())
        throw StageError("Una pagina del PDF no tiene un tamano valido");
    return box.getArrayAsRectangle();
}

QPDFObjectHandle import_overlay_form(QPDF& target, std::string_view overlay_pdf) {
    try {
        QPDF overlay;
        overlay.setSuppressWarnings(true);
        overlay.processMemoryFile("sello", overlay_pdf.data(), overlay_pdf.size());
        // Copy stream data now, not at write time, so the overlay can be closed first.
        overlay.setImmediateCopyFrom(true);
        std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(overlay).getAllPages();
        if (pages.empty())
            throw StageError("La pagina superpuesta esta vacia");
        return target.copyForeignObject(pages.front().getFormXObjectForPage());
    } catch (const StageError&) {
        throw;
    } catch (const std::exception&) {
        throw StageError("No se pudo preparar el sello para el PDF");
    }
}

void OverlayPlacer::place(QPDFPageObjectHelper& page, const QPDFObjectHandle& form) {
    const QPDFObjectHandle::Rectangle box = effective_media_box(page);
    try {
        const std::string name = resource_name(page, form);
        if (!save_state_.isInitialized())
            save_state_ = QPDFObjectHandle::newStream(&target_, "q\n");
        QPDFObjectHandle& drawing = drawings_[{name, form.getObjGen(), box.llx, box.lly}];
        // The same size as the page, so no scaling: only a move onto the media box's corner.
        if (!drawing.isInitialized()) {
            drawing = QPDFObjectHandle::newStream(
                &target_, "\nQ\nq\n1 0 0 1 " + pdf_number(box.llx) + " " + pdf_number(box.lly) +
                              " cm\n" + name + " Do\nQ\n");
        }
        page.addPageContents(save_state_, true);
        page.addPageContents(drawing, false);
    } catch (const std::exception&) {
        throw StageError("No se pudo poner el sello en una pagina del PDF");
    }
}

std::string OverlayPlacer::resource_name(QPDFPageObjectHelper& page, const QPDFObjectHandle& form) {
    // An inherited /Resources is copied onto the page first.
    QPDFObjectHandle resources = page.getAttribute("/Resources", true);
    if (!resources.isDictionary()) {
        resources = QPDFObjectHandle::newDictionary();
        page.getObjectHandle().replaceKey("/Resources", resources);
    }
    QPDFObjectHandle xobjects = resources.getKey("/XObject");
    if (!xobjects.isDictionary()) {
        xobjects = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/XObject", xobjects);
    }
    // Pages whose resources are one shared dictionary (as office suites write them) find the
    // form already named by the first of them. A name new to the dictionary cannot clash with
    // any name the content of those pages uses.
    for (const auto& [name, xobject] : xobjects.ditems()) {
        if (xobject.isIndirect() && xobject.getObjGen() == form.getObjGen())
            return name;
    }
    int min_suffix = 1;
    const std::string name = resources.getUniqueResourceName("/Fx", min_suffix);
    xobjects.replaceKey(name, form);
    return name;
}

void write_pdf(std::unique_ptr<QPDF> pdf, const fs::path& output_path,
               const std::optional<std::string>& password) {
    // Rewriting a file in place keeps its inode, and within one tick of the clock its times:
    // a document kept for that file must go first.
    forget_kept_document_of(output_path);
    const std::string failed = "No se pudo escribir el archivo " + output_path.string();
    // Opened and closed here rather than by qpdf, which does not look at the close: on a full
    // disk the last buffered bytes would be lost without a word, and the next stage would take
    // the short file for a damaged document.
    FILE* file = config::open_stdio_file(output_path, "wb");
    if (file == nullptr) {
        if (config::is_disk_full(errno))
            throw_disk_full(failed);
        throw StageError(failed);
    }
    bool written = true;
    int cause = 0;
    try {
        QPDFWriter writer(*pdf);
        // qpdf keeps the name's pointer for its messages while it writes: it must outlive write().
        const std::string output_name = output_path.string();
        writer.setOutputFile(output_name.c_str(), file, false);
        if (password) {
            writer.setR6EncryptionParameters(password->c_str(), password->c_str(), true, true, true,
                                             true, true, true, qpdf_r3p_full, true);
        }
        writer.write();
        // A failed write of the buffer may leave only the stream's error mark behind.
        if (std::fflush(file) != 0 || std::ferror(file) != 0) {
            cause = errno;
            written = false;
        }
    } catch (const std::exception&) {
        cause = errno;
        written = false;
    }
    if (std::fclose(file) != 0 && written) {
        cause = errno;
        written = false;
    }
    if (!written) {
        if (config::is_disk_full(cause) || config::folder_is_full(folder_of(output_path)))
            throw_disk_full(failed);
        throw StageError(failed);
    }
    // An encrypted file must be opened as such (and refused), never through the plain document.
    if (!password)
        keep_document(std::move(pdf), output_path);
}

void release_kept_document() {
    KeptDocument& kept = kept_document();
    const std::lock_guard lock(kept.mutex);
    kept.pdf.reset();
}

HaruDocument::HaruDocument(std::string what_failed) : what_failed_(std::move(what_failed)) {
    document_ = HPDF_New(throw_haru_error, &what_failed_);
    if (document_ == nullptr)
        throw StageError(what_failed_);
}

HaruDocument::~HaruDocument() {
    HPDF_Free(document_);
}

HPDF_Page HaruDocument::add_page(double width, double height) {
    HPDF_Page page = HPDF_AddPage(document_);
    HPDF_Page_SetWidth(page, static_cast<HPDF_REAL>(width));
    HPDF_Page_SetHeight(page, static_cast<HPDF_REAL>(height));
    return page;
}

HPDF_Font HaruDocument::standard_font(const char* name) {
    return HPDF_GetFont(document_, name, "WinAnsiEncoding");
}

std::string HaruDocument::content() {
    HPDF_SaveToStream(document_);
    std::string content(HPDF_GetStreamSize(document_), '\0');
    auto size = static_cast<HPDF_UINT32>(content.size());
    HPDF_GetContents(document_, reinterpret_cast<HPDF_BYTE*>(content.data()), &size);
    content.resize(size);
    return content;
}

}  // namespace pdf_processor
