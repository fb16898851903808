// The output folder's two PDFs of an issued document: names that never take the place of an
// earlier issue's files, and a placement of the pair that is whole or nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "history/history.h"

namespace issuing {

struct OutputNames {
    std::filesystem::path final_pdf;
    std::filesystem::path printable_pdf;
};

// A file of the output folder cannot be written; what() is Spanish text for the user, naming
// a full disk as "el disco esta lleno".
class OutputError : public std::runtime_error {
  public:
    OutputError(const std::string& text, bool disk_full)
        : std::runtime_error(text), disk_full(disk_full) {}

    bool disk_full;
};

// "<base>_final.pdf" and "<base>_para_imprimir.pdf" in folder while both are free, else the
// first free "<base> (2)_final.pdf" / "<base> (2)_para_imprimir.pdf", "<base> (3)...". A name is
// taken when a file (or anything) of that name exists in folder, or a row of `rows` names it
// whose pair was placed (an issued row) or may still be (a run under way in a living program):
// a run that failed never holds a name.
OutputNames choose_output_names(const std::filesystem::path& folder, const std::string& base,
                                const std::vector<history::IssuedDocument>& rows);

// Puts one finished file at target, whole, never replacing what is there. Throws OutputError.
using FilePlacer =
    std::function<void(const std::filesystem::path& source, const std::filesystem::path& target)>;

// The placer of every later place_pair; an empty function restores the real one (a rename that
// refuses to replace, or a copy under a hidden name renamed the same way across file systems).
// For tests that make a placement fail.
void set_file_placer(FilePlacer placer);

// Places both staged files at their names. When the second cannot be placed, the first is
// removed again: the folder holds both or neither. Throws OutputError.
void place_pair(const std::filesystem::path& staged_final,
                const std::filesystem::path& staged_printable, const OutputNames& names);

// The Spanish text of a file that could not be saved in the output folder, by its errno.
std::string output_failure_text(const std::filesystem::path& target, int error_number);

}  // namespace issuing
