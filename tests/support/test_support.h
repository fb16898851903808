// Helpers shared by the test programs: temporary folders, running external tools, and reading
// PDFs from the outside as a reader would (pdftotext, pdftoppm + zbarimg).
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// A new empty folder, removed with everything in it when the object goes.
class TemporaryDirectory {
  public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

struct CommandResult {
    int exit_code = -1;  // -1 when the program could not start or timed out
    std::string output;  // standard output
    std::string error;   // standard error
};

// Runs a program with an argument list (no shell) and waits for it.
CommandResult run_command(const std::vector<std::string>& arguments,
                          std::chrono::milliseconds timeout = std::chrono::seconds(120));

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// The text of a PDF as pdftotext extracts it.
std::string pdf_text(const std::filesystem::path& pdf, const std::string& password = "");

// The number of pages pdfinfo reports, or 0 when it cannot read the file.
int pdf_page_count(const std::filesystem::path& pdf);

// Renders one page (1-based) at 300 dpi and returns every QR code zbarimg decodes on it.
std::vector<std::string> decode_qr_codes(const std::filesystem::path& pdf,
                                         const std::string& password = "", int page = 1);

// Writes a plain PDF with one page per media box {x0, y0, x1, y1}; page n shows "Pagina n".
void make_test_pdf(const std::filesystem::path& path,
                   const std::vector<std::array<double, 4>>& media_boxes);

// The ids of running processes (zombies left out) whose command line contains text: the
// office processes that use a given profile folder, for example.
std::vector<int> processes_with_argument(const std::string& text);

// The shared corpus of Word documents written by others, or an empty path when it is absent.
std::filesystem::path corpus_dir();
// tests/data
std::filesystem::path test_data_dir();

}  // namespace test_support
