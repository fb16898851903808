// One document issued against the fake Google server: the order of Drive requests, what reaches
// Drive, the journal in the register, and what a failure leaves.
#include "issuing/issuer.h"

#ifndef _WIN32
#include <sys/mount.h>
#endif

#include <fstream>

#include "config/work_folder.h"
#include "issuing/file_digest.h"
#include "issuing/output_files.h"
#include "issuing/password_rule.h"
#include "issuing_fixture.h"

namespace {

using namespace issuing_test;
using history::State;

class IssuerTest : public IssuingFixture {
  protected:
    issuing::PreparedDocument prepare(const std::string& name) {
        return issuer.prepare({write_document(base.path() / "documentos", name), PASSWORD, "Acme"},
                              [this](const std::string& line) { log.push_back(line); });
    }
    history::IssuedDocument publish(const issuing::PreparedDocument& prepared) {
        return issuer.publish(prepared, [this](const std::string& line) { log.push_back(line); });
    }

    issuing::Issuer issuer{drive, issued};
    std::vector<std::string> log;
};

// With an id reserved ahead, a run sends two requests: the protected PDF goes up once under its
// id, then the permission; nothing unprotected ever reaches Drive.
TEST_F(IssuerTest, OneUploadOfTheProtectedPdfThenThePermission) {
    drive.reserve_file_ids(1);
    google.clear_requests();
    const issuing::PreparedDocument prepared = prepare("Contrato.docx");
    EXPECT_TRUE(request_lines().empty()) << "the local half sends nothing";
    EXPECT_TRUE(output_files().empty());
    EXPECT_EQ(prepared.result.drive_link,
              "https://drive.google.com/file/d/" + prepared.result.file_id + "/view?usp=sharing");

    const history::IssuedDocument row = publish(prepared);

    EXPECT_EQ(request_lines(),
              (std::vector<std::string>{"POST /upload/drive/v3/files",
                                        "POST /drive/v3/files/" + row.file_id + "/permissions"}));
    const std::vector<fake_google::DriveFile> documents = documents_in_drive();
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0].id, prepared.result.file_id);
    EXPECT_EQ(documents[0].name, "Contrato.pdf");
    EXPECT_TRUE(is_public(documents[0]));
    EXPECT_TRUE(is_protected_pdf(documents[0].content));
    EXPECT_EQ(test_support::read_file(row.final_pdf), documents[0].content);
    EXPECT_EQ(test_support::decode_qr_codes(row.final_pdf, PASSWORD),
              std::vector<std::string>{row.link});

    EXPECT_EQ(output_files(),
              (std::set<std::string>{"Contrato_final.pdf", "Contrato_para_imprimir.pdf"}));
    const std::optional<history::IssuedDocument> stored = issued.find(row.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, State::shared);
    EXPECT_EQ(stored->owner, "");
    EXPECT_EQ(stored->file_id, row.file_id);
    EXPECT_EQ(stored->sha256, issuing::sha256_hex(documents[0].content));
    EXPECT_EQ(stored->size_bytes, static_cast<std::int64_t>(documents[0].content.size()));
    EXPECT_EQ(stored->pages, 1);
    EXPECT_EQ(stored->document_name, "Contrato.docx");
    EXPECT_EQ(stored->company, "Acme");

    EXPECT_EQ(std::count(log.begin(), log.end(), "Reservando enlace en la nube..."), 2);
    EXPECT_EQ(log.back(), "Subiendo documento a la nube...");
    for (const std::string& line : log) {
        EXPECT_EQ(line.find("http"), std::string::npos) << line;
        EXPECT_EQ(line.find(PASSWORD), std::string::npos) << line;
    }
}

// One request reserves the ids of ten runs.
TEST_F(IssuerTest, ReservedIdsSaveARequestPerRun) {
    std::set<std::string> ids;
    for (int i = 0; i < 11; ++i)
        ids.insert(publish(prepare("Doc" + std::to_string(i) + ".docx")).file_id);
    EXPECT_EQ(ids.size(), 11u);
    std::size_t generate = 0;
    for (const std::string& line : request_lines())
        generate += line == "GET /drive/v3/files/generateIds";
    EXPECT_EQ(generate, 2u);
    EXPECT_EQ(request_lines().size(), 2u + 2u * 11u);
    EXPECT_EQ(documents_in_drive().size(), 11u);
}

// Whatever fails after the journal row, Drive keeps nothing of the document, the row says the
// run was interrupted, and the output folder shows nothing of it.
TEST_F(IssuerTest, FailuresAfterTheJournalRowLeaveNothingHalfIssued) {
    struct Case {
        std::string name;
        std::function<void(fake_google::FakeGoogleServer&, const std::string& id)> fault;
    };
    const std::vector<Case> cases = {
        {"upload refused",
         [](auto& google, const std::string&) {
             google.fail_next("/upload/drive/v3/files", 500, 9);
         }},
        {"upload answer lost",
         [](auto& google, const std::string&) { google.cut_next("/upload/drive/v3/files", 9); }},
        {"permission refused",
         [](auto& google, const std::string& id) {
             google.fail_next("/drive/v3/files/" + id + "/permissions", 403, 9);
         }},
        {"permission answer lost", [](auto& google, const std::string& id) {
             google.cut_next("/drive/v3/files/" + id + "/permissions", 9);
         }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const issuing::PreparedDocument prepared = prepare("Informe.docx");
        c.fault(google, prepared.result.file_id);
        EXPECT_THROW(publish(prepared), std::runtime_error);
        google.clear_faults();
        EXPECT_TRUE(documents_in_drive().empty());
        EXPECT_TRUE(output_files().empty());
        const std::vector<history::IssuedDocument> rows = issued.documents();
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.front().state, State::interrupted);
        EXPECT_EQ(rows.front().file_id, prepared.result.file_id);
        EXPECT_FALSE(fs::exists(prepared.result.staging_folder));
    }
    for (const fake_google::RecordedRequest& upload : google.requests("/upload/"))
        EXPECT_TRUE(is_protected_pdf(uploaded_pdf(upload.body)));
}

// A register that cannot be written stops the run before any Drive request.
TEST_F(IssuerTest, AnUnwritableJournalStopsBeforeDrive) {
    history::Register broken(base.path() / "credentials");  // a folder, not a database
    issuing::Issuer blocked(drive, broken);
    const auto ignore = [](const std::string&) {};
    const issuing::PreparedDocument prepared = blocked.prepare(
        {write_document(base.path() / "documentos", "Acta.docx"), PASSWORD, ""}, ignore);
    google.clear_requests();
    try {
        blocked.publish(prepared, ignore);
        ADD_FAILURE() << "published without a journal";
    } catch (const issuing::JournalError& error) {
        EXPECT_NE(std::string(error.what()).find("no se envio nada a Google Drive"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_TRUE(request_lines().empty());
    EXPECT_TRUE(documents_in_drive().empty());
    EXPECT_TRUE(output_files().empty());
}

// The engine is the gate: whatever front asks, a password that is empty or shorter than 4
// characters once trimmed stops the document before Drive, the office and the register.
TEST_F(IssuerTest, PasswordsThatBreakTheRuleAreRefusedBeforeAnything) {
    const fs::path document = write_document(base.path() / "documentos", "Abierto.docx");
    for (const std::string password :
         {"", "   ", "abc", " ab \t", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"}) {
        SCOPED_TRACE("password of " + std::to_string(password.size()) + " bytes");
        EXPECT_THROW(issuer.prepare({document, password, "Acme"}, [](const std::string&) {}),
                     issuing::PasswordRefusedError);
    }
    EXPECT_TRUE(request_lines().empty());
    EXPECT_TRUE(documents_in_drive().empty());
    EXPECT_TRUE(output_files().empty());
    EXPECT_TRUE(issued.documents().empty());
    // Its PDFs are dropped as a front drops a document it does not publish.
    EXPECT_NO_THROW(pdf_processor::discard_staged_files(
        issuer.prepare({document, " abcd ", "Acme"}, [](const std::string&) {}).result));
}

// A Word file of the same name issued again takes the next free names; an earlier row's files
// stay as they were, and each row names the files really written. A name is taken by a file on
// disk or by a row of the register whose file is gone.
TEST_F(IssuerTest, IssuingAgainNeverReplacesAnEarlierIssuesFiles) {
    const history::IssuedDocument first = publish(prepare("Contrato.docx"));
    const std::string first_final = test_support::read_file(first.final_pdf);
    const std::string first_printable = test_support::read_file(first.printable_pdf);

    const issuing::PreparedDocument again = issuer.prepare(
        {write_document(base.path() / "otra", "Contrato.docx", "Otro texto"), PASSWORD, "Acme"},
        [](const std::string&) {});
    const history::IssuedDocument second = publish(again);
    EXPECT_EQ(second.final_pdf, config::OUTPUT_DIR / "Contrato (2)_final.pdf");
    EXPECT_EQ(second.printable_pdf, config::OUTPUT_DIR / "Contrato (2)_para_imprimir.pdf");
    EXPECT_EQ(test_support::read_file(first.final_pdf), first_final);
    EXPECT_EQ(test_support::read_file(first.printable_pdf), first_printable);
    EXPECT_EQ(test_support::decode_qr_codes(second.printable_pdf),
              std::vector<std::string>{second.link});
    EXPECT_EQ(issued.find(second.id)->final_pdf, second.final_pdf);
    EXPECT_EQ(issued.find(first.id)->final_pdf, first.final_pdf);

    // Only the printable name is on disk (a file of the user's): the pair moves on.
    test_support::write_file(config::OUTPUT_DIR / "Acta_para_imprimir.pdf", "del usuario");
    EXPECT_EQ(publish(prepare("Acta.docx")).final_pdf, config::OUTPUT_DIR / "Acta (2)_final.pdf");
    EXPECT_EQ(test_support::read_file(config::OUTPUT_DIR / "Acta_para_imprimir.pdf"),
              "del usuario");

    // The first issue's files were removed by hand: the register still names them.
    fs::remove(first.final_pdf);
    fs::remove(first.printable_pdf);
    const issuing::PreparedDocument third =
        issuer.prepare({write_document(base.path() / "tercera", "Contrato.docx", "Tercer texto"),
                        PASSWORD, "Acme"},
                       [](const std::string&) {});
    EXPECT_EQ(publish(third).final_pdf, config::OUTPUT_DIR / "Contrato (3)_final.pdf");
}

// "Issued" has both PDFs in place: a placement that fails takes the document back out of Drive,
// removes the half placed, marks the row interrupted and reaches the caller with its reason.
TEST_F(IssuerTest, ThePairIsPlacedWholeOrNotAtAll) {
    for (const bool fail_first : {true, false}) {
        SCOPED_TRACE(fail_first ? "protected PDF" : "printable copy");
        issuing::set_file_placer([fail_first](const fs::path& source, const fs::path& target) {
            const bool is_final = target.string().ends_with("_final.pdf");
            if (is_final == fail_first)
                throw issuing::OutputError(issuing::output_failure_text(target, ENOSPC), true);
            fs::rename(source, target);
        });
        const issuing::PreparedDocument prepared = prepare("Lleno.docx");
        try {
            publish(prepared);
            ADD_FAILURE() << "issued without its PDFs";
        } catch (const issuing::OutputError& error) {
            EXPECT_TRUE(error.disk_full);
            EXPECT_NE(std::string(error.what()).find("el disco esta lleno"), std::string::npos)
                << error.what();
        }
        issuing::set_file_placer({});
        EXPECT_TRUE(output_files().empty());
        EXPECT_TRUE(documents_in_drive().empty());
        EXPECT_EQ(issued.documents().front().state, State::interrupted);
        EXPECT_FALSE(fs::exists(prepared.result.staging_folder));
    }
}

// The same with a real full disk: the output folder on a small file system that is full (only
// where this test may mount one, as root).
TEST_F(IssuerTest, AFullOutputDiskIsNamedAndLeavesNothing) {
#ifdef _WIN32
    GTEST_SKIP() << "a small file system is mounted on Linux only";
#else
    if (::mount("tmpfs", config::OUTPUT_DIR.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    struct Unmount {
        ~Unmount() { ::umount2(config::OUTPUT_DIR.c_str(), MNT_DETACH); }
    } unmount;
    {
        std::ofstream filler(config::OUTPUT_DIR / "relleno", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), std::streamsize(block.size())))
            ;
    }
    const issuing::PreparedDocument prepared = prepare("Lleno.docx");
    try {
        publish(prepared);
        ADD_FAILURE() << "issued on a full disk";
    } catch (const issuing::OutputError& error) {
        EXPECT_TRUE(error.disk_full);
        EXPECT_NE(std::string(error.what()).find("el disco esta lleno"), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(output_files(), std::set<std::string>{"relleno"});
    EXPECT_TRUE(documents_in_drive().empty());
    EXPECT_EQ(issued.documents().front().state, State::interrupted);
#endif
}

// The register keeps the Word file's digest; the same content by the same issuer, still
// shared, is an earlier issue; another issuer, other content or a revoked link is not.
TEST_F(IssuerTest, AnEarlierIssueIsTheSameContentByTheSameIssuerStillShared) {
    const fs::path document = write_document(base.path() / "documentos", "Carta.docx");
    const history::IssuedDocument row =
        issuer.publish(issuer.prepare({document, PASSWORD, "Acme"}, [](const std::string&) {}),
                       [](const std::string&) {});
    EXPECT_EQ(issued.find(row.id)->source_sha256, issuing::file_sha256(document));

    // A copy elsewhere under another name is the same document.
    const fs::path copy = base.path() / "copia.docx";
    fs::copy_file(document, copy);
    const auto earlier = issuing::find_earlier_issue(issued, copy, "Acme");
    ASSERT_TRUE(earlier);
    EXPECT_EQ(earlier->id, row.id);
    EXPECT_EQ(earlier->link, row.link);

    EXPECT_FALSE(issuing::find_earlier_issue(issued, copy, "Otra empresa"));
    EXPECT_FALSE(issuing::find_earlier_issue(
        issued, write_document(base.path() / "otra", "Carta.docx", "Otro texto"), "Acme"));
    issued.set_state(row.id, State::revoked);
    EXPECT_FALSE(issuing::find_earlier_issue(issued, copy, "Acme"));
}

}  // namespace

// A copy counts as the earlier issue of a request only when it is really the one asked for:
// the same expiry date, the password of this request (checked on the PDF itself), not already
// standing for another item, both PDFs still in place, and Drive still sharing it.
TEST_F(IssuerTest, AnEarlierCopyServesOnlyWhenItIsTheOneAskedFor) {
    const fs::path document = write_document(base.path() / "documentos", "Acta.docx");
    const issuing::DocumentRequest request{document, PASSWORD, "Acme", "2031-01-31"};
    const history::IssuedDocument row = issuer.publish(
        issuer.prepare(request, [](const std::string&) {}), [](const std::string&) {});
    const auto earlier = [&](issuing::DocumentRequest asked, const issuing::RowIds& taken = {}) {
        const auto found = issuer.earlier_issue(asked, taken);
        return found ? found->id : 0;
    };
    ASSERT_EQ(earlier(request), row.id);

    issuing::DocumentRequest other_password = request;
    other_password.password = "otra clave distinta";
    issuing::DocumentRequest no_expiry = request;
    no_expiry.expires_on.clear();
    issuing::DocumentRequest padded_password = request;
    padded_password.password = PASSWORD + " ";
    EXPECT_EQ(earlier(other_password), 0);
    EXPECT_EQ(earlier(padded_password), 0);
    EXPECT_EQ(earlier(no_expiry), 0);
    EXPECT_EQ(earlier(request, {row.id}), 0);

    // Local PDFs gone, or replaced by other bytes: the link's copy is not known to be this.
    for (const fs::path& pdf : {row.printable_pdf, row.final_pdf}) {
        const std::string bytes = test_support::read_file(pdf);
        fs::remove(pdf);
        EXPECT_EQ(earlier(request), 0) << pdf;
        test_support::write_file(pdf, bytes + "\n");
        if (pdf == row.final_pdf) {
            EXPECT_EQ(earlier(request), 0) << "other bytes";
        }
        test_support::write_file(pdf, bytes);
    }
    ASSERT_EQ(earlier(request), row.id);

    // Made private, then deleted, in Drive's own page: the register still says shared.
    drive.revoke_public_access(row.file_id);
    EXPECT_EQ(earlier(request), 0);
    drive.make_public(row.file_id);
    ASSERT_EQ(earlier(request), row.id);
    drive.remove_file(row.file_id);
    EXPECT_EQ(earlier(request), 0);
    EXPECT_EQ(issued.find(row.id)->state, State::shared);
}

// Runs that failed place no files, so they hold no names: the next good run of the document
// gets the plain names, whether the failed run's row ended interrupted or stayed under way
// without an owner (Drive refused to take its copy back), which settling decides later.
TEST_F(IssuerTest, AFailedRunHoldsNoOutputName) {
    const auto refuse = [&](const std::string& method, const std::string& path) {
        fake_google::Fault fault;
        fault.method = method;
        fault.path = path;
        fault.status = 400;
        fault.count = 10;
        google.add_fault(fault);
    };
    refuse("POST", "/upload/drive/v3/files");
    EXPECT_THROW(publish(prepare("Informe.docx")), std::exception);
    refuse("DELETE", "/drive/v3/files/*");
    EXPECT_THROW(publish(prepare("Informe.docx")), std::exception);
    google.clear_faults();
    std::vector<State> states;
    for (const history::IssuedDocument& row : issued.documents()) {
        states.push_back(row.state);
        EXPECT_EQ(row.owner, "");
    }
    EXPECT_EQ(states, (std::vector<State>{State::issuing, State::interrupted}));
    EXPECT_TRUE(output_files().empty());

    const history::IssuedDocument good = publish(prepare("Informe.docx"));
    EXPECT_EQ(good.final_pdf, config::OUTPUT_DIR / "Informe_final.pdf");
    EXPECT_EQ(good.printable_pdf, config::OUTPUT_DIR / "Informe_para_imprimir.pdf");
    // An issued row still holds its names once its files are gone.
    fs::remove(good.final_pdf);
    fs::remove(good.printable_pdf);
    EXPECT_EQ(publish(prepare("Informe.docx")).final_pdf,
              config::OUTPUT_DIR / "Informe (2)_final.pdf");
}
