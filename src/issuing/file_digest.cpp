/*
 * Computes SHA-256 digests as hex text, reading files in blocks of 64 KiB so that a large one is
 * never held whole in memory.
 */
#include "issuing/file_digest.h"

#include <QCryptographicHash>
#include <fstream>
#include <vector>

namespace issuing {

std::optional<std::string> file_sha256(const std::filesystem::path& path) {
    // Opened by the path itself: a name whose bytes are no valid text opens as well.
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::vector<char> block(1 << 16);
    while (file) {
        file.read(block.data(), static_cast<std::streamsize>(block.size()));
        // The last block is usually short: 100000 bytes arrive as 65536 and then 34464, and
        // gcount() keeps leftover bytes out.
        hash.addData(QByteArrayView(block.data(), static_cast<qsizetype>(file.gcount())));
    }
    // A read error also ends the loop, and a digest of part of the file must not pass for the
    // whole.
    if (!file.eof())
        return std::nullopt;
    return hash.result().toHex().toStdString();
}

std::string sha256_hex(std::string_view bytes) {
    return QCryptographicHash::hash(
               QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
               QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

}  // namespace issuing
