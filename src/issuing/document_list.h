// The document list: a CSV file naming Word documents and their passwords (and optionally the
// issuer), as a spreadsheet saves it. Read the same way by the queue window and `selloria
// emitir --lista`. Errors name a row by its line number and its document column only: a field
// that may be a password is never quoted.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "issuing/list_records.h"

namespace issuing {

// The list cannot be used at all: what() is Spanish text naming the list (and the line).
class ListError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One document of a list file. line: where its record starts (the header is line 1).
struct ListEntry {
    int line = 0;
    std::string document_text;       // as the list writes it; empty when the row cannot say
    std::filesystem::path document;  // relative paths resolved against the list's folder
    std::string password;            // trimmed; empty when the entry has an error
    std::string company;             // trimmed; default_company when the list gives none
    std::string expires_on;          // trimmed; default_expiry when the list gives none
    std::string error;               // Spanish, with the line number; the entry is not issued
};

// Reads a list: the header documento,contrasena[,empresa][,vence] in any order and case
// ("contraseña" too), fields separated by ',' or ';' (whichever the header line uses), RFC 4180
// quoting, UTF-8 with or without a byte-order mark, or Windows-1252 when the bytes are not UTF-8.
// Blank lines are skipped. A record that does not parse, lacks a document, names a document that is
// not a file, has a bad password or an expiry date the engine refuses becomes an entry with an
// error; the others are still issued. Throws ListError when the file cannot be read, its header is
// wrong or it names no document.
std::vector<ListEntry> read_document_list(const std::filesystem::path& list_file,
                                          const std::string& default_company,
                                          const std::string& default_expiry = {});

// The name a front shows for an entry: its document as written, or "linea N".
std::string entry_name(const ListEntry& entry);

}  // namespace issuing
