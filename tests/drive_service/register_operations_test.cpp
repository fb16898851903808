// The operations the register of issued documents uses, against the fake Google server: the
// permissions of a file, its content, and deleting it for good.
#include "drive_fixture.h"
#include "drive_service/http_client.h"

namespace {

namespace fs = std::filesystem;

// Content with bytes a careless download would break on.
constexpr char PDF_BYTES[] = "%PDF-1.7\r\n\0\xff\x80 binary\n%%EOF";
// The length is given because the bytes hold a NUL: built from the pointer alone, the string would
// end after the first 10 characters, at "%PDF-1.7\r\n". The minus 1 leaves out the terminator that
// the compiler adds to the literal.
const std::string PDF_CONTENT(PDF_BYTES, sizeof PDF_BYTES - 1);

// Each test starts with one document already uploaded and public, its id in `id`, and an empty
// request log, so the counts in a test cover its own requests only.
class RegisterOperations : public DriveFixture {
  protected:
    // The order matters: the token file must exist before authenticate reads it, and the upload
    // needs the connected service. The log is cleared last, so the upload's own requests are not
    // counted.
    void SetUp() override {
        add_app_folder();
        write_valid_token_file();
        drive.authenticate();
        const fs::path pdf = folder.path() / "output" / "Informe_final.pdf";
        test_support::write_file(pdf, PDF_CONTENT);
        id = drive.upload_and_share(pdf, "Informe.pdf").first;
        google.clear_requests();
    }

    // What anyone with the link gets: a download with an API key and no authorization.
    int public_download_status() {
        // Sent without the Drive client, with no headers and no body, so the key in the query is
        // all that identifies the caller. The status is returned even when it is a refusal, and
        // `id` is read at each call, so the answer follows a test that changes it.
        return drive_service::send_request({"GET",
                                            google.base_url() + "/drive/v3/files/" + id +
                                                "?alt=media&key=" + google.api_key(),
                                            {},
                                            {}},
                                           std::chrono::seconds(10))
            .status;
    }

    std::string id;
};

// Revoking lists the permissions and deletes the "anyone" one only; the link stops working for
// others until the file is made public again.
TEST_F(RegisterOperations, RevokeDeletesTheAnyonePermissionAndShareRestoresIt) {
    // Builds a copy with two permissions, the public one and a user's, to show that revoking picks
    // by type. The copy drops the old id and gets its own from add_file; the original is removed
    // and `id` moves to the copy.
    fake_google::DriveFile shared = *google.file(id);
    shared.id.clear();
    shared.permissions.push_back({"user", "writer", "13579"});
    const std::string other = google.add_file(shared);
    google.remove_file(id);
    id = other;
    EXPECT_EQ(public_download_status(), 200);

    const std::vector<drive_service::DrivePermission> before = drive.list_permissions(id);
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].id, "anyoneWithLink");
    EXPECT_EQ(before[0].type, "anyone");
    EXPECT_EQ(before[0].role, "reader");
    EXPECT_EQ(before[1].id, "13579");

    // The download and the listing above also went under /drive/v3/files/ and would upset the
    // count of two.
    google.clear_requests();
    drive.revoke_public_access(id);
    const auto requests = google.requests("/drive/v3/files/");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/drive/v3/files/" + id + "/permissions");
    EXPECT_TRUE(requests[0].body.empty());
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_EQ(requests[1].path, "/drive/v3/files/" + id + "/permissions/anyoneWithLink");
    EXPECT_TRUE(requests[1].body.empty());
    ASSERT_EQ(google.file(id)->permissions.size(), 1u);
    EXPECT_EQ(google.file(id)->permissions[0].type, "user");
    // With the public permission gone, a caller without authorization gets 404, as if the file did
    // not exist.
    EXPECT_EQ(public_download_status(), 404);

    google.clear_requests();
    drive.revoke_public_access(id);  // already private: only the list is asked for
    EXPECT_EQ(google.requests("/drive/v3/files/").size(), 1u);

    drive.make_public(id);
    EXPECT_EQ(public_download_status(), 200);
}

TEST_F(RegisterOperations, PermissionListFollowsPages) {
    // A fault with status 200 serves here as a prepared first page. It answers one request; the
    // second page comes from the file's real permissions, so the result is "42" followed by
    // "anyoneWithLink".
    fake_google::Fault first_page;
    first_page.method = "GET";
    first_page.path = "/drive/v3/files/" + id + "/permissions";
    first_page.status = 200;
    first_page.body = R"({"kind": "drive#permissionList", "nextPageToken": "page 2",
        "permissions": [{"kind": "drive#permission", "id": "42", "type": "user",
        "role": "owner"}]})";
    google.add_fault(first_page);

    const std::vector<drive_service::DrivePermission> permissions = drive.list_permissions(id);
    ASSERT_EQ(permissions.size(), 2u);
    EXPECT_EQ(permissions[0].id, "42");
    EXPECT_EQ(permissions[1].id, "anyoneWithLink");
    const auto requests = google.requests("/drive/v3/files/");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].query.empty());
    // The token holds a space, so it arrives whole only if the client escapes it in the URL.
    EXPECT_EQ(requests[1].query_value("pageToken"), "page 2");
}

// The content comes back byte for byte; what changed in Drive shows; a file gone is no error.
TEST_F(RegisterOperations, DownloadGivesTheContentOrNothingWhenGone) {
    EXPECT_EQ(drive.download_file(id), PDF_CONTENT);
    const auto request = google.requests("/drive/v3/files/").back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.query_value("alt"), "media");
    EXPECT_EQ(request.query.size(), 1u);

    ASSERT_TRUE(google.set_file_content(id, "otro contenido"));
    EXPECT_EQ(drive.download_file(id), "otro contenido");
    ASSERT_TRUE(google.remove_file(id));
    // A missing file gives an empty optional, which stays distinct from a file whose content is
    // empty.
    EXPECT_EQ(drive.download_file(id), std::nullopt);
}

// The 403 applies to one request, so the file survives the first call and the second call deletes
// it. The third finds nothing and must not throw, since an exception would fail the test.
TEST_F(RegisterOperations, RemoveFileThrowsOnRefusalAndAcceptsAFileAlreadyGone) {
    google.fail_next("/drive/v3/files/" + id, 403);
    EXPECT_EQ(failure([&] { drive.remove_file(id); }),
              "No se pudo eliminar el documento de Google Drive. Compruebe que la cuenta conectada "
              "puede usar Google Drive y vuelva a intentarlo. Detalle: HTTP 403, "
              "insufficientPermissions.");
    EXPECT_TRUE(google.file(id));

    drive.remove_file(id);
    EXPECT_FALSE(google.file(id));
    EXPECT_EQ(google.requests().back().method, "DELETE");
    drive.remove_file(id);  // already gone
}

// Every failure of these operations is readable and carries no secret.
TEST_F(RegisterOperations, FailuresAreReadable) {
    google.fail_next("/drive/v3/files/" + id + "/permissions", 500);
    EXPECT_EQ(failure([&] { drive.revoke_public_access(id); }),
              "No se pudo consultar los permisos del documento en Google Drive. Google Drive no "
              "responde bien en este momento; vuelva a intentarlo en unos minutos. Detalle: HTTP "
              "500, backendError.");
    // Revoking takes two requests, each with its own message. This path matches only the deletion,
    // so the listing succeeds first and the error names the second step.
    google.fail_next("/drive/v3/files/" + id + "/permissions/anyoneWithLink", 403);
    EXPECT_EQ(failure([&] { drive.revoke_public_access(id); }),
              "No se pudo quitar el acceso publico al documento en Google Drive. Compruebe que la "
              "cuenta conectada puede usar Google Drive y vuelva a intentarlo. Detalle: HTTP "
              "403, insufficientPermissions.");
    // Neither failed attempt took the permission away.
    EXPECT_EQ(google.file(id)->permissions.size(), 1u);

    // Unlike a 404, which gives an empty result, a server error throws.
    google.fail_next("/drive/v3/files/" + id, 500);
    EXPECT_EQ(failure([&] { drive.download_file(id); }),
              "No se pudo descargar el documento de Google Drive. Google Drive no responde bien en "
              "este momento; vuelva a intentarlo en unos minutos. Detalle: HTTP 500, "
              "backendError.");
    // (the network stack resends a GET once on a dropped connection)
    google.drop_next("/drive/v3/files/" + id, 2);
    EXPECT_TRUE(
        failure([&] {
            drive.download_file(id);
        }).starts_with("No se pudo descargar el documento de Google Drive. Revise la conexion"));

    // Never authenticated, so the call fails with the advice to connect first, whatever the id.
    drive_service::DriveService unconnected;
    EXPECT_EQ(failure([&] { unconnected.download_file(id); }),
              "No hay conexion con Google Drive. Conecte con Google Drive y vuelva a intentarlo.");
}

}  // namespace
