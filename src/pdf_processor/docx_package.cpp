/*
 * Opens a Word document held in memory as a read-only zip and hands out its parts as text, parsed
 * XML or a table of relationships. load_relationships goes through load_part, and that through
 * read, so the size limits hold on each of these routes. The total adds up over the life of the
 * Package: a part read twice counts twice. The archive reads straight from the caller's bytes,
 * which must outlive the Package.
 */
#include "pdf_processor/docx_package.h"

#include <zip.h>

#include <array>
#include <memory>
#include <vector>

#include "pdf_processor/docx_xml.h"

namespace pdf_processor::docx {

namespace {

ConversionError damaged() {
    return ConversionError("El documento de Word esta danado y no se puede leer.");
}

void parse_xml(pugi::xml_document& document, const std::string& text, const std::string& part,
               const DocxLimits& limits) {
    // parse_ws_pcdata_single keeps white space that is an element's only content, so a run holding
    // a single space keeps it, while indentation between elements is dropped.
    const pugi::xml_parse_result result = document.load_buffer(
        text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!result) {
        throw ConversionError("El documento de Word contiene XML no valido (" + part + ").");
    }
    // Our walk over the document recurses: bound the nesting before it starts.
    int depth = 0;
    // This walk uses a loop, so deep input cannot exhaust the stack here. With a limit of 2,
    // <a><b><c><d/> goes to depth 1 at b, 2 at c and is refused at 3 on reaching d.
    pugi::xml_node node = document.first_child();
    while (node) {
        if (node.first_child()) {
            node = node.first_child();
            if (++depth > limits.max_xml_depth) {
                throw ConversionError(
                    "El documento de Word tiene un anidamiento demasiado profundo.");
            }
            continue;
        }
        // Climbs to the nearest ancestor with a next sibling; past the document node the parent is
        // null, which ends the walk.
        while (node && !node.next_sibling()) {
            node = node.parent();
            --depth;
        }
        if (node)
            node = node.next_sibling();
    }
}

}  // namespace

// Keeps the closing slash, so a name can be appended directly: "word/document.xml" gives "word/",
// and a part at the root gives "".
std::string folder_of(const std::string& part) {
    const auto slash = part.rfind('/');
    return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

std::string resolve_target(const std::string& part, const std::string& target) {
    // A leading slash counts from the package root, anything else from the part's folder:
    // "../media/a.png" in "word/document.xml" is joined as "word/../media/a.png" and resolves to
    // "media/a.png".
    std::string joined =
        !target.empty() && target[0] == '/' ? target.substr(1) : folder_of(part) + target;
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= joined.size()) {
        auto end = joined.find('/', start);
        if (end == std::string::npos)
            end = joined.size();
        const std::string segment = joined.substr(start, end - start);
        if (segment == "..") {
            // A ".." above the root is ignored, so the result never begins with one.
            if (!segments.empty())
                segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string resolved;
    for (const auto& segment : segments)
        resolved += (resolved.empty() ? "" : "/") + segment;
    return resolved;
}

Package::Package(std::string_view bytes, const DocxLimits& limits) : limits_(limits) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source != nullptr)
        archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    // A successful open hands the source to the archive; after a failed one it is still ours to
    // free.
    if (source != nullptr && archive_ == nullptr)
        zip_source_free(source);
    zip_error_fini(&error);
    if (archive_ == nullptr)
        throw ConversionError(NOT_DOCX);
    const zip_int64_t entries = zip_get_num_entries(archive_, 0);
    if (entries < 0 || static_cast<std::uint64_t>(entries) > limits_.max_entries) {
        // A throwing constructor runs no destructor: close the archive here.
        zip_discard(archive_);
        throw ConversionError(
            "El documento tiene demasiadas entradas para ser un documento de Word.");
    }
}

Package::~Package() {
    if (archive_ != nullptr)
        zip_discard(archive_);
}

std::optional<std::string> Package::read(const std::string& name) {
    if (name.empty())
        return std::nullopt;
    // Part names are matched without regard to case. An absent part gives nullopt, but an entry
    // that is listed and cannot be opened or read counts as damage.
    const zip_int64_t index = zip_name_locate(archive_, name.c_str(), ZIP_FL_NOCASE);
    if (index < 0)
        return std::nullopt;
    zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
    if (file == nullptr)
        throw damaged();
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> guard(file, &zip_fclose);
    std::string content;
    std::array<char, 65536> buffer;
    for (;;) {
        const zip_int64_t got = zip_fread(file, buffer.data(), buffer.size());
        if (got < 0)
            throw damaged();
        if (got == 0)
            break;
        // Counted as the data arrives: the sizes in the zip directory may lie.
        total_read_ += static_cast<std::uint64_t>(got);
        // Tested before the append, so content never grows past the limit for one part.
        if (content.size() + static_cast<std::size_t>(got) > limits_.max_part_size ||
            total_read_ > limits_.max_total_size) {
            throw ConversionError(
                "El documento es demasiado grande al descomprimirlo; no se puede convertir.");
        }
        content.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return content;
}

bool Package::load_part(pugi::xml_document& document, const std::string& part) {
    const std::optional<std::string> text = read(part);
    if (!text)
        return false;
    parse_xml(document, *text, part, limits_);
    return true;
}

Relationships Package::load_relationships(const std::string& part) {
    const std::string folder = folder_of(part);
    const std::string name = part.substr(folder.size());
    // "word/document.xml" has its relationships in "word/_rels/document.xml.rels"; when that part
    // is absent the table is empty, not an error.
    const std::string rels_part = folder + "_rels/" + name + ".rels";
    Relationships rels;
    pugi::xml_document document;
    if (!load_part(document, rels_part))
        return rels;
    for (const pugi::xml_node& node : document.document_element().children()) {
        if (!is(node, "Relationship"))
            continue;
        Relationship rel;
        const std::string type = attr(node, "Type");
        // Keeps what follows the last slash; without a slash, npos + 1 wraps to 0 and the whole
        // text stays.
        rel.type = type.substr(type.rfind('/') + 1);
        rel.external = attr(node, "TargetMode") == "External";
        // An external target is not a part of the package, so it is kept as written.
        rel.target =
            rel.external ? attr(node, "Target") : resolve_target(part, attr(node, "Target"));
        // When an Id is repeated, the last entry wins.
        rels[attr(node, "Id")] = rel;
    }
    return rels;
}

}  // namespace pdf_processor::docx
