// What a file handed in as a Word document really is, told from its first bytes and, for an OLE
// compound file, from the names of its streams. The office strategies pick their import filter
// by it, and a document that no strategy could convert gets a reason the user can act on.
#pragma once

#include <filesystem>
#include <string>

namespace pdf_processor {

enum class WordFileKind {
    docx,                // a zip package with a Word document part
    password_protected,  // an OLE file with an "EncryptedPackage" stream (a .docx behind a
                         // password), or a Word 97-2003 document marked as encrypted
    legacy_doc,  // a Word 97-2003 binary document (an OLE file with a "WordDocument" stream)
    damaged,     // starts as a zip or OLE file but its structure cannot be read
    not_word,    // anything else: empty, plain text, a spreadsheet, another program's file
    unreadable,  // the file cannot be opened or read
};

WordFileKind word_file_kind(const std::filesystem::path& file);

// What the office suite made of a document it did not convert.
enum class OfficeOutcome {
    missing,  // no office suite here (or none is used)
    refused,  // it read the file and refused it: damaged, or not what its kind says
    failed,   // it crashed, hung or wrote nothing
};

// The sentence a user sees when no strategy could convert a file of this kind; empty for docx
// and unreadable, where the DOCX converter's own error says more.
std::string unconvertible_reason(WordFileKind kind, OfficeOutcome office);

}  // namespace pdf_processor
