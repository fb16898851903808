// The appProperties a create carries: values cut to Drive's limits at a character boundary,
// the query term that finds them, and the files.list answer that brings them back.
#include "drive_service/app_properties.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using drive_service::fit_property_value;

// The limit counts the UTF-8 bytes of key and value together. With 115 free, 114 letters and a
// two-byte character would need 116, so the whole character goes and 114 bytes remain; 113 letters
// and the same character fit exactly. Invalid bytes are removed without a replacement: ff, the c3
// with no continuation and the encoded surrogate ed a0 80 vanish, leaving abcd.
TEST(AppProperties, ValuesAreCutToFitAtACharacterBoundary) {
    const std::string key = "documento";  // 9 bytes: 115 left for the value
    struct Case {
        std::string name;
        std::string value;
        std::string expected;
    };
    const std::string a115(115, 'a');
    const std::vector<Case> cases = {
        {"fits", "Contrato.docx", "Contrato.docx"},
        {"exactly", a115, a115},
        {"one byte over", a115 + "b", a115},
        // A two-, three- or four-byte character that would straddle the limit is left out.
        {"two-byte fits", std::string(113, 'a') + "\xC3\xB1", std::string(113, 'a') + "\xC3\xB1"},
        {"two-byte over", std::string(114, 'a') + "\xC3\xB1", std::string(114, 'a')},
        {"three-byte fits",
         std::string(112, 'a') + "\xE2\x82\xAC"
                                 "x",
         std::string(112, 'a') + "\xE2\x82\xAC"},
        {"three-byte over", std::string(113, 'a') + "\xE2\x82\xAC", std::string(113, 'a')},
        {"four-byte over", std::string(112, 'a') + "\xF0\x9F\x98\x80", std::string(112, 'a')},
        {"invalid bytes dropped",
         "a\xFF"
         "b\xC3"
         "c\xED\xA0\x80"
         "d",
         "abcd"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        const std::string fitted = fit_property_value(key, c.value);
        EXPECT_EQ(fitted, c.expected) << c.name;
        // Checked apart from the expected text, so a mistaken expectation cannot hide a pair over
        // the limit.
        EXPECT_LE(key.size() + fitted.size(), drive_service::MOST_PROPERTY_BYTES) << c.name;
    }
}

TEST(AppProperties, TooManyOrAKeyWithoutRoomIsAProgramError) {
    drive_service::AppProperties many;
    // 31 properties are one too many; without p0 the remaining 30 pass.
    for (int i = 0; i < 31; ++i)
        many["p" + std::to_string(i)] = "x";
    EXPECT_THROW(drive_service::fitted_properties(many), std::invalid_argument);
    many.erase("p0");
    EXPECT_EQ(drive_service::fitted_properties(many).size(), 30u);
    // A key of 124 bytes uses up the whole allowance, the same 9 + 115 as above, and is refused
    // instead of being stored with its value cut to nothing.
    EXPECT_THROW(drive_service::fitted_properties({{std::string(124, 'k'), "v"}}),
                 std::invalid_argument);
}

TEST(AppProperties, QueryTermEscapesQuotesAndBackslashes) {
    EXPECT_EQ(drive_service::app_property_term("selloria", "1"),
              "appProperties has { key='selloria' and value='1' }");
    // The value stands between single quotes in the query, so each quote and each backslash in it
    // gets a backslash in front. The C++ literals double every backslash once more.
    EXPECT_EQ(drive_service::app_property_term("k", "O'Brien \\"),
              "appProperties has { key='k' and value='O\\'Brien \\\\' }");
}

TEST(AppProperties, FilePageIsParsedAndMalformedAnswersAreRefused) {
    // The number in raro is not a string, so that property is left out while its neighbours stay.
    // The second file has no name and a size of -1: it is kept, with no size.
    const auto page = drive_service::parse_app_file_page(R"({
        "nextPageToken": "t2",
        "files": [
            {"id": "a", "name": "A.pdf", "createdTime": "2026-12-16T08:32:57.123Z",
             "size": "1234", "sha256Checksum": "ab",
             "appProperties": {"selloria": "1", "paginas": "3", "raro": 5}},
            {"id": "b", "size": "-1"}
        ]})");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->next_page_token, "t2");
    ASSERT_EQ(page->files.size(), 2u);
    EXPECT_EQ(page->files[0].size, 1234);
    EXPECT_EQ(page->files[0].properties,
              (drive_service::AppProperties{{"selloria", "1"}, {"paginas", "3"}}));
    EXPECT_FALSE(page->files[1].size);
    EXPECT_TRUE(page->files[1].properties.empty());
    // One entry without an id refuses the whole page. An array is no page either, but an object
    // without files is a valid empty one.
    EXPECT_FALSE(drive_service::parse_app_file_page(R"({"files": [{"name": "x"}]})"));
    EXPECT_FALSE(drive_service::parse_app_file_page("[]"));
    EXPECT_TRUE(drive_service::parse_app_file_page("{}")->files.empty());
}

}  // namespace
