/*
 * Converts names between Qt text and the file system's native form, and finds a file again when
 * its text holds U+FFFD. local_path tries the text as it stands first, then walks the path from
 * its root, one part at a time. For a part that does not exist, entry_read_as compares the
 * folder's entries through path_text, so both sides go through the same decoding.
 */
#include "app/local_path.h"

#include <QFile>
#include <optional>
#include <type_traits>

namespace app {

namespace fs = std::filesystem;

namespace {

// Linux names are bytes, shown as Qt decodes them; Windows names are UTF-16 as they are.
template <typename Char>
std::basic_string<Char> native_name(const QString& text) {
    if constexpr (std::is_same_v<Char, char>)
        return QFile::encodeName(text).toStdString();
    else
        return text.toStdWString();
}

template <typename Char>
QString name_text(const std::basic_string<Char>& native) {
    if constexpr (std::is_same_v<Char, char>)
        return QFile::decodeName(QByteArray::fromStdString(native));
    else
        return QString::fromStdWString(native);
}

template <typename Char>
QUrl url_of(const std::basic_string<Char>& absolute) {
    if constexpr (std::is_same_v<Char, char>) {
        // Percent-encoded bytes, not text: QUrl::fromLocalFile would encode the U+FFFD instead.
        const QByteArray bytes = QByteArray::fromStdString(absolute);
        // The slashes stay as separators and other bytes are escaped one by one: a name byte FF
        // becomes %FF.
        return QUrl::fromEncoded("file://" + bytes.toPercentEncoding("/"), QUrl::StrictMode);
    } else {
        return QUrl::fromLocalFile(QString::fromStdWString(absolute));
    }
}

fs::path exact_path(const QString& text) {
    return fs::path(native_name<fs::path::value_type>(text));
}

// The entry of folder whose name reads as name; none when none or several do.
std::optional<fs::path> entry_read_as(const fs::path& folder, const QString& name) {
    std::optional<fs::path> found;
    std::error_code error;
    // With the error code, a folder that cannot be opened gives no match instead of an exception.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (path_text(entry->path().filename()) != name)
            continue;
        // Names ending in bytes FE and FF can both read as U+FFFD; picking one could open the
        // wrong file.
        if (found)
            return std::nullopt;
        found = entry->path().filename();
    }
    return found;
}

}  // namespace

QString path_text(const fs::path& path) {
    return name_text(path.native());
}

QUrl file_url(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return url_of(error ? path.native() : absolute.native());
}

fs::path local_path(const QString& text) {
    const fs::path exact = exact_path(text);
    std::error_code error;
    // Text without U+FFFD returns before any disk access; the exists test keeps a name that really
    // contains that character.
    if (!text.contains(QChar::ReplacementCharacter) || fs::exists(exact, error))
        return exact;
    fs::path resolved = exact.root_path();
    for (const fs::path& part : exact.relative_path()) {
        fs::path next = resolved / part;
        if (!fs::exists(next, error)) {
            // A relative path starts with resolved empty, which cannot be listed, so its first
            // part is looked up in the current folder.
            const std::optional<fs::path> entry =
                entry_read_as(resolved.empty() ? fs::path(".") : resolved, path_text(part));
            if (!entry)
                return exact;
            next = resolved / *entry;
        }
        resolved = std::move(next);
    }
    return resolved;
}

}  // namespace app
