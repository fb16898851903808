// What the tests of `selloria_harness URL emitir ...` share: a copy of the harness in a folder of
// its own (its credentials/, output/ and register) started as a child process without a display,
// against the fake Google server of the test, and readers of what it printed and left.
#pragma once

#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "docx_fixture.h"
#include "fake_google_server.h"
#include "test_support.h"

namespace emitir_harness {

namespace fs = std::filesystem;
using nlohmann::json;

inline QString to_qstring(const fs::path& path) {
    return QString::fromStdString(path.string());
}

struct Outcome {
    int exit_code = -1;
    std::string output;
    std::string error;
};

// A copy of the harness in a folder of its own, with the fake server's client file and, when
// asked, a saved authorization: the state after connecting once in the window.
class HarnessFolder {
  public:
    HarnessFolder(fake_google::FakeGoogleServer& google, bool client_file, bool authorization)
        : google_(google) {
        const fs::path built =
            QCoreApplication::applicationDirPath().toStdString() + "/harness/selloria_harness";
        fs::copy_file(built, harness());
        fs::create_directories(path() / "credentials");
        fs::create_directories(path() / "tmp");
        if (client_file)
            test_support::write_file(path() / "credentials" / "credentials.json",
                                     google.credentials_json());
        if (authorization) {
            test_support::write_file(
                path() / "credentials" / "token.json",
                google.token_file_json(google.issue_access_token(), google.issue_refresh_token(),
                                       std::chrono::system_clock::now() + std::chrono::hours(1)));
        }
    }

    const fs::path& path() const { return folder_.path(); }
    fs::path harness() const { return path() / "selloria_harness"; }
    fs::path register_file() const { return path() / "credentials" / "selloria.sqlite3"; }
    // The parent of every work folder of the child (its temporary folder is ours).
    fs::path work_folders() const {
        return path() / "tmp" / ("selloria-" + std::to_string(getuid()));
    }

    fs::path word(const std::string& name, const std::string& text) const {
        const fs::path document = path() / name;
        docx_fixture::write_paragraphs(document, {text});
        return document;
    }

    // Starts `harness URL emitir ARGS...` without a display: the command must pick the
    // offscreen platform itself.
    void start(QProcess& child, const QStringList& arguments) const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("QT_QPA_PLATFORM");
        environment.remove("DISPLAY");
        environment.remove("WAYLAND_DISPLAY");
        environment.insert("XDG_CACHE_HOME", to_qstring(path() / "cache"));
        environment.insert("TMPDIR", to_qstring(path() / "tmp"));
        child.setProcessEnvironment(environment);
        child.setWorkingDirectory(to_qstring(path()));
        child.start(
            to_qstring(harness()),
            QStringList{QString::fromStdString(api_root.empty() ? google_.base_url() : api_root)} +
                command + arguments);
    }

    Outcome run(const QStringList& arguments, const std::string& input = {}) const {
        QProcess child;
        start(child, arguments);
        Outcome outcome;
        if (!child.waitForStarted(60000))
            return outcome;
        child.write(input.data(), qint64(input.size()));
        child.closeWriteChannel();
        if (!child.waitForFinished(300000)) {
            child.kill();
            child.waitForFinished();
            return outcome;
        }
        outcome.exit_code = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
        outcome.output = child.readAllStandardOutput().toStdString();
        outcome.error = child.readAllStandardError().toStdString();
        return outcome;
    }

    // Where the child finds Drive; the fake server unless set.
    std::string api_root;
    // The program's command that start runs.
    QStringList command{"emitir"};

  private:
    fake_google::FakeGoogleServer& google_;
    test_support::TemporaryDirectory folder_;
};

// One JSON object per line, by "documento".
inline std::map<std::string, json> json_lines(const std::string& output) {
    std::map<std::string, json> lines;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t end = output.find('\n', start);
        const std::string line = output.substr(start, end - start);
        start = end == std::string::npos ? output.size() : end + 1;
        const json object = json::parse(line);
        lines[object.at("documento").get<std::string>()] = object;
    }
    return lines;
}

inline std::vector<fake_google::DriveFile> pdfs_in(const fake_google::FakeGoogleServer& google) {
    std::vector<fake_google::DriveFile> pdfs;
    for (const fake_google::DriveFile& file : google.files())
        if (file.mime_type == "application/pdf")
            pdfs.push_back(file);
    return pdfs;
}

inline bool is_public(const fake_google::DriveFile& file) {
    for (const fake_google::Permission& permission : file.permissions)
        if (permission.type == "anyone" && permission.role == "reader")
            return true;
    return false;
}

}  // namespace emitir_harness
