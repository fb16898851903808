// The fake server's own checks, which the client's tests rely on: PKCE, client and grant
// checks, Bearer tokens, query and multipart parsing, faults.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QHostAddress>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "drive_service/http_client.h"
#include "drive_service/wire_format.h"
#include "fake_google_server.h"
#include "test_support.h"

namespace {

using drive_service::encode_form;
using drive_service::HttpResponse;
using drive_service::send_request;
using Json = nlohmann::json;

// Limit handed to each send_request call in these tests. The waits for the fake browser and the
// raw sockets have limits of their own.
constexpr std::chrono::seconds TIMEOUT(10);

// The S256 form of a PKCE challenge: the raw SHA-256 digest, not its hex text, in URL-safe base64
// without padding. The 32 bytes of digest give 43 characters; the "=" that would make 44 is left
// out, and a challenge that kept it would not match.
std::string challenge_of(const std::string& verifier) {
    return QCryptographicHash::hash(QByteArray::fromStdString(verifier), QCryptographicHash::Sha256)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

// GoogleTest builds a new fixture for each test, so each one has a server of its own with no
// files, tokens, faults or recorded requests from another. That is why the tests can compare
// files().size(), requests().size() and connections() with absolute numbers.
class FakeGoogle : public ::testing::Test {
  protected:
    // The path and query go into the URL as given, so a caller encodes values that need it,
    // usually with encode_form. An empty token means no Authorization header at all, which is how
    // tests ask as a client without authorization.
    HttpResponse get(const std::string& path_and_query, const std::string& token = {}) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!token.empty())
            headers.emplace_back("Authorization", "Bearer " + token);
        return send_request({"GET", google.base_url() + path_and_query, headers, {}}, TIMEOUT);
    }

    // Like get, an empty token leaves the Authorization header out; the token endpoint is called
    // that way, since it identifies the client by the form's fields.
    HttpResponse post(const std::string& path, const std::string& content_type,
                      const std::string& body, const std::string& token = {}) {
        std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", content_type}};
        if (!token.empty())
            headers.emplace_back("Authorization", "Bearer " + token);
        return send_request({"POST", google.base_url() + path, headers, body}, TIMEOUT);
    }

    // Sends the six fields of an authorization_code grant. The client id is fixed to the right
    // one, while code, verifier, secret and redirect URI are the caller's, so that a test can
    // spoil one of them and keep the others right.
    HttpResponse exchange(const std::string& code, const std::string& verifier,
                          const std::string& secret, const std::string& redirect_uri) {
        return post("/token", "application/x-www-form-urlencoded",
                    encode_form({{"grant_type", "authorization_code"},
                                 {"code", code},
                                 {"redirect_uri", redirect_uri},
                                 {"client_id", google.client_id()},
                                 {"client_secret", secret},
                                 {"code_verifier", verifier}}));
    }

    fake_google::FakeGoogleServer google;
};

// The code comes back through the fake browser, which follows the redirect to a closed port;
// the final URL still carries it.
std::string code_from_visit(fake_google::FakeGoogleServer& google, const std::string& url) {
    // visit returns at once, and last_visit then waits for the visits started so far. Calling them
    // as a pair, one URL at a time, is what ties the result to this URL.
    google.visit(url);
    const auto visit = google.last_visit();
    // No visit finished within the wait. The empty text stands for "no code", which a caller has
    // to check for before it uses the result.
    if (!visit)
        return {};
    // The value is decoded fully because exchange encodes it again for the form; a code left
    // percent-encoded here would be encoded twice and not be recognised.
    return QUrlQuery(QUrl(QString::fromStdString(visit->final_url)))
        .queryItemValue("code", QUrl::FullyDecoded)
        .toStdString();
}

TEST_F(FakeGoogle, CodeExchangeChecksVerifierClientAndSingleUse) {
    // PKCE asks for 43 to 128 characters; this verifier has 49, all of them from the set it
    // allows.
    const std::string verifier = "a-verifier-of-enough-length-0123456789-abcdefghij";
    // This URI goes into the authorization request and again into the exchange, and the two must
    // be the same. The tests need no listener there, because the code is read from the URL and not
    // from a page.
    const std::string redirect_uri = "http://127.0.0.1:9/";
    const std::string url = google.auth_uri() + "?" +
                            encode_form({{"client_id", google.client_id()},
                                         {"redirect_uri", redirect_uri},
                                         {"response_type", "code"},
                                         {"scope", "s"},
                                         {"state", "st"},
                                         {"code_challenge", challenge_of(verifier)},
                                         {"code_challenge_method", "S256"}});
    // Three codes from the same request, one for each refused exchange below. With a single code,
    // the second and third attempts could fail because it was already used and not because of the
    // field under test.
    const std::string first = code_from_visit(google, url);
    const std::string second = code_from_visit(google, url);
    const std::string third = code_from_visit(google, url);
    // Stops here when the browser brought no code: an exchange with an empty code would be refused
    // as well, and the next check could then pass for the wrong reason.
    ASSERT_FALSE(first.empty());

    HttpResponse wrong_verifier =
        exchange(first, verifier + "x", google.client_secret(), redirect_uri);
    EXPECT_EQ(wrong_verifier.status, 400);
    EXPECT_EQ(Json::parse(wrong_verifier.body)["error"], "invalid_grant");

    // The status tells the two kinds of refusal apart: a client that fails to prove itself gets
    // 401, while a code that does not fit its verifier or redirect URI gets 400. Here port 8
    // differs from the port 9 the code was asked for with.
    EXPECT_EQ(exchange(second, verifier, "wrong-secret", redirect_uri).status, 401);
    EXPECT_EQ(exchange(third, verifier, google.client_secret(), "http://127.0.0.1:8/").status, 400);

    // Every code above was spent by its attempt; a fresh one works once.
    const std::string good = code_from_visit(google, url);
    const HttpResponse granted = exchange(good, verifier, google.client_secret(), redirect_uri);
    ASSERT_EQ(granted.status, 200) << granted.body;
    const Json tokens = Json::parse(granted.body);
    EXPECT_EQ(tokens["token_type"], "Bearer");
    EXPECT_TRUE(tokens["refresh_token"].is_string());
    // The same fields that were granted just above, so the refusal can come only from the code
    // having been used.
    EXPECT_EQ(exchange(good, verifier, google.client_secret(), redirect_uri).status, 400);
    // The exchange is followed to its purpose: the token it returned opens a Drive endpoint.
    EXPECT_EQ(get("/drive/v3/files", tokens["access_token"]).status, 200);
}

TEST_F(FakeGoogle, AuthorizationEndpointRefusesBadRequestsWithoutRedirecting) {
    // A request that the endpoint accepts, as the last check of this test shows. The challenge is
    // just "c", which is enough here because no exchange follows.
    const std::vector<std::pair<std::string, std::string>> good = {
        {"client_id", google.client_id()},
        {"redirect_uri", "http://127.0.0.1:9/"},
        {"response_type", "code"},
        {"scope", "s"},
        {"state", "st"},
        {"code_challenge", "c"},
        {"code_challenge_method", "S256"}};
    // Each row spoils one field of the accepted request. The redirect URI appears twice, once with
    // a host that is not loopback and once with the https scheme, as either alone must be refused.
    const std::pair<std::string, std::string> changes[] = {
        {"client_id", "someone-else"},
        {"redirect_uri", "http://evil.example:9/"},
        {"redirect_uri", "https://127.0.0.1:9/"},
        {"response_type", "token"},
        {"code_challenge_method", "plain"},
        {"code_challenge", ""},
    };
    for (const auto& [key, value] : changes) {
        // A fresh copy for each row, so that the changes do not add up and each refusal belongs to
        // one field.
        auto fields = good;
        for (auto& field : fields) {
            if (field.first == key)
                field.second = value;
        }
        const HttpResponse response = get("/o/oauth2/auth?" + encode_form(fields));
        // At least 400 also rules out a 302: an error must not be sent on to a redirect URI that
        // has itself failed the check.
        EXPECT_GE(response.status, 400) << key << "=" << value;
    }
    // The unchanged request is accepted, which shows that the refusals above came from the changed
    // field and not from something the requests share. The 302 is visible because send_request
    // hands the redirect back and does not follow it.
    EXPECT_EQ(get("/o/oauth2/auth?" + encode_form(good)).status, 302);
}

TEST_F(FakeGoogle, RefreshGrantAndRevocation) {
    const std::string refresh_token = google.issue_refresh_token();
    // Sends the same refresh token on each call. The first call succeeds and the second comes
    // after the revocation, so the refusal is due to that and not to a different request.
    const auto refresh = [&] {
        return post("/token", "application/x-www-form-urlencoded",
                    encode_form({{"grant_type", "refresh_token"},
                                 {"refresh_token", refresh_token},
                                 {"client_id", google.client_id()},
                                 {"client_secret", google.client_secret()}}));
    };
    // Set before the refresh, because the lifetime is reported in the answer that issues the
    // token. 42 differs from the default of 3599, so finding it in expires_in proves that the
    // setting was used.
    google.set_access_token_lifetime(std::chrono::seconds(42));
    const HttpResponse renewed = refresh();
    ASSERT_EQ(renewed.status, 200);
    EXPECT_EQ(Json::parse(renewed.body)["expires_in"], 42);

    google.revoke_refresh_tokens();
    const HttpResponse refused = refresh();
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(Json::parse(refused.body)["error"], "invalid_grant");
}

TEST_F(FakeGoogle, DriveNeedsAValidBearerToken) {
    const std::string token = google.issue_access_token();
    // The empty text makes get send no Authorization header, and the other sends a Bearer token
    // the server never issued. Both must end in the same 401 with Google's JSON body.
    for (const std::string& presented : {std::string(), std::string("made-up")}) {
        const HttpResponse response = get("/drive/v3/files", presented);
        EXPECT_EQ(response.status, 401);
        EXPECT_EQ(Json::parse(response.body)["error"]["code"], 401);
    }
    // The token works before expire_access_tokens and fails after it, so the 401 that follows
    // comes from the expiry alone.
    EXPECT_EQ(get("/drive/v3/files", token).status, 200);
    google.expire_access_tokens();
    EXPECT_EQ(get("/drive/v3/files", token).status, 401);
}

// Without a token a download needs the API key and a file that anyone with the link may read;
// any other is hidden as not found. Changes behind the client's back show at once.
TEST_F(FakeGoogle, DownloadWithoutTokenNeedsKeyAndPublicFile) {
    fake_google::DriveFile file;
    file.name = "Informe.pdf";
    file.mime_type = "application/pdf";
    file.content = "%PDF-1.7 one";
    // add_file takes the struct by value, so the permission set on it afterwards reaches only the
    // second copy. The id stays empty in the struct, and each call therefore makes a file with an
    // id of its own.
    const std::string hidden = google.add_file(file);
    file.permissions = {{"anyone", "reader", {}}};
    const std::string open = google.add_file(file);
    // Begins with "&" because it is appended to a query that already has alt=media.
    const std::string key = "&key=" + google.api_key();

    const HttpResponse public_file = get("/drive/v3/files/" + open + "?alt=media" + key);
    EXPECT_EQ(public_file.status, 200);
    EXPECT_EQ(public_file.body, "%PDF-1.7 one");
    // The three refusals differ on purpose: 404 for a right key and a file that is not public, 400
    // for a key the server does not know, and 401 when neither key nor token is sent.
    EXPECT_EQ(get("/drive/v3/files/" + hidden + "?alt=media" + key).status, 404);
    EXPECT_EQ(get("/drive/v3/files/" + open + "?alt=media&key=made-up").status, 400);
    EXPECT_EQ(get("/drive/v3/files/" + open + "?alt=media").status, 401);
    // The key opens public content but not the list of permissions, even for the same public file;
    // that needs a token.
    EXPECT_EQ(get("/drive/v3/files/" + open + "/permissions?key=" + google.api_key()).status, 401);

    const std::string token = google.issue_access_token();
    EXPECT_EQ(get("/drive/v3/files/" + hidden + "?alt=media", token).body, "%PDF-1.7 one");
    const Json listed = Json::parse(get("/drive/v3/files/" + open + "/permissions", token).body);
    // The whole document is compared, so a field too many fails as well as one missing; the order
    // of keys does not matter. The permission was added with an empty id, and the server filled in
    // "anyoneWithLink".
    EXPECT_EQ(listed, Json::parse(R"({"kind": "drive#permissionList", "permissions": [
        {"kind": "drive#permission", "id": "anyoneWithLink", "type": "anyone", "role": "reader"}]})"));

    EXPECT_TRUE(google.set_file_content(open, "%PDF-1.7 two"));
    EXPECT_EQ(get("/drive/v3/files/" + open + "?alt=media" + key).body, "%PDF-1.7 two");
    // The first removal finds the file; the second, and a change of content after it, report false
    // because it is gone.
    EXPECT_TRUE(google.remove_file(open));
    EXPECT_FALSE(google.remove_file(open));
    EXPECT_FALSE(google.set_file_content(open, "x"));
    // Asked with a valid token, so that this 404 means the file no longer exists and is not the
    // one that hides private files from a caller with a key.
    EXPECT_EQ(get("/drive/v3/files/" + open + "?alt=media", token).status, 404);
}

TEST_F(FakeGoogle, ListFiltersByQuery) {
    const std::string token = google.issue_access_token();
    // The braces fill DriveFile in the order of its fields: id, name, mime_type, parents, content,
    // trashed, permissions. The empty id asks for a new one, and the fields after permissions keep
    // their defaults.
    const std::string folder =
        google.add_file({"", "Selloria", "application/vnd.google-apps.folder", {}, "", false, {}});
    // A folder with the same name and type, but in the trash. Only the trashed term of a query can
    // tell it from the first one, which is why its id is not kept.
    google.add_file({"", "Selloria", "application/vnd.google-apps.folder", {}, "", true, {}});
    const std::string inside =
        google.add_file({"", "a.pdf", "application/pdf", {folder}, "x", false, {}});

    // Returns the ids found or, when the server refuses the query, a single entry such as "HTTP
    // 400". An empty list then means that nothing matched and cannot be mistaken for an error.
    const auto ids = [&](const std::string& q) {
        const HttpResponse response =
            get("/drive/v3/files?" + encode_form({{"q", q}, {"fields", "files(id, name)"}}), token);
        std::vector<std::string> found;
        if (response.status != 200)
            return std::vector<std::string>{"HTTP " + std::to_string(response.status)};
        const Json answer = Json::parse(response.body);
        for (const Json& file : answer["files"])
            found.push_back(file["id"]);
        return found;
    };
    EXPECT_EQ(ids("name='Selloria' and mimeType='application/vnd.google-apps.folder' and "
                  "trashed=false"),
              std::vector<std::string>{folder});
    EXPECT_EQ(ids("'" + folder + "' in parents"), std::vector<std::string>{inside});
    // Without a trashed term both folders match, the one in the trash included; a client that
    // wants live files has to say trashed=false.
    EXPECT_EQ(ids("name='Selloria'").size(), 2u);
    // An operator the server does not know is refused instead of being ignored, so a mistake in a
    // client's query shows up as an error and not as a wrong list.
    EXPECT_EQ(ids("name contains 'Sell'"), std::vector<std::string>{"HTTP 400"});
}

// appProperties as Drive keeps them: stored by a create, merged by an update (null removes),
// found by files.list; more than 30, or a key and value over 124 bytes of UTF-8, are refused
// in Google's error form and nothing changes.
TEST_F(FakeGoogle, AppPropertiesKeepDrivesLimits) {
    const std::string token = google.issue_access_token();
    const std::string folder =
        google.add_file({"", "Selloria", "application/vnd.google-apps.folder", {}, "", false, {}});
    // Builds the multipart body by hand: a JSON part, then a media part. The line break before
    // each "--b" belongs to the delimiter, so the stored content is the four bytes "%PDF", as the
    // size checked further down confirms.
    const auto create = [&](const Json& properties) {
        const Json metadata = {
            {"name", "n.pdf"}, {"parents", {folder}}, {"appProperties", properties}};
        return post("/upload/drive/v3/files?uploadType=multipart&fields=id",
                    "multipart/related; boundary=b",
                    "--b\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                        metadata.dump() +
                        "\r\n--b\r\nContent-Type: application/pdf\r\n\r\n%PDF\r\n--b--\r\n",
                    token);
    };
    const auto patch = [&](const std::string& id, const Json& body) {
        return send_request(
            {"PATCH",
             google.base_url() + "/drive/v3/files/" + id + "?fields=id",
             {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
             body.dump()},
            TIMEOUT);
    };
    // 124 bytes exactly: "k" and 123 bytes of value, with a two-byte character at the end.
    const std::string longest = std::string(121, 'v') + "\xC3\xB1";
    const HttpResponse created = create({{"selloria", "1"}, {"k", longest}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = Json::parse(created.body)["id"];
    EXPECT_EQ(google.file(id)->app_properties,
              (std::map<std::string, std::string>{{"selloria", "1"}, {"k", longest}}));
    EXPECT_FALSE(google.file(id)->created_time.empty());

    struct Refusal {
        std::string name;
        Json properties;
        int status;
        std::string reason;
    };
    Json thirty_one = Json::object();
    for (int i = 0; i < 31; ++i)
        thirty_one["p" + std::to_string(i)] = "x";
    // The first two rows are one byte over the limit: 1 + 124 bytes, and 124 + 1. The first has
    // only 124 characters, because its value holds a two-byte one, so a server that counted
    // characters would let it through. The third has one property too many, and the last has a
    // number where text is needed.
    const std::vector<Refusal> refusals = {
        {"125 bytes", {{"k", longest + "v"}}, 403, "propertyLengthLimitExceeded"},
        {"long key", {{std::string(124, 'k'), "v"}}, 403, "propertyLengthLimitExceeded"},
        {"31 properties", thirty_one, 400, "badRequest"},
        {"not text", {{"k", 5}}, 400, "invalid"},
    };
    // Two files at this point, the folder and the one created above. A refused create must leave
    // this count as it is.
    const std::size_t files_before = google.files().size();
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        const HttpResponse refused = create(refusal.properties);
        EXPECT_EQ(refused.status, refusal.status);
        // With false as the last argument, parse does not throw on a body that is not JSON but
        // returns a discarded value. The check below then fails and prints the body.
        const Json error = Json::parse(refused.body, nullptr, false);
        ASSERT_TRUE(error.is_object()) << refused.body;
        EXPECT_EQ(error["error"]["code"], refusal.status);
        EXPECT_EQ(error["error"]["errors"][0]["reason"], refusal.reason);
        EXPECT_EQ(google.files().size(), files_before) << "nothing stored";
        // An update that would break the limits changes nothing either.
        EXPECT_EQ(patch(id, {{"appProperties", refusal.properties}}).status, refusal.status);
        // The file still has its two properties, so a refused update is not applied in part.
        EXPECT_EQ(google.file(id)->app_properties.size(), 2u);
    }
    // 29 more would make 31 on the file: counted after the merge.
    Json twenty_nine = Json::object();
    for (int i = 0; i < 29; ++i)
        twenty_nine["p" + std::to_string(i)] = "x";
    EXPECT_EQ(patch(id, {{"appProperties", twenty_nine}}).status, 400);

    // The update names two keys: null removes "k" and "vence" is added. "selloria" is not named
    // and stays, because an update merges and does not replace the whole set.
    ASSERT_EQ(patch(id, {{"appProperties", {{"k", nullptr}, {"vence", "2027-01-31"}}}}).status,
              200);
    EXPECT_EQ(google.file(id)->app_properties,
              (std::map<std::string, std::string>{{"selloria", "1"}, {"vence", "2027-01-31"}}));

    // files.list finds it by property, with quotes escaped in the query.
    ASSERT_EQ(patch(id, {{"appProperties", {{"quien", "O'Brien \\ hijo"}}}}).status, 200);
    const auto list = [&](const std::string& q) {
        return get("/drive/v3/files?" +
                       encode_form({{"q", q},
                                    {"fields", "files(id, appProperties, sha256Checksum, size)"}}),
                   token);
    };
    const HttpResponse found =
        list("appProperties has { key='quien' and value='O\\'Brien \\\\ hijo' } and '" + folder +
             "' in parents and trashed = false");
    ASSERT_EQ(found.status, 200) << found.body;
    const Json files = Json::parse(found.body)["files"];
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["id"], id);
    EXPECT_EQ(files[0]["appProperties"]["vence"], "2027-01-31");
    // Sizes are decimal text in Drive's answers, not JSON numbers, so a comparison with the number
    // 4 would fail.
    EXPECT_EQ(files[0]["size"], "4");
    EXPECT_EQ(files[0]["sha256Checksum"],
              QCryptographicHash::hash("%PDF", QCryptographicHash::Sha256).toHex().toStdString());
    // The key exists with another value, so a match needs the key and the value together.
    EXPECT_TRUE(
        Json::parse(list("appProperties has { key='quien' and value='x' }").body)["files"].empty());
    // A field name the server does not know is refused, not left out of the answer, so a misspelt
    // name in the client does not go unnoticed.
    EXPECT_EQ(get("/drive/v3/files?fields=files(id,colour)", token).status, 400);
}

// files.list pages: pageSize items, nextPageToken while more remain, the token leads on.
TEST_F(FakeGoogle, ListPagesWithTokens) {
    const std::string token = google.issue_access_token();
    std::set<std::string> added;
    // Seven files in pages of three give 3 + 3 + 1, hence the three pages expected below. The name
    // is the same for all, so only the ids tell them apart.
    for (int i = 0; i < 7; ++i)
        added.insert(google.add_file({"", "f.pdf", "application/pdf", {}, "x", false, {}}));
    std::set<std::string> seen;
    std::string page_token;
    int pages = 0;
    // Runs at least once because the first page is asked for without a token. The limit of ten
    // pages makes a server that keeps sending tokens fail the count below instead of looping
    // without end.
    do {
        std::vector<std::pair<std::string, std::string>> form = {
            {"pageSize", "3"}, {"fields", "nextPageToken, files(id)"}};
        if (!page_token.empty())
            form.emplace_back("pageToken", page_token);
        const HttpResponse page = get("/drive/v3/files?" + encode_form(form), token);
        ASSERT_EQ(page.status, 200) << page.body;
        const Json answer = Json::parse(page.body);
        for (const Json& file : answer["files"])
            seen.insert(file["id"].get<std::string>());
        // The last page has no nextPageToken; value then returns the empty text, which ends the
        // loop. The token has to be named in fields, or it would be missing from the earlier pages
        // as well.
        page_token = answer.value("nextPageToken", "");
        ++pages;
    } while (!page_token.empty() && pages < 10);
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(seen, added);
    EXPECT_EQ(get("/drive/v3/files?pageToken=made-up", token).status, 400);
    EXPECT_EQ(get("/drive/v3/files?pageSize=0", token).status, 400);
}

TEST_F(FakeGoogle, MultipartUploadIsParsedAndChecked) {
    const std::string token = google.issue_access_token();
    const std::string folder =
        google.add_file({"", "Selloria", "application/vnd.google-apps.folder", {}, "", false, {}});
    // The caller supplies the media and the closing delimiter in body_tail, so that a test can
    // leave the delimiter out or put something similar into the content.
    const auto upload = [&](const std::string& parent, const std::string& body_tail) {
        const std::string body =
            "--b\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
            R"({"name":"n.pdf","parents":[")" +
            parent + "\"]}\r\n--b\r\nContent-Type: application/pdf\r\n\r\n" + body_tail;
        return post("/upload/drive/v3/files?uploadType=multipart&fields=id",
                    "multipart/related; boundary=b", body, token);
    };
    // The content holds a line "-b-" that looks like a delimiter but has one dash too few. Only a
    // line break followed by "--b" ends the part, so the content kept is "%PDF", a line break and
    // "-b-".
    const HttpResponse created = upload(folder, "%PDF\r\n-b-\r\n--b--\r\n");
    ASSERT_EQ(created.status, 200) << created.body;
    const Json answer = Json::parse(created.body);
    EXPECT_EQ(answer.size(), 1u);  // fields=id
    const auto file = google.file(answer["id"]);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->content, "%PDF\r\n-b-");
    // The metadata names no type, so the file takes the one of its media part.
    EXPECT_EQ(file->mime_type, "application/pdf");

    // The body is well formed, so the 404 is about the parent. In the next check the parent exists
    // and the missing closing delimiter is what gives 400.
    EXPECT_EQ(upload("no-such-folder", "x\r\n--b--\r\n").status, 404);
    EXPECT_EQ(upload(folder, "x without a closing delimiter").status, 400);
}

// Create with an id from files.generateIds: once, then 409 in Google's error form; an id the
// server never handed out is not usable. files.get gives the fields asked for.
TEST_F(FakeGoogle, GeneratedIdsMakeCreateSafeToRepeat) {
    const std::string token = google.issue_access_token();
    const std::string folder =
        google.add_file({"", "Selloria", "application/vnd.google-apps.folder", {}, "", false, {}});

    const HttpResponse generated =
        get("/drive/v3/files/generateIds?count=2&space=drive&type=files", token);
    ASSERT_EQ(generated.status, 200) << generated.body;
    const Json ids = Json::parse(generated.body);
    EXPECT_EQ(ids["kind"], "drive#generatedIds");
    EXPECT_EQ(ids["space"], "drive");
    ASSERT_EQ(ids["ids"].size(), 2u);
    EXPECT_NE(ids["ids"][0], ids["ids"][1]);
    // Counts of 0 and 1001 lie just outside the accepted range of 1 to 1000; the other two name a
    // space and a type the endpoint does not serve.
    for (const char* bad : {"count=0", "count=1001", "space=photos", "type=folders"})
        EXPECT_EQ(get(std::string("/drive/v3/files/generateIds?") + bad, token).status, 400);

    // The JSON is put together as text, which works because the ids and the folder hold nothing
    // that would need escaping.
    const auto create = [&](const std::string& id, const std::string& content) {
        const std::string body =
            "--b\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
            R"({"id":")" +
            id + R"(","name":"n.pdf","parents":[")" + folder +
            "\"]}\r\n--b\r\nContent-Type: application/pdf\r\n\r\n" + content + "\r\n--b--\r\n";
        return post("/upload/drive/v3/files?uploadType=multipart&fields=id",
                    "multipart/related; boundary=b", body, token);
    };
    const std::string id = ids["ids"][0];
    const HttpResponse created = create(id, "%PDF-1 first");
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(Json::parse(created.body)["id"], id);
    // Repeats the id with other content. Checking afterwards that the file still holds the first
    // content shows that the conflict stored nothing.
    const HttpResponse repeated = create(id, "%PDF-1 second");
    EXPECT_EQ(repeated.status, 409);
    const Json conflict = Json::parse(repeated.body)["error"];
    EXPECT_EQ(conflict["code"], 409);
    EXPECT_EQ(conflict["errors"][0]["reason"], "fileIdInUse");
    EXPECT_EQ(conflict["errors"][0]["domain"], "global");
    EXPECT_EQ(google.file(id)->content, "%PDF-1 first");
    const HttpResponse made_up = create("1made-up-id-of-thirty-three-chars", "x");
    EXPECT_EQ(made_up.status, 400);
    EXPECT_EQ(Json::parse(made_up.body)["error"]["errors"][0]["reason"], "fileIdNotUsable");
    // The folder and the one file created; neither the repeated create nor the one with a made-up
    // id added another.
    EXPECT_EQ(google.files().size(), 2u);

    const HttpResponse stored = get("/drive/v3/files/" + id + "?fields=size,md5Checksum", token);
    ASSERT_EQ(stored.status, 200) << stored.body;
    // Comparing whole documents shows that just the two fields asked for come back. "%PDF-1 first"
    // is 12 bytes long, given as text.
    EXPECT_EQ(
        Json::parse(stored.body),
        Json({{"size", "12"},
              {"md5Checksum", QCryptographicHash::hash("%PDF-1 first", QCryptographicHash::Md5)
                                  .toHex()
                                  .toStdString()}}));
    // The size is absent for a folder, neither null nor "0", so a client must be ready for a
    // missing field even when it asked for it.
    EXPECT_EQ(Json::parse(get("/drive/v3/files/" + folder + "?fields=id,size", token).body),
              Json({{"id", folder}}));  // a folder has no content
    EXPECT_EQ(Json::parse(get("/drive/v3/files/" + id, token).body)["kind"], "drive#file");
    EXPECT_EQ(get("/drive/v3/files/" + id + "?fields=owners", token).status, 400);
    EXPECT_EQ(get("/drive/v3/files/no-such-id?fields=size", token).status, 404);
}

// A cut request takes effect; only its answer is lost. The network stack sends it again on
// its own (no answer had begun), and each copy takes effect.
TEST_F(FakeGoogle, CutRequestTakesEffectWithoutAnAnswer) {
    const std::string token = google.issue_access_token();
    // The count is ten so that the copies the network stack sends on its own are cut too. With a
    // count of one, the second copy would get a normal answer and no exception would be thrown.
    google.cut_next("/drive/v3/files", 10);
    EXPECT_THROW(post("/drive/v3/files", "application/json", R"({"name":"a"})", token),
                 drive_service::ConnectionError);
    const std::vector<fake_google::DriveFile> files = google.files();
    // How often the request is sent again is up to the network stack, so the test asks for at
    // least two files and then for as many files as requests that arrived.
    EXPECT_GE(files.size(), 2u);
    EXPECT_EQ(files.size(), google.requests("/drive/v3/files").size());
    for (const fake_google::DriveFile& file : files)
        EXPECT_EQ(file.name, "a");
}

TEST_F(FakeGoogle, FaultsMatchMethodAndPathAndRunOut) {
    const std::string token = google.issue_access_token();
    fake_google::Fault fault;
    fault.method = "DELETE";
    // The prefix before "*" ends in a slash, so it covers the paths of single files. With the
    // method set as well, a request has to match both before it uses up one of the two faults.
    fault.path = "/drive/v3/files/*";
    fault.status = 503;
    fault.count = 2;
    google.add_fault(fault);

    EXPECT_EQ(get("/drive/v3/files", token).status, 200);  // other method
    const auto remove = [&] {
        return send_request({"DELETE",
                             google.base_url() + "/drive/v3/files/x",
                             {{"Authorization", "Bearer " + token}},
                             {}},
                            TIMEOUT)
            .status;
    };
    EXPECT_EQ(remove(), 503);
    EXPECT_EQ(remove(), 503);
    EXPECT_EQ(remove(), 404);  // the fault is spent; the file does not exist
    // One GET and three DELETEs: requests answered by a fault are recorded like any others.
    EXPECT_EQ(google.requests().size(), 4u);
}

// Drive's rate limits and server errors as Google sends them: the usageLimits domain for the
// rate limits, Retry-After only when asked for, and the answer's effect left out.
TEST_F(FakeGoogle, RateLimitAndServerFaultsSpeakGoogle) {
    const std::string token = google.issue_access_token();
    struct Case {
        int status;
        std::string reason;
        std::string retry_after;
        std::string domain;
        std::string message;
    };
    // An empty reason asks for the default of the status: 429 becomes rateLimitExceeded and 503
    // becomes backendError with the message "Backend Error". In the last row the reason is given
    // explicitly with status 500, and the message is the reason itself.
    const Case cases[] = {
        {403, "rateLimitExceeded", "", "usageLimits", "Rate Limit Exceeded"},
        {403, "userRateLimitExceeded", "7", "usageLimits", "User Rate Limit Exceeded"},
        {429, "rateLimitExceeded", "Wed, 21 Oct 2015 07:28:00 GMT", "usageLimits",
         "Rate Limit Exceeded"},
        {429, "", "", "usageLimits", "Rate Limit Exceeded"},
        {503, "", "2", "global", "Backend Error"},
        {500, "backendError", "", "global", "backendError"},
    };
    for (const Case& c : cases) {
        // Each fault serves one request, the POST right after it, so it is used up before the next
        // case adds its own.
        google.rate_limit_next("/drive/v3/files", c.status, c.reason, 1, c.retry_after);
        const HttpResponse answer =
            post("/drive/v3/files", "application/json", R"({"name":"a"})", token);
        EXPECT_EQ(answer.status, c.status) << c.reason;
        const Json error = Json::parse(answer.body)["error"];
        EXPECT_EQ(error["code"], c.status);
        EXPECT_EQ(error["message"], c.message);
        ASSERT_EQ(error["errors"].size(), 1u);
        EXPECT_EQ(error["errors"][0]["domain"], c.domain) << c.status << " " << c.reason;
        EXPECT_EQ(
            error["errors"][0]["reason"],
            c.reason.empty() ? (c.status == 429 ? "rateLimitExceeded" : "backendError") : c.reason);
        EXPECT_EQ(error["errors"][0]["message"], c.message);
        // An empty retry_after in the table expects that the answer carries no such header.
        EXPECT_EQ(answer.header("retry-after"), c.retry_after);
    }
    // None of the refused creates took effect. The same request then succeeds, which also shows
    // that no fault was left over.
    EXPECT_TRUE(google.files().empty());
    EXPECT_EQ(post("/drive/v3/files", "application/json", R"({"name":"a"})", token).status, 200);
}

// The slow network: an answer comes no sooner than the latency after its body crossed the
// link, and two bodies sent together share the link one after the other. Faults wait too.
TEST_F(FakeGoogle, SlowNetworkDelaysEveryAnswerAndSharesTheLink) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const std::string token = google.issue_access_token();
    google.set_latency(milliseconds(150));

    auto started = Clock::now();
    EXPECT_EQ(get("/drive/v3/files", token).status, 200);
    // The times are checked only from below: a busy machine can make an answer later, but none may
    // come before the latency has passed.
    EXPECT_GE(Clock::now() - started, milliseconds(150));
    // An answer that comes from a fault has to wait for the latency just like a normal one.
    google.fail_next("/drive/v3/files", 503);
    started = Clock::now();
    EXPECT_EQ(get("/drive/v3/files", token).status, 503);
    EXPECT_GE(Clock::now() - started, milliseconds(150));

    // 200 000 bytes at 1 000 000 bytes per second: 200 ms each, 400 ms for the second of two.
    google.set_latency(milliseconds(0));
    google.set_upload_rate(1'000'000);
    // The JSON around the name adds 11 bytes, so the body is 200 011 bytes and takes just over 200
    // ms at this rate.
    const std::string body = "{\"name\":\"" + std::string(200'000, 'x') + "\"}";
    started = Clock::now();
    EXPECT_EQ(post("/drive/v3/files", "application/json", body, token).status, 200);
    EXPECT_GE(Clock::now() - started, milliseconds(200));

    started = Clock::now();
    // Sized before the threads start, so each one writes to an element of its own and needs no
    // lock. The elements are read only after both threads are joined.
    std::vector<Clock::duration> took(2);
    std::vector<std::thread> senders;
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value, since the loop changes it while the threads run. What is
        // captured by reference outlives them, because they are joined before the test ends.
        senders.emplace_back([&, i] {
            // A thread of its own needs no event loop: send_request runs a local one.
            post("/drive/v3/files", "application/json", body, token);
            took[i] = Clock::now() - started;
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    // Which body arrives first is not known, so the later of the two answers is checked: it has to
    // wait for both bodies, 2 x 200 ms.
    EXPECT_GE(std::max(took[0], took[1]), milliseconds(400));
    // One file from the single create and two from the threads; the requests before them were only
    // GETs.
    EXPECT_EQ(google.files().size(), 3u);
}

// HTTP/1.1 as a kept-alive client sees it on the wire: every answer carries its length and the
// connection stays for the next request (sent even before the answer), until the client asks to
// close it or it waits longer than the idle time-out.
TEST_F(FakeGoogle, KeepsConnectionsAliveUntilAskedOrIdle) {
    const std::string token = google.issue_access_token();
    // The headers end without the blank line that closes a request, so that a caller can add
    // either that line or a Connection header first.
    const QByteArray request =
        "GET /drive/v3/files/generateIds?count=1 HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\nAuthorization: Bearer " +
        QByteArray::fromStdString(token) + "\r\n";
    const auto open = [&](QTcpSocket& socket) {
        socket.connectToHost(QHostAddress::LocalHost,
                             QUrl(QString::fromStdString(google.base_url())).port());
        return socket.waitForConnected(5000);
    };
    // One whole answer: its head, then as many body bytes as Content-Length says.
    const auto answer = [](QTcpSocket& socket, QByteArray& pending) {
        // The caller keeps pending between calls. Two answers may arrive in one read, and the
        // bytes of the second must be there for the next call.
        while (!pending.contains("\r\n\r\n") && socket.waitForReadyRead(5000))
            pending += socket.readAll();
        const qsizetype head_end = pending.indexOf("\r\n\r\n");
        if (head_end < 0)
            return QByteArray();
        // Header names may come in any case, so the head is put in lower case before the search.
        // The callers therefore compare with lower-case text, too.
        const QByteArray head = pending.left(head_end).toLower();
        const qsizetype at = head.indexOf("content-length:");
        if (at < 0)
            return head;
        // "content-length:" is 15 characters long, so the number starts at at + 15 and runs to the
        // end of its line; trimmed drops the space before it.
        const qsizetype length =
            head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
        while (pending.size() < head_end + 4 + length && socket.waitForReadyRead(5000))
            pending += socket.readAll();
        // Removes the head, the 4 bytes of the blank line and the body. What is left over is the
        // start of the next answer.
        pending.remove(0, head_end + 4 + length);
        return head;
    };

    // Plain sockets with blocking waits are used here because the test has to see the connection
    // itself. They need no event loop in this thread, and the server runs on its own.
    QTcpSocket socket;
    ASSERT_TRUE(open(socket));
    QByteArray pending;
    // Both requests go out in one write, before any answer. The server has to keep them apart and
    // answer each on the same connection.
    socket.write(request + "\r\n" + request + "\r\n");
    for (int i = 0; i < 2; ++i) {
        const QByteArray head = answer(socket, pending);
        EXPECT_TRUE(head.startsWith("http/1.1 200")) << head.toStdString();
        EXPECT_FALSE(head.contains("connection: close")) << head.toStdString();
    }
    EXPECT_EQ(socket.state(), QAbstractSocket::ConnectedState);
    socket.write(request + "Connection: close\r\n\r\n");
    EXPECT_TRUE(answer(socket, pending).contains("connection: close"));
    // The close may already have been noticed while the answer was being read. waitForDisconnected
    // returns false on a socket that is no longer connected, so the state is checked first.
    EXPECT_TRUE(socket.state() == QAbstractSocket::UnconnectedState ||
                socket.waitForDisconnected(5000));
    // Three requests on one connection: the two sent together and the one that asked for the
    // close.
    EXPECT_EQ(google.requests("/drive/v3/files/generateIds").size(), 3u);
    EXPECT_EQ(google.connections(), 1);

    google.set_idle_timeout(std::chrono::milliseconds(50));
    QTcpSocket idle;
    ASSERT_TRUE(open(idle));
    idle.write(request + "\r\n");
    // pending can be used again for the new socket because each complete answer is removed from
    // it. The idle time starts after this answer, and this client never asks for a close, so the
    // one that follows is the server's doing.
    EXPECT_TRUE(answer(idle, pending).startsWith("http/1.1 200"));
    EXPECT_TRUE(idle.waitForDisconnected(5000));
    EXPECT_EQ(google.connections(), 2);
}

// The program for scripts: base URL first, then the client-secrets file; the files it writes
// are ones the client reads. It ends when its standard input closes.
TEST(FakeGoogleProgram, PrintsItsAddressAndWritesMatchingFiles) {
    // A plain TEST and not the fixture: the server under test is a separate process, started with
    // run_command, and the files it writes go into a temporary folder.
    test_support::TemporaryDirectory folder;
    const std::string credentials = (folder.path() / "credentials.json").string();
    const std::string token = (folder.path() / "token.json").string();
    const test_support::CommandResult result = test_support::run_command(
        {FAKE_GOOGLE_SERVER, "--credentials", credentials, "--token", token},
        std::chrono::seconds(30));
    ASSERT_EQ(result.exit_code, 0) << result.error;

    // The first line of the output is the address, and the rest is the client-secrets JSON, so the
    // text is cut at the first line break.
    const std::size_t line_end = result.output.find('\n');
    const std::string base_url = result.output.substr(0, line_end);
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the address; the port is left open because the system chooses it.
    EXPECT_EQ(base_url.rfind("http://127.0.0.1:", 0), 0u) << base_url;
    const auto printed = drive_service::parse_client_secrets(result.output.substr(line_end + 1));
    // Ties the two parts of the output together: the secrets must point to the server that printed
    // them. The next check compares the client id in the written file with the printed one.
    EXPECT_EQ(printed.token_uri, base_url + "/token");
    EXPECT_EQ(drive_service::parse_client_secrets(test_support::read_file(credentials)).client_id,
              printed.client_id);

    const auto restored = drive_service::parse_token_file(
        test_support::read_file(token), {"https://www.googleapis.com/auth/drive.file"});
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored->valid());
    EXPECT_TRUE(restored->refresh_token);
    EXPECT_EQ(restored->client_id, printed.client_id);

    // Wrong arguments must end the program with an error: an unknown option, a negative latency
    // and a rate that is not a number. The last run shows that both options are accepted with
    // proper values.
    EXPECT_NE(test_support::run_command({FAKE_GOOGLE_SERVER, "--bogus"}).exit_code, 0);
    EXPECT_NE(test_support::run_command({FAKE_GOOGLE_SERVER, "--latency", "-5"}).exit_code, 0);
    EXPECT_NE(test_support::run_command({FAKE_GOOGLE_SERVER, "--upload-rate", "fast"}).exit_code,
              0);
    const auto slow = test_support::run_command(
        {FAKE_GOOGLE_SERVER, "--latency", "150", "--upload-rate", "1250000"});
    EXPECT_EQ(slow.exit_code, 0) << slow.error;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the tests run, because each fixture constructs a server and that needs an
    // application object. It also outlives them all, as it is destroyed when main returns.
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // GoogleTest registers tests while static objects are set up, before main starts, so the test
    // defined below this function runs too.
    return RUN_ALL_TESTS();
}

// The resumable upload as Drive speaks it: the session URI in Location, 308 with the bytes held
// ("Range: bytes=0-N", none before the first), the file once complete, the same answer to a
// later question; a gap in the content is refused, a resend of held bytes skipped, an unknown
// session is 404.
TEST_F(FakeGoogle, ResumableUploadKeepsWhatArrived) {
    const std::string token = google.issue_access_token();
    // The id is chosen before the upload starts, so the test can ask the server for the file while
    // the content is still incomplete.
    const std::string id = Json::parse(get("/drive/v3/files/generateIds?count=1", token).body)
                               .at("ids")
                               .at(0)
                               .get<std::string>();
    // Content-Type describes the JSON metadata of this first request; the two X-Upload headers
    // announce the type and length of the content that follows. The 10 matches the total in the
    // Content-Range headers below.
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "Bearer " + token},
        {"Content-Type", "application/json; charset=UTF-8"},
        {"X-Upload-Content-Type", "application/pdf"},
        {"X-Upload-Content-Length", "10"}};
    const HttpResponse started = send_request(
        {"POST", google.base_url() + "/upload/drive/v3/files?uploadType=resumable&fields=id",
         headers, Json{{"id", id}, {"name", "Diez.pdf"}}.dump()},
        TIMEOUT);
    ASSERT_EQ(started.status, 200);
    const std::string session = started.header("Location");
    // The session has to lead back to this server's upload path. Its query is not examined, since
    // a client should use the URI as it was given.
    ASSERT_EQ(session.rfind(google.base_url() + "/upload/drive/v3/files?", 0), 0u) << session;
    const auto put = [&](const std::string& range, const std::string& body) {
        return send_request({"PUT",
                             session,
                             {{"Authorization", "Bearer " + token}, {"Content-Range", range}},
                             body},
                            TIMEOUT);
    };

    // Asks how much has arrived without sending anything. The missing Range header is the only way
    // to say "nothing yet", as "bytes=0-0" would already mean one byte.
    HttpResponse answer = put("bytes */10", "");
    EXPECT_EQ(answer.status, 308);
    EXPECT_EQ(answer.header("Range"), "");
    // Both ends of a range count, so 0-3 is four bytes and the next one expected is number 4.
    answer = put("bytes 0-3/10", "0123");
    EXPECT_EQ(answer.status, 308);
    EXPECT_EQ(answer.header("Range"), "bytes=0-3");
    // Bytes 4 and 5 have not arrived, so content starting at 6 cannot be attached. The refusal
    // must leave the session as it was, which the next request relies on.
    EXPECT_EQ(put("bytes 6-9/10", "6789").status, 400);  // a gap
    answer = put("bytes 2-5/10", "2345");                // held bytes again, then new ones
    EXPECT_EQ(answer.header("Range"), "bytes=0-5");
    // The file does not exist until the last byte is in, even though its id and metadata are
    // already known to the session.
    EXPECT_FALSE(google.file(id));
    answer = put("bytes 6-9/10", "6789");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(Json::parse(answer.body), (Json{{"id", id}}));
    ASSERT_TRUE(google.file(id));
    // Each byte appears once and in order, so the refused bytes were not kept and the repeated
    // "23" was not added twice.
    EXPECT_EQ(google.file(id)->content, "0123456789");
    EXPECT_EQ(google.file(id)->mime_type, "application/pdf");
    // A client that lost the final answer can ask again and learns that the upload is complete;
    // the count below shows that this creates no second file.
    EXPECT_EQ(put("bytes */10", "").status, 200);
    EXPECT_EQ(google.files().size(), 1u);

    // The URI has the form of a session but an id the server never gave out, so the 404 is about
    // the session and not about the path.
    const std::string unknown =
        google.base_url() + "/upload/drive/v3/files?uploadType=resumable&upload_id=nadie";
    EXPECT_EQ(
        send_request({"PUT", unknown, {{"Authorization", "Bearer " + token}}, "x"}, TIMEOUT).status,
        404);
}
