// The resident office (a real LibreOffice kept running): the same result as LibreOffice started
// for one document, its faults (killed, hung, unused, worn), its profile, and no office process
// left behind by any test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "config/config.h"
#include "config/work_folder.h"
#include "docx_fixture.h"
#include "office_strategy.h"
#include "pdf_processor/docx_to_html.h"
#include "pdf_processor/office_converter.h"
#include "pdf_processor/office_converter_resident.h"
#include "pdf_processor/pdf_processor.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using docx_fixture::paragraph;
using pdf_processor::ResidentOfficeConverter;
using pdf_processor::ResidentOfficeOptions;
using pdf_processor_test::OfficeStrategy;

constexpr auto READY_LIMIT = std::chrono::seconds(90);

bool running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    return stat >> pid_field >> name >> state && state != "Z";
}

// Counts the calls that reach the converter behind it.
class CountingConverter : public pdf_processor::OfficeConverter {
  public:
    explicit CountingConverter(std::shared_ptr<pdf_processor::OfficeConverter> inner)
        : inner_(std::move(inner)) {}
    void convert(const fs::path& document, const fs::path& output) override {
        ++calls;
        inner_->convert(document, output);
    }
    std::atomic<int> calls = 0;

  private:
    std::shared_ptr<pdf_processor::OfficeConverter> inner_;
};

class ResidentOfficeTest : public ::testing::Test {
  protected:
    // One profile folder for the whole suite: a profile made once serves the later tests.
    static void SetUpTestSuite() { profiles_ = new test_support::TemporaryDirectory; }
    static void TearDownTestSuite() {
        delete profiles_;
        profiles_ = nullptr;
    }
    void SetUp() override { config::load(base_.path()); }
    void TearDown() override {
        // Every converter of the test is gone, and its office with it.
        EXPECT_EQ(test_support::processes_with_argument(profiles_->path().string()),
                  std::vector<int>{});
    }

    static ResidentOfficeOptions options() {
        ResidentOfficeOptions options;
        options.profiles_dir = profiles_->path();
        return options;
    }

    fs::path document(const std::string& name, const std::string& body) {
        fs::create_directories(base_.path() / "documentos");
        const fs::path path = base_.path() / "documentos" / name;
        docx_fixture::Docx docx;
        docx.body = body;
        docx_fixture::write_docx(path, docx);
        return path;
    }

    fs::path letter() {
        return document("carta.docx",
                        paragraph("Estimado cliente:") + paragraph("Le escribimos por su pedido."));
    }

    // Starts the office unless it runs, and waits for it.
    static std::optional<int> ready_pid(ResidentOfficeConverter& office) {
        office.warm_up();
        if (!office.wait_until_ready(READY_LIMIT))
            return std::nullopt;
        return office.process_id();
    }

    test_support::TemporaryDirectory base_;
    static test_support::TemporaryDirectory* profiles_;
};

test_support::TemporaryDirectory* ResidentOfficeTest::profiles_ = nullptr;

TEST_F(ResidentOfficeTest, GivesTheSamePagesAndTextAsLibreOfficeForOneDocument) {
    const fs::path source =
        document("informe.docx",
                 paragraph("Informe de la reuni\xc3\xb3n") + paragraph("Primera p\xc3\xa1gina") +
                     "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>" +
                     paragraph("Segunda p\xc3\xa1gina con a\xc3\xb1o y ping\xc3\xbcino"));
    const fs::path resident_pdf = base_.path() / "residente.pdf";
    const fs::path one_shot_pdf = base_.path() / "una_vez.pdf";
    {
        ResidentOfficeConverter office(options());
        office.convert(source, resident_pdf);
        EXPECT_EQ(office.conversions(), 1);
    }
    pdf_processor::LibreOfficeConverter(base_.path() / "perfil").convert(source, one_shot_pdf);

    EXPECT_EQ(test_support::pdf_page_count(resident_pdf), 2);
    EXPECT_EQ(test_support::pdf_page_count(one_shot_pdf), 2);
    EXPECT_EQ(test_support::pdf_text(resident_pdf), test_support::pdf_text(one_shot_pdf));
    const auto info = test_support::run_command({"pdfinfo", resident_pdf.string()});
    EXPECT_NE(info.output.find("LibreOffice"), std::string::npos) << info.output;
    // Nothing but the result is left beside it.
    for (const auto& entry : fs::directory_iterator(base_.path()))
        EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
}

// A run that begins before the office is up waits for it rather than starting LibreOffice a
// second time; that holds whether the window warmed it up or the conversion itself starts it.
TEST_F(ResidentOfficeTest, AConversionWaitsForTheStartingOffice) {
    for (const bool warmed_up : {true, false}) {
        auto resident = std::make_shared<ResidentOfficeConverter>(options());
        auto one_shot = std::make_shared<CountingConverter>(
            std::make_shared<pdf_processor::LibreOfficeConverter>(base_.path() / "perfil"));
        OfficeStrategy office(std::make_shared<pdf_processor::OfficeConverterChain>(
            std::vector<std::shared_ptr<pdf_processor::OfficeConverter>>{resident, one_shot}));
        if (warmed_up)
            pdf_processor::warm_up_office();
        const fs::path pdf = pdf_processor::convert_word_to_pdf(letter());
        EXPECT_NE(test_support::pdf_text(pdf).find("Estimado cliente"), std::string::npos);
        EXPECT_EQ(resident->conversions(), 1) << warmed_up;
        EXPECT_EQ(one_shot->calls, 0) << warmed_up;
    }
}

TEST_F(ResidentOfficeTest, AKilledOfficeIsStartedAgainAndTheDocumentTriedAgain) {
    ResidentOfficeConverter office(options());
    const fs::path output = base_.path() / "carta.pdf";
    office.convert(letter(), output);
    const std::optional<int> first = office.process_id();
    ASSERT_TRUE(first);
    ASSERT_EQ(::kill(*first, SIGKILL), 0);

    office.convert(letter(), output);
    EXPECT_NE(test_support::pdf_text(output).find("Estimado cliente"), std::string::npos);
    EXPECT_EQ(office.conversions(), 2);
    const std::optional<int> second = office.process_id();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_FALSE(running(*first));
}

// A hung office (stopped) holds the run only until the time limit: the watchdog kills it, the
// document goes through LibreOffice started for it, and the office starts again meanwhile.
TEST_F(ResidentOfficeTest, TheWatchdogFreesARunFromAHungOffice) {
    ResidentOfficeOptions hurried = options();
    hurried.time_limit = std::chrono::seconds(2);
    auto resident = std::make_shared<ResidentOfficeConverter>(hurried);
    auto one_shot = std::make_shared<CountingConverter>(
        std::make_shared<pdf_processor::LibreOfficeConverter>(base_.path() / "perfil"));
    OfficeStrategy office(std::make_shared<pdf_processor::OfficeConverterChain>(
        std::vector<std::shared_ptr<pdf_processor::OfficeConverter>>{resident, one_shot}));
    const std::optional<int> hung = ready_pid(*resident);
    ASSERT_TRUE(hung);
    ASSERT_EQ(::kill(*hung, SIGSTOP), 0);

    const fs::path pdf = pdf_processor::convert_word_to_pdf(letter());
    EXPECT_NE(test_support::pdf_text(pdf).find("Estimado cliente"), std::string::npos);
    EXPECT_EQ(one_shot->calls, 1);
    EXPECT_FALSE(running(*hung));

    const std::optional<int> restarted = ready_pid(*resident);
    ASSERT_TRUE(restarted);
    EXPECT_NE(*restarted, *hung);
    pdf_processor::convert_word_to_pdf(letter());
    EXPECT_EQ(resident->conversions(), 1);
    EXPECT_EQ(one_shot->calls, 1);
}

TEST_F(ResidentOfficeTest, AnUnusedOfficeClosesAndStartsAgainOnDemand) {
    ResidentOfficeOptions short_idle = options();
    short_idle.idle_limit = std::chrono::seconds(1);
    ResidentOfficeConverter office(short_idle);
    const fs::path output = base_.path() / "carta.pdf";
    office.convert(letter(), output);
    ASSERT_TRUE(office.profile_dir());
    const std::string profile = office.profile_dir()->string();
    for (int i = 0; i < 200 && office.process_id(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(test_support::processes_with_argument(profile), std::vector<int>{});
    EXPECT_FALSE(office.process_id());

    office.convert(letter(), output);
    EXPECT_EQ(office.conversions(), 2);
}

// Worn out by its number of conversions or by its memory, the office is started afresh.
TEST_F(ResidentOfficeTest, AWornOfficeIsStartedAfresh) {
    struct Case {
        int max_conversions;
        std::size_t max_memory_bytes;
        int conversions_before_restart;
    };
    for (const Case& limits : {Case{2, std::size_t{4} << 30, 2}, Case{1000, 1, 1}}) {
        ResidentOfficeOptions worn = options();
        worn.max_conversions = limits.max_conversions;
        worn.max_memory_bytes = limits.max_memory_bytes;
        ResidentOfficeConverter office(worn);
        const std::optional<int> first = ready_pid(office);
        ASSERT_TRUE(first);
        for (int conversion = 1; conversion <= limits.conversions_before_restart; ++conversion) {
            EXPECT_EQ(office.process_id(), first) << conversion;
            office.convert(letter(), base_.path() / "carta.pdf");
        }
        const std::optional<int> second = ready_pid(office);
        ASSERT_TRUE(second);
        EXPECT_NE(*second, *first) << limits.max_conversions;
    }
}

TEST_F(ResidentOfficeTest, TwoConvertersNeverShareAProfile) {
    ResidentOfficeConverter first(options());
    ResidentOfficeConverter second(options());
    first.warm_up();
    second.warm_up();
    ASSERT_TRUE(ready_pid(first));
    ASSERT_TRUE(ready_pid(second));
    ASSERT_TRUE(first.profile_dir() && second.profile_dir());
    EXPECT_NE(*first.profile_dir(), *second.profile_dir());
    for (const fs::path& profile : {*first.profile_dir(), *second.profile_dir()}) {
        EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(test_support::processes_with_argument(profile.string()).size(), 1u);
    }
    first.convert(letter(), base_.path() / "uno.pdf");
    second.convert(letter(), base_.path() / "dos.pdf");
}

// File-name fields show the document's own name, through both office strategies; a field that
// would show the folder of the resident office's private copy shows the name instead.
TEST_F(ResidentOfficeTest, FileNameFieldsShowTheDocumentsOwnName) {
    const fs::path source = document(
        "Informe anual.docx",
        "<w:p><w:r><w:t xml:space=\"preserve\">Archivo: </w:t></w:r><w:fldSimple "
        "w:instr=\" FILENAME \"><w:r><w:t>input.docx</w:t></w:r></w:fldSimple></w:p>"
        "<w:p><w:r><w:t xml:space=\"preserve\">Ruta: </w:t></w:r><w:r><w:fldChar "
        "w:fldCharType=\"begin\"/></w:r><w:r><w:instrText xml:space=\"preserve\"> FILENAME \\p "
        "</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>"
        "C:\\viejo\\input.docx</w:t></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>");
    const fs::path resident_pdf = base_.path() / "residente.pdf";
    const fs::path one_shot_pdf = base_.path() / "una_vez.pdf";
    ResidentOfficeConverter(options()).convert(source, resident_pdf);
    pdf_processor::LibreOfficeConverter(base_.path() / "perfil").convert(source, one_shot_pdf);
    for (const fs::path& pdf : {resident_pdf, one_shot_pdf}) {
        const std::string text = test_support::pdf_text(pdf);
        EXPECT_NE(text.find("Archivo: Informe anual.docx"), std::string::npos) << pdf << text;
        EXPECT_EQ(text.find("input"), std::string::npos) << pdf << text;
    }
    const std::string resident_text = test_support::pdf_text(resident_pdf);
    EXPECT_NE(resident_text.find("Ruta: Informe anual.docx"), std::string::npos) << resident_text;
}

// Questions are answered no: a password-protected document fails at once, a broken one fails
// too, and the user reads the reason; the office stays up.
TEST_F(ResidentOfficeTest, ProtectedAndBrokenDocumentsFailWithTheirReason) {
    auto resident = std::make_shared<ResidentOfficeConverter>(options());
    auto one_shot = std::make_shared<CountingConverter>(
        std::make_shared<pdf_processor::LibreOfficeConverter>(base_.path() / "perfil"));
    OfficeStrategy office(std::make_shared<pdf_processor::OfficeConverterChain>(
        std::vector<std::shared_ptr<pdf_processor::OfficeConverter>>{resident, one_shot}));
    const std::optional<int> pid = ready_pid(*resident);
    ASSERT_TRUE(pid);

    const fs::path whole = letter();
    const std::string zip = test_support::read_file(whole);
    const fs::path truncated = base_.path() / "truncado.docx";
    test_support::write_file(truncated, zip.substr(0, zip.size() / 2));
    const fs::path data = test_support::test_data_dir() / "office";
    const std::string protected_reason =
        "El documento de Word esta protegido con contrasena. Quite la contrasena en Word y vuelva "
        "a intentarlo.";
    struct Case {
        fs::path file;
        std::string reason;
        int one_shot_calls;  // after this case
    };
    // What the office refused, having let its type detection choose the filter as well, is
    // not handed to LibreOffice started anew, which reads a file the same way and would refuse
    // it too.
    const std::string damaged = "El documento de Word esta danado y no se puede leer.";
    const std::vector<Case> cases = {
        {data / "protegido.docx", protected_reason, 0},
        {data / "protegido.doc", protected_reason, 0},
        {truncated, damaged, 0},
    };
    for (const Case& test : cases) {
        try {
            pdf_processor::convert_word_to_pdf(test.file);
            ADD_FAILURE() << test.file << " was converted";
        } catch (const pdf_processor::ConversionError& error) {
            EXPECT_EQ(std::string(error.what()), test.reason) << test.file;
        }
        EXPECT_EQ(one_shot->calls, test.one_shot_calls) << test.file;
    }
    EXPECT_EQ(resident->process_id(), pid);
    EXPECT_EQ(resident->conversions(), 0);
}

// Comments, fields and an embedded object: the office builds a comment's window even when
// hidden, from Writer's interface descriptions. With them installed it lives through all of it:
// one office process, no restart, nothing for the one-shot office.
TEST_F(ResidentOfficeTest, CommentsFieldsAndObjectsConvertWithoutAnOfficeRestart) {
    const std::string body =
        "<w:p><w:commentRangeStart w:id=\"0\"/><w:r><w:t>Importe total</w:t></w:r>"
        "<w:commentRangeEnd w:id=\"0\"/><w:r><w:commentReference w:id=\"0\"/></w:r></w:p>"
        "<w:p><w:r><w:t xml:space=\"preserve\">Pagina </w:t></w:r><w:fldSimple "
        "w:instr=\" PAGE \"><w:r><w:t>1</w:t></w:r></w:fldSimple></w:p>"
        "<w:p><w:r><w:object><w:control r:id=\"rIdObjeto\" w:name=\"Adjunto\"/></w:object></w:r>"
        "<w:r><w:t>Fin del informe</w:t></w:r></w:p>";
    docx_fixture::Docx docx;
    docx.body = body;
    docx.extra_parts["word/comments.xml"] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:comments " + docx_fixture::W_NS +
        "><w:comment w:id=\"0\" w:author=\"Ana\" w:date=\"2024-01-01T00:00:00Z\" "
        "w:initials=\"A\"><w:p><w:r><w:t>Revisar la cifra</w:t></w:r></w:p></w:comment>"
        "</w:comments>";
    docx.extra_parts["word/embeddings/adjunto.bin"] = std::string(2048, 'x');
    std::map<std::string, std::string> entries = docx_fixture::docx_entries(docx);
    std::string& rels = entries["word/_rels/document.xml.rels"];
    rels.insert(rels.rfind("</Relationships>"),
                "<Relationship Id=\"rIdComentarios\" Type=\"" + docx_fixture::REL_NS +
                    "comments\" Target=\"comments.xml\"/><Relationship Id=\"rIdObjeto\" "
                    "Type=\"" +
                    docx_fixture::REL_NS + "oleObject\" Target=\"embeddings/adjunto.bin\"/>");
    std::string& types = entries["[Content_Types].xml"];
    types.insert(types.rfind("</Types>"),
                 "<Override PartName=\"/word/comments.xml\" ContentType=\"application/"
                 "vnd.openxmlformats-officedocument.wordprocessingml.comments+xml\"/>");
    fs::create_directories(base_.path() / "documentos");
    const fs::path source = base_.path() / "documentos" / "comentado.docx";
    docx_fixture::write_zip(source, entries);

    ResidentOfficeConverter office(options());
    const std::optional<int> pid = ready_pid(office);
    ASSERT_TRUE(pid);
    for (int round = 1; round <= 2; ++round) {
        const fs::path output = base_.path() / "comentado.pdf";
        office.convert(source, output);
        const std::string text = test_support::pdf_text(output);
        EXPECT_NE(text.find("Importe total"), std::string::npos) << text;
        EXPECT_NE(text.find("Fin del informe"), std::string::npos) << text;
    }
    EXPECT_EQ(office.process_id(), pid);
    EXPECT_EQ(office.starts(), 1);
    EXPECT_EQ(office.conversions(), 2);
}

// Word 6.0 and Word 95 files, which the Word 97 filter refuses, are read with the filter the
// office's type detection picks, by the resident office itself. LibreOffice writes no such
// files, so the one in the corpus is used.
TEST_F(ResidentOfficeTest, AWord95DocumentConvertsInTheResidentOffice) {
    const fs::path word6 = test_support::corpus_dir() / "doc" / "poi-Word6_sections.doc";
    if (test_support::corpus_dir().empty() || !fs::exists(word6))
        GTEST_SKIP() << "corpus file " << word6 << " is absent";
    ResidentOfficeConverter office(options());
    const fs::path output = base_.path() / "word6.pdf";
    office.convert(word6, output);
    EXPECT_GT(test_support::pdf_page_count(output), 0);
    EXPECT_EQ(office.conversions(), 1);
    EXPECT_EQ(office.starts(), 1);
}

// The sockets of office pipes whose program instance is gone are removed; those of a running
// instance and other programs' are kept.
TEST_F(ResidentOfficeTest, StaleOfficePipesAreRemoved) {
    const std::string prefix = "OSL_PIPE_" + std::to_string(::getuid()) + "_";
    const fs::path folder = base_.path() / "tuberias";
    fs::create_directories(folder);
    const auto make_socket = [&](const std::string& name) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (folder / name).string();
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        ::close(fd);  // left behind, as by a killed office
    };
    const std::string dead = prefix + "selloria-office-1-0badf00d-3";
    const std::string alive = prefix + "selloria-office-" + config::instance_id() + "-0";
    const std::string foreign = prefix + "SingleOfficeIPC_0123abcd";
    for (const std::string& name : {dead, alive, foreign})
        make_socket(name);
    test_support::write_file(folder / (prefix + "selloria-office-2-0badf00d-1"), "no socket");

    EXPECT_EQ(pdf_processor::remove_stale_office_pipes(folder), 1);
    EXPECT_FALSE(fs::exists(folder / dead));
    EXPECT_TRUE(fs::exists(folder / alive));
    EXPECT_TRUE(fs::exists(folder / foreign));
    EXPECT_TRUE(fs::exists(folder / (prefix + "selloria-office-2-0badf00d-1")));
}

// The office's profiles go only into a folder that is the user's alone: a symbolic link,
// another user's folder (as one planted in the shared temporary folder) or a folder others may
// write to is refused with a clear error, and no office starts on it.
TEST_F(ResidentOfficeTest, ProfilesOnlyInAFolderThatIsTheUsersAlone) {
    const fs::path shared = base_.path() / "compartida";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(01777));
    const fs::path elsewhere = base_.path() / "destino";
    fs::create_directories(elsewhere);

    struct Case {
        const char* what;
        fs::path folder;
        std::function<void(const fs::path&)> make;
    };
    std::vector<Case> cases = {
        {"a symbolic link to a folder of ours", shared / "enlace",
         [&](const fs::path& folder) { fs::create_directory_symlink(elsewhere, folder); }},
        {"a folder others may write to", shared / "abierta",
         [](const fs::path& folder) {
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms(0777));
         }},
    };
    if (::geteuid() == 0) {
        cases.push_back({"another user's folder", shared / "ajena", [](const fs::path& folder) {
                             fs::create_directory(folder);
                             ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                         }});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(c.folder);
        ResidentOfficeOptions refused = options();
        refused.profiles_dir = c.folder;
        ResidentOfficeConverter office(refused);
        try {
            office.convert(letter(), base_.path() / "carta.pdf");
            ADD_FAILURE() << "converted with profiles in " << c.folder;
        } catch (const pdf_processor::OfficeConversionError& error) {
            const std::string text = error.what();
            EXPECT_NE(text.find("no es privada de este usuario"), std::string::npos) << text;
            EXPECT_NE(text.find(c.folder.string()), std::string::npos) << text;
        }
        EXPECT_EQ(office.starts(), 0);
        EXPECT_FALSE(office.profile_dir().has_value());
        EXPECT_EQ(test_support::processes_with_argument(c.folder.string()), std::vector<int>{});
        EXPECT_TRUE(fs::is_empty(c.folder));
    }
}

// A killed program's office pipe is removed by the next start even while that start's sweep is
// removing the killed program's work folder (the sweep holds the ended instance's lock then:
// the pipe clean-up must not take that hold for the instance being alive).
TEST_F(ResidentOfficeTest, AKilledInstancesPipeIsRemovedWhileItsFolderIsSwept) {
    const fs::path pipes = base_.path() / "tuberias";
    fs::create_directories(pipes);
    constexpr int FOLDERS = 2000;

    int to_child[2];
    int from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    const std::string folders = std::to_string(FOLDERS);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::close(to_child[1]);
        ::close(from_child[0]);
        ::execl(OFFICE_PIPE_HOLDER, OFFICE_PIPE_HOLDER, pipes.c_str(), folders.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    std::string line;
    char c;
    while (::read(from_child[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(from_child[0]);
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const std::string id = line.substr(0, space);
    const fs::path office_files = fs::path(line.substr(space + 1)) / "office-tmp";
    const fs::path socket =
        pipes / ("OSL_PIPE_" + std::to_string(::getuid()) + "_selloria-office-" + id + "-0");

    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(to_child[1]);
    ASSERT_TRUE(fs::exists(socket));
    ASSERT_FALSE(config::instance_alive(id));

    // The sweep runs beside; once it has begun removing the folder (its link count falls), the
    // pipe clean-up runs, as the program's office start does beside its sweep.
    std::thread sweep([] { config::sweep_work_folders(); });
    for (;;) {
        struct stat status {};
        if (::stat(office_files.c_str(), &status) != 0 || status.st_nlink < 2 + FOLDERS)
            break;
    }
    const int removed = pdf_processor::remove_stale_office_pipes(pipes);
    sweep.join();
    EXPECT_EQ(removed, 1);
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_FALSE(fs::exists(office_files.parent_path()));
}

}  // namespace
