// One document issued against the fake Google server: the order of Drive requests, what reaches
// Drive, the journal in the register, and what a failure leaves.
#include "issuing/issuer.h"

#include "config/work_folder.h"
#include "issuing/file_digest.h"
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

}  // namespace
