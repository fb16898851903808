// The Word strategy on Windows, against a stand-in automation server registered under the
// ProgID Word.Application (word_standin.cpp): the calls it makes and in which order, Word kept
// running across documents and quit at the end, a refused document that leaves Word running,
// the clean-up when saving fails, and the silent fall-through to the built-in converter when
// Word is missing.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "docx_fixture.h"
#include "pdf_processor/office_converter.h"
#include "pdf_processor/pdf_processor.h"
#include "pdf_processor/pipeline_files.h"

namespace {

namespace fs = std::filesystem;

// The stand-in's path as Windows sees it under Wine (the Unix root is drive Z:).
QString standin_program() {
    return QStringLiteral("Z:") + QString::fromUtf8(WORD_STANDIN);
}

void run_standin(const QStringList& arguments) {
    QProcess process;
    process.start(standin_program(), arguments);
    // False covers a program that could not be started as well as one that takes over a minute.
    ASSERT_TRUE(process.waitForFinished(60000));
    ASSERT_EQ(process.exitCode(), 0);
}

std::vector<std::string> log_lines(const fs::path& log) {
    std::ifstream file(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        // getline removes the line feed only, so a carriage return left from a Windows line ending
        // would break the exact comparisons. A log that does not exist gives an empty list.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

int count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    int count = 0;
    // Searching backwards from position 0 can match only at the start of the line, so a prefix
    // found further along is not counted.
    for (const std::string& line : lines)
        count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
}

class WordAutomationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ =
            fs::temp_directory_path() /
            ("selloria-word-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The same seed and test name give the same folder, so whatever an earlier run left is
        // removed first.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        log_ = folder_ / "llamadas.txt";
        document_ = folder_ / "Contrato.docx";
        docx_fixture::write_paragraphs(document_, {"Primera clausula"});
    }
    void TearDown() override {
        // The registration outlives the process that made it, and it is undone here because
        // TearDown also runs after a failed assertion.
        run_standin({QStringLiteral("/desregistrar")});
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    void register_word(const QString& failure = {}) {
        run_standin(
            {QStringLiteral("/registrar"), QString::fromStdWString(log_.wstring()), failure});
    }

    // The platform's chain: Word first.
    std::shared_ptr<pdf_processor::OfficeConverter> word() {
        auto chain = std::dynamic_pointer_cast<pdf_processor::OfficeConverterChain>(
            pdf_processor::make_platform_office_converter());
        EXPECT_TRUE(chain);
        // The chain goes out of scope here, so the test holds the Word converter by itself and can
        // end its life by dropping the pointer.
        return chain->converters().front();
    }

    fs::path folder_, log_, document_;
};

TEST_F(WordAutomationTest, WordStartsOnceSavesEachDocumentInvisiblyAndQuitsAtTheEnd) {
    register_word();
    {
        // The converter lives only inside this block. Quit must be absent while it exists and
        // present once it is gone, which is why the log is read on both sides of the closing
        // brace.
        auto converter = word();
        converter->convert(document_, folder_ / "uno.pdf");
        converter->convert(document_, folder_ / "dos.pdf");
        EXPECT_TRUE(pdf_processor::is_finished_pdf(folder_ / "uno.pdf"));
        EXPECT_TRUE(pdf_processor::is_finished_pdf(folder_ / "dos.pdf"));
        EXPECT_EQ(count_starting(log_lines(log_), "Quit"), 0) << "Word stays for the next one";
    }
    const std::vector<std::string> lines = log_lines(log_);
    // One start, two settings and three calls for each of two documents make 9. Quit is counted
    // separately below, and this check also guards the indexes that follow.
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(count_starting(lines, "start"), 1);
    EXPECT_EQ(lines[1], "Visible=0");
    EXPECT_EQ(lines[2], "DisplayAlerts=0");
    // The log is expected to hold absolute paths, so the expected ones are made absolute too.
    const std::string input = fs::absolute(document_).string();
    EXPECT_EQ(lines[3], "Open " + input + " ReadOnly=-1 AddToRecentFiles=0 Visible=0");
    EXPECT_EQ(lines[4], "Export " + fs::absolute(folder_ / "uno.pdf").string() + " 17");
    EXPECT_EQ(lines[5], "Close SaveChanges=0");
    EXPECT_EQ(count_starting(lines, "Open "), 2);
    EXPECT_EQ(count_starting(lines, "Close "), 2);
    EXPECT_EQ(count_starting(lines, "Quit SaveChanges=0"), 1);
}

TEST_F(WordAutomationTest, ARefusedDocumentFailsAloneAndWordStays) {
    register_word(QStringLiteral("open"));
    auto converter = word();
    EXPECT_THROW(converter->convert(document_, folder_ / "uno.pdf"),
                 pdf_processor::OfficeConversionError);
    // The second attempt is what shows that Word stayed: together, both conversions may log a
    // single start.
    EXPECT_THROW(converter->convert(document_, folder_ / "dos.pdf"),
                 pdf_processor::OfficeConversionError);
    EXPECT_FALSE(fs::exists(folder_ / "uno.pdf"));
    const std::vector<std::string> lines = log_lines(log_);
    EXPECT_EQ(count_starting(lines, "start"), 1);
    EXPECT_EQ(count_starting(lines, "Export"), 0);
}

TEST_F(WordAutomationTest, AFailedSaveStillClosesTheDocument) {
    register_word(QStringLiteral("export"));
    auto converter = word();
    EXPECT_THROW(converter->convert(document_, folder_ / "uno.pdf"),
                 pdf_processor::OfficeConversionError);
    // The log is read while the converter is still alive, so the Close in it comes from the failed
    // conversion and not from the final clean-up.
    const std::vector<std::string> lines = log_lines(log_);
    EXPECT_EQ(count_starting(lines, "Export"), 1);
    EXPECT_EQ(count_starting(lines, "Close SaveChanges=0"), 1);
}

TEST_F(WordAutomationTest, WithoutWordTheDocumentStillConvertsSilently) {
    // The order matters. Nothing is registered in the first pass, but the registration made in the
    // second lasts until TearDown, so the other way round Word would not be missing.
    for (const QString& failure : {QStringLiteral("missing"), QStringLiteral("start")}) {
        SCOPED_TRACE(failure.toStdString());
        if (failure == QStringLiteral("start"))
            register_word(failure);
        config::load(folder_);
        // Each pass writes to its own name, so the second cannot succeed on the file left by the
        // first.
        const fs::path output = folder_ / ("salida-" + failure.toStdString() + ".pdf");
        // The whole conversion: Word fails (missing, or dies at its start), LibreOffice is not
        // installed here, and the built-in converter writes the PDF without an error.
        EXPECT_NO_THROW(pdf_processor::convert_word_to_pdf(document_, output));
        EXPECT_TRUE(pdf_processor::is_finished_pdf(output));
    }
}

}  // namespace
