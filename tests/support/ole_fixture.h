// Small OLE compound files (the container of Word 97-2003 documents and of password-protected
// Word 2007 documents) built by the tests themselves: version 3, 512-byte sectors, one
// allocation sector, one directory sector, every stream in regular sectors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ole_fixture {

inline void put16(std::string& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<char>(value & 0xff);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

inline void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
    put16(bytes, at, static_cast<std::uint16_t>(value & 0xffff));
    put16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

// The bytes of a compound file holding the given streams (name, content), at most three.
inline std::string compound_file(const std::vector<std::pair<std::string, std::string>>& streams) {
    constexpr std::uint32_t FREE = 0xffffffff, END = 0xfffffffe, FAT_SECTOR = 0xfffffffd;
    if (streams.size() > 3)
        throw std::invalid_argument("at most three streams");
    std::string header(512, '\0');
    header.replace(0, 8, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8);
    put16(header, 0x18, 0x3e);
    put16(header, 0x1a, 3);
    put16(header, 0x1c, 0xfffe);
    put16(header, 0x1e, 9);
    put16(header, 0x20, 6);
    put32(header, 0x2c, 1);  // allocation sectors
    put32(header, 0x30, 1);  // first directory sector
    put32(header, 0x38, 4096);
    put32(header, 0x3c, END);  // no mini allocation table
    put32(header, 0x44, END);  // no further sector list
    for (std::size_t index = 0; index < 109; ++index)
        put32(header, 0x4c + 4 * index, index == 0 ? 0 : FREE);

    std::vector<std::uint32_t> fat = {FAT_SECTOR, END};
    std::string data;
    std::string directory(512, '\0');
    const auto entry = [&](std::size_t index, const std::string& name, std::uint8_t type,
                           std::uint32_t start, std::uint32_t size, std::uint32_t right,
                           std::uint32_t child) {
        const std::size_t at = index * 128;
        for (std::size_t i = 0; i < name.size(); ++i)
            put16(directory, at + 2 * i, static_cast<std::uint8_t>(name[i]));
        put16(directory, at + 0x40, static_cast<std::uint16_t>(2 * (name.size() + 1)));
        directory[at + 0x42] = static_cast<char>(type);
        directory[at + 0x43] = 1;  // black
        put32(directory, at + 0x44, FREE);
        put32(directory, at + 0x48, right);
        put32(directory, at + 0x4c, child);
        put32(directory, at + 0x74, start);
        put32(directory, at + 0x78, size);
    };
    entry(0, "Root Entry", 5, END, 0, FREE, streams.empty() ? FREE : 1);
    for (std::size_t index = 0; index < streams.size(); ++index) {
        const auto& [name, content] = streams[index];
        const auto sectors = static_cast<std::uint32_t>((content.size() + 511) / 512);
        const auto start = static_cast<std::uint32_t>(fat.size());
        for (std::uint32_t sector = 0; sector < sectors; ++sector)
            fat.push_back(sector + 1 == sectors ? END : start + sector + 1);
        std::string padded = content;
        padded.resize(sectors * 512, '\0');
        data += padded;
        const std::uint32_t next =
            index + 1 < streams.size() ? static_cast<std::uint32_t>(index + 2) : FREE;
        entry(index + 1, name, 2, sectors == 0 ? END : start,
              static_cast<std::uint32_t>(content.size()), next, FREE);
    }
    if (fat.size() > 128)
        throw std::invalid_argument("streams too large");
    std::string fat_sector(512, '\0');
    for (std::size_t index = 0; index < 128; ++index)
        put32(fat_sector, 4 * index, index < fat.size() ? fat[index] : FREE);
    return header + fat_sector + directory + data;
}

// The start of a Word 97-2003 "WordDocument" stream (its file information block), 4096 bytes so
// that it lies in regular sectors; encrypted sets the flag that marks a password-protected one.
inline std::string word_document_stream(bool encrypted) {
    std::string stream(4096, '\0');
    put16(stream, 0, 0xa5ec);
    put16(stream, 2, 0xc1);
    put16(stream, 0x0a, encrypted ? 0x0100 : 0);
    return stream;
}

inline void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
    if (!file)
        throw std::runtime_error("cannot write " + path.string());
}

}  // namespace ole_fixture
