#include "core/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>

namespace kelstats::core::json {
namespace {

using namespace std::string_literals;

TEST(JsonString, EscapesWhatJsonForbidsAndKeepsValidUtf8) {
    struct Case {
        std::string input;
        std::string written;  // the JSON text
        std::string read;     // what a strict parser reads back
    };
    const Case cases[] = {
        {"plain", "\"plain\"", "plain"},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
        {"line\nfeed\ttab\r", "\"line\\nfeed\\ttab\\r\"", "line\nfeed\ttab\r"},
        {"nul\0bell\a esc\x1b del\x7f"s, "\"nul\\u0000bell\\u0007 esc\\u001b del\\u007f\"",
         "nul\0bell\a esc\x1b del\x7f"s},
        {"\b\f", "\"\\b\\f\"", "\b\f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        // Bytes that are no UTF-8: a stray continuation, a Latin-1 letter, a cut sequence, an
        // overlong slash, a surrogate and a code point past U+10FFFF.
        {"a\x80z", "\"a\\ufffdz\"", "a\xef\xbf\xbdz"},
        {"caf\xe9", "\"caf\\ufffd\"", "caf\xef\xbf\xbd"},
        {"\xe2\x82", "\"\\ufffd\\ufffd\"", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\"", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"",
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"", "\"\"", ""},
    };
    for (const Case& c : cases) {
        const std::string written = string(c.input);
        EXPECT_EQ(written, c.written);
        nlohmann::json parsed;
        ASSERT_NO_THROW(parsed = nlohmann::json::parse(written)) << written;
        EXPECT_EQ(parsed.get<std::string>(), c.read) << written;
    }
}

TEST(JsonNumber, WritesWhatReadsBackAsTheSameNumber) {
    EXPECT_EQ(number(std::uint64_t{0}), "0");
    EXPECT_EQ(number(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(number(std::int64_t{-42}), "-42");
    for (const double x : {0.0, 1.5, 0.1, 2.0, 123456.789, 1e-7, 1e21, -3.25}) {
        const std::string written = number(x);
        nlohmann::json parsed;
        ASSERT_NO_THROW(parsed = nlohmann::json::parse(written)) << written;
        EXPECT_EQ(parsed.get<double>(), x) << written;
    }
    EXPECT_EQ(number(std::nan("")), "null");
    EXPECT_EQ(number(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonObject, MembersInOrderWithNestedValues) {
    const std::string written =
        Object()
            .text("name", "x\"y")
            .number("count", std::uint64_t{3})
            .number("seconds", 0.25)
            .boolean("known", false)
            .null("revision")
            .raw("steps", Array().text("a").raw(Object().text("b", "c").str()).str())
            .raw("empty", Array().str())
            .str();
    EXPECT_EQ(written,
              "{\"name\":\"x\\\"y\",\"count\":3,\"seconds\":0.25,\"known\":false,"
              "\"revision\":null,\"steps\":[\"a\",{\"b\":\"c\"}],\"empty\":[]}");
    EXPECT_EQ(Object().str(), "{}");
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(written));
    EXPECT_EQ(parsed["steps"][1]["b"], "c");
}

}  // namespace
}  // namespace kelstats::core::json
