// The SHA-256 of a file's or a text's bytes, as the register keeps it (lower-case hex).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace issuing {

// nullopt when the file cannot be read. Throws nothing but std::bad_alloc.
std::optional<std::string> file_sha256(const std::filesystem::path& path);
std::string sha256_hex(std::string_view bytes);

}  // namespace issuing
