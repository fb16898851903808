// The parsers of the texts the client reads: token file, client-secrets file, token endpoint and
// Drive answers.
#include "drive_service/wire_format.h"

#include <gtest/gtest.h>

#include <random>

namespace drive_service {
namespace {

// Feeds literal texts to the parsers and compares what comes back, with no network, files or real
// clock involved. Most parsers answer an unusable text with an empty optional;
// parse_client_secrets throws std::runtime_error instead, and the two error-code parsers give an
// empty string. Each test builds its own input and shares nothing but this constant and the utc
// helper, so the order of the tests does not matter. The last test runs the parsers together on
// damaged texts, where only returning normally, or that one exception, counts.
const std::vector<std::string> SCOPES = {"https://www.googleapis.com/auth/drive.file"};

// sys_days gives midnight UTC of the date, so the result does not depend on the machine's time
// zone. It holds whole seconds, which is why it can compare equal after a trip through text
// without a fraction.
Clock::time_point utc(int year, unsigned month, unsigned day, int hour, int minute, int second) {
    return std::chrono::sys_days(std::chrono::year(year) / month / day) + std::chrono::hours(hour) +
           std::chrono::minutes(minute) + std::chrono::seconds(second);
}

TEST(TokenFile, SerializedCredentialsRestoreEqual) {
    Credentials credentials;
    // The value is ya29.a"b\c: unless the serializer escapes the quote and the backslash, the JSON
    // string ends early or reads back changed.
    credentials.token = "ya29.a\"b\\c";
    credentials.refresh_token = "1//refresh";
    credentials.token_uri = "https://oauth2.googleapis.com/token";
    credentials.client_id = "id.apps.googleusercontent.com";
    credentials.client_secret = "secret";
    credentials.scopes = SCOPES;
    credentials.expiry = utc(2026, 12, 16, 3, 4, 5);

    const std::optional<Credentials> restored =
        parse_token_file(serialize_credentials(credentials), SCOPES);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->token, credentials.token);
    EXPECT_EQ(restored->refresh_token, credentials.refresh_token);
    EXPECT_EQ(restored->token_uri, credentials.token_uri);
    EXPECT_EQ(restored->client_id, credentials.client_id);
    EXPECT_EQ(restored->client_secret, credentials.client_secret);
    EXPECT_EQ(restored->scopes, SCOPES);
    EXPECT_EQ(restored->expiry, credentials.expiry);

    // Second round trip with the optional fields empty. A file with no refresh_token member is
    // refused (see the next test), so the serializer must still write that member when there is no
    // value.
    credentials.token.reset();
    credentials.refresh_token.reset();
    credentials.expiry.reset();
    const std::optional<Credentials> bare =
        parse_token_file(serialize_credentials(credentials), SCOPES);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->token);
    EXPECT_FALSE(bare->refresh_token);
    EXPECT_FALSE(bare->expiry);
}

TEST(TokenFile, RestoresOnlyCompleteWellFormedFiles) {
    // Members without the surrounding braces, so that each row can append its own and close the
    // object.
    const std::string base =
        R"("client_id": "id", "client_secret": "secret", "token_uri": "https://o.example/token")";
    // The rows fix these rules: client_id and client_secret are required strings; refresh_token
    // must be present, as a string or null; token and expiry may be missing but not of another
    // type. An expiry may carry a fraction or lack the Z, but must be a real date: 30 February is
    // refused. A token_uri with plain http is refused as well.
    const struct {
        std::string text;
        bool restores;
    } cases[] = {
        {"{" + base + R"(, "refresh_token": "r", "token": "t", "expiry": "2030-01-01T00:00:00Z"})",
         true},
        {"{" + base + R"(, "refresh_token": null})", true},
        {"{" + base + R"(, "refresh_token": "r", "expiry": "2030-01-01T00:00:00.123456Z"})", true},
        {"{" + base + R"(, "refresh_token": "r", "expiry": "2030-01-01T00:00:00"})", true},
        {"", false},
        {"not json", false},
        {"[]", false},
        {"{" + base + "}", false},  // no refresh_token member at all
        {R"({"client_secret": "s", "refresh_token": "r"})", false},
        {R"({"client_id": "i", "refresh_token": "r"})", false},
        {R"({"client_id": 5, "client_secret": "s", "refresh_token": "r"})", false},
        {"{" + base + R"(, "refresh_token": 7})", false},
        {"{" + base + R"(, "refresh_token": "r", "token": []})", false},
        {"{" + base + R"(, "refresh_token": "r", "expiry": "yesterday"})", false},
        {"{" + base + R"(, "refresh_token": "r", "expiry": "2030-02-30T00:00:00Z"})", false},
        {"{" + base + R"(, "refresh_token": "r", "expiry": 1700000000})", false},
        {R"({"client_id": "i", "client_secret": "s", "refresh_token": "r",
             "token_uri": "http://evil.example/token"})",
         false},
    };
    for (const auto& [text, restores] : cases) {
        EXPECT_EQ(parse_token_file(text, SCOPES).has_value(), restores) << text;
    }
}

TEST(TokenFile, ValidityFollowsTokenAndExpiry) {
    const Clock::time_point now = utc(2026, 12, 16, 12, 0, 0);
    Credentials credentials;
    // Without a token the credentials are neither valid nor expired, so one answer cannot be had
    // by negating the other.
    EXPECT_FALSE(credentials.valid(now));
    EXPECT_FALSE(credentials.expired(now));
    credentials.token = "t";
    EXPECT_TRUE(credentials.valid(now));  // no expiry: never expires
    credentials.expiry = now + std::chrono::seconds(1);
    EXPECT_TRUE(credentials.valid(now));
    // The limit itself counts as expired: at 12:00:00 an expiry of 12:00:01 is still valid and one
    // of 12:00:00 is not.
    credentials.expiry = now;
    EXPECT_TRUE(credentials.expired(now));
    EXPECT_FALSE(credentials.valid(now));
}

TEST(UtcTime, ParsesAndFormats) {
    EXPECT_EQ(format_utc(utc(2026, 1, 2, 3, 4, 5)), "2026-01-02T03:04:05Z");
    EXPECT_EQ(parse_utc("2024-02-29T23:59:59Z"), utc(2024, 2, 29, 23, 59, 59));
    // The fraction is cut, not rounded: rounding .999999 up would give midnight of 1 March.
    EXPECT_EQ(parse_utc("2024-02-29T23:59:59.999999Z"), utc(2024, 2, 29, 23, 59, 59));
    // In order: empty, a leap day in a common year, month 13, hour 24, a space in place of the T,
    // a dot without digits, text after the Z, and a month of one digit.
    for (const char* bad : {"", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
                            "2024-01-01T24:00:00Z", "2024-01-01 00:00:00", "2024-01-01T00:00:00.Z",
                            "2024-01-01T00:00:00Zjunk", "2024-1-01T00:00:00Z",
                            // Beyond what the clock can hold (found by fuzzing: it overflowed).
                            "5202-12-16T03:04:05Z", "1000-01-01T00:00:00Z"}) {
        EXPECT_FALSE(parse_utc(bad)) << bad;
    }
}

TEST(ClientSecrets, ReadsInstalledAndWebRegistrations) {
    // The inner object only; the loop wraps it under each kind. It also carries redirect_uris, a
    // member that must not get in the way.
    const std::string fields =
        R"({"client_id": "id", "client_secret": "secret", "auth_uri":
            "https://accounts.google.com/o/oauth2/auth", "token_uri":
            "https://oauth2.googleapis.com/token", "redirect_uris": ["http://localhost"]})";
    for (const char* kind : {"installed", "web"}) {
        // For the first kind the pieces join into {"installed": {...}}.
        const ClientSecrets secrets =
            parse_client_secrets(R"({")" + std::string(kind) + R"(": )" + fields + "}");
        EXPECT_EQ(secrets.client_id, "id");
        EXPECT_EQ(secrets.client_secret, "secret");
        EXPECT_EQ(secrets.auth_uri, "https://accounts.google.com/o/oauth2/auth");
        EXPECT_EQ(secrets.token_uri, "https://oauth2.googleapis.com/token");
    }
}

TEST(ClientSecrets, RefusesWhatCannotServeTheFlowWithoutShowingValues) {
    // The second field is a fragment that the error message must contain, so each row checks that
    // the right cause is named and not just that the text is refused.
    const struct {
        std::string text;
        std::string says;
    } cases[] = {
        {"nope", "Detalle: no es JSON."},
        {" {\"installed\": {\"client_id\": \"i\", \"client_secret\": \"TOPSECRET\"", "mal formado"},
        {R"({"type": "service_account", "private_key": "TOPSECRET", "client_id": "1"})",
         "cuenta de servicio"},
        {R"({"other": {}})", "installed"},
        {R"({"installed": {"client_secret": "TOPSECRET", "auth_uri": "https://a/x",
             "token_uri": "https://a/t"}})",
         "client_id"},
        {R"({"installed": {"client_id": "i", "auth_uri": "https://a/x", "token_uri":
             "https://a/t"}})",
         "client_secret"},
        {R"({"installed": {"client_id": "i", "client_secret": "TOPSECRET", "auth_uri":
             "https://a/x", "token_uri": "http://a.example/t"}})",
         "token_uri"},
        {R"({"installed": {"client_id": "i", "client_secret": "TOPSECRET", "auth_uri":
             "ftp://a/x", "token_uri": "https://a/t"}})",
         "auth_uri"},
    };
    for (const auto& [text, says] : cases) {
        try {
            parse_client_secrets(text);
            // Reached only when nothing was thrown. It records the failure without leaving the
            // loop, so the remaining rows still run.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(says), std::string::npos) << message;
            // The rows plant TOPSECRET as a secret value. The second one is cut-off JSON, where a
            // message quoting the input would show it.
            EXPECT_EQ(message.find("TOPSECRET"), std::string::npos) << message;
        }
    }
}

TEST(Answers, TokenEndpoint) {
    const auto answer = parse_token_answer(
        R"({"access_token": "a", "expires_in": 3599, "refresh_token": "r", "token_type": "Bearer"})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->access_token, "a");
    EXPECT_EQ(answer->refresh_token, "r");
    EXPECT_EQ(answer->expires_in, 3599);

    const auto without_refresh = parse_token_answer(R"({"access_token": "a"})");
    ASSERT_TRUE(without_refresh);
    EXPECT_FALSE(without_refresh->refresh_token);
    EXPECT_FALSE(without_refresh->expires_in);
    // A lifetime too large for an integer is dropped alone; the access token beside it stays
    // usable.
    EXPECT_EQ(parse_token_answer(R"({"access_token": "a", "expires_in": 1e300})")->expires_in,
              std::nullopt);
    // The largest 64-bit integer is kept but capped, at no more than ten years of 365 days,
    // 315360000 seconds. Uncapped, adding it to a clock time could overflow.
    EXPECT_LE(*parse_token_answer(R"({"access_token": "a", "expires_in": 9223372036854775807})")
                   ->expires_in,
              10LL * 365 * 24 * 3600);

    // A missing, empty or non-string access_token makes the whole answer unusable.
    for (const char* bad : {"", "{}", R"({"access_token": ""})", R"({"access_token": 1})", "[1]"}) {
        EXPECT_FALSE(parse_token_answer(bad)) << bad;
    }
    EXPECT_EQ(parse_oauth_error(R"({"error": "invalid_grant", "error_description": "x"})"),
              "invalid_grant");
    EXPECT_EQ(parse_oauth_error("<html>"), "");
}

TEST(Answers, DriveApi) {
    const auto files =
        parse_files_list(R"({"files": [{"id": "a", "name": "Selloria"}, {"id": "b"}]})");
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].id, "a");
    EXPECT_EQ((*files)[0].name, "Selloria");
    EXPECT_EQ((*files)[1].id, "b");
    // No files member means an empty list, which a caller can tell apart from an unreadable
    // answer.
    EXPECT_TRUE(parse_files_list("{}")->empty());
    // One entry without an id, or that is no object, refuses the whole list. A missing name does
    // not, as entry b above shows.
    for (const char* bad :
         {"", "[]", R"({"files": {}})", R"({"files": [{"name": "x"}]})", R"({"files": [1]})"}) {
        EXPECT_FALSE(parse_files_list(bad)) << bad;
    }

    EXPECT_EQ(parse_file_id(R"({"id": "1abc"})"), "1abc");
    EXPECT_FALSE(parse_file_id(R"({"id": 5})"));
    EXPECT_FALSE(parse_file_id(R"({"name": "x"})"));

    const auto page = parse_permission_list(
        R"({"kind": "drive#permissionList", "nextPageToken": "n2", "permissions": [
            {"kind": "drive#permission", "id": "anyoneWithLink", "type": "anyone", "role": "reader"},
            {"id": "7"}]})");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->permissions.size(), 2u);
    EXPECT_EQ(page->permissions[0].id, "anyoneWithLink");
    EXPECT_EQ(page->permissions[0].type, "anyone");
    EXPECT_EQ(page->permissions[0].role, "reader");
    // A missing type reads as an empty string; only the id is required.
    EXPECT_EQ(page->permissions[1].type, "");
    EXPECT_EQ(page->next_page_token, "n2");
    EXPECT_TRUE(parse_permission_list(R"({"kind": "drive#permissionList"})")->permissions.empty());
    // No nextPageToken gives an empty optional, which marks the last page.
    EXPECT_FALSE(parse_permission_list(R"({"kind": "drive#permissionList"})")->next_page_token);
    for (const char* bad : {"", "[]", R"({"permissions": {}})", R"({"permissions": [{"id": ""}]})",
                            R"({"permissions": ["x"]})"}) {
        EXPECT_FALSE(parse_permission_list(bad)) << bad;
    }

    // The first of the ids is taken.
    EXPECT_EQ(parse_generated_id(
                  R"({"kind": "drive#generatedIds", "space": "drive", "ids": ["1a", "1b"]})"),
              "1a");
    for (const char* bad : {R"({"ids": []})", R"({"ids": [""]})", R"({"ids": [7]})", R"({})"})
        EXPECT_FALSE(parse_generated_id(bad)) << bad;

    // Upper case in the first half, lower in the second: the parser must return it all in lower
    // case so that equal digests compare equal.
    const std::string md5 = "0123456789ABCDEF0123456789abcdef";
    const auto stored = parse_stored_content(R"({"size": "1234", "md5Checksum": ")" + md5 + "\"}");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size, 1234u);
    EXPECT_EQ(stored->md5_checksum, "0123456789abcdef0123456789abcdef");
    // Drive sends the size as a JSON string, so a bare number is refused. So are a negative size,
    // one of twenty nines, which exceeds 64 bits, and a digest that is missing, too short or not
    // hexadecimal.
    const std::vector<std::string> malformed = {
        R"({"size": 1234, "md5Checksum": ")" + md5 + "\"}",
        R"({"size": "-1", "md5Checksum": ")" + md5 + "\"}",
        R"({"size": "99999999999999999999", "md5Checksum": ")" + md5 + "\"}",
        R"({"size": "12", "md5Checksum": "abc"})",
        R"({"size": "12", "md5Checksum": ")" + std::string(32, 'g') + "\"}",
        R"({"size": "12"})",
    };
    for (const std::string& bad : malformed)
        EXPECT_FALSE(parse_stored_content(bad)) << bad;

    // The reason inside errors wins over status; the next check has no errors list and falls back
    // to status.
    EXPECT_EQ(parse_api_error_reason(
                  R"({"error": {"code": 404, "errors": [{"reason": "notFound"}], "status": "X"}})"),
              "notFound");
    EXPECT_EQ(parse_api_error_reason(R"({"error": {"code": 401, "status": "UNAUTHENTICATED"}})"),
              "UNAUTHENTICATED");
    EXPECT_EQ(parse_api_error_reason(R"({"error": "invalid_grant"})"), "");
}

// Every parser on truncations and byte flips of valid texts: no crash, no exception other than
// the documented one.
TEST(Answers, SurviveDamagedInput) {
    // Every seed goes to every parser, so each one also meets valid JSON meant for another.
    const std::vector<std::string> seeds = {
        R"({"token": "t", "refresh_token": "r", "token_uri": "https://o/t", "client_id": "i",
            "client_secret": "s", "scopes": ["x"], "expiry": "2030-01-01T00:00:00Z"})",
        R"({"installed": {"client_id": "i", "client_secret": "s", "auth_uri": "https://a/x",
            "token_uri": "https://a/t"}})",
        R"({"files": [{"id": "a", "name": "n"}], "error": {"errors": [{"reason": "r"}]}})",
        R"({"ids": ["1a"], "size": "12", "md5Checksum": "0123456789abcdef0123456789abcdef"})",
        std::string(50, '[') + std::string(50, ']'),
    };
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 random(12345);
    for (const std::string& seed : seeds) {
        for (int round = 0; round < 300; ++round) {
            // The + 1 lets the length reach the full seed: the 100 characters of the last one give
            // 0 to 100.
            std::string text = seed.substr(0, random() % (seed.size() + 1));
            // Even rounds also replace one byte, possibly leaving invalid UTF-8. The empty check
            // avoids a remainder by zero.
            if (round % 2 == 0 && !text.empty())
                text[random() % text.size()] = char(random());
            // The results are ignored. An exception from any of these calls leaves the loop and
            // fails the test.
            parse_token_file(text, SCOPES);
            parse_token_answer(text);
            parse_oauth_error(text);
            parse_api_error_reason(text);
            parse_files_list(text);
            parse_file_id(text);
            parse_permission_list(text);
            parse_generated_id(text);
            parse_stored_content(text);
            parse_utc(text);
            try {
                parse_client_secrets(text);
            } catch (const std::runtime_error&) {
            }
        }
    }
    // Deep nesting must not exhaust the stack.
    const std::string deep =
        "{\"files\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    // The brackets balance, so the text is well-formed JSON; it is refused still, since the entry
    // in files is an array and not an object with an id.
    EXPECT_FALSE(parse_files_list(deep));
    EXPECT_FALSE(parse_token_file(deep, SCOPES));
}

}  // namespace
}  // namespace drive_service
