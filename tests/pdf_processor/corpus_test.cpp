// Word documents written by others, through the office strategy and through the fallback alone:
// each one ends in a PDF or a readable error, never a crash or a hang.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <vector>

#include "config/config.h"
#include "docx_fixture.h"
#include "office_strategy.h"
#include "pdf_processor/docx_to_html.h"
#include "pdf_processor/office_converter.h"
#include "pdf_processor/office_converter_resident.h"
#include "pdf_processor/pdf_processor.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Returns an empty list when the corpus or the subfolder is absent, so a caller's loop simply does
// not run.
std::vector<fs::path> corpus_files(const std::string& folder) {
    std::vector<fs::path> files;
    const fs::path corpus = test_support::corpus_dir();
    if (corpus.empty() || !fs::is_directory(corpus / folder))
        return files;
    for (const auto& entry : fs::directory_iterator(corpus / folder)) {
        if (entry.is_regular_file())
            files.push_back(entry.path());
    }
    // Directory order is unspecified. The sharded test picks files by position, so every shard
    // must see the same order or a file could be run twice or not at all.
    std::sort(files.begin(), files.end());
    return files;
}

// A readable error: Spanish text without accents, a whole sentence, no technical noise.
void expect_readable(const std::string& message, const fs::path& file) {
    EXPECT_FALSE(message.empty()) << file;
    // Only the bytes 0x20 to 0x7e pass, so a line break or any byte of a UTF-8 accented letter
    // fails, whether char is signed or not.
    EXPECT_TRUE(
        std::all_of(message.begin(), message.end(), [](char c) { return c >= 0x20 && c < 0x7f; }))
        << file << ": " << message;
    EXPECT_EQ(message.back(), '.') << file << ": " << message;
}

bool is_pdf_file(const fs::path& path) {
    if (!fs::is_regular_file(path) || fs::file_size(path) == 0)
        return false;
    // Searching backwards from position 0 can only match at the very start, so a "%PDF-" further
    // into the file does not count.
    return test_support::read_file(path).rfind("%PDF-", 0) == 0;
}

// Words: runs of letters and digits (any non-ASCII byte counts as a letter), lower case.
std::map<std::string, int> words_of(const std::string& text) {
    // Maps each word to its number of occurrences: "Uno, dos uno" gives dos 1 and uno 2.
    std::map<std::string, int> words;
    std::string word;
    // The added space ends the last word; without it, text that stops on a letter would lose that
    // word.
    for (const char c : text + " ") {
        // std::isalnum and std::tolower are undefined for negative values, which a plain char
        // holds for non-ASCII bytes where it is signed.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || u >= 0x80) {
            word += static_cast<char>(std::tolower(u));
        } else if (!word.empty()) {
            ++words[word];
            word.clear();
        }
    }
    return words;
}

// A missing entry gives an empty string, the normal case for a document without footnotes or
// endnotes. The name is matched without regard to case.
std::string zip_entry(zip_t* archive, const std::string& name) {
    zip_file_t* file = zip_fopen(archive, name.c_str(), ZIP_FL_NOCASE);
    if (file == nullptr)
        return {};
    std::string content;
    char buffer[65536];
    // zip_fread gives 0 at the end and a negative value on error; both end the loop, and what was
    // read so far is kept.
    for (zip_int64_t got; (got = zip_fread(file, buffer, sizeof buffer)) > 0;) {
        content.append(buffer, static_cast<std::size_t>(got));
    }
    zip_fclose(file);
    return content;
}

// The visible text of the body, footnotes and endnotes: w:t and m:t, without deleted text,
// field instructions or the fallback copy of alternate content.
void collect_text(const pugi::xml_node& node, std::string& text) {
    // Skipping an element here drops its whole subtree, since the recursion below is never reached
    // for it.
    for (const pugi::xml_node& item : node.children()) {
        const std::string name = item.name();
        if (name == "mc:Fallback" || name == "w:del" || name == "w:moveFrom")
            continue;
        // No space is added between text pieces, because one word may be split over several runs:
        // "Con" and "trato" must give "Contrato".
        if (name == "w:t" || name == "m:t")
            text += item.text().get();
        if (name == "w:tab" || name == "w:br" || name == "w:cr")
            text += ' ';
        // A space goes before the paragraph as well as after it, because a paragraph can sit
        // inside another one (a text box) and would otherwise join the outer text already
        // collected.
        if (name == "w:p")
            text += ' ';
        collect_text(item, text);
        if (name == "w:p")
            text += ' ';
    }
}

std::string docx_text(const fs::path& docx) {
    const std::string bytes = test_support::read_file(docx);
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer owned by the string, so bytes has to outlive the archive.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    // An opened archive owns its source, but after a failed open the source still belongs to this
    // function and is freed here. The empty text returned then counts as no expected words.
    if (archive == nullptr) {
        if (source)
            zip_source_free(source);
        return {};
    }
    std::string text;
    for (const char* part : {"word/document.xml", "word/footnotes.xml", "word/endnotes.xml"}) {
        pugi::xml_document document;
        const std::string xml = zip_entry(archive, part);
        // The whitespace flag keeps a text element that holds only a space. Without it, "uno", "
        // ", "dos" in three runs would read as "unodos".
        if (document.load_buffer(xml.data(), xml.size(),
                                 pugi::parse_default | pugi::parse_ws_pcdata_single)) {
            collect_text(document, text);
        }
    }
    // Closes the archive without writing anything and releases the source with it.
    zip_discard(archive);
    return text;
}

// The base of both corpus tests, so a missing corpus skips the office shards too instead of
// failing them.
class CorpusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (test_support::corpus_dir().empty()) {
            GTEST_SKIP() << "corpus folder ../shared/corpus is absent";
        }
        config::load(base_.path());
    }
    test_support::TemporaryDirectory base_;
};

// Compares the words in the document's XML with those extracted from the PDF, ignoring order and
// layout. Any exception other than ConversionError escapes the handlers and fails the test.
TEST_F(CorpusTest, FallbackAloneGivesPdfOrReadableErrorAndKeepsTheWords) {
    pdf_processor_test::OfficeStrategy no_office(nullptr);
    int pdfs = 0, errors = 0;
    long long words_total = 0, words_found = 0;
    double slowest = 0;
    std::string low_shares;
    for (const fs::path& file : corpus_files("docx")) {
        const auto start = Clock::now();
        try {
            const fs::path pdf = pdf_processor::convert_word_to_pdf(file);
            slowest =
                std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
            ASSERT_TRUE(is_pdf_file(pdf)) << file;
            ++pdfs;
            const auto expected = words_of(docx_text(file));
            const auto rendered = words_of(test_support::pdf_text(pdf));
            long long total = 0, found = 0;
            for (const auto& [word, count] : expected) {
                total += count;
                const auto hit = rendered.find(word);
                // A word counts at most as often as the document has it: 3 expected and 5 rendered
                // add 3, while 3 expected and 2 rendered add 2.
                if (hit != rendered.end())
                    found += std::min(count, hit->second);
            }
            words_total += total;
            words_found += found;
            // Only collects names for the printed report; the pass mark is the overall share
            // below. With 40 words the limit is 38, so 37 found is listed and 38 is not.
            if (total > 0 && found < total * 95 / 100) {
                low_shares += "  " + file.filename().string() + ": " + std::to_string(found) + "/" +
                              std::to_string(total) + "\n";
            }
            fs::remove(pdf);
        } catch (const pdf_processor::ConversionError& error) {
            // Failed conversions are timed too, so a slow refusal also shows in the slowest time.
            slowest =
                std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
            expect_readable(error.what(), file);
            std::printf("  %s: %s\n", file.filename().c_str(), error.what());
            ++errors;
        }
    }
    // A Word 97-2003 file is no zip of XML: the fallback refuses every one with its own error.
    for (const fs::path& file : corpus_files("doc")) {
        try {
            pdf_processor::convert_word_to_pdf(file);
            ADD_FAILURE() << file << " converted without the office strategy";
        } catch (const pdf_processor::ConversionError& error) {
            expect_readable(error.what(), file);
            ++errors;
        }
    }
    const double share = words_total > 0 ? 100.0 * words_found / words_total : 100.0;
    std::printf(
        "fallback corpus: %d PDFs, %d readable errors, slowest %.2f s, words %lld/%lld "
        "(%.1f %%)\n%s",
        pdfs, errors, slowest, words_found, words_total, share, low_shares.c_str());
    // With no PDFs the share would be 100 by default, so this check keeps an empty run from
    // passing.
    EXPECT_GT(pdfs, 0);
    EXPECT_GE(share, 95.0);
}

// The office strategies over the corpus (the resident office, then LibreOffice started for the
// document), in shards so the test runner can spread them; one resident office per shard.
class CorpusOfficeTest : public CorpusTest, public ::testing::WithParamInterface<int> {};
// Used both as the divisor that assigns files and as the end of the parameter range; the two must
// agree for every file to have a shard.
constexpr int OFFICE_SHARDS = 8;

// Counts what the office strategy did before the conversion fell through or not.
class CountingConverter : public pdf_processor::OfficeConverter {
  public:
    explicit CountingConverter(std::shared_ptr<pdf_processor::OfficeConverter> inner)
        : inner_(std::move(inner)) {}
    void convert(const fs::path& document, const fs::path& output) override {
        try {
            inner_->convert(document, output);
            ++succeeded;
        } catch (...) {
            // Counts, then rethrows the same exception, so the caller sees the failure as if the
            // inner converter had been called directly.
            ++failed;
            throw;
        }
    }
    int succeeded = 0, failed = 0;

  private:
    std::shared_ptr<pdf_processor::OfficeConverter> inner_;
};

TEST_P(CorpusOfficeTest, OfficeStrategyGivesPdfOrReadableError) {
    // Declared before the converters, so the folder is removed only after they are destroyed.
    test_support::TemporaryDirectory profile;
    // Profiles in the per-user cache, as the program keeps them: made once, used by later runs.
    auto resident = std::make_shared<pdf_processor::ResidentOfficeConverter>();
    // The resident converter also keeps its own pointer here, because its conversion count and
    // profile folder are read after the run.
    auto counting =
        std::make_shared<CountingConverter>(std::make_shared<pdf_processor::OfficeConverterChain>(
            std::vector<std::shared_ptr<pdf_processor::OfficeConverter>>{
                resident, std::make_shared<pdf_processor::LibreOfficeConverter>(profile.path())}));
    // An optional, so that the strategy can be ended before the test does and the leftover
    // processes checked.
    std::optional<pdf_processor_test::OfficeStrategy> office(std::in_place, counting);
    std::vector<fs::path> files = corpus_files("docx");
    const std::vector<fs::path> doc_files = corpus_files("doc");
    files.insert(files.end(), doc_files.begin(), doc_files.end());
    int pdfs = 0, errors = 0, index = 0;
    for (const fs::path& file : files) {
        // The index advances for skipped files too: shard 3 takes files 3, 11, 19 and so on. Both
        // lists were joined first, so the .doc files are spread as well.
        if (index++ % OFFICE_SHARDS != GetParam())
            continue;
        try {
            const fs::path pdf = pdf_processor::convert_word_to_pdf(file);
            ASSERT_TRUE(is_pdf_file(pdf)) << file;
            ++pdfs;
            fs::remove(pdf);
        } catch (const pdf_processor::ConversionError& error) {
            expect_readable(error.what(), file);
            ++errors;
        }
    }
    std::printf(
        "office corpus shard %d: %d PDFs (%d by the office suite, %d of them by the resident "
        "office, %d after it failed), %d readable errors\n",
        GetParam(), pdfs, counting->succeeded, resident->conversions(), pdfs - counting->succeeded,
        errors);
    EXPECT_GT(resident->conversions(), 0);
    // Copied out while the converter still exists; the path is needed after it is gone.
    const std::optional<fs::path> resident_profile = resident->profile_dir();
    ASSERT_TRUE(resident_profile);
    // The resident converter is shared, through the chain, by these owners, and is destroyed only
    // when the last lets go. After that, no process may still carry its profile path in its
    // arguments.
    office.reset();
    counting.reset();
    resident.reset();
    EXPECT_EQ(test_support::processes_with_argument(resident_profile->string()),
              std::vector<int>{});
}

// Range leaves out its end, giving parameters 0 to 7, exactly the remainders the shard test
// compares with.
INSTANTIATE_TEST_SUITE_P(Shards, CorpusOfficeTest, ::testing::Range(0, OFFICE_SHARDS));

}  // namespace
