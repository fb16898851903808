/*
 * Translates between JSON text and the plain structs and strings the Drive client works with,
 * touching neither network nor disk. Parsers send the text through parse_json, give up when the
 * result is not an object, and then pick members with text_member, so a member of the wrong type
 * counts as missing unless the parser looks further. Credentials travel both ways:
 * serialize_credentials writes the members that parse_token_file reads, and the expiry passes
 * through format_utc and parse_utc on the way. List answers share list_entries, which accepts a
 * list whole or not at all. No state is kept between calls.
 */
#include "drive_service/wire_format.h"

#include <QUrl>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace drive_service {

namespace {

using Json = nlohmann::json;

// Broken JSON yields a discarded value instead of an exception. Such a value is not an object, so
// the is_object test after each call rejects damaged text and valid JSON of another shape, such as
// a bare array, in one step.
Json parse_json(const std::string& text) {
    return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// The member's text; nullopt when it is absent or not text.
std::optional<std::string> text_member(const Json& object, const char* key) {
    // A null or a number under the key gives nullopt just like a missing key. A caller that must
    // tell these cases apart asks has_member as well.
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// True even when the member is null, which is what lets parse_token_file accept a null
// refresh_token but refuse a file without one.
bool has_member(const Json& object, const char* key) {
    return object.find(key) != object.end();
}

// Reads exactly count digits at text[position], advancing position.
std::optional<int> read_digits(const std::string& text, std::size_t& position, int count) {
    // Builds the number from left to right: "2026" goes through 2, 20, 202 and 2026. On a failure
    // position stays at the character that did not fit, so the caller has to give up rather than
    // read on.
    int value = 0;
    for (int i = 0; i < count; ++i, ++position) {
        // The cast matters because std::isdigit is undefined for negative values, which a plain
        // char holding a non-ASCII byte can have.
        if (position >= text.size() || !std::isdigit(static_cast<unsigned char>(text[position]))) {
            return std::nullopt;
        }
        value = value * 10 + (text[position] - '0');
    }
    return value;
}

// Moves position only on a match; at the end of the text it returns false without reading.
bool expect(const std::string& text, std::size_t& position, char wanted) {
    if (position >= text.size() || text[position] != wanted)
        return false;
    ++position;
    return true;
}

}  // namespace

// Without an expiry the token counts as not expired. The limit itself is already too late: a token
// that expires at 10:00:00 is expired when now is exactly 10:00:00.
bool Credentials::expired(Clock::time_point now) const {
    return expiry.has_value() && now >= *expiry;
}

// An empty token counts as no token, so credentials holding only a refresh token are not valid
// here.
bool Credentials::valid(Clock::time_point now) const {
    return token.has_value() && !token->empty() && !expired(now);
}

bool is_trusted_endpoint(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return false;
    if (parsed.scheme() == "https")
        return true;
    const QString host = parsed.host();
    return parsed.scheme() == "http" &&
           (host == "127.0.0.1" || host == "localhost" || host == "::1");
}

ClientSecrets parse_client_secrets(const std::string& text) {
    // Builds the exception and leaves the throw to the caller, so every refusal below shares one
    // message and differs only in its detail. Details name a member at most, never its value,
    // because the text holds a secret.
    const auto unusable = [](const std::string& detail) {
        return std::runtime_error(
            "No se pudo usar el archivo de credenciales: no es un registro de cliente OAuth "
            "valido. Descargue de nuevo el archivo del cliente de escritorio desde Google Cloud "
            "Console y vuelva a intentarlo. Detalle: " +
            detail + ".");
    };
    const Json document = parse_json(text);
    if (!document.is_object()) {
        // Text that starts like a JSON object is a damaged download, not some other kind of file.
        const std::size_t first = text.find_first_not_of(" \t\r\n");
        const bool looks_like_json = first != std::string::npos && text[first] == '{';
        throw unusable(looks_like_json ? "el JSON esta incompleto o mal formado" : "no es JSON");
    }
    // The key of a service account is the JSON most often downloaded by mistake.
    if (text_member(document, "type") == "service_account") {
        throw unusable(
            "es la clave de una cuenta de servicio; se necesita un ID de cliente OAuth de tipo "
            "\"App de escritorio\"");
    }
    // Points into document, so it may be used only while document is alive; the values are copied
    // into secrets before the function returns.
    const Json* client = nullptr;
    // "installed" wins when both sections are present. A section that is not an object is passed
    // over, so a usable "web" can still be found after it.
    for (const char* kind : {"installed", "web"}) {
        const auto found = document.find(kind);
        if (found != document.end() && found->is_object()) {
            client = &*found;
            break;
        }
    }
    if (client == nullptr) {
        throw unusable("falta la seccion \"installed\"");
    }
    ClientSecrets secrets;
    const std::pair<const char*, std::string*> fields[] = {
        {"client_id", &secrets.client_id},
        {"client_secret", &secrets.client_secret},
        {"auth_uri", &secrets.auth_uri},
        {"token_uri", &secrets.token_uri},
    };
    // All four members must be non-empty text. The first one missing, in the order of the table
    // above, is the one the message names.
    for (const auto& [key, target] : fields) {
        std::optional<std::string> value = text_member(*client, key);
        if (!value || value->empty()) {
            throw unusable("falta \"" + std::string(key) + "\"");
        }
        *target = std::move(*value);
    }
    // Runs after the loop above, so both addresses are known to be present and a refusal here is
    // about their form alone.
    for (const auto& [key, endpoint] :
         {std::pair{"auth_uri", secrets.auth_uri}, std::pair{"token_uri", secrets.token_uri}}) {
        if (!is_trusted_endpoint(endpoint)) {
            throw unusable("\"" + std::string(key) + "\" debe ser una direccion https");
        }
    }
    return secrets;
}

std::optional<Credentials> parse_token_file(const std::string& text,
                                            const std::vector<std::string>& scopes) {
    const Json document = parse_json(text);
    if (!document.is_object())
        return std::nullopt;
    Credentials credentials;
    credentials.scopes = scopes;

    // These members decide whether the text is a token file at all. A null client_id or
    // client_secret fails here, while a null refresh_token passes and is left unset below.
    std::optional<std::string> client_id = text_member(document, "client_id");
    std::optional<std::string> client_secret = text_member(document, "client_secret");
    if (!client_id || !client_secret || !has_member(document, "refresh_token")) {
        return std::nullopt;
    }
    credentials.client_id = std::move(*client_id);
    credentials.client_secret = std::move(*client_secret);

    // Optional members are text or null; anything else makes the file unusable.
    for (const auto& [key, target] : {std::pair{"refresh_token", &credentials.refresh_token},
                                      std::pair{"token", &credentials.token}}) {
        if (!has_member(document, key) || document.at(key).is_null())
            continue;
        std::optional<std::string> value = text_member(document, key);
        if (!value)
            return std::nullopt;
        *target = std::move(*value);
    }

    // The default holds when token_uri is absent or null. An address that is present but refused
    // makes the whole file unusable instead of falling back to the default, so the secrets do not
    // go to an endpoint the file did not name.
    credentials.token_uri = "https://oauth2.googleapis.com/token";
    if (has_member(document, "token_uri") && !document.at("token_uri").is_null()) {
        std::optional<std::string> token_uri = text_member(document, "token_uri");
        if (!token_uri || !is_trusted_endpoint(*token_uri))
            return std::nullopt;
        credentials.token_uri = std::move(*token_uri);
    }

    // An unreadable expiry rejects the file. Dropping it quietly would leave expiry unset, and
    // expired() would then treat the access token as good forever.
    if (has_member(document, "expiry") && !document.at("expiry").is_null()) {
        std::optional<std::string> expiry = text_member(document, "expiry");
        if (!expiry)
            return std::nullopt;
        credentials.expiry = parse_utc(*expiry);
        if (!credentials.expiry)
            return std::nullopt;
    }
    return credentials;
}

std::string serialize_credentials(const Credentials& credentials) {
    // Unset optional members are written as null and not left out: parse_token_file demands that
    // refresh_token be present, so leaving it out would make the saved file unreadable.
    Json document = Json::object();
    document["token"] = credentials.token ? Json(*credentials.token) : Json(nullptr);
    document["refresh_token"] =
        credentials.refresh_token ? Json(*credentials.refresh_token) : Json(nullptr);
    document["token_uri"] = credentials.token_uri;
    document["client_id"] = credentials.client_id;
    document["client_secret"] = credentials.client_secret;
    document["scopes"] = credentials.scopes;
    document["expiry"] = credentials.expiry ? Json(format_utc(*credentials.expiry)) : Json(nullptr);
    // Without the replace handler dump throws on text that is not valid UTF-8; with it, the bad
    // bytes become the Unicode replacement character.
    return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string format_utc(Clock::time_point time) {
    // Splits the instant into a calendar day and the time within it. Floor rounds toward the past,
    // so 03:04:05.9 is written as 03:04:05 and a time before 1970 still gets the right day and a
    // positive time of day.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const auto days = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date(days);
    const std::chrono::hh_mm_ss clock(seconds - days);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

// Walks the text from left to right with one shared position: each step starts where the previous
// one stopped, so the order of the reads is the format itself.
std::optional<Clock::time_point> parse_utc(const std::string& text) {
    std::size_t position = 0;
    const auto year = read_digits(text, position, 4);
    if (!year || !expect(text, position, '-'))
        return std::nullopt;
    const auto month = read_digits(text, position, 2);
    if (!month || !expect(text, position, '-'))
        return std::nullopt;
    const auto day = read_digits(text, position, 2);
    if (!day || !expect(text, position, 'T'))
        return std::nullopt;
    const auto hour = read_digits(text, position, 2);
    if (!hour || !expect(text, position, ':'))
        return std::nullopt;
    const auto minute = read_digits(text, position, 2);
    if (!minute || !expect(text, position, ':'))
        return std::nullopt;
    const auto second = read_digits(text, position, 2);
    if (!second)
        return std::nullopt;
    // A fraction is checked and then dropped: "03:04:05.123456" gives the same instant as
    // "03:04:05". A point with no digit after it is an error.
    if (position < text.size() && text[position] == '.') {
        ++position;
        const std::size_t digits_start = position;
        while (position < text.size() && std::isdigit(static_cast<unsigned char>(text[position]))) {
            ++position;
        }
        if (position == digits_start)
            return std::nullopt;
    }
    if (position < text.size() && text[position] == 'Z')
        ++position;
    // Anything left over fails, including an offset such as "+02:00", which would otherwise be
    // read as UTC and shift the instant.
    if (position != text.size())
        return std::nullopt;

    // The digits can still form an impossible date, such as 2026-02-30 or month 13. Building the
    // date does not fail on these; date.ok() below catches them, and it has to run before the
    // conversion to sys_days.
    const std::chrono::year_month_day date{std::chrono::year(*year),
                                           std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // The clock counts nanoseconds in 64 bits: years outside about 1678-2262 do not fit.
    if (!date.ok() || *year < 1970 || *year > 2200 || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    return Clock::time_point(std::chrono::sys_days(date)) + std::chrono::hours(*hour) +
           std::chrono::minutes(*minute) + std::chrono::seconds(*second);
}

std::optional<TokenAnswer> parse_token_answer(const std::string& text) {
    const Json document = parse_json(text);
    if (!document.is_object())
        return std::nullopt;
    TokenAnswer answer;
    // The access token is the one member that must be there. The other two stay unset when they
    // are missing or of another type, and the answer is still accepted.
    std::optional<std::string> access_token = text_member(document, "access_token");
    if (!access_token || access_token->empty())
        return std::nullopt;
    answer.access_token = std::move(*access_token);
    answer.refresh_token = text_member(document, "refresh_token");
    const auto expires_in = document.find("expires_in");
    if (expires_in != document.end() && expires_in->is_number_integer()) {
        // Bounded so that adding it to the clock cannot overflow.
        const long long seconds = expires_in->get<long long>();
        // The limit is ten years of 365 days, 315360000 seconds. A negative lifetime becomes 0, so
        // the token counts as expired from the start.
        answer.expires_in = std::clamp(seconds, 0LL, 10LL * 365 * 24 * 3600);
    }
    return answer;
}

std::string parse_oauth_error(const std::string& text) {
    const Json document = parse_json(text);
    if (!document.is_object())
        return {};
    // An "error" that is an object, the shape parse_api_error_reason reads, is not text and gives
    // empty text here.
    return text_member(document, "error").value_or("");
}

std::string parse_api_error_reason(const std::string& text) {
    const Json document = parse_json(text);
    if (!document.is_object())
        return {};
    const auto error = document.find("error");
    if (error == document.end() || !error->is_object())
        return {};
    // Looks first at error.errors[0].reason and falls back to error.status. An answer holding only
    // {"error": {"status": "NOT_FOUND"}} therefore gives "NOT_FOUND", and callers may meet either
    // spelling.
    const auto errors = error->find("errors");
    if (errors != error->end() && errors->is_array() && !errors->empty() &&
        errors->front().is_object()) {
        if (auto reason = text_member(errors->front(), "reason"))
            return *reason;
    }
    return text_member(*error, "status").value_or("");
}

namespace {

// The entries of a list answer's array member: an absent or null member is an empty list;
// nullopt when it is not an array or an entry is not an object with a non-empty text id.
// make_entry(object, id) builds one entry.
template <typename Entry, typename MakeEntry>
std::optional<std::vector<Entry>> list_entries(const Json& document, const char* member,
                                               MakeEntry make_entry) {
    std::vector<Entry> entries;
    const auto list = document.find(member);
    if (list == document.end() || list->is_null())
        return entries;
    if (!list->is_array())
        return std::nullopt;
    // One bad entry rejects the whole list. Skipping it would hand the caller a shortened list
    // that looks complete.
    for (const Json& object : *list) {
        if (!object.is_object())
            return std::nullopt;
        std::optional<std::string> id = text_member(object, "id");
        if (!id || id->empty())
            return std::nullopt;
        entries.push_back(make_entry(object, std::move(*id)));
    }
    return entries;
}

}  // namespace

std::optional<std::vector<DriveFileEntry>> parse_files_list(const std::string& text) {
    const Json document = parse_json(text);
    if (!document.is_object())
        return std::nullopt;
    return list_entries<DriveFileEntry>(document, "files", [](const Json& file, std::string id) {
        // A file without a text name is kept with an empty one; only the id is required.
        return DriveFileEntry{std::move(id), text_member(file, "name").value_or("")};
    });
}

std::optional<std::string> parse_file_id(const std::string& text) {
    const Json document = parse_json(text);
    if (!document.is_object())
        return std::nullopt;
    std::optional<std::string> id = text_member(document, "id");
    if (!id || id->empty())
        return std::nullopt;
    return id;
}

std::optional<PermissionPage> parse_permission_list(const std::string& text) {
    const Json document = parse_json(text);
    if (!document.is_object())
        return std::nullopt;
    auto permissions = list_entries<DrivePermission>(
        document, "permissions", [](const Json& permission, std::string id) {
            // A missing type or role becomes empty text instead of an error, so the permission
            // still appears in the page under its id.
            return DrivePermission{std::move(id), text_member(permission, "type").value_or(""),
                                   text_member(permission, "role").value_or("")};
        });
    if (!permissions)
        return std::nullopt;
    // next_page_token stays unset when the answer names no further page, which is how a caller
    // knows it has reached the end.
    return PermissionPage{std::move(*permissions), text_member(document, "nextPageToken")};
}

std::optional<std::string> parse_generated_id(const std::string& text) {
    const Json document = parse_json(text);
    if (!document.is_object())
        return std::nullopt;
    const auto ids = document.find("ids");
    // Only the first entry is examined; what follows it in the array has no effect.
    if (ids == document.end() || !ids->is_array() || ids->empty() || !ids->front().is_string())
        return std::nullopt;
    std::string id = ids->front().get<std::string>();
    if (id.empty())
        return std::nullopt;
    return id;
}

std::optional<std::vector<std::string>> parse_generated_ids(const std::string& text) {
    const Json document = parse_json(text);
    if (!document.is_object())
        return std::nullopt;
    const auto ids = document.find("ids");
    if (ids == document.end() || !ids->is_array() || ids->empty())
        return std::nullopt;
    std::vector<std::string> result;
    for (const Json& id : *ids) {
        if (!id.is_string())
            return std::nullopt;
        std::string value = id.get<std::string>();
        // The length limit and the character set apply to each id, and one that fails rejects them
        // all. A result is therefore never empty and never holds fewer ids than the answer did.
        if (value.empty() || value.size() > 200 ||
            value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                    "0123456789-_") != std::string::npos)
            return std::nullopt;
        result.push_back(std::move(value));
    }
    return result;
}

std::optional<StoredContent> parse_stored_content(const std::string& text) {
    const Json document = parse_json(text);
    if (!document.is_object())
        return std::nullopt;
    const std::optional<std::string> size = text_member(document, "size");
    std::optional<std::string> md5 = text_member(document, "md5Checksum");
    // At most 19 digits are taken because any such number, up to 9999999999999999999, fits in 64
    // unsigned bits, so the loop below cannot overflow. An MD5 digest in hexadecimal is 32
    // characters long.
    if (!size || size->empty() || size->size() > 19 || !md5 || md5->size() != 32)
        return std::nullopt;
    StoredContent stored;
    for (char c : *size) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        stored.size = stored.size * 10 + static_cast<unsigned>(c - '0');
    }
    // Lowers each character before testing it, so "AB" and "ab" give the same checksum and later
    // comparisons can be plain text equality.
    for (char& c : *md5) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
    }
    stored.md5_checksum = std::move(*md5);
    return stored;
}

}  // namespace drive_service
