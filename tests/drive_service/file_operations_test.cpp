// The file operations against the fake Google server, after a connection.
#include <thread>

#include "drive_fixture.h"

namespace {

namespace fs = std::filesystem;

// Content with bytes a careless multipart writer would break on.
const std::string PDF_CONTENT =
    std::string("%PDF-1.7\r\n--boundary\r\n\0\xff binary", 30) + "\n%%EOF";

class FileOperations : public DriveFixture {
  protected:
    void SetUp() override {
        folder_id = add_app_folder();
        write_valid_token_file();
        drive.authenticate();
        google.clear_requests();
        pdf = folder.path() / "output" / "Informe_watermarked.pdf";
        test_support::write_file(pdf, PDF_CONTENT);
    }

    std::string folder_id;
    fs::path pdf;
};

// The metadata part of a multipart/related body.
std::string metadata_part(const fake_google::RecordedRequest& request) {
    const std::string content_type = request.header("content-type");
    const std::string prefix = "multipart/related; boundary=";
    if (content_type.rfind(prefix, 0) != 0)
        return {};
    const std::string delimiter = "--" + content_type.substr(prefix.size());
    const std::size_t start = request.body.find("\r\n\r\n", request.body.find(delimiter)) + 4;
    return request.body.substr(start, request.body.find("\r\n" + delimiter, start) - start);
}

TEST_F(FileOperations, UploadSendsNameParentAndPdfContent) {
    const std::string id = drive.upload_file(pdf, "Informe.pdf");

    const auto file = google.file(id);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->name, "Informe.pdf");
    EXPECT_EQ(file->parents, std::vector<std::string>{folder_id});
    EXPECT_EQ(file->content, PDF_CONTENT);
    EXPECT_EQ(file->mime_type, "application/pdf");

    const auto uploads = google.requests("/upload/drive/v3/files");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].method, "POST");
    EXPECT_EQ(uploads[0].query_value("uploadType"), "multipart");
    EXPECT_EQ(uploads[0].query_value("fields"), "id");
    EXPECT_EQ(metadata_part(uploads[0]),
              R"({"name":"Informe.pdf","parents":[")" + folder_id + "\"]}");
    EXPECT_NE(uploads[0].body.find("\r\nContent-Type: application/pdf\r\n\r\n" + PDF_CONTENT),
              std::string::npos);
}

TEST_F(FileOperations, UploadWithoutNameUsesTheFileNameAndTwiceMakesTwoFiles) {
    const std::string first = drive.upload_file(pdf);
    const std::string second = drive.upload_file(pdf);
    EXPECT_NE(first, second);
    EXPECT_EQ(google.file(first)->name, "Informe_watermarked.pdf");
    EXPECT_EQ(google.file(second)->name, "Informe_watermarked.pdf");
    EXPECT_EQ(google.files().size(), 3u);
}

TEST_F(FileOperations, UpdateReplacesOnlyTheContent) {
    const auto [id, link] = drive.upload_and_share(pdf, "Informe.pdf");
    const fs::path protected_pdf = folder.path() / "output" / "Informe_final.pdf";
    test_support::write_file(protected_pdf, "%PDF-1.7 protected");
    google.clear_requests();

    drive.update_file(id, protected_pdf);

    const auto file = google.file(id);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->content, "%PDF-1.7 protected");
    EXPECT_EQ(file->name, "Informe.pdf");
    EXPECT_EQ(file->parents, std::vector<std::string>{folder_id});
    EXPECT_EQ(drive.get_public_link(id), link);
    const auto requests = google.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PATCH");
    EXPECT_EQ(requests[0].path, "/upload/drive/v3/files/" + id);
    EXPECT_EQ(requests[0].query_value("uploadType"), "media");
    EXPECT_EQ(requests[0].query.size(), 1u);
    EXPECT_EQ(requests[0].header("content-type"), "application/pdf");
    EXPECT_EQ(requests[0].body, "%PDF-1.7 protected");
}

TEST_F(FileOperations, UploadAndShareMakesTheFilePublicAndTwiceIsFine) {
    const auto [id, link] = drive.upload_and_share(pdf, "Informe.pdf");
    EXPECT_EQ(link, "https://drive.google.com/file/d/" + id + "/view?usp=sharing");

    const auto requests = google.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/upload/drive/v3/files");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, "/drive/v3/files/" + id + "/permissions");
    EXPECT_TRUE(requests[1].query.empty());
    EXPECT_EQ(requests[1].body, R"({"type":"anyone","role":"reader"})");

    drive.make_public(id);  // already public: the same request succeeds again
    const auto file = google.file(id);
    ASSERT_EQ(file->permissions.size(), 1u);
    EXPECT_EQ(file->permissions[0].type, "anyone");
    EXPECT_EQ(file->permissions[0].role, "reader");
}

TEST_F(FileOperations, PublicLinkIsFormedWithoutARequest) {
    const std::pair<std::string, std::string> cases[] = {
        {"1AbC-d_E", "https://drive.google.com/file/d/1AbC-d_E/view?usp=sharing"},
        {"id with space/%", "https://drive.google.com/file/d/id with space/%/view?usp=sharing"},
        {"", "https://drive.google.com/file/d//view?usp=sharing"},
    };
    drive_service::DriveService unconnected;
    for (const auto& [id, link] : cases) {
        EXPECT_EQ(drive.get_public_link(id), link);
        EXPECT_EQ(unconnected.get_public_link(id), link);
    }
    EXPECT_TRUE(google.requests().empty());
}

TEST_F(FileOperations, DeleteRemovesAndSwallowsEveryFailure) {
    const std::string id = drive.upload_file(pdf);
    drive.delete_file(id);
    EXPECT_FALSE(google.file(id));
    EXPECT_EQ(count("DELETE", "/drive/v3/files/" + id), 1u);

    drive.delete_file("no-such-id");
    google.drop_next("/drive/v3/files/*", 5);
    drive.delete_file("x");
    drive_service::DriveService unconnected;
    unconnected.delete_file("x");
}

// An access token that runs out while the program runs is renewed by the client.
TEST_F(FileOperations, AccessTokenRevokedByTheServerIsRenewedOnce) {
    google.expire_access_tokens();
    const auto [id, link] = drive.upload_and_share(pdf, "Informe.pdf");
    EXPECT_TRUE(google.file(id));
    const auto requests = google.requests();
    ASSERT_EQ(requests.size(), 4u);  // upload (401), refresh, upload, permission
    EXPECT_EQ(requests[0].path, "/upload/drive/v3/files");
    EXPECT_EQ(requests[1].path, "/token");
    EXPECT_EQ(requests[2].path, "/upload/drive/v3/files");
    EXPECT_NE(requests[2].header("authorization"), requests[0].header("authorization"));
    EXPECT_EQ(requests[3].header("authorization"), requests[2].header("authorization"));
}

TEST_F(FileOperations, AccessTokenPastItsExpiryIsRenewedBeforeTheRequest) {
    // Tokens that expire at once: every request needs a renewal first.
    google.set_access_token_lifetime(std::chrono::seconds(0));
    write_expired_token_file();
    drive.authenticate();
    google.clear_requests();

    drive.upload_file(pdf);
    const auto requests = google.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/token");
    EXPECT_EQ(requests[1].path, "/upload/drive/v3/files");
}

TEST_F(FileOperations, RenewalRefusedDuringARunIsReadable) {
    google.expire_access_tokens();
    google.revoke_refresh_tokens();
    EXPECT_EQ(failure([&] { drive.upload_file(pdf); }),
              "No se pudo subir el archivo en Google Drive: Google rechazo la renovacion del "
              "acceso (HTTP 400, invalid_grant). Vuelva a conectar con Google Drive.");
}

TEST_F(FileOperations, FailuresEndInReadableErrors) {
    const struct {
        const char* name;
        std::function<void()> fault;
        std::string message;
    } cases[] = {
        {"401 twice", [&] { google.fail_next("/upload/drive/v3/files", 401, 2); },
         "No se pudo subir el archivo en Google Drive: el servidor respondio HTTP 401 "
         "(authError)."},
        {"403", [&] { google.fail_next("/upload/drive/v3/files", 403); },
         "No se pudo subir el archivo en Google Drive: el servidor respondio HTTP 403 "
         "(insufficientPermissions)."},
        {"500", [&] { google.fail_next("/upload/drive/v3/files", 500); },
         "No se pudo subir el archivo en Google Drive: el servidor respondio HTTP 500 "
         "(backendError)."},
        {"dropped", [&] { google.drop_next("/upload/drive/v3/files", 5); },
         "No se pudo subir el archivo en Google Drive. No se pudo comunicar con 127.0.0.1: el "
         "servidor cerro la conexion antes de responder"},
        {"time-out",
         [&] { google.delay_next("/upload/drive/v3/files", std::chrono::milliseconds(1500)); },
         "No se pudo subir el archivo en Google Drive. No se pudo comunicar con 127.0.0.1: sin "
         "respuesta en 1 segundo"},
    };
    drive.set_request_timeout(std::chrono::milliseconds(300));
    for (const auto& [name, fault, message] : cases) {
        SCOPED_TRACE(name);
        google.clear_faults();
        fault();
        EXPECT_EQ(failure([&] { drive.upload_and_share(pdf, "Informe.pdf"); }), message);
    }
    google.clear_faults();
    google.fail_next("/drive/v3/files/*", 404);
    EXPECT_EQ(failure([&] { drive.make_public("gone"); }),
              "No se pudo compartir el archivo en Google Drive: el servidor respondio HTTP 404 "
              "(notFound).");
}

TEST_F(FileOperations, MissingLocalFileAndNoConnection) {
    const fs::path missing = folder.path() / "output" / "missing.pdf";
    EXPECT_EQ(failure([&] { drive.upload_file(missing); }),
              "No se pudo leer el archivo " + missing.string() + ".");
    EXPECT_EQ(failure([&] { drive.update_file("x", folder.path()); }),
              "No se pudo leer el archivo " + folder.path().string() + ".");
    drive_service::DriveService unconnected(google.base_url());
    EXPECT_EQ(failure([&] { unconnected.upload_file(pdf); }), "No hay conexion con Google Drive.");
    EXPECT_TRUE(google.requests().empty());
}

// The worker thread of a run has no event loop of its own; the client built on this thread
// serves it all the same.
TEST_F(FileOperations, WorksFromAPlainThread) {
    google.expire_access_tokens();
    std::string id;
    std::string error;
    std::thread worker([&] {
        try {
            id = drive.upload_and_share(pdf, "Informe.pdf").first;
            drive.update_file(id, pdf);
            drive.make_public(id);
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    worker.join();
    EXPECT_EQ(error, "");
    EXPECT_TRUE(google.file(id));
    EXPECT_EQ(google.requests("/token").size(), 1u);
}

}  // namespace
