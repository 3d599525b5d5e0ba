/*
 * Feeds small configuration texts to rewrite_server_id_text and compares the whole returned text,
 * so a change to an unrelated line fails as well. Lines whose key is exactly server_id are
 * replaced where they stand, and a text without such a line gets one appended.
 */
#include <gtest/gtest.h>

#include "cli/rewrite_server_id_text.hpp"
#include "core/text.hpp"

namespace kelstats::cli {
namespace {

TEST(RewriteServerIdText, OnlyServerIdLinesChange) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view expected;
    };
    // Line ends are the subtle part. "a=1" gains a line feed before the appended line, while a
    // replaced "server_id=old" without a final line feed stays without one. A carriage return goes
    // when a line feed follows it, but one inside a line is data and stays.
    const Case cases[] = {
        {"line in the middle", "a=1\nserver_id=old\n  b = 2 \n", "a=1\nserver_id=new\n  b = 2 \n"},
        {"two lines", "server_id=x\nk=v\nserver_id=y\n", "server_id=new\nk=v\nserver_id=new\n"},
        {"spaced key and value", "  server_id = old \n", "server_id=new\n"},
        {"commented out", "#server_id=old\n", "#server_id=old\nserver_id=new\n"},
        {"semicolon comment", "; server_id=old", "; server_id=old\nserver_id=new\n"},
        {"no final line feed", "a=1", "a=1\nserver_id=new\n"},
        {"replaced without final line feed", "server_id=old", "server_id=new"},
        {"empty file", "", "server_id=new\n"},
        {"carriage returns", "a=1\r\nserver_id=x\r\nb=2\r\n", "a=1\nserver_id=new\nb=2\n"},
        {"lone carriage return stays", "a=1\rb\n", "a=1\rb\nserver_id=new\n"},
        {"other case is another key", "Server_ID=old\n", "Server_ID=old\nserver_id=new\n"},
        {"value with equals", "server_id=a=b\nx=y=z\n", "server_id=new\nx=y=z\n"},
        {"key alone", "server_id\n", "server_id\nserver_id=new\n"},
        {"section header", "[server_id]\n", "[server_id]\nserver_id=new\n"},
        // Blank lines are lines too: none is lost at the end of the file.
        {"blank last line kept when appending", "a=1\n\n", "a=1\n\nserver_id=new\n"},
        {"blank last line kept when replacing", "server_id=x\n\n", "server_id=new\n\n"},
        {"only blank lines", "\n\n", "\n\nserver_id=new\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rewrite_server_id_text(c.text, "new"), c.expected) << c.name;
    }
}

TEST(RewriteServerIdText, TheNewIdentifierIsWrittenAsGiven) {
    // The space, the hash sign and the two-byte UTF-8 character come out unquoted and unescaped.
    EXPECT_EQ(rewrite_server_id_text("server_id=1\n", "a b#c\xC3\xA9"),
              "server_id=a b#c\xC3\xA9\n");
}

}  // namespace
}  // namespace kelstats::cli
