/*
 * Runs parse_config on short texts and compares complete Config records with the defaults plus the
 * expected changes. One table covers accepted values, including those that are clamped, cut or
 * ignored, and another covers values that end the parse with a message. The raw key and value
 * pairs are tested apart, because the helper for the value table clears them. The last test
 * captures the log, since an unknown log level gives a warning and not an error.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/log_capture.hpp"

namespace kelstats::core {
namespace {

// Parses `text` and returns the record without raw_entries, which the value tests ignore.
Config parsed(std::string_view text) {
    auto config = parse_config(text);
    EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().display());
    // A failed parse is recorded as a test failure and then replaced by the defaults, so the
    // remaining rows still run.
    Config c = config.value_or(default_config());
    // The expected records start from the defaults, which hold no raw entries, so any parsed pair
    // left here would make the comparison fail.
    c.raw_entries.clear();
    return c;
}

TEST(ParseConfig, CommentsHeadersAndBlankLinesGiveTheDefaults) {
    const auto config = parse_config("# comment\n; other\n[section]\n\n   \r\nno equals sign\n");
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, default_config());
    EXPECT_TRUE(config->raw_entries.empty());
}

TEST(ParseConfig, ValuesFollowTheirRules) {
    struct Case {
        std::string text;
        // Applies a row's expected changes to a default record; an empty body means that the text
        // must leave the defaults as they are.
        std::function<void(Config&)> expect;
    };
    const std::string long_id(300, 'a');
    std::string wide_id;
    // 255 characters of three bytes make 765 bytes and are kept whole, so the limit of 255 counts
    // characters. The 300 one-byte characters above are cut to 255.
    for (int i = 0; i < 255; ++i) {
        wide_id += "\xE2\x82\xAC";
    }
    // Out-of-range numbers may be clamped: compresslevel 0 becomes 1 and 42 becomes 9. An unknown
    // log level keeps the earlier "warn", but an unknown litespeed value puts the default back
    // even after litespeed=1. Accepted words differ by key: "off" works for
    // hide_kel_more_than_maxuid and is ignored for normalized_user_cpu. An empty db_path is
    // ignored, while an empty connect_string is stored.
    const Case cases[] = {
        {"  interval  =  7  ", [](Config& c) { c.interval = 7; }},
        {"interval=+7", [](Config& c) { c.interval = 7; }},
        {"server_id=a\nserver_id=b", [](Config& c) { c.server_id = "b"; }},
        {"server_id=" + long_id, [&](Config& c) { c.server_id = long_id.substr(0, 255); }},
        {"server_id=" + wide_id, [&](Config& c) { c.server_id = wide_id; }},
        {"db_type=PostgreSQL", [](Config& c) { c.db_type = DbKind::Postgresql; }},
        {"db_type=postgres", [](Config& c) { c.db_type = DbKind::Postgresql; }},
        {"db_type=MySQL", [](Config& c) { c.db_type = DbKind::Mysql; }},
        {"log_level=DEBUG", [](Config& c) { c.log_level = "debug"; }},
        {"logging=warn", [](Config& c) { c.log_level = "warn"; }},
        {"log_level=warn\nlog_level=loud", [](Config& c) { c.log_level = "warn"; }},
        {"snapshots_per_minute=-5", [](Config& c) { c.snapshots_per_minute = 1; }},
        {"compresslevel=0", [](Config& c) { c.compresslevel = 1; }},
        {"compresslevel=42", [](Config& c) { c.compresslevel = 9; }},
        {"period_between_incidents=-9223372036854775808",
         [](Config& c) { c.period_between_incidents = INT64_MIN; }},
        {"keep_history_days=4294967295", [](Config& c) { c.keep_history_days = 4294967295u; }},
        {"use_big_uids=yes", [](Config& c) { c.use_big_uids = true; }},
        {"use_big_uids=on", [](Config&) {}},
        {"collect_usernames=TRUE", [](Config& c) { c.collect_usernames = true; }},
        {"disable_snapshots=1", [](Config& c) { c.disable_snapshots = true; }},
        {"normalized_user_cpu=off", [](Config&) {}},
        {"normalized_user_cpu=no", [](Config& c) { c.normalized_user_cpu = false; }},
        {"hide_kel_more_than_maxuid=off", [](Config& c) { c.hide_kel_more_than_maxuid = false; }},
        {"hide_kel_more_than_maxuid=F", [](Config& c) { c.hide_kel_more_than_maxuid = false; }},
        {"hide_kel_more_than_maxuid=maybe", [](Config&) {}},
        {"litespeed=ON", [](Config& c) { c.litespeed = true; }},
        {"litespeed=0", [](Config& c) { c.litespeed = false; }},
        {"litespeed=1\nlitespeed=perhaps", [](Config&) {}},
        {"db_path=", [](Config&) {}},
        {"db_path=/a\nsqlite_db_path=/b", [](Config& c) { c.sqlite_db_path = "/b"; }},
        {"connect_string=", [](Config& c) { c.connect_string = ""; }},
        {"mode=a=b", [](Config& c) { c.mode = "a=b"; }},
        {"env=\"quoted\" # not a comment", [](Config& c) { c.env = "\"quoted\" # not a comment"; }},
        {"Interval=9", [](Config&) {}},
        {"interval=0\ninterval=3", [](Config& c) { c.interval = 3; }},
        {"plugins=/p\r\ngovernor_mode=all\r\n",
         [](Config& c) {
             c.plugins = "/p";
             c.governor_mode = "all";
         }},
    };
    for (const Case& c : cases) {
        Config expected = default_config();
        c.expect(expected);
        // Whole records are compared, so a key that also altered an unrelated field would be
        // caught.
        EXPECT_EQ(parsed(c.text), expected) << c.text;
    }
}

TEST(ParseConfig, FirstBadValueEndsTheParseWithItsMessage) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // 18446744073709551616 is 2^64 and 4294967296 is 2^32, each one past the largest value of its
    // unsigned width. Zero is refused after all lines are read, which is why interval=0 followed
    // by interval=3 is accepted in the table above. Messages quote the value trimmed but with its
    // case kept, as with SQLITE3.
    const Case cases[] = {
        {"interval=-1", "Invalid interval: -1"},
        {"interval=", "Invalid interval: "},
        {"interval=1 0", "Invalid interval: 1 0"},
        {"interval=18446744073709551616", "Invalid interval: 18446744073709551616"},
        {"interval=+", "Invalid interval: +"},
        {"db_timeout=x", "Invalid db_timeout: x"},
        {"timeout=1.5", "Invalid timeout: 1.5"},
        {"aggregation_period=0x10", "Invalid aggregation_period: 0x10"},
        {"keep_history_days=4294967296", "Invalid keep_history_days: 4294967296"},
        {"compresslevel=high", "Invalid compresslevel: high"},
        {"period_between_incidents=-", "Invalid period_between_incidents: -"},
        {"max_snapshots_per_incident=+-1", "Invalid max_snapshots_per_incident: +-1"},
        {"snapshots_per_minute=two", "Invalid snapshots_per_minute: two"},
        {"db_type=pgsql", "Unknown db_type: pgsql"},
        {"db_type=  SQLITE3 ", "Unknown db_type: SQLITE3"},
        {"interval=0", "interval must be > 0 (got 0)"},
        {"interval=0\ntimeout=0", "interval must be > 0 (got 0)"},
        {"timeout=0\naggregation_period=0", "timeout must be > 0 (got 0)"},
        {"aggregation_period=0", "aggregation_period must be > 0 (got 0)"},
        {"interval=bad\ndb_type=bad", "Invalid interval: bad"},
    };
    for (const Case& c : cases) {
        const auto config = parse_config(c.text);
        // This has to be an ASSERT, because reading error() from a successful result is undefined.
        ASSERT_FALSE(config) << c.text;
        EXPECT_EQ(config.error().kind(), ErrorKind::Config);
        EXPECT_EQ(config.error().text(), c.message) << c.text;
    }
}

TEST(ParseConfig, RawEntriesKeepEveryPairAsWritten) {
    // Pairs are stored whether or not they are understood: "Interval" is not the known key and
    // "loud" is not a known level. The value is split off at the first equals sign, and the second
    // foo replaces "bar=baz".
    const auto config = parse_config("Interval = 9\nfoo=bar=baz\nlog_level=loud\nfoo=again\n");
    ASSERT_TRUE(config);
    const std::map<std::string, std::string> expected = {
        {"Interval", "9"}, {"foo", "again"}, {"log_level", "loud"}};
    EXPECT_EQ(config->raw_entries, expected);
    // The capitalised key has no effect on the setting, which keeps its default of 5.
    EXPECT_EQ(config->interval, 5u);
}

class Warnings : public ::testing::Test {
  protected:
    using Seen = test::LogCapture::Seen;
    test::LogCapture capture;
    // Bound to a member of capture, so it must stay declared after it.
    std::vector<Seen>& records = capture.records;
};

TEST_F(Warnings, UnknownLogLevelIsNamedAsWritten) {
    // The parse succeeds in spite of the unknown level; the warning is the sole sign of it.
    ASSERT_TRUE(parse_config("log_level=Loud"));
    ASSERT_EQ(records.size(), 1u);
    // Accepted levels are stored in lower case, but the warning shows "Loud" as it was typed so
    // that it can be found in the file.
    EXPECT_EQ(records[0], (Seen{log::Level::Warn, "kelstats_core::config",
                                "Unknown log_level 'Loud', using default 'info'"}));
}

}  // namespace
}  // namespace kelstats::core
