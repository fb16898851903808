// A program folder with the fake Google server, a connected DriveService, a register and a
// Word document, for the issuing engine's tests. The conversion uses the built-in fallback (no
// office suite), so a run takes a fraction of a second.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/files.h"
#include "docx_fixture.h"
#include "drive_service/drive_service.h"
#include "fake_google_server.h"
#include "history/history.h"
#include "pdf_processor/office_converter.h"
#include "test_support.h"

namespace issuing_test {

namespace fs = std::filesystem;

inline const std::string PASSWORD = "clave de prueba";

// The token file of a user who connected once, for the fake server.
inline void write_saved_authorization(const fs::path& base_dir,
                                      fake_google::FakeGoogleServer& google) {
    fs::create_directories(base_dir / "credentials");
    test_support::write_file(base_dir / "credentials" / "credentials.json",
                             google.credentials_json());
    test_support::write_file(
        base_dir / "credentials" / "token.json",
        google.token_file_json(google.issue_access_token(), google.issue_refresh_token(),
                               std::chrono::system_clock::now() + std::chrono::hours(1)));
}

inline fs::path write_document(const fs::path& folder, const std::string& name,
                               const std::string& text = "Contenido del acuerdo") {
    fs::create_directories(folder);
    const fs::path path = folder / config::utf8_path(name);
    docx_fixture::write_docx(path,
                             docx_fixture::Docx{docx_fixture::paragraph(text), "", "", {}, {}, {}});
    return path;
}

// The PDF part of a multipart/related upload body.
inline std::string uploaded_pdf(const std::string& body) {
    const auto start = body.find("%PDF-");
    const auto end = body.rfind("%%EOF");
    if (start == std::string::npos || end == std::string::npos)
        return {};
    return body.substr(start, end + 5 - start);
}

// A PDF whose trailer names an encryption dictionary: only the password opens it.
inline bool is_protected_pdf(const std::string& pdf) {
    return pdf.find("/Encrypt") != std::string::npos;
}

class IssuingFixture : public ::testing::Test {
  protected:
    IssuingFixture() : drive(google.base_url()), issued(base.path() / "credentials" / "r.sqlite3") {
        config::load(base.path());
        pdf_processor::set_office_converter(nullptr);
        write_saved_authorization(base.path(), google);
        drive.set_request_timeout(std::chrono::seconds(10));
        drive.authenticate();
        google.clear_requests();
    }
    ~IssuingFixture() override { pdf_processor::set_office_converter(previous_office); }

    std::vector<fake_google::DriveFile> documents_in_drive() const {
        std::vector<fake_google::DriveFile> documents;
        for (const fake_google::DriveFile& file : google.files())
            if (file.mime_type != "application/vnd.google-apps.folder")
                documents.push_back(file);
        return documents;
    }

    static bool is_public(const fake_google::DriveFile& file) {
        for (const fake_google::Permission& permission : file.permissions)
            if (permission.type == "anyone")
                return true;
        return false;
    }

    std::set<std::string> output_files() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(config::OUTPUT_DIR))
            names.insert(entry.path().filename().string());
        return names;
    }

    // "METHOD path" of each request since the last clear.
    std::vector<std::string> request_lines() const {
        std::vector<std::string> lines;
        for (const fake_google::RecordedRequest& request : google.requests())
            lines.push_back(request.method + " " + request.path);
        return lines;
    }

    std::shared_ptr<pdf_processor::OfficeConverter> previous_office =
        pdf_processor::office_converter();
    test_support::TemporaryDirectory base;
    fake_google::FakeGoogleServer google;
    drive_service::DriveService drive;
    history::Register issued;
};

}  // namespace issuing_test
