/*
 * Builds a Word document as a zip of three XML parts: content types, package relationships and
 * body. The body text is escaped and assembled before the archive is opened. Adding an entry only
 * queues it; the file is written by zip_close, so a failure while adding discards the archive and
 * leaves no partial document.
 */
#include "word_fixture.h"

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace e2e {

namespace {

// Works in one pass, so the ampersands it inserts are not escaped again: "a<b & c" becomes "a&lt;b
// &amp; c". Quotes stay as they are because the text goes only into element content, never into an
// attribute.
std::string escape_xml(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

void add_entry(zip_t* archive, const char* name, const std::string& content) {
    // libzip reads the buffer when the archive is closed, so it keeps its own copy.
    void* copy = std::malloc(content.size());
    std::memcpy(copy, content.data(), content.size());
    // The final 1 hands the copy to the source, which frees it when it is released.
    zip_source_t* source = zip_source_buffer(archive, copy, content.size(), 1);
    if (source == nullptr || zip_file_add(archive, name, source, ZIP_FL_OVERWRITE) < 0) {
        // The archive owns the source only once zip_file_add succeeds, so until then it is freed
        // here; a null source is accepted.
        zip_source_free(source);
        throw std::runtime_error(std::string("cannot add ") + name + " to the test document");
    }
}

}  // namespace

void write_docx(const std::filesystem::path& path, const std::vector<std::string>& paragraphs) {
    std::string body;
    // Without xml:space="preserve", Word may drop spaces at the ends of a paragraph.
    for (const std::string& paragraph : paragraphs)
        body +=
            "<w:p><w:r><w:t xml:space=\"preserve\">" + escape_xml(paragraph) + "</w:t></w:r></w:p>";

    std::filesystem::remove(path);
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr)
        throw std::runtime_error("cannot create " + path.string());
    try {
        add_entry(archive, "[Content_Types].xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                  "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                  "<Default Extension=\"rels\" "
                  "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                  "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                  "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
                  "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
                  "</Types>");
        // The target must match the name of the entry added below, since readers find the body
        // through this relationship.
        add_entry(archive, "_rels/.rels",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                  "<Relationships "
                  "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                  "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/"
                  "officeDocument/2006/relationships/officeDocument\" "
                  "Target=\"word/document.xml\"/></Relationships>");
        add_entry(archive, "word/document.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                  "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/"
                  "2006/main\"><w:body>" +
                      body + "</w:body></w:document>");
    } catch (...) {
        // Frees the archive without writing the entries queued so far.
        zip_discard(archive);
        throw;
    }
    if (zip_close(archive) < 0) {
        // A failed zip_close leaves the archive open, so it still has to be released.
        zip_discard(archive);
        throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace e2e
