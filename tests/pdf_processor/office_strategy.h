// The office strategy of the Word conversion replaced for a test's duration.
#pragma once

#include <memory>
#include <utility>

#include "pdf_processor/office_converter.h"

namespace pdf_processor_test {

// Installs an office strategy (or none) for the lifetime of the object, then restores the
// previous one.
class OfficeStrategy {
  public:
    explicit OfficeStrategy(std::shared_ptr<pdf_processor::OfficeConverter> converter)
        : previous_(pdf_processor::office_converter()) {
        pdf_processor::set_office_converter(std::move(converter));
    }
    ~OfficeStrategy() { pdf_processor::set_office_converter(previous_); }
    OfficeStrategy(const OfficeStrategy&) = delete;
    OfficeStrategy& operator=(const OfficeStrategy&) = delete;

  private:
    std::shared_ptr<pdf_processor::OfficeConverter> previous_;
};

}  // namespace pdf_processor_test
