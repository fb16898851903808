/*
 * Turns the text of a CSV list into entries ready to issue. The file is read whole as bytes,
 * converted to UTF-8 and split with the separator its first line suggests, and the header is
 * mapped to column positions before a row is looked at. A problem with the file or its header
 * throws ListError, while a problem with one row stays in that row's entry, so the other rows
 * remain usable.
 */
#include "issuing/document_list.h"

#include <QString>
#include <fstream>
#include <iterator>
#include <optional>

#include "config/files.h"
#include "issuing/expiry.h"
#include "issuing/password_rule.h"

namespace issuing {

namespace fs = std::filesystem;

namespace {

const std::string HEADER_HINT = "documento,contrasena[,empresa][,vence]";

// Goes through QString so that Unicode white space is trimmed too, not just ASCII blanks.
std::string trimmed(const std::string& text) {
    return QString::fromStdString(text).trimmed().toStdString();
}

// QString lowers by Unicode rules, so "CONTRASEÑA" matches as well; a byte by byte lowering would
// leave the two UTF-8 bytes of the Ñ as they are.
std::string lower_trimmed(const std::string& text) {
    return QString::fromStdString(text).trimmed().toLower().toStdString();
}

std::string read_whole(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error))
        throw ListError("No se encontro la lista: " + file.string());
    std::ifstream input(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    // A file that cannot be opened leaves the stream failed without reaching its end, and is
    // reported here instead of passing for an empty list.
    if (!input && !input.eof())
        throw ListError("No se pudo leer la lista: " + file.string());
    return text;
}

// "Problem (where)." from "Problem."
std::string placed(std::string problem, const std::string& where) {
    // The final full stop moves behind the place: "Clave corta." with "linea 3 de lista.csv" gives
    // "Clave corta (linea 3 de lista.csv)."
    if (!problem.empty() && problem.back() == '.')
        problem.pop_back();
    return problem + " (" + where + ").";
}

// The number returned is an index into the columns array of read_document_list, so both must keep
// the same order.
std::optional<int> known_column(const std::string& name) {
    const std::string lower = lower_trimmed(name);
    if (lower == "documento")
        return 0;
    if (lower == "contrasena" || lower == "contraseña")
        return 1;
    if (lower == "empresa")
        return 2;
    if (lower == "vence")
        return 3;
    return std::nullopt;
}

}  // namespace

std::string entry_name(const ListEntry& entry) {
    return entry.document_text.empty() ? "linea " + std::to_string(entry.line)
                                       : entry.document_text;
}

std::vector<ListEntry> read_document_list(const fs::path& list_file,
                                          const std::string& default_company,
                                          const std::string& default_expiry) {
    const std::string text = list_text_as_utf8(read_whole(list_file));
    const std::string list_name = list_file.filename().string();
    // Without a line break find returns npos and substr takes the whole text, so a list of a
    // single line still works.
    const char separator = detect_separator(text.substr(0, text.find('\n')));
    std::vector<CsvRecord> records = parse_csv(text, separator);
    if (records.empty() || !records.front().error.empty()) {
        throw ListError("La lista " + list_name + " debe empezar con la cabecera " + HEADER_HINT +
                        ".");
    }
    const std::vector<std::string>& header = records.front().fields;
    // A first line without any of the column names is a record, not a header: none of its
    // fields is quoted (one may be a password).
    bool any_known = false;
    for (const std::string& name : header)
        any_known = any_known || known_column(name).has_value();
    if (!any_known) {
        throw ListError("La lista " + list_name + ", linea 1: falta la cabecera " + HEADER_HINT +
                        ".");
    }
    // Position of each known column in the header, or -1 when absent: "contrasena;documento" gives
    // {1, 0, -1, -1}.
    int columns[4] = {-1, -1, -1, -1};  // documento, contrasena, empresa, vence
    for (std::size_t column = 0; column < header.size(); ++column) {
        const std::optional<int> known = known_column(header[column]);
        // An unknown name and a repeated one are refused alike; accepting a repeat would silently
        // let the later column replace the earlier.
        if (!known || columns[*known] != -1) {
            throw ListError("La lista " + list_name + ", linea 1: la columna \"" +
                            trimmed(header[column]) + "\" no se esperaba; la cabecera es " +
                            HEADER_HINT + ".");
        }
        columns[*known] = int(column);
    }
    const int document_column = columns[0], password_column = columns[1],
              company_column = columns[2], expiry_column = columns[3];
    if (document_column < 0 || password_column < 0) {
        throw ListError("La lista " + list_name +
                        ", linea 1: la cabecera debe tener las columnas documento y contrasena.");
    }

    // Made absolute first, so that relative document names resolve to full paths even when the
    // list itself was given by a relative path.
    const fs::path folder = fs::absolute(list_file).parent_path();
    std::vector<ListEntry> entries;
    for (std::size_t r = 1; r < records.size(); ++r) {
        const CsvRecord& record = records[r];
        // Such a line parses as one empty field. The header has at least two columns by now, so no
        // valid row is lost here.
        if (record.error.empty() && record.fields.size() == 1 && trimmed(record.fields[0]).empty())
            continue;  // a blank line
        ListEntry entry;
        entry.line = record.line;
        const std::string where = "linea " + std::to_string(record.line) + " de " + list_name;
        if (!record.error.empty()) {
            // Tested before the field count, since the fields of a record that did not parse mean
            // nothing.
            entry.error = "La " + where + " no se puede leer: " + record.error + ".";
        } else if (record.fields.size() != header.size()) {
            // Which field is the document is unknown here: the row is named by its line only.
            entry.error = "La " + where + " tiene " + std::to_string(record.fields.size()) +
                          " campos; la cabecera tiene " + std::to_string(header.size()) + ".";
        } else {
            entry.document_text = trimmed(record.fields[std::size_t(document_column)]);
            entry.password = trimmed(record.fields[std::size_t(password_column)]);
            entry.company = company_column < 0
                                ? default_company
                                : trimmed(record.fields[std::size_t(company_column)]);
            // An empty cell counts like a missing column: both take the default. The expiry date
            // below follows the same rule.
            if (entry.company.empty())
                entry.company = default_company;
            entry.expires_on = expiry_column < 0
                                   ? std::string()
                                   : trimmed(record.fields[std::size_t(expiry_column)]);
            if (entry.expires_on.empty())
                entry.expires_on = default_expiry;
            if (!entry.document_text.empty()) {
                const fs::path named = config::utf8_path(entry.document_text);
                entry.document = named.is_absolute() ? named : folder / named;
            }
            // With an error code, a path that cannot be examined counts as not being a file
            // instead of throwing and losing the whole list.
            std::error_code ignored;
            if (entry.document_text.empty()) {
                entry.error = "La " + where + " no nombra un documento.";
            } else if (!fs::is_regular_file(entry.document, ignored)) {
                entry.error =
                    "No se encontro el documento " + entry.document_text + " (" + where + ").";
            } else if (const std::string problem = password_problem(entry.password);
                       !problem.empty()) {
                entry.error = placed(problem, where);
            } else if (const std::string late = expiry_problem(entry.expires_on); !late.empty()) {
                entry.error = placed(late, where);
            }
        }
        // No password travels on with an entry that will not be issued.
        if (!entry.error.empty())
            entry.password.clear();
        entries.push_back(std::move(entry));
    }
    // Rows with errors count as entries, so this is reached only when nothing but blank lines
    // follows the header.
    if (entries.empty())
        throw ListError("La lista " + list_name + " no nombra ningun documento.");
    return entries;
}

}  // namespace issuing
