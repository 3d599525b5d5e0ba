#include "core/log.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kelstats::core::log
