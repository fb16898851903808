// The office suite that saves a Word document as PDF: the first strategy of the conversion. One
// small interface, with one implementation per platform in a file of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace pdf_processor {

// The office suite did not leave a PDF: it is missing, did not start, did not finish in time, or
// wrote nothing. Spanish text.
class OfficeConversionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class OfficeConverter {
  public:
    virtual ~OfficeConverter() = default;
    // Saves the document as a PDF at output_pdf, replacing a file of that name. Throws
    // OfficeConversionError (or any error) when no non-empty PDF is there afterwards.
    virtual void convert(const std::filesystem::path& document,
                         const std::filesystem::path& output_pdf) = 0;
};

// LibreOffice headless (`soffice --convert-to pdf`), run with an argument list and a time
// limit after which it is killed with its children.
class LibreOfficeConverter : public OfficeConverter {
  public:
    // profile_dir: a LibreOffice profile only this converter uses, kept between calls (fast);
    // the caller makes sure no two conversions share it at once. Without it, each call uses the
    // per-user profile when it is free and a new temporary one otherwise. Throws nothing; convert
    // throws OfficeConversionError.
    explicit LibreOfficeConverter(std::optional<std::filesystem::path> profile_dir = std::nullopt,
                                  std::chrono::milliseconds time_limit = std::chrono::seconds(120),
                                  std::string program = "soffice");
    void convert(const std::filesystem::path& document,
                 const std::filesystem::path& output_pdf) override;

  private:
    void run(const std::filesystem::path& document, const std::filesystem::path& output_pdf,
             const std::filesystem::path& profile);

    std::optional<std::filesystem::path> profile_dir_;
    std::chrono::milliseconds time_limit_;
    std::string program_;
};

// The platform's office converter: LibreOffice on Linux. Throws nothing.
std::shared_ptr<OfficeConverter> make_platform_office_converter();

// The office strategy that convert_word_to_pdf tries first; null switches it off. Starts as
// the platform's converter. Safe to call from any thread; both throw nothing.
std::shared_ptr<OfficeConverter> office_converter();
void set_office_converter(std::shared_ptr<OfficeConverter> converter);

}  // namespace pdf_processor
