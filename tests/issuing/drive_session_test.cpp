// The Drive session against the fake Google server: one user of Drive at a time, a lost
// authorization told to every front, register actions through the session, and pending rows
// tried again while the program runs.
#include "issuing/drive_session.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "config/work_folder.h"
#include "issuing/file_digest.h"
#include "issuing_fixture.h"

namespace {

using namespace issuing_test;
using history::State;
using issuing::DriveUse;

const std::string GONE = "999999-0badf00d";

// Waits up to ten seconds for done(), polling.
template <typename Done>
bool eventually(const Done& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class DriveSessionTest : public IssuingFixture {
  protected:
    DriveSessionTest() : session(google.base_url(), issued.path()) {
        session.drive().set_request_timeout(std::chrono::seconds(10));
        listener = session.add_listener({[this](const std::string& reason) {
                                             std::lock_guard lock(heard_mutex);
                                             lost_reasons.push_back(reason);
                                         },
                                         [this](const issuing::Settlement& settlement) {
                                             std::lock_guard lock(heard_mutex);
                                             settlements.push_back(settlement);
                                         },
                                         [this] { ++changes; }});
    }
    ~DriveSessionTest() override { session.remove_listener(listener); }

    void connect() {
        issuing::DriveLease lease = session.acquire(DriveUse::connecting);
        session.connect(lease);
        ASSERT_TRUE(session.connected());
    }

    // A register row for a file in Drive, public or private.
    history::IssuedDocument row(const std::string& name, State state, bool in_drive = true,
                                const std::string& owner = {}) {
        const std::string id = drive.reserve_file_id();
        if (in_drive) {
            fake_google::DriveFile file;
            file.id = id;
            file.name = name + ".pdf";
            file.mime_type = "application/pdf";
            file.parents = {*drive.folder_id};
            file.content = "%PDF-1.7 " + name;
            if (state == State::shared || state == State::revoking)
                file.permissions.push_back({"anyone", "reader", "anyoneWithLink"});
            google.add_file(file);
        }
        history::IssuedDocument document;
        document.document_name = name + ".docx";
        document.file_id = id;
        document.link = drive.get_public_link(id);
        document.sha256 = issuing::sha256_hex("%PDF-1.7 " + name);
        document.state = state;
        document.owner = owner;
        document.id = issued.add(document);
        return document;
    }

    std::vector<issuing::Settlement> heard_settlements() {
        std::lock_guard lock(heard_mutex);
        return settlements;
    }

    issuing::DriveSession session;
    int listener = 0;
    std::mutex heard_mutex;
    std::vector<std::string> lost_reasons;
    std::vector<issuing::Settlement> settlements;
    std::atomic<int> changes{0};
};

TEST_F(DriveSessionTest, OneUserOfDriveAtATime) {
    const struct {
        DriveUse holder;
        std::string named;
    } cases[] = {
        {DriveUse::single_run, "un documento en proceso"},
        {DriveUse::queue_run, "varios documentos"},
        {DriveUse::register_action, "Documentos emitidos"},
        {DriveUse::connecting, "conectando"},
        {DriveUse::settling, "operaciones pendientes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        issuing::DriveLease held = session.acquire(c.holder);
        EXPECT_EQ(session.holder(), c.holder);
        EXPECT_FALSE(session.try_acquire(DriveUse::single_run));
        try {
            session.acquire(DriveUse::register_action);
            ADD_FAILURE() << "a second user got Drive";
        } catch (const issuing::DriveBusyError& error) {
            EXPECT_EQ(error.holder, c.holder);
            EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
        }
        // A lease moved on is still the one lease; freed once.
        issuing::DriveLease moved = std::move(held);
        EXPECT_FALSE(held);
        held.release();
        EXPECT_TRUE(session.busy());
        moved.release();
        EXPECT_FALSE(session.busy());
    }

    // The holder is whoever does the work: a worker that ends frees Drive, whatever became of
    // the window that started it.
    std::thread worker([lease = session.acquire(DriveUse::queue_run)] {});
    worker.join();
    EXPECT_FALSE(session.busy());
    EXPECT_GT(changes.load(), 0);

    // Using Drive without holding it is a programming error, caught.
    issuing::DriveLease none;
    const history::IssuedDocument document = row("Sin", State::shared);
    EXPECT_THROW(session.revoke_access(none, document), std::logic_error);
    EXPECT_EQ(issued.find(document.id)->state, State::shared);
}

// Google refusing the authorization during a register action: the action changes nothing,
// every front hears of it, and the session is no longer connected.
TEST_F(DriveSessionTest, ALostAuthorizationIsToldToTheFronts) {
    connect();
    const history::IssuedDocument document = row("Revocar", State::shared);
    google.expire_access_tokens();
    google.revoke_refresh_tokens();

    issuing::DriveLease lease = session.acquire(DriveUse::register_action);
    EXPECT_THROW(session.revoke_access(lease, document), drive_service::AuthorizationLostError);
    lease.release();

    EXPECT_FALSE(session.connected());
    {
        std::lock_guard lock(heard_mutex);
        ASSERT_EQ(lost_reasons.size(), 1u);
        EXPECT_FALSE(lost_reasons[0].empty());
    }
    EXPECT_EQ(issued.find(document.id)->state, State::shared);
    EXPECT_EQ(issued.find(document.id)->owner, "");
    EXPECT_FALSE(session.drive().service);
}

TEST_F(DriveSessionTest, VerifyComparesTheDriveCopy) {
    connect();
    const history::IssuedDocument intact = row("Intacto", State::shared);
    const history::IssuedDocument changed = row("Cambiado", State::shared);
    const history::IssuedDocument missing = row("Borrado", State::shared, false);
    google.set_file_content(changed.file_id, "%PDF-1.7 otra cosa");

    issuing::DriveLease lease = session.acquire(DriveUse::register_action);
    EXPECT_EQ(session.verify_copy(lease, intact), issuing::CopyCheck::intact);
    EXPECT_EQ(session.verify_copy(lease, changed), issuing::CopyCheck::modified);
    EXPECT_EQ(session.verify_copy(lease, missing), issuing::CopyCheck::missing);
}

// A row that could not be settled (Drive failing) is tried again while the program runs, not
// only at the next connection; the user's intent is finished then.
TEST_F(DriveSessionTest, APendingRowIsTriedAgainWhileTheProgramRuns) {
    session.set_retry_interval(std::chrono::milliseconds(50));
    connect();
    const history::IssuedDocument document = row("Revocar", State::revoking, true, GONE);
    google.fail_next("/drive/v3/files/" + document.file_id, 500, 1);

    issuing::DriveLease lease = session.acquire(DriveUse::connecting);
    const issuing::Settlement first = session.settle(lease);
    lease.release();
    ASSERT_EQ(first.failures.size(), 1u);
    EXPECT_EQ(issued.find(document.id)->state, State::revoking);

    EXPECT_TRUE(eventually([&] { return issued.find(document.id)->state == State::revoked; }));
    EXPECT_TRUE(eventually([&] { return heard_settlements().size() == 2; }));
    const std::vector<issuing::Settlement> heard = heard_settlements();
    ASSERT_EQ(heard.size(), 2u);
    ASSERT_EQ(heard[1].settled.size(), 1u);
    EXPECT_EQ(heard[1].settled[0].state, State::revoked);
    EXPECT_FALSE(is_public(*google.file(document.file_id)));
}

// A register action whose outcome Drive could not show leaves its row pending; the session
// settles it by itself a moment later.
TEST_F(DriveSessionTest, AnActionLeftPendingIsSettledByTheSession) {
    session.set_retry_interval(std::chrono::milliseconds(50));
    connect();
    const history::IssuedDocument document = row("Borrar", State::shared);
    fake_google::Fault dropped;
    dropped.kind = fake_google::Fault::Kind::drop;
    dropped.path = "/drive/v3/files/" + document.file_id + "*";
    dropped.count = 20;
    google.add_fault(dropped);

    issuing::DriveLease lease = session.acquire(DriveUse::register_action);
    EXPECT_ANY_THROW(session.delete_from_drive(lease, document));
    EXPECT_EQ(issued.find(document.id)->state, State::deleting);
    google.clear_faults();
    // Drive held by the action: the retry waits for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(issued.find(document.id)->state, State::deleting);
    lease.release();

    EXPECT_TRUE(eventually([&] { return issued.find(document.id)->state == State::deleted; }));
    EXPECT_FALSE(google.file(document.file_id));
}

// The session's own retry of a settling never keeps a run waiting: asked for Drive while the
// retry waits on a slow answer, the session gives Drive to the run at once; the retry stops
// before its next row and settles what is left once Drive is free again.
TEST_F(DriveSessionTest, ARetryGivesWayToARun) {
    session.set_retry_interval(std::chrono::milliseconds(50));
    connect();
    const history::IssuedDocument slow = row("Lento", State::revoking, true, GONE);
    const history::IssuedDocument next = row("Siguiente", State::revoking, true, GONE);
    google.fail_next("/drive/v3/files/" + slow.file_id, 500, 1);
    {
        issuing::DriveLease lease = session.acquire(DriveUse::connecting);
        fake_google::Fault held;
        held.kind = fake_google::Fault::Kind::delay;
        held.delay = std::chrono::seconds(2);
        held.path = "/drive/v3/files/" + slow.file_id + "*";
        held.count = 1;
        // The first settling fails on the slow row; its retry meets the slow answer.
        const issuing::Settlement first = session.settle(lease);
        ASSERT_FALSE(first.failures.empty());
        google.add_fault(held);
    }
    ASSERT_TRUE(eventually([&] { return session.holder() == DriveUse::settling; }));

    const auto asked = std::chrono::steady_clock::now();
    std::optional<issuing::DriveLease> run = session.try_acquire(DriveUse::single_run);
    ASSERT_TRUE(run.has_value()) << "the run waits behind the retry";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
    EXPECT_EQ(session.holder(), DriveUse::single_run);
    // Held by the run: nobody else gets Drive, and the retry's end frees nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(session.holder(), DriveUse::single_run);
    EXPECT_THROW(session.acquire(DriveUse::register_action), issuing::DriveBusyError);
    run->release();

    EXPECT_TRUE(eventually([&] {
        return issued.find(slow.id)->state == State::revoked &&
               issued.find(next.id)->state == State::revoked;
    }));
}

}  // namespace
