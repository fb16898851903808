// The register rebuilt from Drive alone, and links that expire on a date, against the fake
// Google server (which keeps Drive's limits on appProperties).
#include "issuing/register_in_drive.h"

#include <nlohmann/json.hpp>

#include "issuing/expiry.h"
#include "issuing/issuer.h"
#include "issuing/journal.h"
#include "issuing_fixture.h"

namespace {

using namespace issuing_test;
using history::State;
namespace chrono = std::chrono;

chrono::year_month_day day(int y, unsigned m, unsigned d) {
    return chrono::year_month_day{chrono::year(y), chrono::month(m), chrono::day(d)};
}

class RegisterInDriveTest : public IssuingFixture {
  protected:
    history::IssuedDocument issue(const std::string& name, const std::string& company,
                                  const std::string& expires_on = {}) {
        issuing::Issuer issuer(drive, issued);
        const auto ignore = [](const std::string&) {};
        return issuer.publish(issuer.prepare({write_document(base.path() / "documentos", name),
                                              PASSWORD, company, expires_on},
                                             ignore),
                              ignore);
    }

    // The fields a rebuild must bring back, keyed by Drive id.
    struct Kept {
        std::string link, document_name, company, sha256, issued_at, expires_on;
        int pages;
        std::int64_t size_bytes;
        State state;
        bool operator==(const Kept&) const = default;
    };
    static std::map<std::string, Kept> kept(const std::vector<history::IssuedDocument>& rows) {
        std::map<std::string, Kept> by_id;
        for (const history::IssuedDocument& r : rows) {
            by_id[r.file_id] = {r.link,       r.document_name, r.company,    r.sha256, r.issued_at,
                                r.expires_on, r.pages,         r.size_bytes, r.state};
        }
        return by_id;
    }

    // A later day than any expiry issued here.
    const std::string next_month =
        issuing::day_text(chrono::sys_days(issuing::local_today()) + chrono::days(30));
};

// Issued with and without expiry, one revoked: the register file removed and rebuilt from
// Drive gives back every row with the same id, link, document, issuer, pages, SHA-256, size,
// date and state; local paths are unknown; a second rebuild changes nothing.
TEST_F(RegisterInDriveTest, RegisterRebuiltFromDriveAlone) {
    const history::IssuedDocument plain = issue("Contrato.docx", "Acme S.A.");
    const history::IssuedDocument expiring = issue("Oferta.docx", "Acme S.A.", next_month);
    const history::IssuedDocument revoked = issue("Examen.docx", "Colegio Nunez");
    issuing::revoke_access(drive, issued, revoked);
    const std::map<std::string, Kept> before = kept(issued.documents());
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before.at(revoked.file_id).state, State::revoked);
    EXPECT_EQ(before.at(expiring.file_id).expires_on, next_month);

    // Each file carries its row, written by the one create of the upload.
    const std::optional<fake_google::DriveFile> in_drive = google.file(expiring.file_id);
    ASSERT_TRUE(in_drive);
    EXPECT_EQ(in_drive->app_properties,
              (std::map<std::string, std::string>{{"selloria", "1"},
                                                  {"documento", "Oferta.docx"},
                                                  {"emisor", "Acme S.A."},
                                                  {"paginas", std::to_string(expiring.pages)},
                                                  {"emitido", expiring.issued_at},
                                                  {"sha256", expiring.sha256},
                                                  {"origen_sha256", expiring.source_sha256},
                                                  {"vence", next_month}}));
    EXPECT_EQ(expiring.source_sha256.size(), 64u);
    EXPECT_EQ(google.file(plain.file_id)->app_properties.count("vence"), 0u);

    // A file of the folder that is not the program's, and one in the trash, stay out.
    fake_google::DriveFile other;
    other.name = "otro.pdf";
    other.mime_type = "application/pdf";
    other.parents = {*drive.folder_id};
    google.add_file(other);
    fake_google::DriveFile trashed = *google.file(plain.file_id);
    trashed.id.clear();
    trashed.trashed = true;
    google.add_file(trashed);

    fs::remove(issued.path());
    history::Register rebuilt_register(issued.path());
    const issuing::RebuildReport first = issuing::rebuild_register(drive, rebuilt_register);
    EXPECT_EQ(first.found, 3);
    ASSERT_EQ(first.changes.size(), 3u);
    for (const issuing::RebuildChange& change : first.changes)
        EXPECT_TRUE(change.added) << change.document.document_name;
    const std::vector<history::IssuedDocument> rows = rebuilt_register.documents();
    EXPECT_EQ(kept(rows), before);
    for (const history::IssuedDocument& row : rows) {
        EXPECT_TRUE(row.final_pdf.empty());
        EXPECT_TRUE(row.printable_pdf.empty());
    }
    EXPECT_NE(first.summary().find("Se agregaron al registro (3)"), std::string::npos)
        << first.summary();

    google.clear_requests();
    const issuing::RebuildReport second = issuing::rebuild_register(drive, rebuilt_register);
    EXPECT_TRUE(second.changes.empty());
    EXPECT_EQ(rebuilt_register.documents(), rows);
    EXPECT_NE(second.summary().find("ya estaba al dia"), std::string::npos);
    for (const fake_google::RecordedRequest& request : google.requests())
        EXPECT_EQ(request.method, "GET") << "a rebuild only reads Drive: " << request.path;
}

// Into a register that still has its rows: merged by Drive id, never duplicated; the state
// follows Drive, fields the row lacks are filled, the local paths stay; deleted rows stay as
// they are; a pending row is settled first.
TEST_F(RegisterInDriveTest, RebuildMergesIntoAnExistingRegister) {
    const history::IssuedDocument kept_row = issue("Contrato.docx", "Acme");
    const history::IssuedDocument revoked_elsewhere = issue("Acta.docx", "Acme");
    const history::IssuedDocument deleted = issue("Borrador.docx", "Acme");
    const history::IssuedDocument pending = issue("Recibo.docx", "Acme");
    issuing::delete_from_drive(drive, issued, deleted);
    // Another computer revoked it; this register still says shared.
    for (const auto& permission : drive.list_permissions(revoked_elsewhere.file_id))
        drive.delete_permission(revoked_elsewhere.file_id, permission.id);
    // A register that lost a field (written before it was kept).
    history::IssuedDocument incomplete = *issued.find(kept_row.id);
    incomplete.company.clear();
    issued.replace(incomplete);
    // A revocation that a program ended in the middle of, after its request went through.
    issued.set_state(pending.id, State::revoking, "999999-0badf00d");
    for (const auto& permission : drive.list_permissions(pending.file_id))
        drive.delete_permission(pending.file_id, permission.id);

    const issuing::RebuildReport report = issuing::rebuild_register(drive, issued);

    ASSERT_EQ(report.settlement.settled.size(), 1u);
    EXPECT_EQ(report.settlement.settled[0].state, State::revoked);
    const std::vector<history::IssuedDocument> rows = issued.documents();
    EXPECT_EQ(rows.size(), 4u) << "merged, not added again";
    EXPECT_EQ(issued.find(kept_row.id)->company, "Acme");
    EXPECT_EQ(issued.find(kept_row.id)->printable_pdf, kept_row.printable_pdf);
    EXPECT_EQ(issued.find(revoked_elsewhere.id)->state, State::revoked);
    EXPECT_EQ(issued.find(deleted.id)->state, State::deleted);
    EXPECT_EQ(issued.find(pending.id)->state, State::revoked);
    ASSERT_EQ(report.changes.size(), 2u);
    for (const issuing::RebuildChange& change : report.changes) {
        EXPECT_FALSE(change.added);
        if (change.document.id == revoked_elsewhere.id)
            EXPECT_EQ(change.what, "estado: Compartido -> Acceso revocado");
        else
            EXPECT_EQ(change.what, "datos completados desde Google Drive");
    }
    EXPECT_TRUE(issuing::rebuild_register(drive, issued).changes.empty());
}

// Files listed page after page (Drive pages at most 100 here): every one comes back.
TEST_F(RegisterInDriveTest, RebuildReadsEveryPage) {
    for (int i = 0; i < 130; ++i) {
        fake_google::DriveFile file;
        file.name = "Doc" + std::to_string(i) + ".pdf";
        file.mime_type = "application/pdf";
        file.parents = {*drive.folder_id};
        file.content = "%PDF-1.7 " + std::to_string(i);
        file.app_properties = {{"selloria", "1"},
                               {"documento", "Doc" + std::to_string(i) + ".docx"},
                               {"emitido", "2026-01-02T03:04:05Z"}};
        google.add_file(file);
    }
    const issuing::RebuildReport report = issuing::rebuild_register(drive, issued);
    EXPECT_EQ(report.found, 130);
    EXPECT_EQ(issued.documents().size(), 130u);
    EXPECT_EQ(google.requests("/drive/v3/files").size() - 130, 2u)
        << "two pages of files.list, then one permissions.list per file";
    // Without the program's digest the row takes Drive's own checksum.
    const history::IssuedDocument row = issued.documents().front();
    EXPECT_EQ(row.sha256.size(), 64u);
    EXPECT_EQ(row.state, State::revoked);
}

// Long texts are cut to Drive's limit at a character boundary, never refused: the fake server
// answers 403 to a property of more than 124 bytes, and the upload succeeds.
TEST_F(RegisterInDriveTest, LongNamesAreCutAtACharacterBoundary) {
    std::string name;
    while (name.size() < 200)
        name += "Ñandú";  // two-byte characters, cut anywhere by a careless byte count
    const history::IssuedDocument row = issue(name + ".docx", std::string(300, 'x'));
    const auto properties = google.file(row.file_id)->app_properties;
    const std::string stored = properties.at("documento");
    EXPECT_LE(std::string("documento").size() + stored.size(), 124u);
    EXPECT_GE(std::string("documento").size() + stored.size(), 123u);
    EXPECT_EQ(stored, (name + ".docx").substr(0, stored.size()));
    EXPECT_TRUE(nlohmann::json::accept("\"" + stored + "\"")) << "valid UTF-8";
    EXPECT_EQ(properties.at("emisor"), std::string(124 - 6, 'x'));
    // The register keeps the whole name.
    EXPECT_EQ(issued.find(row.id)->document_name, name + ".docx");
}

TEST(ExpiryRules, DatesRefusedAndAccepted) {
    const auto today = day(2026, 12, 16);
    struct Case {
        std::string date;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"2026-12-16", true},  // readable until the day ends
        {"2031-12-16", true},  // five years to the day
        {"2026-12-15", false},
        {"2031-12-17", false},
        {"2026-02-30", false},
        {"16/12/2026", false},
        {"2026-1-5", false},
        {"2026-12-16x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(issuing::expiry_problem(c.date, today).empty(), c.accepted) << c.date;
    // From 29 February, five years on is 28 February.
    EXPECT_TRUE(issuing::expiry_problem("2029-02-28", day(2024, 2, 29)).empty());
    EXPECT_FALSE(issuing::expiry_problem("2029-03-01", day(2024, 2, 29)).empty());
}

TEST_F(RegisterInDriveTest, IssuingRefusesAnExpiryInThePastOrTooFar) {
    for (const std::string date : {"2001-01-01", "2999-01-01"}) {
        EXPECT_THROW(issue("Contrato.docx", "Acme", date), std::runtime_error) << date;
    }
    EXPECT_TRUE(documents_in_drive().empty());
    EXPECT_TRUE(issued.documents().empty());
}

// Once the day has passed, the link is revoked through the journal; the others are not
// touched, and nothing is sent when nothing is due.
TEST_F(RegisterInDriveTest, ExpiredLinksAreRevokedThroughTheJournal) {
    const history::IssuedDocument expiring = issue("Oferta.docx", "Acme", next_month);
    const history::IssuedDocument later =
        issue("Contrato.docx", "Acme",
              issuing::day_text(chrono::sys_days(issuing::local_today()) + chrono::days(60)));
    const history::IssuedDocument never = issue("Acta.docx", "Acme");
    const auto due_day = chrono::sys_days(*issuing::parse_day(next_month));

    google.clear_requests();
    EXPECT_TRUE(issuing::revoke_expired(drive, issued, due_day).empty()) << "its last day";
    EXPECT_TRUE(google.requests().empty());

    // The revocation's request fails the first time: the row takes the state Drive shows.
    google.fail_next("/drive/v3/files/" + expiring.file_id + "/permissions/anyoneWithLink", 403);
    issuing::ExpiryRun run = issuing::revoke_expired(drive, issued, due_day + chrono::days(1));
    ASSERT_EQ(run.failures.size(), 1u);
    EXPECT_EQ(issued.find(expiring.id)->state, State::shared);
    EXPECT_TRUE(is_public(*google.file(expiring.file_id)));

    run = issuing::revoke_expired(drive, issued, due_day + chrono::days(1));
    ASSERT_EQ(run.expired.size(), 1u);
    EXPECT_TRUE(run.failures.empty());
    EXPECT_EQ(run.expired[0].id, expiring.id);
    EXPECT_EQ(issued.find(expiring.id)->state, State::expired);
    EXPECT_EQ(issued.find(expiring.id)->owner, "");
    EXPECT_FALSE(is_public(*google.file(expiring.file_id)));
    EXPECT_TRUE(is_public(*google.file(later.file_id)));
    EXPECT_TRUE(is_public(*google.file(never.file_id)));
    EXPECT_EQ(issued.find(later.id)->state, State::shared);
    EXPECT_NE(run.summary().find("Oferta.docx"), std::string::npos);

    // A rebuild reads it back as expired: no anyone permission, and its date passed.
    fs::remove(issued.path());
    history::Register rebuilt(issued.path());
    issuing::rebuild_register(drive, rebuilt, due_day + chrono::days(1));
    EXPECT_EQ(rebuilt.find_by_file_id(expiring.file_id)->state, State::expired);
    EXPECT_EQ(rebuilt.find_by_file_id(never.file_id)->state, State::shared);
}

// A new date (or none) for a document: Drive's appProperties first, then the register; sharing
// an expired link again takes the new date.
TEST_F(RegisterInDriveTest, ChangingTheExpiryUpdatesDriveAndTheRegister) {
    const history::IssuedDocument row = issue("Oferta.docx", "Acme", next_month);
    const std::string later =
        issuing::day_text(chrono::sys_days(issuing::local_today()) + chrono::days(90));

    issuing::change_expiry(drive, issued, *issued.find(row.id), later);
    EXPECT_EQ(google.file(row.file_id)->app_properties.at("vence"), later);
    EXPECT_EQ(issued.find(row.id)->expires_on, later);
    EXPECT_EQ(google.file(row.file_id)->app_properties.at("documento"), "Oferta.docx");

    issuing::change_expiry(drive, issued, *issued.find(row.id), "");
    EXPECT_EQ(google.file(row.file_id)->app_properties.count("vence"), 0u);
    EXPECT_EQ(issued.find(row.id)->expires_on, "");

    EXPECT_THROW(issuing::change_expiry(drive, issued, *issued.find(row.id), "2001-01-01"),
                 std::runtime_error);
    EXPECT_EQ(issued.find(row.id)->expires_on, "");

    // Expired, then shared again until a new day.
    issuing::change_expiry(drive, issued, *issued.find(row.id), next_month);
    const auto after = chrono::sys_days(*issuing::parse_day(next_month)) + chrono::days(1);
    issuing::revoke_expired(drive, issued, after);
    ASSERT_EQ(issued.find(row.id)->state, State::expired);
    const std::string new_day = issuing::day_text(after + chrono::days(10));
    EXPECT_EQ(issuing::share_again_until(drive, issued, *issued.find(row.id), new_day, after),
              State::shared);
    EXPECT_TRUE(is_public(*google.file(row.file_id)));
    EXPECT_EQ(issued.find(row.id)->expires_on, new_day);
    EXPECT_EQ(google.file(row.file_id)->app_properties.at("vence"), new_day);
    EXPECT_TRUE(issuing::revoke_expired(drive, issued, after).empty());
}

}  // namespace
