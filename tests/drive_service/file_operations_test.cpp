// The file operations against the fake Google server, after a connection.
#include <thread>

#include "drive_fixture.h"

namespace {

namespace fs = std::filesystem;

// Content with bytes a careless multipart writer would break on.
const std::string PDF_CONTENT =
    std::string("%PDF-1.7\r\n--boundary\r\n\0\xff binary", 30) + "\n%%EOF";

// Each test starts connected, with the request log empty, one local PDF, and a single entry in
// google.files(): the application folder. That entry is why the file counts below are one higher
// than the number of documents.
class FileOperations : public DriveFixture {
  protected:
    // The folder is added before authenticate() so that the client takes it as the parent of its
    // uploads. The valid token file lets the client connect without the browser, so no credentials
    // file is written here. Clearing the requests last makes requests()[0] the first one a test
    // causes itself.
    void SetUp() override {
        folder_id = add_app_folder();
        write_valid_token_file();
        drive.authenticate();
        google.clear_requests();
        pdf = folder.path() / "output" / "Informe_watermarked.pdf";
        test_support::write_file(pdf, PDF_CONTENT);
    }

    // Google's answer when the owner's storage is full.
    static fake_google::Fault quota_exceeded() {
        // The status is 403, as in the plain refusal of fail_next(..., 403). Only the reason in
        // the body tells the two apart, and FailuresEndInReadableErrors expects a different advice
        // for each.
        fake_google::Fault fault;
        fault.path = "/upload/drive/v3/files";
        fault.status = 403;
        // Adjacent raw literals are joined into one JSON text, so the space before a closing )" is
        // part of the message and no comma may be put between the pieces.
        fault.body = R"({"error":{"code":403,"message":"The user's Drive storage quota has been )"
                     R"(exceeded.","errors":[{"domain":"usageLimits","reason":)"
                     R"("storageQuotaExceeded","message":"The user's Drive storage quota has )"
                     R"(been exceeded."}]}})";
        return fault;
    }

    // Drops the check of a stored file (files.get of one id) after a 409.
    static fake_google::Fault dropped_stored_file_checks(int count) {
        // The pattern covers ids that begin with 1. It leaves files.generateIds alone, which is
        // also a GET under the same path, so an upload can still reserve its id while its later
        // check is dropped.
        fake_google::Fault fault;
        fault.kind = fake_google::Fault::Kind::drop;
        fault.method = "GET";
        fault.path = "/drive/v3/files/1*";
        fault.count = count;
        return fault;
    }

    // The path of the one files.get the requests hold, or empty text.
    std::string stored_file_path() const {
        // generateIds is skipped because it is a GET under the same prefix and comes with each
        // upload; without the exclusion it would pass for a check of the stored file.
        for (const auto& request : google.requests("/drive/v3/files/")) {
            if (request.method == "GET" && request.path != "/drive/v3/files/generateIds")
                return request.path;
        }
        // With no files.get in the log, the path returned is one that no request carries, so
        // count("GET", ...) on it gives 0.
        return "/drive/v3/files/none";
    }

    // Id of the folder entry: the parent expected on each upload, and the entry to leave out when
    // documents are counted.
    std::string folder_id;
    // The local file that the uploads read. Its name differs from the "Informe.pdf" given to
    // Drive, so a test can tell which of the two names was used.
    fs::path pdf;
};

// The metadata part of a multipart/related body.
std::string metadata_part(const fake_google::RecordedRequest& request) {
    // The boundary is read from the request's own header, so the tests don't depend on how the
    // client chooses it. Any other content type gives empty text, which makes the comparison in
    // the caller fail.
    const std::string content_type = request.header("content-type");
    const std::string prefix = "multipart/related; boundary=";
    if (content_type.rfind(prefix, 0) != 0)
        return {};
    const std::string delimiter = "--" + content_type.substr(prefix.size());
    // Skips the part's headers: the blank line after the first delimiter is four characters, so if
    // it is found at 70 the metadata starts at 74. The part ends at the CRLF before the next
    // delimiter; with that at 150, the length taken is 150 - 74 = 76.
    const std::size_t start = request.body.find("\r\n\r\n", request.body.find(delimiter)) + 4;
    return request.body.substr(start, request.body.find("\r\n" + delimiter, start) - start);
}

// Follows one upload from both ends: what the server stored, then the two requests that led to it.
// PDF_CONTENT holds a NUL, CRLFs and a line that looks like a delimiter, so equal content shows
// that the body was neither cut nor altered.
TEST_F(FileOperations, UploadSendsIdNameParentAndPdfContent) {
    const std::string id = drive.upload_file(pdf, "Informe.pdf");

    const auto file = google.file(id);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->name, "Informe.pdf");
    EXPECT_EQ(file->parents, std::vector<std::string>{folder_id});
    EXPECT_EQ(file->content, PDF_CONTENT);
    EXPECT_EQ(file->mime_type, "application/pdf");

    // The id comes from files.generateIds and goes with the metadata.
    const auto requests = google.requests();
    // An ASSERT, not an EXPECT, because the lines below index into the vector and must not run
    // when it is shorter.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/drive/v3/files/generateIds");
    // The query is compared as a list of pairs, so the order of the parameters counts as well as
    // their values.
    EXPECT_EQ(requests[0].query, (std::vector<std::pair<std::string, std::string>>{
                                     {"count", "1"}, {"space", "drive"}, {"type", "files"}}));
    const auto& upload = requests[1];
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.path, "/upload/drive/v3/files");
    EXPECT_EQ(upload.query_value("uploadType"), "multipart");
    EXPECT_EQ(upload.query_value("fields"), "id");
    // Compared as text, not as parsed JSON: the key order id, name, parents and the lack of spaces
    // are part of what is checked.
    EXPECT_EQ(metadata_part(upload),
              R"({"id":")" + id + R"(","name":"Informe.pdf","parents":[")" + folder_id + "\"]}");
    // The search string is a std::string with its own length, so the NUL inside PDF_CONTENT
    // doesn't end the comparison early. The blank line just before the content shows that nothing
    // was put between the part's header and the PDF.
    EXPECT_NE(upload.body.find("\r\nContent-Type: application/pdf\r\n\r\n" + PDF_CONTENT),
              std::string::npos);
}

// Each upload reserves an id of its own, so equal names and equal content don't make the second
// call replace the first file.
TEST_F(FileOperations, UploadWithoutNameUsesTheFileNameAndTwiceMakesTwoFiles) {
    const std::string first = drive.upload_file(pdf);
    const std::string second = drive.upload_file(pdf);
    EXPECT_NE(first, second);
    EXPECT_EQ(google.file(first)->name, "Informe_watermarked.pdf");
    EXPECT_EQ(google.file(second)->name, "Informe_watermarked.pdf");
    // The two uploads plus the application folder from SetUp.
    EXPECT_EQ(google.files().size(), 3u);
}

// The body of the PATCH is the bare PDF with no metadata part, which is why the name and the
// parent stay as the upload set them.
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
    // The link depends on the id alone, so links already given out survive a change of content.
    // The call sends nothing, and the count of one request below still holds.
    EXPECT_EQ(drive.get_public_link(id), link);
    const auto requests = google.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PATCH");
    EXPECT_EQ(requests[0].path, "/upload/drive/v3/files/" + id);
    EXPECT_EQ(requests[0].query_value("uploadType"), "media");
    // uploadType is the whole query; unlike the create, the update doesn't ask for the id through
    // fields.
    EXPECT_EQ(requests[0].query.size(), 1u);
    EXPECT_EQ(requests[0].header("content-type"), "application/pdf");
    EXPECT_EQ(requests[0].body, "%PDF-1.7 protected");
}

// Three requests in a fixed order: reserve the id, create the file under it, then add the
// permission. The permission comes last because its path names a file that must already exist.
TEST_F(FileOperations, UploadAndShareMakesTheFilePublicAndTwiceIsFine) {
    const auto [id, link] = drive.upload_and_share(pdf, "Informe.pdf");
    EXPECT_EQ(link, "https://drive.google.com/file/d/" + id + "/view?usp=sharing");

    const auto requests = google.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/drive/v3/files/generateIds");
    EXPECT_EQ(requests[1].path, "/upload/drive/v3/files");
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].path, "/drive/v3/files/" + id + "/permissions");
    EXPECT_TRUE(requests[2].query.empty());
    EXPECT_EQ(requests[2].body, R"({"type":"anyone","role":"reader"})");

    drive.make_public(id);  // already public: the same request succeeds again
    const auto file = google.file(id);
    // Two POSTs of the same permission leave one entry, so make_public can be repeated on a file
    // without piling up permissions.
    ASSERT_EQ(file->permissions.size(), 1u);
    EXPECT_EQ(file->permissions[0].type, "anyone");
    EXPECT_EQ(file->permissions[0].role, "reader");
}

TEST_F(FileOperations, PublicLinkIsFormedWithoutARequest) {
    // The id goes into the link as it is: a space, a slash or a percent sign isn't encoded, and an
    // empty id leaves two slashes in a row instead of raising an error.
    const std::pair<std::string, std::string> cases[] = {
        {"1AbC-d_E", "https://drive.google.com/file/d/1AbC-d_E/view?usp=sharing"},
        {"id with space/%", "https://drive.google.com/file/d/id with space/%/view?usp=sharing"},
        {"", "https://drive.google.com/file/d//view?usp=sharing"},
    };
    // Never authenticated, and built without the fake's address: forming a link needs neither a
    // connection nor a server.
    drive_service::DriveService unconnected;
    for (const auto& [id, link] : cases) {
        EXPECT_EQ(drive.get_public_link(id), link);
        EXPECT_EQ(unconnected.get_public_link(id), link);
    }
    EXPECT_TRUE(google.requests().empty());
}

// After the first deletion the calls have no expectations of their own: an exception that got out
// of any of them would fail the test. They cover an id the server doesn't know, a connection
// dropped up to five times, and a service that never connected.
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
    // The token file still gives the access token an hour to live, so the client has no reason to
    // renew it beforehand and learns of the end only from the 401. The test after this one covers
    // the expiry that the client can see by itself.
    google.expire_access_tokens();
    const auto [id, link] = drive.upload_and_share(pdf, "Informe.pdf");
    EXPECT_TRUE(google.file(id));
    const auto requests = google.requests();
    ASSERT_EQ(requests.size(), 5u);  // id (401), refresh, id, upload, permission
    EXPECT_EQ(requests[0].path, "/drive/v3/files/generateIds");
    EXPECT_EQ(requests[1].path, "/token");
    EXPECT_EQ(requests[2].path, "/drive/v3/files/generateIds");
    EXPECT_EQ(requests[3].path, "/upload/drive/v3/files");
    // A changed header on the repeated request shows that it carries the renewed token. The two
    // lines below show that the upload and the permission reuse that token instead of renewing
    // again.
    EXPECT_NE(requests[2].header("authorization"), requests[0].header("authorization"));
    EXPECT_EQ(requests[3].header("authorization"), requests[2].header("authorization"));
    EXPECT_EQ(requests[4].header("authorization"), requests[2].header("authorization"));
}

TEST_F(FileOperations, AccessTokenPastItsExpiryIsRenewedBeforeTheRequest) {
    // Tokens that expire at once: every request needs a renewal first.
    google.set_access_token_lifetime(std::chrono::seconds(0));
    // The token from SetUp is good for an hour and would hide the new lifetime. An expired file
    // makes authenticate() renew at once, so the client then holds a token with a lifetime of
    // zero.
    write_expired_token_file();
    drive.authenticate();
    google.clear_requests();

    drive.upload_file(pdf);
    const auto requests = google.requests();
    // Two Drive requests, each with a renewal in front of it, make four.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].path, "/token");
    EXPECT_EQ(requests[1].path, "/drive/v3/files/generateIds");
    EXPECT_EQ(requests[2].path, "/token");
    EXPECT_EQ(requests[3].path, "/upload/drive/v3/files");
}

// Access revoked while the program runs: the error says so, the saved authorization is gone
// (the next connection goes to the browser), and later calls fail at once without a request.
TEST_F(FileOperations, RenewalRefusedDuringARunLosesTheAuthorization) {
    // Both halves are needed: the expired access token brings the 401 that sends the client to
    // renew, and the revoked refresh token makes that renewal fail. With the first call alone the
    // upload would recover, as in AccessTokenRevokedByTheServerIsRenewedOnce.
    google.expire_access_tokens();
    google.revoke_refresh_tokens();
    const std::string lost =
        "No se pudo subir el documento a Google Drive. Google ya no acepta la autorizacion de "
        "este programa (el acceso fue retirado o vencio). Vuelva a conectar con Google Drive. "
        "Detalle: Google rechazo la renovacion del acceso (HTTP 400, invalid_grant).";
    // Caught by hand instead of with EXPECT_THROW so that the text can be compared too. An
    // exception of another type passes this catch and fails the test.
    try {
        drive.upload_file(pdf);
        ADD_FAILURE() << "no error";
    } catch (const drive_service::AuthorizationLostError& error) {
        EXPECT_EQ(error.what(), lost);
    }
    EXPECT_FALSE(fs::exists(config::TOKEN_FILE));
    google.clear_requests();
    // The id needn't exist, since the call fails before anything is sent; the empty request log
    // below confirms it.
    EXPECT_THROW(drive.make_public("x"), drive_service::AuthorizationLostError);
    EXPECT_TRUE(google.requests().empty());
}

TEST_F(FileOperations, FailuresEndInReadableErrors) {
    // Each message has three parts: the operation that failed, advice that fits the cause, and a
    // technical detail after "Detalle:". The same status can lead to different advice, as the two
    // 403 cases show.
    const struct {
        const char* name;
        std::function<void()> fault;
        std::string message;
    } cases[] = {
        {"403", [&] { google.fail_next("/upload/drive/v3/files", 403); },
         "No se pudo subir el documento a Google Drive. Compruebe que la cuenta conectada puede "
         "usar Google Drive y vuelva a intentarlo. Detalle: HTTP 403, insufficientPermissions."},
        {"quota", [&] { google.add_fault(quota_exceeded()); },
         "No se pudo subir el documento a Google Drive. Libere espacio en su Google Drive y "
         "vuelva a intentarlo. Detalle: HTTP 403, storageQuotaExceeded."},
        {"429", [&] { google.fail_next("/upload/drive/v3/files", 429); },
         "No se pudo subir el documento a Google Drive. Google Drive recibio demasiadas "
         "solicitudes; espere un minuto y vuelva a intentarlo. Detalle: HTTP 429, "
         "rateLimitExceeded."},
        {"500", [&] { google.fail_next("/upload/drive/v3/files", 500); },
         "No se pudo subir el documento a Google Drive. Google Drive no responde bien en este "
         "momento; vuelva a intentarlo en unos minutos. Detalle: HTTP 500, backendError."},
        {"500 on the id", [&] { google.fail_next("/drive/v3/files/generateIds", 500); },
         "No se pudo subir el documento a Google Drive. Google Drive no responde bien en este "
         "momento; vuelva a intentarlo en unos minutos. Detalle: HTTP 500, backendError."},
        {"dropped", [&] { google.drop_next("/upload/drive/v3/files", 5); },
         "No se pudo subir el documento a Google Drive. Revise la conexion a internet y vuelva "
         "a intentarlo. Detalle: 127.0.0.1: el servidor cerro la conexion antes de responder."},
        {"time-out",
         [&] { google.delay_next("/upload/drive/v3/files", std::chrono::milliseconds(1500)); },
         "No se pudo subir el documento a Google Drive. Revise la conexion a internet y vuelva "
         "a intentarlo. Detalle: 127.0.0.1: sin respuesta en 1 segundo."},
    };
    // Short enough for the 1500 ms delay of the time-out case to exceed it. The message gives
    // whole seconds, so 300 ms appears there as "1 segundo".
    drive.set_request_timeout(std::chrono::milliseconds(300));
    for (const auto& [name, fault, message] : cases) {
        SCOPED_TRACE(name);
        // Faults that a case didn't use up, such as some of the five drops, would otherwise hit
        // the next case and change its message.
        google.clear_faults();
        fault();
        EXPECT_EQ(failure([&] { drive.upload_and_share(pdf, "Informe.pdf"); }), message);
        // Whatever the create met, no document stays behind.
        EXPECT_EQ(google.files().size(), 1u);
    }
    google.clear_faults();
    google.fail_next("/drive/v3/files/*", 404);
    // The opening of the message follows the operation: the same service says "compartir" here and
    // "subir" in the cases above.
    EXPECT_EQ(failure([&] { drive.make_public("gone"); }),
              "No se pudo compartir el documento en Google Drive. El archivo o la carpeta "
              "Selloria ya no esta en Google Drive; vuelva a intentarlo. Detalle: HTTP 404, "
              "notFound.");
}

// A file that could not be deleted while the authorization was lost goes once the user has
// connected again through the browser.
TEST_F(FileOperations, DeletionMissedWithoutAuthorizationFollowsTheNextConnection) {
    // delete_file meets the lost authorization without throwing, and the file stays on the server.
    // The service remembers the id, and the next authenticate() sends the deletion, so the same
    // service object has to be used throughout.
    const std::string id = drive.upload_file(pdf, "Informe.pdf");
    google.expire_access_tokens();
    google.revoke_refresh_tokens();
    drive.delete_file(id);
    EXPECT_TRUE(google.file(id));

    // SetUp writes only the token file, and with the authorization lost the client must go through
    // the browser, which needs the credentials. The fixture's opener records the address and
    // visits it, so the sign-in completes without a user.
    write_credentials();
    google.clear_requests();
    drive.authenticate();
    EXPECT_EQ(opened_urls.size(), 1u);
    EXPECT_FALSE(google.file(id));
    EXPECT_EQ(count("DELETE", "/drive/v3/files/" + id), 1u);
}

// Google refusing a token it just renewed leaves nothing to do but to connect again.
TEST_F(FileOperations, UnauthorizedAfterARenewalLosesTheAuthorization) {
    // Two refusals: the first 401 causes the renewal, the second meets the request repeated with
    // the new token. A single one would let the upload go on.
    google.fail_next("/drive/v3/files/generateIds", 401, 2);
    EXPECT_THROW(drive.upload_file(pdf), drive_service::AuthorizationLostError);
    // One renewal and no more: a second 401 ends the attempt instead of starting another round of
    // renewing and repeating.
    EXPECT_EQ(google.requests("/token").size(), 1u);
    EXPECT_FALSE(fs::exists(config::TOKEN_FILE));
}

// Answers lost on the way back: the create under its reserved id is sent again by the network
// stack and meets 409, or the run gives up; either way one file or none stays, never two.
TEST_F(FileOperations, LostAnswersLeaveOneFileOrNone) {
    // The two flags are independent. A create dropped before it was stored succeeds on the resend
    // without a 409, so nothing is checked; when the check itself is dropped, the upload fails
    // although a check was sent.
    const struct {
        const char* name;
        std::function<void()> fault;
        bool succeeds;
        bool checked;  // files.get of size and MD5 after a 409
    } cases[] = {
        {"dropped before it was stored", [&] { google.drop_next("/upload/drive/v3/files"); }, true,
         false},
        {"stored, answer lost, resend meets 409",
         [&] { google.cut_next("/upload/drive/v3/files"); }, true, true},
        {"stored, answer lost, every resend dropped",
         [&] {
             // The cut has to meet the first create, so that the file is stored, and the drops the
             // resends. No 409 ever arrives in this case, hence no check, and the upload ends by
             // deleting what it may have left.
             google.cut_next("/upload/drive/v3/files");
             google.drop_next("/upload/drive/v3/files", 10);
         },
         false, false},
        {"stored, answer lost, the check of the stored file dropped",
         [&] {
             google.cut_next("/upload/drive/v3/files");
             google.add_fault(dropped_stored_file_checks(10));
         },
         false, true},
    };
    for (const auto& [name, fault, succeeds, checked] : cases) {
        SCOPED_TRACE(name);
        google.clear_faults();
        // The checks at the end of the loop look for a GET and for the last request in the log, so
        // requests from an earlier case would falsify them.
        google.clear_requests();
        fault();
        std::string id;
        std::string error;
        try {
            id = drive.upload_file(pdf, "Informe.pdf");
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        std::vector<fake_google::DriveFile> documents = google.files();
        std::erase_if(documents, [&](const auto& file) { return file.id == folder_id; });
        if (succeeds) {
            EXPECT_EQ(error, "");
            ASSERT_EQ(documents.size(), 1u);
            EXPECT_EQ(documents[0].id, id);
            EXPECT_EQ(documents[0].content, PDF_CONTENT);
            // Leaves only the folder for the next case, which counts the documents again. It adds
            // a DELETE to the log but no GET, so the check count below isn't affected.
            drive.delete_file(id);
        } else {
            // rfind with position 0 can match only at the start, so a result of 0 means the text
            // begins with this prefix. What follows "Detalle: " isn't compared.
            EXPECT_EQ(error.rfind("No se pudo subir el documento a Google Drive. Revise la "
                                  "conexion a internet y vuelva a intentarlo. Detalle: ",
                                  0),
                      0u)
                << error;
            EXPECT_TRUE(documents.empty());
            // The deletion is the last thing a failed upload sends, after its resends and any
            // check, so a create that was stored unnoticed is removed too.
            EXPECT_EQ(google.requests().back().method, "DELETE");
        }
        EXPECT_EQ(count("GET", stored_file_path()) > 0, checked);
    }
}

// A 409 whose stored file is not the one sent (another content under the id, or none) is
// deleted and the upload fails.
TEST_F(FileOperations, ConflictWithAnotherStoredFileDeletesItAndFails) {
    for (const bool stored : {true, false}) {
        SCOPED_TRACE(stored ? "other content under the id" : "nothing under the id");
        google.clear_faults();
        // The id is left empty and the one add_file returns is used. The content "otro" differs
        // from the PDF in size and MD5, so the check after the 409 can't take it for the upload.
        const std::string taken =
            google.add_file({"", "Otro.pdf", "application/pdf", {folder_id}, "otro", false, {}});
        // Answers the request for an id with a normal 200 that hands out the id already in use, so
        // the create that follows runs into the stored file.
        fake_google::Fault hand_out;
        hand_out.method = "GET";
        hand_out.path = "/drive/v3/files/generateIds";
        hand_out.status = 200;
        hand_out.body = R"({"kind":"drive#generatedIds","space":"drive","ids":[")" + taken + "\"]}";
        google.add_fault(hand_out);
        // With the file gone, the create under this id would simply succeed, so the 409 has to be
        // forced. The check that follows then finds no file at all.
        if (!stored) {
            drive.delete_file(taken);
            google.fail_next("/upload/drive/v3/files", 409);
        }
        const std::string message = failure([&] { drive.upload_file(pdf, "Informe.pdf"); });
        EXPECT_EQ(message.rfind("No se pudo subir el documento a Google Drive. ", 0), 0u)
            << message;
        EXPECT_FALSE(google.file(taken));
        EXPECT_EQ(google.files().size(), 1u);
    }
}

TEST_F(FileOperations, MissingLocalFileAndNoConnection) {
    const fs::path missing = folder.path() / "output" / "missing.pdf";
    const std::string advice = ". Compruebe que existe y se puede abrir, y vuelva a intentarlo.";
    EXPECT_EQ(failure([&] { drive.upload_file(missing); }),
              "No se pudo leer el archivo " + missing.string() + advice);
    // A directory exists but can't be read as a file, and it gets the same message as a missing
    // path.
    EXPECT_EQ(failure([&] { drive.update_file("x", folder.path()); }),
              "No se pudo leer el archivo " + folder.path().string() + advice);
    // It has the fake's address and the PDF is readable, so the only thing left to fail on is that
    // authenticate() was never called.
    drive_service::DriveService unconnected(google.base_url());
    EXPECT_EQ(failure([&] { unconnected.upload_file(pdf); }),
              "No hay conexion con Google Drive. Conecte con Google Drive y vuelva a intentarlo.");
    // Also shows the order inside upload_file: the local file is read before an id is asked for,
    // so an unreadable file costs no request.
    EXPECT_TRUE(google.requests().empty());
}

// The worker thread of a run has no event loop of its own; the client built on this thread
// serves it all the same.
TEST_F(FileOperations, WorksFromAPlainThread) {
    // Makes the first request meet a 401, so that the renewal too takes place on the worker
    // thread.
    google.expire_access_tokens();
    std::string id;
    std::string error;
    // The exceptions are caught inside the thread because one that left it would end the whole
    // test program; the text is carried out in error instead.
    std::thread worker([&] {
        try {
            id = drive.upload_and_share(pdf, "Informe.pdf").first;
            drive.update_file(id, pdf);
            drive.make_public(id);
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    // id and error are plain strings written by the worker, so they may be read only after the
    // join.
    worker.join();
    EXPECT_EQ(error, "");
    EXPECT_TRUE(google.file(id));
    // The one renewal serves all the calls of the worker: the upload, the update and the second
    // permission.
    EXPECT_EQ(google.requests("/token").size(), 1u);
}

}  // namespace
