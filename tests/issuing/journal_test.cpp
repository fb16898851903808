// The journal against the fake Google server: rows a program left pending are settled against
// what Drive holds, and the register's actions end in the state Drive is in whatever happens to
// their answers.
#include "issuing/journal.h"

#include <ctime>

#include "config/work_folder.h"
#include "issuing/expiry.h"
#include "issuing_fixture.h"

namespace {

using namespace issuing_test;
using history::State;

// An instance id that no running program holds.
const std::string GONE = "999999-0badf00d";

// A register time (UTC, ISO 8601) that many days ago.
std::string days_ago(int days) {
    const std::time_t then = std::time(nullptr) - std::time_t(days) * 24 * 3600;
    const std::tm parts = *std::gmtime(&then);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

class JournalTest : public IssuingFixture {
  protected:
    enum class InDrive { nothing, private_file, public_file };

    // A register row in a state, and its file in Drive as given.
    history::IssuedDocument row(const std::string& name, State state, const std::string& owner,
                                InDrive in_drive, const std::string& changed_at = {}) {
        std::string id = drive.reserve_file_id();
        if (in_drive != InDrive::nothing) {
            fake_google::DriveFile file;
            file.id = id;
            file.name = name + ".pdf";
            file.mime_type = "application/pdf";
            file.parents = {*drive.folder_id};
            file.content = "%PDF-1.7 protegido";
            if (in_drive == InDrive::public_file)
                file.permissions.push_back({"anyone", "reader", "anyoneWithLink"});
            google.add_file(file);
        }
        history::IssuedDocument document;
        document.document_name = name + ".docx";
        document.company = "Acme";
        document.file_id = id;
        document.link = drive.get_public_link(id);
        document.final_pdf = config::OUTPUT_DIR / (name + "_final.pdf");
        document.printable_pdf = config::OUTPUT_DIR / (name + "_para_imprimir.pdf");
        document.sha256 = std::string(64, 'b');
        document.size_bytes = 18;
        document.pages = 1;
        document.state = state;
        document.owner = owner;
        document.issued_at = changed_at;
        document.id = issued.add(document);
        return document;
    }

    State state_of(const history::IssuedDocument& document) {
        return issued.find(document.id)->state;
    }
};

TEST_F(JournalTest, PendingRowsOfEndedProgramsEndInTheStateDriveIsIn) {
    struct Case {
        std::string name;
        State pending;
        std::string owner;
        InDrive in_drive;
        State settled;
        bool file_left;
    };
    const std::vector<Case> cases = {
        // A run that did not finish: its file goes, whether public yet or not.
        {"RunPublic", State::issuing, GONE, InDrive::public_file, State::interrupted, false},
        {"RunPrivate", State::issuing, GONE, InDrive::private_file, State::interrupted, false},
        {"RunNeverStored", State::issuing, GONE, InDrive::nothing, State::interrupted, false},
        {"RunOwnerless", State::issuing, "", InDrive::public_file, State::interrupted, false},
        {"RevokeDone", State::revoking, GONE, InDrive::private_file, State::revoked, true},
        // An action that never reached Drive is sent again: the user's intent stands.
        {"RevokeNotSent", State::revoking, GONE, InDrive::public_file, State::revoked, true},
        {"ReshareDone", State::resharing, GONE, InDrive::public_file, State::shared, true},
        {"ReshareNotSent", State::resharing, GONE, InDrive::private_file, State::shared, true},
        {"DeleteDone", State::deleting, GONE, InDrive::nothing, State::deleted, false},
        {"DeleteNotSent", State::deleting, GONE, InDrive::public_file, State::deleted, false},
    };
    std::vector<history::IssuedDocument> rows;
    for (const Case& c : cases)
        rows.push_back(row(c.name, c.pending, c.owner, c.in_drive));
    // Under way in this very program: left alone.
    const history::IssuedDocument running =
        row("Running", State::issuing, config::instance_id(), InDrive::public_file);
    const history::IssuedDocument issued_row =
        row("Issued", State::shared, "", InDrive::public_file);

    const issuing::Settlement settlement = issuing::settle_interrupted(drive, issued);

    EXPECT_TRUE(settlement.failures.empty());
    ASSERT_EQ(settlement.settled.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(state_of(rows[i]), cases[i].settled);
        EXPECT_EQ(issued.find(rows[i].id)->owner, "");
        EXPECT_EQ(google.file(rows[i].file_id).has_value(), cases[i].file_left);
        EXPECT_EQ(settlement.settled[i].document_name, cases[i].name + ".docx");
        EXPECT_EQ(settlement.settled[i].state, cases[i].settled);
    }
    EXPECT_EQ(state_of(running), State::issuing);
    EXPECT_TRUE(google.file(running.file_id));
    EXPECT_EQ(state_of(issued_row), State::shared);

    const std::string summary = settlement.summary();
    EXPECT_NE(summary.find("RunPublic.docx: Emision interrumpida"), std::string::npos) << summary;
    EXPECT_NE(summary.find("RevokeDone.docx: Acceso revocado"), std::string::npos) << summary;
    for (const char c : summary)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << summary;

    // Told once: nothing is left to settle; only the ids of the interrupted runs are looked at
    // again (an upload may still land under them).
    google.clear_requests();
    EXPECT_TRUE(issuing::settle_interrupted(drive, issued).empty());
    for (const std::string& line : request_lines())
        EXPECT_TRUE(line.starts_with("GET /drive/v3/files/")) << line;
    EXPECT_EQ(request_lines().size(), 4u);
}

TEST_F(JournalTest, NothingPendingSendsNothing) {
    row("Issued", State::shared, "", InDrive::public_file);
    row("Gone", State::interrupted, "", InDrive::nothing, days_ago(8));
    google.clear_requests();
    EXPECT_TRUE(issuing::settle_interrupted(drive, issued).empty());
    EXPECT_TRUE(request_lines().empty());

    // No register at all: none is made, nothing is sent.
    history::Register absent(base.path() / "no-existe.sqlite3");
    EXPECT_TRUE(issuing::settle_interrupted(drive, absent).empty());
    EXPECT_FALSE(fs::exists(absent.path()));
    EXPECT_TRUE(request_lines().empty());
}

// Drive failing during the settling keeps the row pending and says so; the next connection
// settles it.
TEST_F(JournalTest, AFailedSettlingIsTriedAgainLater) {
    const history::IssuedDocument document =
        row("Revocar", State::revoking, GONE, InDrive::private_file);
    google.fail_next("/drive/v3/files/" + document.file_id, 500, 1);
    const issuing::Settlement first = issuing::settle_interrupted(drive, issued);
    ASSERT_EQ(first.failures.size(), 1u);
    EXPECT_TRUE(first.failures[0].starts_with("Revocar.docx: No se pudo ")) << first.failures[0];
    EXPECT_NE(first.summary().find("proxima conexion"), std::string::npos);
    EXPECT_EQ(state_of(document), State::revoking);

    const issuing::Settlement second = issuing::settle_interrupted(drive, issued);
    EXPECT_TRUE(second.failures.empty());
    EXPECT_EQ(state_of(document), State::revoked);
}

// The register's actions with their answers lost, refused or never delivered: each ends with
// the row in the state Drive is in.
TEST_F(JournalTest, RegisterActionsEndInTheStateDriveIsIn) {
    using Action =
        State (*)(drive_service::DriveService&, history::Register&, const history::IssuedDocument&);
    struct Case {
        std::string name;
        Action action;
        State before;
        InDrive in_drive;
        std::string method;
        std::string path_after_id;  // the request that meets the fault
        std::string fault;          // "cut": done, answer lost once; "500"; "drop"
        State after;
        bool fails;
    };
    const std::vector<Case> cases = {
        {"revoke, answer lost", issuing::revoke_access, State::shared, InDrive::public_file,
         "DELETE", "/permissions/anyoneWithLink", "cut", State::revoked, false},
        {"revoke, refused", issuing::revoke_access, State::shared, InDrive::public_file, "DELETE",
         "/permissions/anyoneWithLink", "500", State::shared, true},
        {"revoke, connection dropped", issuing::revoke_access, State::shared, InDrive::public_file,
         "DELETE", "/permissions/anyoneWithLink", "drop", State::shared, true},
        {"revoke, file gone meanwhile", issuing::revoke_access, State::shared, InDrive::nothing, "",
         "", "", State::deleted, true},
        // The permission list fails before any change is sent, and Drive stays unreadable: the
        // row is left as it was, not pending.
        {"revoke, permission list refused", issuing::revoke_access, State::shared,
         InDrive::public_file, "GET", "/permissions", "500 always", State::shared, true},
        {"share again, answer lost", issuing::share_again, State::revoked, InDrive::private_file,
         "POST", "/permissions", "cut", State::shared, false},
        {"share again, refused", issuing::share_again, State::revoked, InDrive::private_file,
         "POST", "/permissions", "500", State::revoked, true},
        {"delete, answer lost", issuing::delete_from_drive, State::shared, InDrive::public_file,
         "DELETE", "", "cut", State::deleted, false},
        {"delete, refused", issuing::delete_from_drive, State::revoked, InDrive::private_file,
         "DELETE", "", "500", State::revoked, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const history::IssuedDocument document = row("Doc", c.before, "", c.in_drive);
        if (!c.fault.empty()) {
            fake_google::Fault fault;
            fault.method = c.method;
            fault.path = "/drive/v3/files/" + document.file_id + c.path_after_id;
            fault.kind = c.fault == "cut"    ? fake_google::Fault::Kind::cut
                         : c.fault == "drop" ? fake_google::Fault::Kind::drop
                                             : fake_google::Fault::Kind::status;
            fault.status = 500;
            fault.count = c.fault == "drop" || c.fault == "500 always" ? 10 : 1;
            google.add_fault(fault);
        }
        std::string error;
        try {
            EXPECT_EQ(c.action(drive, issued, document), c.after);
        } catch (const std::exception& e) {
            error = e.what();
        }
        google.clear_faults();
        EXPECT_EQ(!error.empty(), c.fails) << error;
        if (c.fails) {
            EXPECT_NE(error.find("El documento sigue en estado \"" + history::state_label(c.after) +
                                 "\"."),
                      std::string::npos)
                << error;
        }
        EXPECT_EQ(state_of(document), c.after);
        EXPECT_EQ(issued.find(document.id)->owner, "");
        const std::optional<fake_google::DriveFile> file = google.file(document.file_id);
        EXPECT_EQ(file.has_value(), c.after != State::deleted);
        if (file) {
            EXPECT_EQ(is_public(*file), c.after == State::shared);
        }
    }
}

// A create that arrived whole lands after its run was settled (its sender gave up or was
// killed): a later settling finds the file under the interrupted row's id and deletes it. An
// interrupted row older than a week is not looked at any more.
TEST_F(JournalTest, AnUploadThatLandsLateIsDeletedByALaterSettling) {
    const history::IssuedDocument late = row("Tarde", State::issuing, GONE, InDrive::nothing);
    const history::IssuedDocument old =
        row("Antiguo", State::interrupted, "", InDrive::private_file, days_ago(8));

    fake_google::Fault held;
    held.kind = fake_google::Fault::Kind::held;
    held.method = "POST";
    held.path = "/upload/drive/v3/files";
    held.count = 10;
    google.add_fault(held);
    const fs::path pdf = base.path() / "Tarde_final.pdf";
    test_support::write_file(pdf, "%PDF-1.7 protegido tarde");
    drive_service::DriveService sender(google.base_url());
    sender.set_request_timeout(std::chrono::seconds(10));
    sender.authenticate();
    EXPECT_ANY_THROW(sender.create_file(late.file_id, pdf, "Tarde.pdf"));
    EXPECT_FALSE(google.file(late.file_id));

    const issuing::Settlement first = issuing::settle_interrupted(drive, issued);
    ASSERT_EQ(first.settled.size(), 1u);
    EXPECT_EQ(state_of(late), State::interrupted);

    ASSERT_EQ(google.release_held(), 1);
    ASSERT_TRUE(google.file(late.file_id));

    const issuing::Settlement second = issuing::settle_interrupted(drive, issued);
    EXPECT_TRUE(second.failures.empty());
    ASSERT_EQ(second.settled.size(), 1u);
    EXPECT_EQ(second.settled[0].document_name, "Tarde.docx");
    EXPECT_FALSE(google.file(late.file_id));
    EXPECT_EQ(state_of(late), State::interrupted);
    EXPECT_TRUE(google.file(old.file_id));
}

// Drive does not answer: the settling stops at the first request that got no answer, instead of
// waiting as long again for each pending row; every row stays pending, each named in the
// failures, and the expired links are not tried either.
TEST_F(JournalTest, SettlingStopsAtTheFirstProofDriveIsUnreachable) {
    std::vector<history::IssuedDocument> pending;
    for (const std::string name : {"Uno", "Dos", "Tres"})
        pending.push_back(row(name, State::issuing, GONE, InDrive::public_file));
    const history::IssuedDocument due = row("Vencido", State::shared, {}, InDrive::public_file);
    issued.set_expiry(due.id, "2020-01-31");
    fake_google::Fault dropped;
    dropped.kind = fake_google::Fault::Kind::drop;
    dropped.path = "/*";
    dropped.count = 1000;
    google.add_fault(dropped);
    google.clear_requests();

    // Told to stop (Ctrl+C), it sends nothing at all.
    EXPECT_TRUE(issuing::settle_interrupted(drive, issued, [] { return true; }).empty());
    EXPECT_TRUE(issuing::revoke_expired(drive, issued, issuing::local_today(), [] {
                    return true;
                }).empty());
    EXPECT_TRUE(google.requests().empty());

    const issuing::Settlement settlement = issuing::settle_interrupted(drive, issued);
    EXPECT_TRUE(settlement.drive_unreachable);
    EXPECT_EQ(settlement.failures.size(), 3u);
    std::set<std::string> asked;
    for (const fake_google::RecordedRequest& request : google.requests())
        for (const history::IssuedDocument& document : pending)
            if (request.path.find(document.file_id) != std::string::npos)
                asked.insert(document.file_id);
    EXPECT_EQ(asked.size(), 1u) << "only the first row reached Drive";
    for (const history::IssuedDocument& document : pending)
        EXPECT_EQ(state_of(document), State::issuing);

    // The expiry run stops the same way, its first document left for the settling.
    const history::IssuedDocument also_due =
        row("Vencido2", State::shared, {}, InDrive::public_file);
    issued.set_expiry(also_due.id, "2020-01-31");
    google.clear_requests();
    const issuing::ExpiryRun expired = issuing::revoke_expired(drive, issued);
    EXPECT_TRUE(expired.drive_unreachable);
    EXPECT_EQ(expired.failures.size(), 2u);
    std::set<history::State> states{state_of(due), state_of(also_due)};
    EXPECT_EQ(states, (std::set<history::State>{State::revoking, State::shared}));
    std::set<std::string> revoked;
    for (const fake_google::RecordedRequest& request : google.requests())
        for (const history::IssuedDocument& document : {due, also_due})
            if (request.path.find(document.file_id) != std::string::npos)
                revoked.insert(document.file_id);
    EXPECT_EQ(revoked.size(), 1u);
}

}  // namespace
