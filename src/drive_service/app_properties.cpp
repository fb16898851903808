/*
 * Converts between the program's property maps and file records and the text Drive exchanges, and
 * holds the two DriveService operations built on that. On the way out, fitted_properties checks
 * the map and has fit_property_value shorten each value, one whole UTF-8 character at a time. On
 * the way in, parse_app_file_page turns one answer into records, and list_app_files keeps asking
 * until a page carries no token for the next. The parser reports bad text as nullopt, and the
 * listing turns that into an exception with text for the user.
 */
#include "drive_service/app_properties.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "drive_service/drive_client.h"
#include "drive_service/drive_service.h"
#include "drive_service/http_client.h"

namespace drive_service {

namespace {

// The length of the UTF-8 character that starts at text[at], or 0 when none valid starts there
// (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t character_length(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Callers keep at below text.size(); at the size itself this would read the string's
    // terminating null and count it as a character.
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned int code = 0;
    if (lead < 0x80)
        return 1;
    // 0xC0 and 0xC1 could only begin overlong two-byte forms, so leaving them out here means
    // length 2 needs no overlong test below.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
        return 0;
    return length;
}

}  // namespace

std::string fit_property_value(const std::string& key, const std::string& value) {
    if (key.size() >= MOST_PROPERTY_BYTES)
        return {};
    // A key of 4 bytes leaves 120 for the value; the test above keeps this unsigned subtraction
    // from wrapping.
    const std::size_t room = MOST_PROPERTY_BYTES - key.size();
    std::string fitted;
    for (std::size_t at = 0; at < value.size();) {
        const std::size_t length = character_length(value, at);
        if (length == 0) {
            // Only one byte is skipped, so the scan picks up again at the next valid character: in
            // E2 82 41 the first two bytes are dropped and the 41 is kept.
            ++at;
            continue;
        }
        // Stops at the first character that does not fit instead of trying shorter ones after it,
        // so the result has no gap: with room for 120 and 119 bytes used, a two-byte character
        // ends the value at 119.
        if (fitted.size() + length > room)
            break;
        fitted.append(value, at, length);
        at += length;
    }
    return fitted;
}

AppProperties fitted_properties(const AppProperties& properties) {
    if (properties.size() > MOST_APP_PROPERTIES)
        throw std::invalid_argument("more appProperties than Drive keeps on one file");
    AppProperties fitted;
    for (const auto& [key, value] : properties) {
        // Refused here because fit_property_value would answer such a long key with empty text,
        // and the value would be lost without notice.
        if (key.empty() || key.size() >= MOST_PROPERTY_BYTES)
            throw std::invalid_argument("appProperties key without room for a value: " + key);
        fitted[key] = fit_property_value(key, value);
    }
    return fitted;
}

std::optional<AppFilePage> parse_app_file_page(const std::string& text) {
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so ends in nullopt below.
    const nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
    if (!answer.is_object())
        return std::nullopt;
    AppFilePage page;
    // An empty token counts as none; otherwise list_app_files would go on to ask for another page.
    if (const auto token = answer.find("nextPageToken");
        token != answer.end() && token->is_string() && !token->get<std::string>().empty()) {
        page.next_page_token = token->get<std::string>();
    }
    const auto files = answer.find("files");
    // An answer without "files" is a valid empty page, and its token, if any, still leads to the
    // next one.
    if (files == answer.end())
        return page;
    if (!files->is_array())
        return std::nullopt;
    const auto text_of = [](const nlohmann::json& object, const char* name) {
        const auto found = object.find(name);
        return found != object.end() && found->is_string() ? found->get<std::string>()
                                                           : std::string();
    };
    for (const nlohmann::json& entry : *files) {
        if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string())
            return std::nullopt;
        AppFile file;
        file.id = entry["id"].get<std::string>();
        file.name = text_of(entry, "name");
        file.created_time = text_of(entry, "createdTime");
        file.sha256_checksum = text_of(entry, "sha256Checksum");
        // Drive sends int64 values as decimal text.
        if (const std::string size = text_of(entry, "size"); !size.empty()) {
            // The size stays unset for text that is not a whole non-negative number: stoll throws
            // on letters or overflow, and the used count rejects a tail, as in "12x", where it is
            // 2 of 3.
            try {
                std::size_t used = 0;
                const long long parsed = std::stoll(size, &used);
                if (used == size.size() && parsed >= 0)
                    file.size = parsed;
            } catch (const std::exception&) {
            }
        }
        if (const auto properties = entry.find("appProperties");
            properties != entry.end() && properties->is_object()) {
            for (const auto& [key, value] : properties->items()) {
                if (value.is_string())
                    file.properties[key] = value.get<std::string>();
            }
        }
        page.files.push_back(std::move(file));
    }
    return page;
}

std::string app_property_term(const std::string& key, const std::string& value) {
    const auto quoted = [](const std::string& text) {
        std::string escaped;
        for (const char c : text) {
            // The value O'Hara becomes 'O\'Hara', so a quote inside the text cannot end the
            // literal early.
            if (c == '\'' || c == '\\')
                escaped += '\\';
            escaped += c;
        }
        return "'" + escaped + "'";
    };
    return "appProperties has { key=" + quoted(key) + " and value=" + quoted(value) + " }";
}

// The file operations on properties live here, beside their wire format.

std::vector<AppFile> DriveService::list_app_files(const std::string& key,
                                                  const std::string& value) {
    std::string folder;
    const std::shared_ptr<DriveClient> drive = client(&folder);
    const std::string action = "leer los documentos de Selloria en Google Drive";
    const std::string query =
        app_property_term(key, value) + " and '" + folder + "' in parents and trashed = false";
    std::vector<AppFile> files;
    std::optional<std::string> page_token;
    do {
        std::vector<std::pair<std::string, std::string>> form = {
            {"q", query},
            {"spaces", "drive"},
            {"pageSize", "100"},
            {"fields",
             "nextPageToken, files(id, name, createdTime, size, sha256Checksum, appProperties)"}};
        if (page_token)
            form.emplace_back("pageToken", *page_token);
        const std::optional<AppFilePage> page =
            parse_app_file_page(drive->call(action, "GET", "/drive/v3/files?" + encode_form(form)));
        // One unreadable page fails the whole listing, so the caller never takes a partial list
        // for a complete one.
        if (!page) {
            throw std::runtime_error(failure_text(action, ADVICE_INVALID_ANSWER,
                                                  "la respuesta no trae la lista de archivos"));
        }
        files.insert(files.end(), page->files.begin(), page->files.end());
        page_token = page->next_page_token;
    } while (page_token);
    return files;
}

void DriveService::update_app_properties(const std::string& file_id, const AppProperties& set,
                                         const std::vector<std::string>& remove) {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // fitted_properties may throw, which happens before anything is sent. Removals are written
    // after these values, so a key present in both ends as null.
    for (const auto& [key, value] : fitted_properties(set))
        properties[key] = value;
    // Drive removes a property whose value is sent as null.
    for (const std::string& key : remove)
        properties[key] = nullptr;
    const nlohmann::ordered_json metadata = {{"appProperties", properties}};
    // Keys are not checked for valid UTF-8 as values are; the replace handler substitutes bad
    // bytes in them where dump would otherwise throw.
    client()->call("actualizar los datos del documento en Google Drive", "PATCH",
                   "/drive/v3/files/" + percent_encode(file_id) + "?fields=id",
                   {{"Content-Type", "application/json; charset=UTF-8"}},
                   metadata.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace drive_service
