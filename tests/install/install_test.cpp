// scripts/selloria install and uninstall into a temporary HOME: the program of this build
// folder (which the script reuses, building only what changed) is placed with its icon and
// desktop entry, it starts from the installed place and uses the folders beside it, a reinstall
// leaves the user's data as it was, and uninstalling keeps that data unless --purge is given.
#include <sys/stat.h>

#include <QImage>
#include <QObject>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Tests one installation in a temporary home as it passes through its life. QtTest runs the slots
// in declaration order and they depend on it: the setup installs, the next tests inspect and start
// the program, the reinstall test writes the user's files, and the uninstall test expects to find
// them. user_data() takes a snapshot that is compared before and after running the script. What
// the running program shows is learned from a library preloaded into it, through printed lines and
// saved pictures.
const fs::path SOURCE_DIR = SELLORIA_SOURCE_DIR;

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so
// 0100755 gives 0755. A file that cannot be read by stat gives 0, which matches no mode expected
// here.
unsigned mode_of(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// "key=value" lines of the probe's report.
std::map<std::string, std::string> report_lines(const std::string& output) {
    std::map<std::string, std::string> lines;
    std::size_t start = 0;
    while (start < output.size()) {
        // The last line may lack its newline; it then runs to the end of the text.
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        const std::string line = output.substr(start, end - start);
        const std::size_t equals = line.find('=');
        // Splits at the first equals sign, so a value may contain more of them: "a=b=c" stores
        // "b=c" under "a". Lines without one, such as other program output, are skipped.
        if (equals != std::string::npos)
            lines[line.substr(0, equals)] = line.substr(equals + 1);
        start = end + 1;
    }
    return lines;
}

}  // namespace

class InstallTest : public QObject {
    Q_OBJECT

    test_support::TemporaryDirectory home;
    test_support::TemporaryDirectory shots;

    fs::path program_dir() const { return home.path() / ".local/opt/selloria"; }
    fs::path desktop_entry() const {
        return home.path() / ".local/share/applications/selloria.desktop";
    }

    // The script as a user runs it, in the temporary HOME.
    test_support::CommandResult selloria(const std::vector<std::string>& arguments) {
        // XDG_DATA_HOME, if set, would take precedence over the folder under HOME and could send
        // the desktop entry outside the temporary home.
        std::vector<std::string> command = {
            "env",           "-u",
            "XDG_DATA_HOME", "HOME=" + home.path().string(),
            "bash",          (SOURCE_DIR / "scripts/selloria").string()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        // Long because the script may have to build before it installs.
        return test_support::run_command(command, std::chrono::minutes(10));
    }

    // A failed check returns from this helper, not from its caller; QtTest still records the
    // failure, and during setup that skips the tests.
    void install() {
        const test_support::CommandResult result =
            selloria({"install", "--build-dir", SELLORIA_BUILD_DIR});
        QVERIFY2(result.exit_code == 0, (result.output + result.error).c_str());
    }

    // The user's data a reinstall must keep, with the bytes and modes it has now.
    std::map<fs::path, std::pair<std::string, unsigned>> user_data() const {
        std::map<fs::path, std::pair<std::string, unsigned>> data;
        for (const char* folder : {"credentials", "output"}) {
            // Throws if the folder is missing, so both must exist before a snapshot is taken.
            for (const auto& entry : fs::recursive_directory_iterator(program_dir() / folder)) {
                if (entry.is_regular_file())
                    data[entry.path()] = {test_support::read_file(entry.path()),
                                          mode_of(entry.path())};
            }
        }
        return data;
    }

  private slots:
    void initTestCase() { install(); }

    void installs_program_icon_and_desktop_entry() {
        const fs::path program = program_dir() / "selloria";
        QVERIFY(fs::is_regular_file(program));
        QCOMPARE(mode_of(program), 0755u);
        QCOMPARE(test_support::read_file(program_dir() / "selloria.svg"),
                 test_support::read_file(SOURCE_DIR / "src/app/resources/selloria.svg"));
        QCOMPARE(mode_of(program_dir() / "credentials"), 0700u);

        const QString entry = QString::fromStdString(test_support::read_file(desktop_entry()));
        const QStringList lines = entry.split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.front(), QStringLiteral("[Desktop Entry]"));
        // Whole lines are matched in any order, so the quotes around the Exec path are part of
        // what is checked.
        for (const QString& expected :
             {QStringLiteral("Type=Application"), QStringLiteral("Name=Selloria"),
              QStringLiteral("Categories=Office;"), QStringLiteral("Terminal=false"),
              "Exec=\"" + QString::fromStdString(program.string()) + "\"",
              "Icon=" + QString::fromStdString((program_dir() / "selloria.svg").string())})
            QVERIFY2(lines.contains(expected), qPrintable(expected));
        const auto comment = std::find_if(lines.begin(), lines.end(), [](const QString& line) {
            return line.startsWith(QStringLiteral("Comment="));
        });
        QVERIFY(comment != lines.end());
        QVERIFY(comment->contains(QStringLiteral("documentos Word")));
        // Both encodings give the same bytes just for plain ASCII: an accented letter is one byte
        // in Latin-1 and two in UTF-8.
        QCOMPARE(entry.toLatin1(), entry.toUtf8());  // Spanish without accents
    }

    void installed_program_starts_from_its_place() {
        fs::create_directories(program_dir() / "credentials");
        test_support::write_file(program_dir() / "credentials/settings.json",
                                 "{\n  \"company\": \"Taller Ruiz\"\n}");
        // The offscreen platform needs no display. The time allowed exceeds the probe's own
        // waiting, at most about 400 tries 50 ms apart, so a missing window is reported by the
        // probe first.
        const test_support::CommandResult started = test_support::run_command(
            {"env", "HOME=" + home.path().string(), "QT_QPA_PLATFORM=offscreen",
             std::string("LD_PRELOAD=") + STARTUP_PROBE,
             "SELLORIA_PROBE_SHOTS=" + shots.path().string(),
             (program_dir() / "selloria").string()},
            std::chrono::seconds(60));
        QVERIFY2(started.exit_code == 0, (started.output + started.error).c_str());
        const auto report = report_lines(started.output);

        // at() throws when the probe did not print the key, so a missing line cannot pass as an
        // empty value.
        QCOMPARE(report.at("dir"), program_dir().string());
        QCOMPARE(report.at("title"), std::string("Selloria DEMO - Documentos Verificables con QR"));
        // The issuer's name from the settings beside the installed program.
        QCOMPARE(report.at("company"), std::string("Taller Ruiz"));
        // Without a client file there, the assistant asks for one to be put there.
        QVERIFY2(report.at("assistant")
                         .find((program_dir() / "credentials/credentials.json").string()) !=
                     std::string::npos,
                 report.at("assistant").c_str());
        QCOMPARE(report.at("icon"), std::string("set"));
        // The caption of a standard Qt button, so it shows that Qt's own Spanish texts are in use,
        // not just the program's.
        QCOMPARE(QString::fromStdString(report.at("ok_button")), QStringLiteral("Aceptar"));
        QVERIFY(fs::is_directory(program_dir() / "output"));

        // A missing or unreadable picture loads as a null image of size 0 by 0 and fails the
        // comparison.
        const QImage window(QString::fromStdString((shots.path() / "main_window.png").string()));
        QCOMPARE(window.size(), QSize(620, 650));
        QVERIFY(
            !QImage(QString::fromStdString((shots.path() / "credentials_assistant.png").string()))
                 .isNull());
    }

    void reinstall_leaves_user_files_alone() {
        // The extra "tema" key shows that a reinstall must not rewrite the settings from the keys
        // it knows.
        test_support::write_file(program_dir() / "credentials/settings.json",
                                 "{\n  \"company\": \"Taller Ruiz\",\n  \"tema\": [1, 2]\n}");
        test_support::write_file(program_dir() / "credentials/credentials.json",
                                 "{\"installed\": {\"client_id\": \"x\"}}");
        // Owner-only access is set explicitly because the snapshot compares modes as well as
        // bytes.
        fs::permissions(program_dir() / "credentials/credentials.json",
                        fs::perms::owner_read | fs::perms::owner_write);
        test_support::write_file(program_dir() / "credentials/token.json", "{}");
        test_support::write_file(program_dir() / "output/Contrato_final.pdf", "%PDF-1.7 kept");
        const auto before = user_data();
        // Three files in credentials and one in output. A file the program newly leaves there when
        // it starts would change this count.
        QCOMPARE(before.size(), size_t(4));

        install();
        QCOMPARE(user_data(), before);
        QVERIFY(fs::is_regular_file(program_dir() / "selloria"));
    }

    void uninstall_keeps_user_files_unless_purged() {
        // Relies on the files written by the reinstall test.
        const auto before = user_data();
        test_support::CommandResult removed = selloria({"uninstall"});
        QVERIFY2(removed.exit_code == 0, (removed.output + removed.error).c_str());
        QVERIFY(!fs::exists(program_dir() / "selloria"));
        QVERIFY(!fs::exists(program_dir() / "selloria.svg"));
        QVERIFY(!fs::exists(desktop_entry()));
        QCOMPARE(user_data(), before);

        // Runs with the program already removed, so purging must also succeed when just the user's
        // data is left.
        removed = selloria({"uninstall", "--purge"});
        QVERIFY2(removed.exit_code == 0, (removed.output + removed.error).c_str());
        QVERIFY(!fs::exists(program_dir()));
    }
};

// Creates no GUI application: the windows belong to the started program, and QImage can load files
// without one.
QTEST_GUILESS_MAIN(InstallTest)
#include "install_test.moc"
