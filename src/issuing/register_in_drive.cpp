/*
 * Translates register rows to and from the properties of Drive files, and merges what Drive holds
 * into the register. properties_of writes the fields and row_of reads them back, putting a
 * fallback or an empty value where one is missing or malformed. rebuild_register settles pending
 * rows, then turns each listed file into a candidate row, which is added or merged into the row
 * with the same Drive id. Each change goes into the report, which summary() turns into text. The
 * loop undoes nothing: when a Drive call throws midway, the rows already written stay, and a new
 * run picks up the rest.
 */
#include "issuing/register_in_drive.h"

#include <QDateTime>
#include <algorithm>

#include "drive_service/drive_service.h"

namespace issuing {

namespace {

using history::State;

// "2026-12-16T08:32:57Z" as the register writes times, from Drive's RFC 3339 (with fractions
// of a second); empty when it is not a time.
std::string register_time(const std::string& rfc3339) {
    // The offset is honoured and fractions are dropped, not rounded:
    // "2026-12-16T05:32:57.900-03:00" gives "2026-12-16T08:32:57Z".
    const QDateTime time =
        QDateTime::fromString(QString::fromStdString(rfc3339), Qt::ISODateWithMs);
    if (!time.isValid())
        return {};
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'")).toStdString();
}

std::string value_of(const drive_service::AppProperties& properties, const std::string& key) {
    const auto found = properties.find(key);
    return found == properties.end() ? std::string() : found->second;
}

// Only lower-case digits pass: a digest in upper case counts as no digest, and row_of then drops
// it or falls back.
bool is_hex_digest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Fills an empty (or zero) field of into from the same field of from.
template <typename T>
void fill(T& into, const T& from) {
    // T{} is the empty string or 0, so a value the register already holds wins over Drive's, and a
    // stored 0 counts as unknown.
    if (into == T{})
        into = from;
}

// What changed between two versions of a row, for the user: "estado: A -> B; vence: ...".
std::string differences(const history::IssuedDocument& before,
                        const history::IssuedDocument& after) {
    std::vector<std::string> parts;
    if (before.state != after.state) {
        parts.push_back("estado: " + history::state_label(before.state) + " -> " +
                        history::state_label(after.state));
    }
    if (before.expires_on != after.expires_on) {
        const auto shown = [](const std::string& day) {
            return day.empty() ? std::string("sin vencimiento") : day_label(day);
        };
        parts.push_back("vence: " + shown(before.expires_on) + " -> " + shown(after.expires_on));
    }
    const bool completed = before.document_name != after.document_name ||
                           before.company != after.company || before.pages != after.pages ||
                           before.sha256 != after.sha256 || before.size_bytes != after.size_bytes ||
                           before.source_sha256 != after.source_sha256 ||
                           before.signer_fingerprint != after.signer_fingerprint ||
                           before.issued_at != after.issued_at;
    // These fields share one phrase however many of them changed, while state and expiry are shown
    // with their old and new values.
    if (completed)
        parts.push_back("datos completados desde Google Drive");
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : "; ") + part;
    return text;
}

}  // namespace

drive_service::AppProperties properties_of(const history::IssuedDocument& document) {
    drive_service::AppProperties properties = {
        {MARKER_KEY, MARKER_VALUE},          {DOCUMENT_KEY, document.document_name},
        {COMPANY_KEY, document.company},     {PAGES_KEY, std::to_string(document.pages)},
        {ISSUED_AT_KEY, document.issued_at}, {SHA256_KEY, document.sha256},
    };
    // An empty optional field gets no key at all. value_of returns an empty string for a missing
    // key, so the field comes back empty in row_of.
    if (!document.expires_on.empty())
        properties[EXPIRES_ON_KEY] = document.expires_on;
    if (!document.source_sha256.empty())
        properties[SOURCE_SHA256_KEY] = document.source_sha256;
    // The holder's name travels only with a fingerprint; row_of likewise ignores a name without a
    // valid one.
    if (!document.signer_fingerprint.empty()) {
        properties[SIGNER_FINGERPRINT_KEY] = document.signer_fingerprint;
        properties[SIGNER_KEY] = document.signer;
    }
    return properties;
}

history::IssuedDocument row_of(const drive_service::AppFile& file, const std::string& link) {
    const drive_service::AppProperties& properties = file.properties;
    history::IssuedDocument row;
    row.file_id = file.id;
    row.link = link;
    row.issued_at = register_time(value_of(properties, ISSUED_AT_KEY));
    // A missing or unreadable issue time falls back to the moment Drive created the file, put in
    // the same format.
    if (row.issued_at.empty())
        row.issued_at = register_time(file.created_time);
    row.document_name = value_of(properties, DOCUMENT_KEY);
    if (row.document_name.empty())
        row.document_name = file.name;
    row.company = value_of(properties, COMPANY_KEY);
    try {
        // stoi throws on empty text, on text that does not start with a number and on overflow,
        // and all of these end as 0 pages; a negative such as "-3" is raised to 0 by max.
        row.pages = std::max(0, std::stoi(value_of(properties, PAGES_KEY)));
    } catch (const std::exception&) {
        row.pages = 0;
    }
    // The digest the program issued; Drive's own when the property is missing (the two differ
    // only when someone replaced the content, which "Verificar" then shows).
    row.sha256 = value_of(properties, SHA256_KEY);
    if (!is_hex_digest(row.sha256))
        row.sha256 = is_hex_digest(file.sha256_checksum) ? file.sha256_checksum : std::string();
    row.size_bytes = file.size.value_or(0);
    const std::string expires_on = value_of(properties, EXPIRES_ON_KEY);
    // A malformed day is dropped, so the row then counts as having no expiry.
    if (parse_day(expires_on))
        row.expires_on = expires_on;
    if (const std::string source = value_of(properties, SOURCE_SHA256_KEY); is_hex_digest(source))
        row.source_sha256 = source;
    // "Verificar" of a sealed row checks the seal against this fingerprint.
    if (const std::string fingerprint = value_of(properties, SIGNER_FINGERPRINT_KEY);
        is_hex_digest(fingerprint)) {
        row.signer_fingerprint = fingerprint;
        row.signer = value_of(properties, SIGNER_KEY);
    }
    // Only a starting value: the properties say nothing about sharing, so rebuild_register
    // overwrites it from the file's permissions.
    row.state = State::shared;
    return row;
}

RebuildReport rebuild_register(drive_service::DriveService& drive, history::Register& issued,
                               std::chrono::year_month_day today) {
    RebuildReport report;
    // Must come before the merge: the loop below skips rows in an unsettled state, so a row
    // settled here can still be completed in the same run.
    report.settlement = settle_interrupted(drive, issued);
    const std::vector<drive_service::AppFile> files =
        drive.list_app_files(MARKER_KEY, MARKER_VALUE);
    report.found = static_cast<int>(files.size());
    for (const drive_service::AppFile& file : files) {
        history::IssuedDocument found = row_of(file, drive.get_public_link(file.id));
        const std::vector<drive_service::DrivePermission> permissions =
            drive.list_permissions(file.id);
        const bool public_link =
            std::any_of(permissions.begin(), permissions.end(),
                        [](const drive_service::DrivePermission& p) { return p.type == "anyone"; });
        // An anyone permission wins even when the expiry day has passed: such a file is still
        // open, so it is shared. Without that permission, a passed day gives expired, and a later
        // day or none gives revoked.
        found.state = public_link ? State::shared
                                  : (has_expired(found, today) ? State::expired : State::revoked);

        // Matched by Drive id, not by name, so two issues of a document with the same name stay
        // two rows.
        const std::optional<history::IssuedDocument> present = issued.find_by_file_id(file.id);
        if (!present) {
            // The id from add is put into the row before it is reported, so the report's copy can
            // be traced to the register.
            found.id = issued.add(found);
            report.changes.push_back({found, true, {}});
            continue;
        }
        const bool settled = present->state == State::shared || present->state == State::revoked ||
                             present->state == State::expired;
        if (!settled)
            continue;
        // Both mean the link is off; the register knows which one the user chose.
        const auto link_off = [](State state) {
            return state == State::revoked || state == State::expired;
        };
        // Drive cannot tell the two apart. A row revoked by the user whose expiry day then passes
        // is read as expired; without this it would flip from revoked to expired.
        if (link_off(present->state) && link_off(found.state))
            found.state = present->state;
        history::IssuedDocument merged = *present;
        fill(merged.document_name, found.document_name);
        fill(merged.company, found.company);
        fill(merged.pages, found.pages);
        fill(merged.sha256, found.sha256);
        fill(merged.size_bytes, found.size_bytes);
        fill(merged.source_sha256, found.source_sha256);
        // Copied as a pair, not by two fill calls, which could set one certificate's holder beside
        // another's fingerprint.
        if (merged.signer_fingerprint.empty()) {
            merged.signer_fingerprint = found.signer_fingerprint;
            merged.signer = found.signer;
        }
        fill(merged.issued_at, found.issued_at);
        fill(merged.link, found.link);
        // Assigned, not filled: an expiry that Drive no longer carries is cleared here too.
        merged.expires_on = found.expires_on;
        // The time moves only on a real change of state. Stamping it on each run would make merged
        // differ from the stored row, and the comparison below would never find them equal.
        if (merged.state != found.state) {
            merged.state = found.state;
            merged.state_changed_at = history::utc_now();
        }
        if (merged == *present)
            continue;
        // Compared before replace, while the old and the new row are both at hand.
        const std::string what = differences(*present, merged);
        issued.replace(merged);
        report.changes.push_back({merged, false, what});
    }
    return report;
}

std::string RebuildReport::summary() const {
    std::string text = settlement.summary();
    // Changes hold both kinds, so the rest are the modified rows: 5 changes with 2 added leave 3
    // changed. Each group gets its heading only when its count is above zero.
    const auto added = std::count_if(changes.begin(), changes.end(),
                                     [](const RebuildChange& change) { return change.added; });
    const auto changed = static_cast<long>(changes.size()) - added;
    if (!text.empty())
        text += "\n\n";
    text += "Google Drive tiene " + std::to_string(found) + " documentos de Selloria.";
    if (changes.empty())
        return text + " El registro ya estaba al dia: no se agrego ni cambio nada.";
    if (added > 0) {
        text += "\n\nSe agregaron al registro (" + std::to_string(added) + "):";
        for (const RebuildChange& change : changes) {
            if (change.added) {
                text += "\n- " + change.document.document_name + " (" +
                        history::state_label(change.document.state) + ")";
            }
        }
    }
    if (changed > 0) {
        text += "\n\nCambiaron (" + std::to_string(changed) + "):";
        for (const RebuildChange& change : changes) {
            if (!change.added)
                text += "\n- " + change.document.document_name + ": " + change.what;
        }
    }
    return text;
}

}  // namespace issuing
