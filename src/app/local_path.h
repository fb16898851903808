// Paths between the window's texts and the file system. A Linux file name is any bytes, and Qt
// reads those that are not UTF-8 as U+FFFD: such a text no longer names its file, so it is found
// again among its folder's entries. On Windows both are the same UTF-16 and nothing is lost.
#pragma once

#include <QString>
#include <QUrl>
#include <filesystem>

namespace app {

// The file a text from a file chooser, a drop or a field names. When the text lost some bytes
// of a name, the one entry of that folder that reads the same; the text as it is when there is
// no such entry or more than one.
std::filesystem::path local_path(const QString& text);

// A path as the window shows it; never throws, whatever bytes its names are.
QString path_text(const std::filesystem::path& path);

// The file: URL of a path, which keeps every byte of its names (for the desktop's handlers).
QUrl file_url(const std::filesystem::path& path);

}  // namespace app
