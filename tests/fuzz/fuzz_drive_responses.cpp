// The parsers of Google's token endpoint and Drive API answers on arbitrary text: never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "drive_service/wire_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    drive_service::parse_token_answer(text);
    drive_service::parse_oauth_error(text);
    drive_service::parse_api_error_reason(text);
    drive_service::parse_files_list(text);
    drive_service::parse_file_id(text);
    drive_service::parse_permission_list(text);
    drive_service::parse_generated_id(text);
    drive_service::parse_stored_content(text);
    drive_service::parse_utc(text);
    drive_service::is_trusted_endpoint(text);
    return 0;
}
