#include "core/log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelstats::core::log {
namespace {

TEST(LogFilter, DirectivesSelectByOriginAndLevel) {
    struct Probe {
        Level level;
        std::string_view target;
        bool enabled;
    };
    struct Case {
        std::string_view directives;
        std::vector<Probe> probes;
    };
    const Case cases[] = {
        {"debug",
         {{Level::Debug, "kelstats_db::engine", true}, {Level::Trace, "kel_create_db", false}}},
        {"kelstats_db=debug",
         {{Level::Debug, "kelstats_db::engine", true},
          {Level::Debug, "kelstats_db", true},
          {Level::Debug, "kelstats_dbx", false},  // a sibling path is not below it
          {Level::Info, "kel_create_db", true},
          {Level::Debug, "kel_create_db", false}}},
        {"warn,kelstats_db=debug,kelstats_db::engine=error",
         {{Level::Warn, "kelstats_db::engine", false},
          {Level::Error, "kelstats_db::engine", true},
          {Level::Debug, "kelstats_db::migrations", true},
          {Level::Info, "kel_create_db", false}}},
        {"kelstats_db::engine=error, kelstats_db=debug",  // the most specific wins, not the last
         {{Level::Warn, "kelstats_db::engine", false}}},
        {"off", {{Level::Error, "kel_create_db", false}}},
        {"INFO,kel_create_db=OFF",
         {{Level::Error, "kel_create_db", false}, {Level::Info, "kelstats_db", true}}},
    };
    for (const Case& c : cases) {
        const auto filter = Filter::parse(c.directives);
        ASSERT_TRUE(filter) << c.directives;
        for (const Probe& p : c.probes) {
            EXPECT_EQ(filter->enabled(p.level, p.target), p.enabled)
                << c.directives << " / " << p.target << " at " << level_name(p.level);
        }
    }
}

TEST(LogFilter, AnyMalformedDirectiveRejectsTheWholeText) {
    for (std::string_view directives : {"", " , ", "verbose", "debug,loud",
                                        "kelstats_db=", "=debug", "kel-create-db=debug", "a=b=c"}) {
        EXPECT_FALSE(Filter::parse(directives)) << directives;
    }
    const Filter fallback = Filter::info();
    EXPECT_TRUE(fallback.enabled(Level::Info, "kel_create_db"));
    EXPECT_FALSE(fallback.enabled(Level::Debug, "kel_create_db"));
}

TEST(LogLine, TimeLevelMessageAndFields) {
    const auto at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} +
                    std::chrono::hours{1} + std::chrono::minutes{2} + std::chrono::seconds{3} +
                    std::chrono::microseconds{45};
    const std::vector<Field> fields = {value("revision", "15fed017ca0b"),
                                       display("table", "kel_stats2_history_gov"),
                                       number("copied", 12), value("odd", "a\"b")};
    const Record record{Level::Info, "kelstats_db::migrations", "applying alembic migration",
                        fields};
    EXPECT_EQ(format_line(record, at, false),
              "2026-12-17T01:02:03.000045Z  INFO applying alembic migration "
              "revision=\"15fed017ca0b\" table=kel_stats2_history_gov copied=12 odd=\"a\\\"b\"");

    const std::vector<Field> none;
    EXPECT_EQ(format_line(Record{Level::Error, "x", "boom", none}, at, false),
              "2026-12-17T01:02:03.000045Z ERROR boom");
    EXPECT_EQ(format_line(Record{Level::Debug, "x", "d", none}, at, true),
              "\x1b[2m2026-12-17T01:02:03.000045Z\x1b[0m \x1b[34mDEBUG\x1b[0m d");
}

TEST(LogJson, OneObjectWithTypedFieldsAndTheLineUnchanged) {
    const auto at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} +
                    std::chrono::hours{1} + std::chrono::microseconds{45};
    const std::vector<Field> fields = {value("revision", "15fed017ca0b"),
                                       display("table", "kel_stats2_history_gov"),
                                       number("copied", 12),
                                       decimal("replica_wait_seconds", 1.25, 2),
                                       value("odd", "a\"b\n\x01\xff"),
                                       raw_json("steps", "[{\"action\":\"x\"}]")};
    const Record record{Level::Warn, "kelstats_db::migrations", "a \"quoted\"\tmessage", fields};
    // The text line shows the decimal as it always showed such a figure.
    EXPECT_NE(format_line(record, at, false).find(" copied=12 replica_wait_seconds=1.25 "),
              std::string::npos);

    const std::string text = format_json(record, at);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(text)) << text;
    EXPECT_EQ(parsed["time"], "2026-12-17T01:00:00.000045Z");
    EXPECT_EQ(parsed["level"], "WARN");
    EXPECT_EQ(parsed["origin"], "kelstats_db::migrations");
    EXPECT_EQ(parsed["message"], "a \"quoted\"\tmessage");
    const nlohmann::json& f = parsed["fields"];
    EXPECT_EQ(f["revision"], "15fed017ca0b");
    EXPECT_EQ(f["table"], "kel_stats2_history_gov");
    ASSERT_TRUE(f["copied"].is_number_unsigned());
    EXPECT_EQ(f["copied"].get<std::uint64_t>(), 12U);
    ASSERT_TRUE(f["replica_wait_seconds"].is_number_float());
    EXPECT_EQ(f["replica_wait_seconds"].get<double>(), 1.25);
    EXPECT_EQ(f["odd"], "a\"b\n\x01\xef\xbf\xbd");
    ASSERT_TRUE(f["steps"].is_array());
    EXPECT_EQ(f["steps"][0]["action"], "x");
    EXPECT_EQ(f.size(), fields.size());
}

}  // namespace
}  // namespace kelstats::core::log
