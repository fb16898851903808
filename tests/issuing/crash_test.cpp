// A program killed (SIGKILL) at chosen moments of a run and of the register's actions, then a
// new program connecting in the same folder: Drive never holds an unprotected copy, and after
// the settling it holds only what the register lists, in the state the register says; the
// output folder and the temporary folder keep nothing of the killed run.
#include <QProcess>
#include <QThread>
#include <functional>

#include "config/work_folder.h"
#include "issuing/issuer.h"
#include "issuing/journal.h"
#include "issuing_fixture.h"

namespace {

using namespace issuing_test;
using history::State;

class CrashTest : public IssuingFixture {
  protected:
    // Runs the child with args and kills it once killed_when(output so far) holds; returns the
    // child's work folder.
    fs::path run_and_kill(const QStringList& args,
                          const std::function<bool(const std::string&)>& killed_when) {
        QProcess child;
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(ISSUING_CHILD, QStringList{QString::fromStdString(base.path().string()),
                                               QString::fromStdString(google.base_url())} +
                                       args);
        EXPECT_TRUE(child.waitForStarted());
        std::string output;
        for (int i = 0; i < 6000 && child.state() == QProcess::Running; ++i) {
            child.waitForReadyRead(10);
            output += child.readAllStandardOutput().toStdString();
            if (killed_when(output))
                break;
        }
        EXPECT_EQ(child.state(), QProcess::Running) << "the child ended first:\n" << output;
        child.kill();
        child.waitForFinished();
        const auto start = output.find("carpeta ");
        return start == std::string::npos
                   ? fs::path()
                   : fs::path(output.substr(start + 8, output.find('\n', start) - start - 8));
    }

    bool received(const std::string& method, const std::string& path_part) const {
        for (const fake_google::RecordedRequest& request : google.requests())
            if (request.method == method && request.path.find(path_part) != std::string::npos)
                return true;
        return false;
    }

    void hold(const std::string& method, const std::string& path) {
        fake_google::Fault fault;
        fault.kind = fake_google::Fault::Kind::delay;
        fault.method = method;
        fault.path = path;
        fault.delay = std::chrono::milliseconds(700);
        google.add_fault(fault);
    }

    // The next program: sweeps what ended instances left, connects, settles. Then Drive and
    // the register agree, and nothing of the killed work is left about.
    void restart_and_check(const fs::path& killed_work_folder,
                           const std::set<std::string>& expected_output,
                           std::optional<std::size_t> in_drive_before = std::nullopt) {
        // The held request has reached Drive by now.
        QThread::msleep(900);
        if (in_drive_before) {
            EXPECT_EQ(documents_in_drive().size(), *in_drive_before)
                << "what the killed program left in Drive";
        }
        for (const fake_google::RecordedRequest& upload : google.requests("/upload/"))
            EXPECT_TRUE(is_protected_pdf(uploaded_pdf(upload.body)))
                << "an unprotected copy reached Drive";

        ASSERT_FALSE(killed_work_folder.empty());
        config::sweep_work_folders();
        pdf_processor::sweep_partial_output();
        EXPECT_FALSE(fs::exists(killed_work_folder));

        drive_service::DriveService next(google.base_url());
        next.authenticate();
        history::Register register_;
        issuing::settle_interrupted(next, register_);

        EXPECT_TRUE(register_.pending().empty());
        std::set<std::string> listed;
        for (const history::IssuedDocument& row : register_.documents()) {
            const std::optional<fake_google::DriveFile> file = google.file(row.file_id);
            switch (row.state) {
                case State::shared:
                case State::revoked:
                case State::expired:
                    listed.insert(row.file_id);
                    ASSERT_TRUE(file) << row.document_name;
                    EXPECT_EQ(is_public(*file), row.state == State::shared);
                    EXPECT_TRUE(is_protected_pdf(file->content));
                    break;
                default:
                    EXPECT_FALSE(file)
                        << row.document_name << " " << history::state_label(row.state);
            }
        }
        for (const fake_google::DriveFile& file : documents_in_drive())
            EXPECT_TRUE(listed.count(file.id))
                << "Drive holds " << file.name << ", which the register does not list";
        EXPECT_EQ(output_files(), expected_output);
    }

    // A document issued to the end by a child, for the register actions to start from.
    history::IssuedDocument issued_by_child(const std::string& name) {
        const fs::path document = write_document(base.path() / "documentos", name);
        QProcess child;
        child.start(ISSUING_CHILD,
                    {QString::fromStdString(base.path().string()),
                     QString::fromStdString(google.base_url()), "issue",
                     QString::fromStdString(document.string()), QString::fromStdString(PASSWORD)});
        EXPECT_TRUE(child.waitForFinished(60000));
        EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString();
        return history::Register().documents().front();
    }
};

TEST_F(CrashTest, KilledDuringARun) {
    struct Moment {
        std::string name;
        std::string held_method, held_path;  // the request the program is killed at
        std::string received_path;
    };
    const std::vector<Moment> moments = {
        {"local work", "", "", ""},
        {"the upload", "POST", "/upload/drive/v3/files", "/upload/drive/v3/files"},
        {"the permission", "POST", "/drive/v3/files/*", "/permissions"},
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.name);
        google.clear_faults();
        google.clear_requests();
        if (!moment.held_method.empty())
            hold(moment.held_method, moment.held_path);
        const fs::path document = write_document(base.path() / "documentos", "Contrato.docx");
        const fs::path work = run_and_kill(
            {"issue", QString::fromStdString(document.string()), QString::fromStdString(PASSWORD)},
            [&](const std::string& output) {
                if (moment.held_method.empty())
                    return output.find("Reservando enlace en la nube...") != std::string::npos;
                return received(moment.held_method, moment.received_path);
            });
        // Killed at the upload or the permission, the program left its (protected) copy in
        // Drive, which the next connection removes.
        restart_and_check(
            work, {}, moment.held_method.empty() ? std::nullopt : std::optional<std::size_t>(1));
    }
    // The killed runs are in the register, as interrupted runs.
    for (const history::IssuedDocument& row : history::Register().documents())
        EXPECT_EQ(row.state, State::interrupted);
    EXPECT_TRUE(documents_in_drive().empty());
}

TEST_F(CrashTest, KilledDuringARegisterAction) {
    struct Moment {
        std::string action;
        std::string held_method, held_suffix;
        State expected;
    };
    const std::vector<Moment> moments = {
        {"revoke", "DELETE", "/permissions/anyoneWithLink", State::revoked},
        {"delete", "DELETE", "", State::deleted},
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.action);
        const history::IssuedDocument row = issued_by_child("Acta_" + moment.action + ".docx");
        google.clear_requests();
        hold(moment.held_method, "/drive/v3/files/" + row.file_id + moment.held_suffix);
        const fs::path work =
            run_and_kill({QString::fromStdString(moment.action), QString::number(row.id)},
                         [&](const std::string&) {
                             return received(moment.held_method, row.file_id + moment.held_suffix);
                         });
        EXPECT_EQ(history::Register().find(row.id)->state,
                  moment.action == "revoke" ? State::revoking : State::deleting);
        std::set<std::string> output;
        for (const history::IssuedDocument& issued_row : history::Register().documents()) {
            output.insert(issued_row.final_pdf.filename().string());
            output.insert(issued_row.printable_pdf.filename().string());
        }
        restart_and_check(work, output);
        EXPECT_EQ(history::Register().find(row.id)->state, moment.expected);
    }
}

// Killed while revoking a link whose expiry date passed: the next program settles the row as
// expired, and only that document lost its link.
TEST_F(CrashTest, KilledDuringAnExpiryRevocation) {
    const history::IssuedDocument due = issued_by_child("Oferta.docx");
    const history::IssuedDocument other = issued_by_child("Contrato.docx");
    history::Register().set_expiry(due.id, "2001-01-01");
    google.clear_requests();
    hold("DELETE", "/drive/v3/files/" + due.file_id + "/permissions/anyoneWithLink");
    const fs::path work = run_and_kill({"expire", "-"}, [&](const std::string&) {
        return received("DELETE", due.file_id + "/permissions/anyoneWithLink");
    });
    EXPECT_EQ(history::Register().find(due.id)->state, State::revoking);
    std::set<std::string> output;
    for (const history::IssuedDocument& row : history::Register().documents()) {
        output.insert(row.final_pdf.filename().string());
        output.insert(row.printable_pdf.filename().string());
    }
    restart_and_check(work, output);
    EXPECT_EQ(history::Register().find(due.id)->state, State::expired);
    EXPECT_EQ(history::Register().find(other.id)->state, State::shared);
    EXPECT_TRUE(is_public(*google.file(other.file_id)));
}

}  // namespace
