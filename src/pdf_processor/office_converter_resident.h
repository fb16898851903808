// A LibreOffice kept running beside the program and driven over UNO: after its start (a few
// seconds, in the background) a document converts in a fraction of a second.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "pdf_processor/office_converter.h"

namespace pdf_processor {

struct ResidentOfficeOptions {
    // The folder that holds the office's profiles (one per running program, each guarded by a
    // lock and kept between starts). Empty: the per-user cache folder.
    std::filesystem::path profiles_dir;
    // Longest a conversion may take before the office is killed and started again.
    std::chrono::milliseconds time_limit = std::chrono::seconds(120);
    // Longest a start may take, and so the longest a conversion waits for the office to be up.
    std::chrono::milliseconds start_limit = std::chrono::seconds(60);
    // Unused for this long, the office is closed; the next conversion starts it again.
    std::chrono::milliseconds idle_limit = std::chrono::minutes(10);
    // The office is started afresh after this many conversions or when it holds more memory.
    int max_conversions = 300;
    std::size_t max_memory_bytes = std::size_t{900} << 20;
};

// One office process per converter, started on the first warm_up() or convert(). It runs in
// its own process group and is killed by the kernel when this program ends in any way. The
// office's calls run on one thread of the converter, one at a time; convert() may come from
// any thread and waits for its turn.
class ResidentOfficeConverter : public OfficeConverter {
  public:
    explicit ResidentOfficeConverter(ResidentOfficeOptions options = {});
    // Closes the office and waits for it to end.
    ~ResidentOfficeConverter() override;
    ResidentOfficeConverter(const ResidentOfficeConverter&) = delete;
    ResidentOfficeConverter& operator=(const ResidentOfficeConverter&) = delete;

    void convert(const std::filesystem::path& document,
                 const std::filesystem::path& output_pdf) override;
    void warm_up() override;

    // Waits until the office accepts conversions; false when it failed to start or time ran out.
    bool wait_until_ready(std::chrono::milliseconds timeout);
    // The office's process id while it runs.
    std::optional<int> process_id() const;
    // The profile folder in use, once the office has been started.
    std::optional<std::filesystem::path> profile_dir() const;
    // Conversions done by the office since this converter was made.
    int conversions() const;
    // Times the office was started (and connected) since this converter was made: 1 after a
    // long session in which it never crashed, hung or wore out.
    int starts() const;

  private:
    std::unique_ptr<class ResidentOffice> office_;
};

// Removes the sockets of this program's office pipes (OSL_PIPE_<uid>_selloria-office-<instance
// id>-<n>) whose program instance no longer runs: the office makes them in folder whatever
// TMPDIR says, and one killed leaves its socket behind. Returns how many were removed. Called
// once by the first start of a resident office. Throws nothing.
int remove_stale_office_pipes(const std::filesystem::path& folder = "/tmp");

}  // namespace pdf_processor
