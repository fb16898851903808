// The office suite that saves a Word document as PDF: the first strategy of the conversion. One
// small interface, with one implementation per platform in a file of its own, chosen in CMake.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pdf_processor {

// The office suite did not leave a PDF: it is missing, did not start, did not finish in time, or
// wrote nothing. Spanish text.
class OfficeConversionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// No office suite is installed here (its program cannot be found).
class OfficeMissingError : public OfficeConversionError {
  public:
    using OfficeConversionError::OfficeConversionError;
};

// The office suite works but refused this document: it is empty, protected by a password, or
// the suite could not read it with any import filter, its type detection's choice included.
// Another office strategy would refuse it too.
class DocumentRejectedError : public OfficeConversionError {
  public:
    using OfficeConversionError::OfficeConversionError;
};

// The office suite asked for the document's password.
class DocumentProtectedError : public DocumentRejectedError {
  public:
    using DocumentRejectedError::DocumentRejectedError;
};

// The offices were cancelled (cancel_office): the program is ending, and no other strategy is
// tried.
class OfficeCancelledError : public OfficeConversionError {
  public:
    using OfficeConversionError::OfficeConversionError;
};

class OfficeConverter {
  public:
    virtual ~OfficeConverter() = default;
    // Saves the document as a PDF at output_pdf, replacing a file of that name. Throws
    // OfficeConversionError (or any error) when no non-empty PDF is there afterwards.
    virtual void convert(const std::filesystem::path& document,
                         const std::filesystem::path& output_pdf) = 0;
    // Gets ready for a first conversion in the background, for converters that keep the office
    // running; returns at once.
    virtual void warm_up() {}
};

// Tries each converter in turn and throws the last one's error when all of them fail. A
// DocumentRejectedError ends the tries at once: the next converter would read the file the same
// way and refuse it too. Every other failure (a crash, a hang, no PDF written, a file the first
// converter does not take) goes on to the next one, which may succeed where it failed.
class OfficeConverterChain : public OfficeConverter {
  public:
    explicit OfficeConverterChain(std::vector<std::shared_ptr<OfficeConverter>> converters);
    void convert(const std::filesystem::path& document,
                 const std::filesystem::path& output_pdf) override;
    void warm_up() override;
    const std::vector<std::shared_ptr<OfficeConverter>>& converters() const { return converters_; }

  private:
    std::vector<std::shared_ptr<OfficeConverter>> converters_;
};

// LibreOffice headless started for one document (`soffice --convert-to pdf`), run with an
// argument list and a time limit after which it is killed with its children.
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

// The platform's office converter. On Linux: the resident LibreOffice
// (office_converter_resident.h), then LibreOffice started for the one document. Throws nothing
// but std::system_error when the resident office's threads cannot be started.
std::shared_ptr<OfficeConverter> make_platform_office_converter();

// The office strategy that convert_word_to_pdf tries first; null switches it off. Starts as
// the platform's converter. Safe to call from any thread; both throw nothing.
std::shared_ptr<OfficeConverter> office_converter();
void set_office_converter(std::shared_ptr<OfficeConverter> converter);

// Warms up the current office strategy (see OfficeConverter::warm_up); returns at once.
void warm_up_office();

// For a program that is ending (the command line's Ctrl+C): kills every office this program
// runs, the one still starting included, and from then on every conversion fails at once with
// OfficeCancelledError instead of starting an office. Async-signal-safe: a signal handler may
// call it.
void cancel_office() noexcept;
// Whether cancel_office was called.
bool office_cancelled() noexcept;

}  // namespace pdf_processor
