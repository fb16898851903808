// A temporary program folder with the fake Google server and a DriveService pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "drive_service/drive_service.h"
#include "fake_google_server.h"
#include "test_support.h"

class DriveFixture : public ::testing::Test {
  protected:
    DriveFixture() : drive(google.base_url()) {
        config::load(folder.path());
        std::filesystem::create_directories(folder.path() / "credentials");
        drive.set_browser_opener([this](const std::string& url) {
            opened_urls.push_back(url);
            google.visit(url);
        });
        drive.set_request_timeout(std::chrono::seconds(10));
    }

    void write_credentials() {
        test_support::write_file(config::CREDENTIALS_FILE, google.credentials_json());
    }

    // A token file with a fresh access token the fake accepts; returns its text.
    std::string write_valid_token_file() {
        const std::string text =
            google.token_file_json(google.issue_access_token(), google.issue_refresh_token(),
                                   std::chrono::system_clock::now() + std::chrono::hours(1));
        test_support::write_file(config::TOKEN_FILE, text);
        return text;
    }

    // A token file whose access token ran out an hour ago.
    std::string write_expired_token_file() {
        const std::string text =
            google.token_file_json("ya29.stale-token", google.issue_refresh_token(),
                                   std::chrono::system_clock::now() - std::chrono::hours(1));
        test_support::write_file(config::TOKEN_FILE, text);
        return text;
    }

    std::string add_app_folder(bool trashed = false) {
        fake_google::DriveFile folder_file;
        folder_file.name = "Selloria";
        folder_file.mime_type = "application/vnd.google-apps.folder";
        folder_file.trashed = trashed;
        return google.add_file(folder_file);
    }

    std::size_t count(const std::string& method, const std::string& path) const {
        std::size_t matching = 0;
        for (const auto& request : google.requests(path)) {
            if (request.method == method && request.path == path)
                ++matching;
        }
        return matching;
    }

    // No token, secret or code that the fake handed out or received appears in the text.
    void expect_no_secret(const std::string& text) const {
        EXPECT_EQ(text.find(google.client_secret()), std::string::npos) << text;
        EXPECT_EQ(text.find("ya29."), std::string::npos) << text;
        EXPECT_EQ(text.find("1//"), std::string::npos) << text;
        EXPECT_EQ(text.find("4/fake"), std::string::npos) << text;
    }

    // The text of the error an operation throws, checked to carry no secret.
    std::string failure(const std::function<void()>& operation) const {
        try {
            operation();
        } catch (const std::runtime_error& error) {
            expect_no_secret(error.what());
            return error.what();
        }
        ADD_FAILURE() << "no error";
        return {};
    }

    test_support::TemporaryDirectory folder;
    fake_google::FakeGoogleServer google;
    drive_service::DriveService drive;
    std::vector<std::string> opened_urls;
};
