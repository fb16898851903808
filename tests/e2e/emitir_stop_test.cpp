// `selloria emitir` stopped by Ctrl+C, and given a name that is not UTF-8: as a script runs it,
// a child process against the fake Google server in this process.
#include <signal.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness_folder.h"
#include "history/history.h"
#include "pdf_processor/office_converter_resident.h"

namespace {

using namespace emitir_harness;

}  // namespace

class EmitirStopTest : public QObject {
    Q_OBJECT

  private slots:
    // Ctrl+C stops after the document under way: nothing stays half issued (Drive holds exactly
    // the register's shared rows), the status is 130 and the work folder is gone.
    void interrupt_stops_after_the_document_under_way() {
        fake_google::FakeGoogleServer google;
        HarnessFolder folder(google, true, true);
        google.set_latency(std::chrono::milliseconds(300));
        QStringList arguments{"--json", "--contrasena-stdin"};
        for (int i = 1; i <= 6; ++i)
            arguments << to_qstring(folder.word("Doc" + std::to_string(i) + ".docx", "texto"));

        QProcess child;
        folder.start(child, arguments);
        QVERIFY(child.waitForStarted(60000));
        child.write("clave-larga\n");
        child.closeWriteChannel();
        // Once the first upload has reached Drive, the user presses Ctrl+C.
        QTRY_VERIFY_WITH_TIMEOUT(!google.requests("/upload/drive/v3/files").empty(), 180000);
        ::kill(static_cast<pid_t>(child.processId()), SIGINT);
        QVERIFY(child.waitForFinished(180000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 128 + SIGINT);

        const std::map<std::string, json> lines =
            json_lines(child.readAllStandardOutput().toStdString());
        QCOMPARE(lines.size(), std::size_t(6));
        std::set<std::string> printed_ids;
        for (const auto& [name, line] : lines)
            if (line.at("estado") == "emitido")
                printed_ids.insert(line.at("id_drive").get<std::string>());
        QVERIFY(!printed_ids.empty());
        QVERIFY(printed_ids.size() < 6);

        std::set<std::string> drive_ids;
        for (const fake_google::DriveFile& file : pdfs_in(google)) {
            QVERIFY(is_public(file));
            drive_ids.insert(file.id);
        }
        std::set<std::string> shared_ids;
        history::Register issued(folder.register_file());
        for (const history::IssuedDocument& row : issued.documents()) {
            QCOMPARE(row.state, history::State::shared);
            shared_ids.insert(row.file_id);
        }
        QCOMPARE(drive_ids, printed_ids);
        QCOMPARE(shared_ids, printed_ids);
        // Only the issued documents left PDFs.
        int finished = 0;
        for (const auto& entry : fs::directory_iterator(folder.path() / "output"))
            finished += entry.path().string().ends_with("_final.pdf") ? 1 : 0;
        QCOMPARE(finished, int(printed_ids.size()));
        QVERIFY(!fs::exists(folder.work_folders()) || fs::is_empty(folder.work_folders()));
    }

    // Ctrl+C while the office is still starting for the first document ends the command at
    // once: its office is killed with the start, nothing is issued, and the command has ended
    // in well under half the time an office takes to get ready here on a new profile (measured
    // first in this test, as the child's profile is new too).
    void interrupt_while_the_office_starts_ends_at_once() {
        using Clock = std::chrono::steady_clock;
        Clock::duration office_start{};
        {
            test_support::TemporaryDirectory profiles;
            pdf_processor::ResidentOfficeOptions options;
            options.profiles_dir = profiles.path();
            pdf_processor::ResidentOfficeConverter office(options);
            const Clock::time_point asked = Clock::now();
            office.warm_up();
            if (!office.wait_until_ready(std::chrono::minutes(3)))
                QSKIP("no office starts here");
            office_start = Clock::now() - asked;
        }

        fake_google::FakeGoogleServer google;
        HarnessFolder folder(google, true, true);
        QProcess child;
        folder.start(child, {"--json", "--contrasena-stdin",
                             to_qstring(folder.word("Contrato.docx", "texto"))});
        QVERIFY(child.waitForStarted(60000));
        child.write("clave-larga\n");
        child.closeWriteChannel();
        // The ids are reserved just before the documents start; the office is still starting.
        const std::string child_profiles = (folder.path() / "cache").string();
        QTRY_VERIFY_WITH_TIMEOUT(!google.requests("/drive/v3/files/generateIds").empty() &&
                                     !test_support::processes_with_argument(child_profiles).empty(),
                                 120000);
        const Clock::time_point pressed = Clock::now();
        ::kill(static_cast<pid_t>(child.processId()), SIGINT);
        QVERIFY(child.waitForFinished(180000));
        const Clock::duration took = Clock::now() - pressed;
        const auto ms = [](Clock::duration d) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        };
        qInfo("Ctrl+C to the end: %lld ms; an office start here: %lld ms",
              static_cast<long long>(ms(took)), static_cast<long long>(ms(office_start)));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 128 + SIGINT);
        QVERIFY2(took < office_start / 2, child.readAllStandardError().constData());
        QVERIFY(test_support::processes_with_argument(child_profiles).empty());
        QVERIFY(pdfs_in(google).empty());
    }

    // Ctrl+C while the command waits for its password on standard input: the stop, status 130,
    // not a missing password (64); nothing reaches Drive, pending rows are not settled.
    void interrupt_while_reading_the_password() {
        fake_google::FakeGoogleServer google;
        HarnessFolder folder(google, true, true);
        QProcess child;
        folder.start(child, {"--contrasena-stdin", to_qstring(folder.word("A.docx", "a"))});
        QVERIFY(child.waitForStarted(60000));
        // Once the command catches SIGINT (its handler is in place) it is reading.
        const std::string status_file = "/proc/" + std::to_string(child.processId()) + "/status";
        const auto catches_interrupt = [&] {
            std::ifstream status(status_file);
            std::string line;
            while (std::getline(status, line)) {
                if (line.starts_with("SigCgt:"))
                    return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))) != 0;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(catches_interrupt(), 60000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(static_cast<pid_t>(child.processId()), SIGINT);
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 128 + SIGINT);
        QVERIFY(google.requests().empty());
    }

    // A Word file whose name is Latin-1, not UTF-8 (from an old archive): found by its bytes,
    // issued, its PDFs named with the same bytes, and its name shown and sent to Drive as text
    // (the Latin-1 characters read as such).
    void a_name_that_is_not_utf8_is_issued() {
        fake_google::FakeGoogleServer google;
        HarnessFolder folder(google, true, true);
        const std::string latin1 = "Contrataci\xf3n";
        docx_fixture::write_paragraphs(folder.path() / (latin1 + ".docx"), {"contrato"});
        QProcess child;
        child.setWorkingDirectory(to_qstring(folder.path()));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_CACHE_HOME", to_qstring(folder.path() / "cache"));
        environment.insert("TMPDIR", to_qstring(folder.path() / "tmp"));
        environment.insert("LC_ALL", "C.UTF-8");
        child.setProcessEnvironment(environment);
        // The name's bytes as an argument: through the shell, which passes them as they are.
        child.start("/bin/sh",
                    {"-c", "exec \"$0\" \"$@\" \"$(printf 'Contrataci\\363n.docx')\"",
                     to_qstring(folder.harness()), QString::fromStdString(google.base_url()),
                     "emitir", "--json", "--contrasena-stdin"});
        QVERIFY(child.waitForStarted(60000));
        child.write("clave-larga\n");
        child.closeWriteChannel();
        QVERIFY(child.waitForFinished(300000));
        const std::string error = child.readAllStandardError().toStdString();
        const std::string output = child.readAllStandardOutput().toStdString();
        QVERIFY2(child.exitCode() == 0, (output + error).c_str());
        const std::string shown = "Contrataci\xc3\xb3n";
        const auto lines = json_lines(output);
        const json& line = lines.at(shown + ".docx");
        QCOMPARE(line.at("estado").get<std::string>(), std::string("emitido"));
        QVERIFY(fs::exists(folder.path() / "output" / (latin1 + "_final.pdf")));
        QVERIFY(fs::exists(folder.path() / "output" / (latin1 + "_para_imprimir.pdf")));
        const auto pdfs = pdfs_in(google);
        QCOMPARE(pdfs.size(), std::size_t(1));
        QCOMPARE(pdfs[0].name, shown + ".pdf");
        QCOMPARE(history::Register(folder.register_file()).documents().at(0).document_name,
                 shown + ".docx");
    }
};

QTEST_GUILESS_MAIN(EmitirStopTest)
#include "emitir_stop_test.moc"
