// The package of a Word document: the zip it is read from, within the limits of DocxLimits,
// its XML parts (with the nesting bounded) and the relationships between parts. Internal to the
// DOCX converter.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "pdf_processor/docx_to_html.h"

struct zip;

namespace pdf_processor::docx {

inline const char* const NOT_DOCX = "El archivo no es un documento de Word (.docx) valido.";

struct Relationship {
    std::string type;  // last path segment of the relationship type
    std::string target;
    bool external = false;
};
using Relationships = std::map<std::string, Relationship>;  // by relationship id

// The folder of a part, with its trailing slash ("word/" for "word/document.xml").
std::string folder_of(const std::string& part);
// A relationship target, relative to the part's folder or absolute, as a zip entry name.
std::string resolve_target(const std::string& part, const std::string& target);

class Package {
  public:
    // Opens the zip in bytes, which must outlive the package. Throws ConversionError for
    // something that is not a zip or has more entries than limits allow.
    Package(std::string_view bytes, const DocxLimits& limits);
    ~Package();
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    // The part's bytes, or nothing when the package has no such part. Throws ConversionError
    // for a damaged entry, or when the part or all parts read so far pass the size limits.
    std::optional<std::string> read(const std::string& name);

    // Parses the part into document; false when there is no such part. Throws ConversionError
    // for XML that is not well formed or nests deeper than the limit.
    bool load_part(pugi::xml_document& document, const std::string& part);

    // The relationships of a part ("" for the package's own), targets resolved to entry names.
    Relationships load_relationships(const std::string& part);

  private:
    const DocxLimits& limits_;
    zip* archive_ = nullptr;
    std::uint64_t total_read_ = 0;
};

}  // namespace pdf_processor::docx
