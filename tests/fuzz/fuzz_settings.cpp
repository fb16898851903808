// The settings loader on arbitrary file contents: it must never crash, and whatever record it
// reads must write out and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const config::Settings settings = config::parse_settings(text);
    const std::string written = config::serialize_settings(settings);
    if (config::parse_settings(written) != settings)
        std::abort();
    if (config::serialize_settings(config::parse_settings(written)) != written)
        std::abort();
    return 0;
}
