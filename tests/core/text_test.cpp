#include "core/text.hpp"

#include <gtest/gtest.h>

namespace kelstats::core {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    const Case cases[] = {
        {"  a b \t", "a b"},
        {"\xC2\xA0value\xE3\x80\x80", "value"},  // no-break space, ideographic space
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // zero-width space is not white space
        {"\r\n", ""},
        {"\xFF ", "\xFF"},  // an invalid byte is kept as content
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim(c.input), c.expected) << quoted(c.input);
    }
    EXPECT_EQ(trim_start("  x  "), "x  ");
    EXPECT_EQ(trim_end("  x  "), "  x");
}

TEST(Text, SplitWhitespaceIgnoresRuns) {
    EXPECT_EQ(split_whitespace("  0\t 0 \xC2\xA0 4294967295 "),
              (std::vector<std::string_view>{"0", "0", "4294967295"}));
    EXPECT_TRUE(split_whitespace(" \t ").empty());
}

TEST(Text, SplitLinesDropsLineFeedsAndTheCarriageReturnBeforeThem) {
    using Lines = std::vector<std::string_view>;
    struct Case {
        std::string_view input;
        Lines expected;
    };
    const Case cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\nb\n", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\n\n", {"a", ""}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"\r\n", {""}},
        {"a\r\r\n", {"a\r"}},      // only the one just before the line feed
        {"a\rb\n", {"a\rb"}},      // a lone carriage return is content
        {"a\nb\r", {"a", "b\r"}},  // the last line without a line feed is kept whole
        {"\r", {"\r"}},
        {" a \t\n", {" a \t"}},  // no trimming
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split_lines(c.input), c.expected) << quoted(c.input);
    }
}

TEST(Text, Utf8ErrorsAreDescribedLikeTheStandardDecoder) {
    EXPECT_EQ(utf8_error("plain \xC3\xA9"), std::nullopt);
    EXPECT_EQ(utf8_error("ab\xFF"), "invalid utf-8 sequence of 1 bytes from index 2");
    EXPECT_EQ(utf8_error("a\xE2\x82x"), "invalid utf-8 sequence of 2 bytes from index 1");
    EXPECT_EQ(utf8_error("a\xE2\x82"), "incomplete utf-8 byte sequence from index 1");
    EXPECT_EQ(utf8_error("\xED\xA0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(Text, LossyDecodingReplacesEachInvalidPart) {
    EXPECT_EQ(to_utf8_lossy("a\xFF"
                            "b\xE2\x82"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

TEST(Text, PrefixesNeverSplitACharacter) {
    const std::string_view euro3 = "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";
    EXPECT_EQ(utf8_prefix_chars(euro3, 2), "\xE2\x82\xAC\xE2\x82\xAC");
    EXPECT_EQ(utf8_prefix_chars("ab", 5), "ab");
    EXPECT_EQ(utf8_prefix_bytes(euro3, 5), "\xE2\x82\xAC");
    EXPECT_EQ(utf8_prefix_bytes(euro3, 6), "\xE2\x82\xAC\xE2\x82\xAC");
}

TEST(Text, UpperCaseComparisonFollowsFullCaseMapping) {
    EXPECT_TRUE(upper_case_equals("yes", "YES"));
    EXPECT_TRUE(
        upper_case_equals("fal\xC5\xBF"
                          "e",
                          "FALSE"));
    EXPECT_TRUE(upper_case_equals("ye\xC5\xBF", "YES"));     // long s
    EXPECT_TRUE(upper_case_equals("o\xEF\xAC\x80", "OFF"));  // ff ligature
    EXPECT_FALSE(upper_case_equals("y\xC3\xA9s", "YES"));
    EXPECT_FALSE(upper_case_equals("yes ", "YES"));
}

TEST(Text, QuotedEscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(quoted("a\"b\\c\n\x01\xC3\xA9"), "\"a\\\"b\\\\c\\n\\u{1}\xC3\xA9\"");
}

}  // namespace
}  // namespace kelstats::core
