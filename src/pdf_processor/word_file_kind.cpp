/*
 * Classifies a file by its content and words the reason shown when it cannot be converted. The
 * first eight bytes choose the path: a zip signature leads to a lookup of part names through
 * libzip, the OLE signature to a parse of the allocation table and directory, and anything else is
 * not_word. The OLE reader loads the table before the directory, whose sectors are chained through
 * it, and keeps both for later stream lookups. A structure that contradicts itself or the file's
 * size throws DamagedFile, which word_file_kind turns into a result.
 */
#include "pdf_processor/word_file_kind.h"

#include <zip.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace pdf_processor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view OLE_SIGNATURE("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8);
constexpr std::uint32_t END_OF_CHAIN = 0xfffffffe;
// Larger values are marks (end of chain, unused) and must not be turned into file offsets.
constexpr std::uint32_t LAST_REGULAR_SECTOR = 0xfffffffa;
// A stream of 4095 bytes lives in small blocks, one of 4096 in sectors of its own.
constexpr std::uint64_t MINI_STREAM_CUTOFF = 4096;
constexpr std::uint16_t WORD_SIGNATURE = 0xa5ec;
constexpr std::uint16_t WORD_ENCRYPTED_FLAG = 0x0100;

// Thrown from any depth of the OLE parse and caught in word_file_kind, so it does not leave this
// file.
struct DamagedFile {};

std::uint16_t u16(std::string_view bytes, std::size_t at) {
    if (at + 2 > bytes.size())
        throw DamagedFile{};
    // Little-endian: the bytes ec a5 give 0xa5ec. Without the unsigned char casts, a byte of 0x80
    // or more would be sign-extended where char is signed and spoil the upper bits.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t u32(std::string_view bytes, std::size_t at) {
    return u16(bytes, at) | static_cast<std::uint32_t>(u16(bytes, at + 2)) << 16;
}

char16_t ascii_upper(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// OLE compares entry names without regard to case: "worddocument" is the WordDocument stream.
// The names looked for are ASCII, so folding ASCII letters is enough.
bool same_entry_name(std::u16string_view stored, std::u16string_view wanted) {
    if (stored.size() != wanted.size())
        return false;
    for (std::size_t at = 0; at < stored.size(); ++at) {
        if (ascii_upper(stored[at]) != ascii_upper(wanted[at]))
            return false;
    }
    return true;
}

// An OLE compound file read as far as its directory: the names of its streams and, for the one
// that matters to Word, the first bytes of its content.
class CompoundFile {
  public:
    // The order matters: the file size bounds every read_at, the sector size is needed to locate
    // any sector, and the directory chain is followed through the table. A shift of 9 means
    // 512-byte sectors, 12 means 4096. A file shorter than the 512-byte header counts as damaged.
    explicit CompoundFile(std::ifstream& file) : file_(file) {
        file_.seekg(0, std::ios::end);
        file_size_ = static_cast<std::uint64_t>(file_.tellg());
        const std::string header = read_at(0, 512);
        const std::uint16_t shift = u16(header, 0x1e);
        if (shift != 9 && shift != 12)
            throw DamagedFile{};
        sector_size_ = std::size_t{1} << shift;
        read_fat(header);
        read_directory(u32(header, 0x30));
    }

    bool has_stream(std::u16string_view name) const {
        for (const Entry& entry : entries_) {
            if (same_entry_name(entry.name, name))
                return true;
        }
        return false;
    }

    // The first bytes of a stream (no more than one small-stream block: 64), or nothing when
    // there is no such stream or it is shorter.
    std::optional<std::string> stream_start(std::u16string_view name, std::size_t count) {
        for (const Entry& entry : entries_) {
            if (!same_entry_name(entry.name, name) || entry.size < count ||
                entry.start > LAST_REGULAR_SECTOR)
                continue;
            // The bytes asked for fit in the first sector, so the chain need not be followed.
            if (entry.size >= MINI_STREAM_CUTOFF)
                return read_at(sector_offset(entry.start), count);
            // A small stream lives in 64-byte blocks inside the root entry's own stream.
            const std::uint64_t offset = std::uint64_t{entry.start} * 64;
            // A chain without repeats has no more links than the table has entries; this also
            // bounds the loop below when the table runs in a circle.
            if (offset / sector_size_ >= fat_.size())
                throw DamagedFile{};
            // The root is the first entry of the directory. For start 20 the offset is 1280: with
            // 512-byte sectors that is two hops along the root's chain, then 256 bytes into the
            // sector reached.
            std::uint32_t sector = entries_.front().start;
            for (std::uint64_t hop = 0; hop < offset / sector_size_; ++hop) {
                if (sector >= fat_.size())
                    throw DamagedFile{};
                sector = fat_[sector];
            }
            // The chain may have ended exactly here, or the root may have no stream at all: the
            // value is then a mark, not a sector.
            if (sector > LAST_REGULAR_SECTOR)
                throw DamagedFile{};
            return read_at(sector_offset(sector) + offset % sector_size_, count);
        }
        return std::nullopt;
    }

  private:
    struct Entry {
        std::u16string name;
        std::uint32_t start = 0;
        std::uint64_t size = 0;
    };

    // Returns exactly count bytes or throws, so callers never see a partial sector.
    std::string read_at(std::uint64_t offset, std::size_t count) {
        if (offset + count > file_size_)
            throw DamagedFile{};
        std::string bytes(count, '\0');
        file_.seekg(static_cast<std::streamoff>(offset));
        if (!file_.read(bytes.data(), static_cast<std::streamsize>(count)))
            throw DamagedFile{};
        return bytes;
    }

    // The header takes the place before sector 0, hence the + 1: with 512-byte sectors, sector 0
    // starts at byte 512 and sector 3 at 2048. The cast comes first so that the product is
    // computed in 64 bits.
    std::uint64_t sector_offset(std::uint32_t sector) const {
        return (static_cast<std::uint64_t>(sector) + 1) * sector_size_;
    }

    std::uint64_t sector_count() const { return file_size_ / sector_size_; }

    // The allocation table, from the sector list in the header and its continuation chain.
    void read_fat(const std::string& header) {
        std::vector<std::uint32_t> fat_sectors;
        // The header's 109 slots run from 0x4c to its end at byte 512; unused ones hold marks and
        // are skipped. With 512-byte sectors they describe 109 * 128 * 512 = 7143424 bytes, and a
        // larger file needs the chain below.
        for (std::size_t index = 0; index < 109; ++index) {
            const std::uint32_t sector = u32(header, 0x4c + 4 * index);
            if (sector <= LAST_REGULAR_SECTOR)
                fat_sectors.push_back(sector);
        }
        const std::size_t per_sector = sector_size_ / 4;
        std::uint32_t difat = u32(header, 0x44);
        // Counting the hops ends a chain that leads back into itself.
        for (std::uint64_t hops = 0; difat <= LAST_REGULAR_SECTOR; ++hops) {
            if (hops > sector_count())
                throw DamagedFile{};
            const std::string sector = read_at(sector_offset(difat), sector_size_);
            // The last slot is the link to the next list sector: of 128 slots, 127 name table
            // sectors.
            for (std::size_t index = 0; index + 1 < per_sector; ++index) {
                const std::uint32_t fat_sector = u32(sector, 4 * index);
                if (fat_sector <= LAST_REGULAR_SECTOR)
                    fat_sectors.push_back(fat_sector);
            }
            difat = u32(sector, 4 * (per_sector - 1));
        }
        // Listing more table sectors than the file has is damage; refusing it here also keeps fat_
        // no larger in memory than the file itself.
        if (fat_sectors.empty() || fat_sectors.size() > sector_count())
            throw DamagedFile{};
        // An entry's position in fat_ is the number of the sector it describes, and its value the
        // next sector of that chain, so the sectors must be appended in the order listed.
        for (const std::uint32_t sector : fat_sectors) {
            const std::string bytes = read_at(sector_offset(sector), sector_size_);
            for (std::size_t index = 0; index < per_sector; ++index)
                fat_.push_back(u32(bytes, 4 * index));
        }
    }

    void read_directory(std::uint32_t sector) {
        std::set<std::uint32_t> visited;
        while (sector != END_OF_CHAIN) {
            // Only END_OF_CHAIN ends the directory properly: another mark, a number outside the
            // table or a sector seen before means damage.
            if (sector > LAST_REGULAR_SECTOR || sector >= fat_.size() ||
                !visited.insert(sector).second) {
                throw DamagedFile{};
            }
            const std::string bytes = read_at(sector_offset(sector), sector_size_);
            for (std::size_t at = 0; at + 128 <= bytes.size(); at += 128)
                read_entry(std::string_view(bytes).substr(at, 128));
            sector = fat_[sector];
        }
        if (entries_.empty())
            throw DamagedFile{};
    }

    void read_entry(std::string_view entry) {
        const std::uint16_t name_bytes = u16(entry, 0x40);
        const auto type = static_cast<unsigned char>(entry[0x42]);
        // An unused slot: skipped before its name length is checked, since that check would reject
        // a length of 0.
        if (type == 0)
            return;
        // The length is in bytes and includes the closing zero, which the loop below leaves out:
        // "WordDocument" is stored as 26, giving 12 characters.
        if (name_bytes < 2 || name_bytes > 64 || name_bytes % 2 != 0)
            throw DamagedFile{};
        Entry parsed;
        for (std::size_t at = 0; at + 2 < name_bytes; at += 2)
            parsed.name.push_back(static_cast<char16_t>(u16(entry, at)));
        parsed.start = u32(entry, 0x74);
        parsed.size = u32(entry, 0x78);
        // The upper half of the size is used only with 4096-byte sectors; in files with 512-byte
        // sectors it may hold leftovers.
        if (sector_size_ == 4096)
            parsed.size |= static_cast<std::uint64_t>(u32(entry, 0x7c)) << 32;
        entries_.push_back(std::move(parsed));
    }

    // Borrowed from the caller, which must keep the stream open as long as this object is used.
    std::ifstream& file_;
    std::uint64_t file_size_ = 0;
    std::size_t sector_size_ = 512;
    std::vector<std::uint32_t> fat_;
    std::vector<Entry> entries_;
};

WordFileKind ole_kind(std::ifstream& file) {
    CompoundFile compound(file);
    if (compound.has_stream(u"EncryptedPackage"))
        return WordFileKind::password_protected;
    if (!compound.has_stream(u"WordDocument"))
        return WordFileKind::not_word;
    // The file information block at the start of the stream says whether the text is encrypted.
    if (const auto fib = compound.stream_start(u"WordDocument", 12)) {
        // Twelve bytes are just enough: the signature is at 0 and 1, the flags at 10 and 11.
        if (u16(*fib, 0) == WORD_SIGNATURE && (u16(*fib, 0x0a) & WORD_ENCRYPTED_FLAG) != 0)
            return WordFileKind::password_protected;
    }
    // Also the answer when the stream is too short or its signature differs: the office suite then
    // decides.
    return WordFileKind::legacy_doc;
}

// Opens the file again by name, apart from the caller's stream. Damage is reported by the return
// value here, not by DamagedFile.
WordFileKind zip_kind(const fs::path& path) {
    int error = 0;
    // libzip reads a name as UTF-8 on Windows, as bytes elsewhere: what path::string() gives.
    zip_t* archive = zip_open(path.string().c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr)
        return WordFileKind::damaged;
    const bool word = zip_name_locate(archive, "word/document.xml", ZIP_FL_NOCASE) >= 0 ||
                      zip_name_locate(archive, "_rels/.rels", ZIP_FL_NOCASE) >= 0;
    zip_discard(archive);
    return word ? WordFileKind::docx : WordFileKind::not_word;
}

}  // namespace

WordFileKind word_file_kind(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return WordFileKind::unreadable;
    std::array<char, 8> magic{};
    file.read(magic.data(), magic.size());
    const std::string_view start(magic.data(), static_cast<std::size_t>(file.gcount()));
    // A file shorter than eight bytes sets only the end and fail bits, so an empty one goes on to
    // the comparisons and ends as not_word.
    if (file.bad())
        return WordFileKind::unreadable;
    file.clear();
    if (start.substr(0, 4) == std::string_view("PK\x03\x04", 4))
        return zip_kind(path);
    if (start != OLE_SIGNATURE)
        return WordFileKind::not_word;
    try {
        return ole_kind(file);
    } catch (const DamagedFile&) {
        return WordFileKind::damaged;
    }
}

// The office outcome counts only for legacy_doc. An empty result is a signal too:
// convert_word_to_pdf then goes on to its own DOCX conversion.
std::string unconvertible_reason(WordFileKind kind, OfficeOutcome office) {
    const std::string damaged = "El documento de Word esta danado y no se puede leer.";
    switch (kind) {
        case WordFileKind::password_protected:
            return "El documento de Word esta protegido con contrasena. Quite la contrasena en "
                   "Word y vuelva a intentarlo.";
        case WordFileKind::legacy_doc:
            // Only the office suite reads this format: what it said is the reason.
            switch (office) {
                case OfficeOutcome::missing:
                    return "El documento tiene el formato antiguo de Word 97-2003 (.doc), que "
                           "solo se puede convertir con LibreOffice, y LibreOffice no esta "
                           "instalado. Instale LibreOffice o guarde el documento como .docx en "
                           "Word y vuelva a intentarlo.";
                case OfficeOutcome::refused:
                    return damaged;
                case OfficeOutcome::failed:
                    // Leaves only the inner switch, for the general sentence after it.
                    break;
            }
            return "LibreOffice no pudo convertir el documento de Word 97-2003 (.doc). Vuelva a "
                   "intentarlo o guardelo como .docx en Word.";
        case WordFileKind::damaged:
            return damaged;
        case WordFileKind::not_word:
            return "El archivo no es un documento de Word.";
        case WordFileKind::docx:
        case WordFileKind::unreadable:
            break;
    }
    return {};
}

}  // namespace pdf_processor
