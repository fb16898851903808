// The resident office's UNO session: the connection to the office over its pipe, and the calls
// that save a document as a PDF through it. Its calls block; the resident office's watchdog
// kills the office when one outlives its limit, which makes the call fail at once. Inside the
// resident office only (office_converter_resident.cpp).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace pdf_processor {

// A call into the office failed because the office is gone (killed, crashed, or its connection
// broke); the document itself may be fine.
struct OfficeLost {};

class UnoSession {
  public:
    UnoSession();
    ~UnoSession();
    UnoSession(const UnoSession&) = delete;
    UnoSession& operator=(const UnoSession&) = delete;

    enum class Connection { made, not_yet, failed };
    // One try to reach the office that accepts on the named pipe: made, not_yet while nothing
    // answers there, failed when the office answered wrongly.
    Connection connect(const std::string& pipe_name);
    bool connected() const;
    // Forgets the connection (the office was killed or has ended). Throws nothing.
    void clear() noexcept;
    // Asks the office to end; the connection closes as it does. Throws nothing.
    void terminate() noexcept;
    // Whether the office still answers a call. Throws nothing.
    bool answers() noexcept;

    // The calls of one conversion are over (for the watchdog), and whether the office is gone
    // after a call failed: the caller's side of the watchdog.
    struct Watch {
        std::function<void()> calls_ended;
        std::function<bool()> office_gone;
    };
    // Saves copy as a PDF at pdf: read with the import filter named (or the office's type
    // detection when it is null or refuses the file), file-name fields showing the name only.
    // Calls watch.calls_ended once the office's calls are over, in every outcome. Throws
    // DocumentProtectedError or DocumentRejectedError when the office refuses the document,
    // OfficeLost when watch.office_gone says so after a failed call, OfficeConversionError
    // otherwise.
    void convert(const std::filesystem::path& copy, const std::filesystem::path& pdf,
                 const char* filter, const Watch& watch);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pdf_processor
