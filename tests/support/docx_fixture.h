// Small .docx files built by the tests and benchmarks themselves.
#pragma once

#include <zip.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace docx_fixture {

// Declared once on the root element by document_xml, so body fragments can use the w, r, wp, a and
// pic prefixes without declaring them.
inline const std::string W_NS =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"";

// Ends in a slash because docx_entries appends the kind of relationship: "styles", "numbering",
// "image" or "hyperlink".
inline const std::string REL_NS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Writes a zip holding the given entries (name -> content).
inline void write_zip(const std::filesystem::path& path,
                      const std::map<std::string, std::string>& entries) {
    int error = 0;
    // ZIP_TRUNCATE discards what an existing file at this path held, so no old entries remain.
    zip_t* archive = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr)
        throw std::runtime_error("zip_open failed");
    for (const auto& [name, content] : entries) {
        // The final 0 leaves the bytes owned by entries: libzip keeps a pointer and reads them in
        // zip_close. The map must stay unchanged until then, which the reference parameter allows.
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        if (source == nullptr ||
            zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
            // The archive takes over the source only when zip_file_add succeeds, so on failure it
            // is freed here. Discarding the archive then drops it without writing.
            zip_source_free(source);
            zip_discard(archive);
            throw std::runtime_error("zip_file_add failed");
        }
    }
    // The file is really written here. A failed zip_close leaves the archive open, so it still has
    // to be discarded.
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        throw std::runtime_error("zip_close failed");
    }
}

// A document part whose body holds body_xml.
inline std::string document_xml(const std::string& body_xml) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document " + W_NS +
           "><w:body>" + body_xml + "</w:body></w:document>";
}

// A paragraph of plain text, optionally with a paragraph style.
inline std::string paragraph(const std::string& text, const std::string& style = "") {
    // The text goes in as it is, so a caller with & or < in it must pass it through escape_xml
    // first. xml:space="preserve" keeps leading and trailing spaces.
    std::string xml = "<w:p>";
    if (!style.empty())
        xml += "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
    return xml + "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}

// Describes a document for docx_entries. The body, styles and numbering are raw XML and are not
// checked, which lets a test supply malformed parts too.
struct Docx {
    std::string body;                                // inside w:body
    std::string styles;                              // word/styles.xml, when not empty
    std::string numbering;                           // word/numbering.xml, when not empty
    std::map<std::string, std::string> media;        // word/media/NAME -> bytes, rId = NAME
    std::map<std::string, std::string> hyperlinks;   // rId -> external URL
    std::map<std::string, std::string> extra_parts;  // any other entry
};

// Turns the description into the zip's entries, building the document's relationships alongside so
// that each optional part is written together with the relationship that points to it.
inline std::map<std::string, std::string> docx_entries(const Docx& docx) {
    std::map<std::string, std::string> entries;
    entries["[Content_Types].xml"] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
        "Extension=\"rels\" ContentType=\"application/"
        "vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
        "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
    entries["_rels/.rels"] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
        "Id=\"rId1\" Type=\"" +
        REL_NS + "officeDocument\" Target=\"word/document.xml\"/></Relationships>";
    entries["word/document.xml"] = document_xml(docx.body);
    // Targets in this part are relative to the word folder: "styles.xml" means word/styles.xml.
    std::string rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    if (!docx.styles.empty()) {
        entries["word/styles.xml"] = docx.styles;
        rels +=
            "<Relationship Id=\"rIdStyles\" Type=\"" + REL_NS + "styles\" Target=\"styles.xml\"/>";
    }
    if (!docx.numbering.empty()) {
        entries["word/numbering.xml"] = docx.numbering;
        rels += "<Relationship Id=\"rIdNumbering\" Type=\"" + REL_NS +
                "numbering\" Target=\"numbering.xml\"/>";
    }
    // The map key is both file name and relationship id, so media "logo.png" is stored as
    // word/media/logo.png and shown with picture("logo.png", ...).
    for (const auto& [name, bytes] : docx.media) {
        entries["word/media/" + name] = bytes;
        rels += "<Relationship Id=\"" + name + "\" Type=\"" + REL_NS + "image\" Target=\"media/" +
                name + "\"/>";
    }
    for (const auto& [id, url] : docx.hyperlinks) {
        // The URL is placed in an attribute unescaped, so an & in it must already be written as
        // &amp;. TargetMode="External" marks it as an address and not a part of the package.
        rels += "<Relationship Id=\"" + id + "\" Type=\"" + REL_NS + "hyperlink\" Target=\"" + url +
                "\" TargetMode=\"External\"/>";
    }
    entries["word/_rels/document.xml.rels"] = rels + "</Relationships>";
    // Added last, so an extra part with the name of a generated one replaces it, for instance to
    // supply a different [Content_Types].xml.
    for (const auto& [name, content] : docx.extra_parts)
        entries[name] = content;
    return entries;
}

inline void write_docx(const std::filesystem::path& path, const Docx& docx) {
    write_zip(path, docx_entries(docx));
}

// An inline picture of the given size in pixels, for the media entry rel_id.
inline std::string picture(const std::string& rel_id, int width_px, int height_px) {
    // Extents are in EMU, 914400 to the inch, so 9525 per pixel means 96 pixels per inch: 100 px
    // gives 952500. Widening before the multiplication keeps large sizes from overflowing int.
    const std::string cx = std::to_string(static_cast<long long>(width_px) * 9525);
    const std::string cy = std::to_string(static_cast<long long>(height_px) * 9525);
    return "<w:p><w:r><w:drawing><wp:inline><wp:extent cx=\"" + cx + "\" cy=\"" + cy +
           "\"/><wp:docPr id=\"1\" name=\"Imagen\" "
           "descr=\"logo\"/><a:graphic><a:graphicData><pic:pic>"
           "<pic:blipFill><a:blip r:embed=\"" +
           rel_id +
           "\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline>"
           "</w:drawing></w:r></w:p>";
}

// XML text content: &, < and > escaped.
inline std::string escape_xml(const std::string& text) {
    std::string escaped;
    // A single pass over the input never escapes its own output: "a<b&c" gives "a&lt;b&amp;c".
    // Bytes of multi-byte UTF-8 characters can't equal these ASCII signs and are copied as they
    // are. Quotes are left alone, so the result suits element text, not attribute values.
    for (const char c : text) {
        if (c == '&')
            escaped += "&amp;";
        else if (c == '<')
            escaped += "&lt;";
        else if (c == '>')
            escaped += "&gt;";
        else
            escaped += c;
    }
    return escaped;
}

// A minimal .docx with one paragraph per entry of paragraphs (plain UTF-8 text).
inline void write_paragraphs(const std::filesystem::path& path,
                             const std::vector<std::string>& paragraphs) {
    Docx docx;
    for (const std::string& text : paragraphs)
        docx.body += paragraph(escape_xml(text));
    write_docx(path, docx);
}

}  // namespace docx_fixture
