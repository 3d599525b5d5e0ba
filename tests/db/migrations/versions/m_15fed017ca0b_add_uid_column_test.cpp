// The governor history's move from user names to uids.
#include <gmock/gmock.h>
#include <pwd.h>

#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <variant>

#include "core/text.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/old_schema.hpp"
#include "db/migrations/revisions.hpp"
#include "db/migrations/runner.hpp"
#include "db/migrations/schema_fixture.hpp"

namespace kelstats::db::migrations {
namespace {

namespace revision = versions::m_15fed017ca0b_add_uid_column;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string system_uid(const char* name) {
    const passwd* entry = ::getpwnam(name);
    return entry != nullptr ? std::to_string(entry->pw_uid) : "<no such user>";
}

class HistoryGov : public test::SchemaTest {
  protected:
    void SetUp() override {
        SchemaTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        exec(test::old_history_gov_sql());
        exec(test::old_history_gov_index_sql());
        exec(create_table_sql(table_def("kel_stats2_user"), kind()));
    }

    // One old row; nullopt stands for NULL.
    void old_row(std::vector<std::optional<std::string>> values) {
        std::vector<SqlParam> params;
        std::string placeholders;
        for (std::size_t i = 0; i < values.size(); ++i) {
            params.push_back(values[i] ? SqlParam::Text(*values[i]) : SqlParam::Nothing());
            placeholders += (i == 0 ? "" : ", ") + p(static_cast<int>(i) + 1);
        }
        const std::string sql =
            "INSERT INTO kel_stats2_history_gov (ts, username, server_id, sum_cpu, sum_write, "
            "sum_read, limit_cpu_on_period_end, limit_read_on_period_end, "
            "limit_write_on_period_end, cause_of_restrict) VALUES (" +
            placeholders + ")";
        auto r = engine->execute_with_params(sql, params);
        ASSERT_TRUE(r) << r.error().display();
    }

    void known_user(int uid, const std::string& server_id, const std::string& name) {
        exec("INSERT INTO kel_stats2_user (uid, server_id, user_name) VALUES (" +
             std::to_string(uid) + ", '" + server_id + "', '" + name + "')");
    }

    std::vector<TextRow> converted() {
        auto rows = engine->fetch_rows(
            "SELECT ts, uid, server_id, sum_cpu, sum_write, sum_read, limit_cpu_on_period_end, "
            "limit_read_on_period_end, limit_write_on_period_end, cause_of_restrict FROM "
            "kel_stats2_history_gov ORDER BY ts, uid, server_id");
        EXPECT_TRUE(rows) << rows.error().display();
        return rows.value_or(std::vector<TextRow>{});
    }

    // The values of the converted rows, without column names.
    std::vector<std::vector<std::string>> converted_values() {
        std::vector<std::vector<std::string>> out;
        for (const TextRow& row : converted()) {
            std::vector<std::string> values;
            for (const auto& [name, value] : row) {
                values.push_back(value);
            }
            out.push_back(values);
        }
        return out;
    }

    // The revision's records at `least` and above.
    std::vector<test::LogRecord> revision_log(core::log::Level least = core::log::Level::Info) {
        std::vector<test::LogRecord> out;
        for (auto& r : take_log()) {
            if (r.target == revision::LOG_TARGET && r.level >= least) {
                out.push_back(std::move(r));
            }
        }
        return out;
    }

    using Row = std::vector<SqlParam>;

    // Rows of an old table whose columns have their number types: three users share each
    // time stamp (so that ranges of time stamps outgrow a page of 4), unknown users, this
    // server's system user, and extreme values of each back end.
    std::vector<Row> typed_rows() const {
        using P = SqlParam;
        const P null = P::Nothing();
        std::vector<Row> rows;
        for (int i = 0; i < 36; ++i) {
            rows.push_back({P::Int(100 + i / 3), P::Text("u" + std::to_string(i % 6)),
                            P::Text("srv-b"), P::Float(i * 0.25), P::Float(-i), null, P::Int(i),
                            P::Int(-i), null, P::Int(i % 2)});
        }
        rows.push_back({P::Int(101), P::Text("ghost"), P::Text("srv-b"), null, null, null, null,
                        null, null, null});
        rows.push_back({P::Int(102), P::Text("daemon"), P::Text("srv-a"), P::Float(1.5), null, null,
                        null, null, null, null});
        rows.push_back({P::Int(103), P::Text("nobody-here"), P::Text("srv-a"), null, null, null,
                        null, null, null, null});
        rows.push_back({P::Int(105), P::Text("u5"), P::Text("srv-c"), null, null, null,
                        P::Int(2147483647), P::Int(-2147483647), null, null});
        // Names that differ from a user's only by a trailing blank or by case: pairs of their
        // own, however the back end's collation compares them.
        rows.push_back({P::Int(113), P::Text("u1 "), P::Text("srv-b"), null, null, null, null, null,
                        null, null});
        rows.push_back({P::Int(114), P::Text("U2"), P::Text("srv-b"), null, null, null, null, null,
                        null, null});
        switch (kind()) {
            case core::DbKind::Sqlite:
                rows.push_back({P::Int(104), P::Text("u4"), P::Text("srv-c"), P::Float(1e300),
                                P::Float(-5e-324), P::Int(7), null, null, null, null});
                break;
            case core::DbKind::Postgresql:
                rows.push_back({P::Int(104), P::Text("u4"), P::Text("srv-c"),
                                P::Float(std::numeric_limits<double>::quiet_NaN()),
                                P::Float(std::numeric_limits<double>::infinity()), P::Float(1e300),
                                null, null, null, null});
                break;
            case core::DbKind::Mysql:
                rows.push_back({P::Int(104), P::Text("u4"), P::Text("srv-c"), P::Float(1e30),
                                P::Float(-3.4e38), P::Float(1e-40), null, null, null, null});
                break;
        }
        return rows;
    }

    // What such columns still hold in the field: NULL time stamps and names and, on SQLite
    // (whose columns take any type), text and fractions where numbers belong.
    std::vector<Row> junk_rows() const {
        using P = SqlParam;
        const P null = P::Nothing();
        std::vector<Row> rows = {
            {null, P::Text("u1"), P::Text("srv-b"), P::Float(0.1), null, null, null, null, null,
             null},
            {P::Int(100), null, P::Text("srv-b"), null, null, null, P::Int(7), null, null, null}};
        if (kind() == core::DbKind::Sqlite) {
            rows.push_back({P::Text("abc"), P::Text("u2"), P::Text("srv-b"), null, null, null, null,
                            null, null, null});
            rows.push_back({P::Float(2.5), P::Text("u3"), P::Text("srv-b"), null, null, null, null,
                            null, null, null});
            rows.push_back({P::Int(108), P::Text("u4"), P::Text("srv-d"), P::Text("abc"),
                            P::Text("+2.5"), null, P::Text("+4"), P::Text("x"), null, null});
        }
        // Unknown users with a NULL time stamp: met at that row, where SQLite and MySQL read
        // NULLs first, whatever their earliest time stamp.
        for (const char* name : {"zz-gone", "aa-gone"}) {
            rows.push_back(
                {null, P::Text(name), P::Text("srv-b"), null, null, null, null, null, null, null});
            rows.push_back({P::Int(name[0] == 'z' ? 100 : 105), P::Text(name), P::Text("srv-b"),
                            null, null, null, null, null, null, null});
        }
        return rows;
    }

    // The users of those rows.
    void typed_users() {
        for (int u = 0; u < 6; ++u) {
            for (const char* server : {"srv-b", "srv-c", "srv-d"}) {
                known_user(6000 + u, server, "u" + std::to_string(u));
            }
        }
        known_user(7001, "srv-b", "NULL");  // a NULL user name reads as the word
        known_user(6000, "srv-b", "u0alias");
    }

    // The old table, filled by the caller, left as a conversion that stopped after time stamp
    // 104 leaves it: set aside, and the new table holding what `first_attempt` converted up to
    // there. Yields that number of rows.
    std::int64_t strand_after_104() {
        exec("ALTER TABLE kel_stats2_history_gov RENAME TO kel_stats2_history_gov_48efb1674139");
        EXPECT_TRUE(ensure_table(*engine, table_def("kel_stats2_history_gov")));
        exec("INSERT INTO kel_stats2_history_gov SELECT * FROM first_attempt WHERE ts <= 104");
        return count("kel_stats2_history_gov");
    }

    // The old table made anew with number columns and `rows`.
    // With `key_not_null`, the key columns are declared NOT NULL, as the service declared them.
    void fill_typed_old_table(const std::vector<Row>& rows, bool key_not_null = false) {
        using migrations::SqlType;
        ColumnDef kOldColumns[] = {
            {"ts", SqlType::Integer, key_not_null},
            {"username", SqlType::Varchar255, key_not_null},
            {"server_id", SqlType::Varchar255, key_not_null},
            {"sum_cpu", SqlType::Floating},
            {"sum_write", SqlType::Floating},
            {"sum_read", SqlType::Floating},
            {"limit_cpu_on_period_end", SqlType::Integer},
            {"limit_read_on_period_end", SqlType::Integer},
            {"limit_write_on_period_end", SqlType::Integer},
            {"cause_of_restrict", SqlType::Integer},
        };
        exec("DROP TABLE IF EXISTS kel_stats2_history_gov");
        exec("DROP TABLE IF EXISTS kel_stats2_history_gov_48efb1674139");
        exec("DROP TABLE IF EXISTS kel_stats2_history_gov_uids");
        exec(create_table_sql({"kel_stats2_history_gov", kOldColumns, {}, {}, 0}, kind()));
        exec(test::old_history_gov_index_sql());
        std::string placeholders;
        for (int i = 1; i <= 10; ++i) {
            placeholders += (i == 1 ? "" : ", ") + p(i);
        }
        for (const auto& row : rows) {
            auto r = engine->execute_with_params(
                "INSERT INTO kel_stats2_history_gov (ts, username, server_id, sum_cpu, "
                "sum_write, sum_read, limit_cpu_on_period_end, limit_read_on_period_end, "
                "limit_write_on_period_end, cause_of_restrict) VALUES (" +
                    placeholders + ")",
                row);
            ASSERT_TRUE(r) << r.error().display();
        }
    }

    // The unknown pairs, in the order they were told.
    static std::vector<std::string> unknown_pairs(const std::vector<test::LogRecord>& log) {
        std::vector<std::string> out;
        for (const auto& r : log) {
            if (r.message == "Can't obtain uid for user during history_gov migration") {
                out.push_back(r.field("username") + "@" + r.field("server_id"));
            }
        }
        return out;
    }

    // Takes out the record saying the server converted rows, and says whether it was there.
    static bool server_converted(std::vector<test::LogRecord>& log) {
        return std::erase_if(log, [](const test::LogRecord& r) {
                   return r.message == "history_gov rows converted by the server";
               }) == 1;
    }
};

TEST_P(HistoryGov, UserNamesBecomeUidsAndValuesAreConverted) {
    using V = std::vector<std::optional<std::string>>;
    const std::nullopt_t null = std::nullopt;
    old_row(V{"10", "daemon", "srv-a", "2.5", null, "abc", "+5", "-3", null, "x"});
    old_row(V{"11", "ghost", "srv-b", "+1e3", "-0.5", "", "", "-", "+", "7"});
    old_row(V{"12", "daemon", "srv-b", "1", "1", "1", "1", "1", "1", "1"});  // not this server
    old_row(V{"13", "nouser", "srv-a", null, null, null, null, null, null, null});
    old_row(V{"14", "nouser", "srv-a", null, null, null, null, null, null, null});
    old_row(V{"15", "root", "srv-a", null, null, null, null, null, null, null});
    old_row(V{null, null, "srv-b", "NULL", null, null, "NULL", null, null, null});
    old_row(V{"abc", "ghost", "srv-a", null, null, null, null, null, null, null});
    old_row(V{"-7", "bin", "srv-a", "3", null, null, "2147483647", null, null, null});
    known_user(5001, "srv-b", "ghost");
    known_user(5002, "srv-a", "ghost");
    known_user(7001, "srv-b", "NULL");  // a NULL user name reads as the word
    known_user(0, "srv-a", "root");     // a uid of 0 is no answer either
    take_log();

    ASSERT_TRUE(revision::upgrade(*engine, {"srv-a", HISTORY_GOV_BATCH_SIZE}));

    const std::string daemon = system_uid("daemon");
    const std::string bin = system_uid("bin");
    EXPECT_THAT(converted_values(), ElementsAre(ElementsAre("-7", bin, "srv-a", "3", "NULL", "NULL",
                                                            "2147483647", "NULL", "NULL", "NULL"),
                                                ElementsAre("0", "5002", "srv-a", "NULL", "NULL",
                                                            "NULL", "NULL", "NULL", "NULL", "NULL"),
                                                ElementsAre("0", "7001", "srv-b", "NULL", "NULL",
                                                            "NULL", "NULL", "NULL", "NULL", "NULL"),
                                                ElementsAre("10", daemon, "srv-a", "2.5", "NULL",
                                                            "NULL", "5", "-3", "NULL", "NULL"),
                                                ElementsAre("11", "5001", "srv-b", "1000", "-0.5",
                                                            "NULL", "NULL", "NULL", "NULL", "7")));

    const auto log = revision_log();
    ASSERT_EQ(log.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(log[i].level, core::log::Level::Warn);
        EXPECT_EQ(log[i].message, "Can't obtain uid for user during history_gov migration");
    }
    EXPECT_EQ(std::make_pair(log[0].field("username"), log[0].field("server_id")),
              std::make_pair(std::string("daemon"), std::string("srv-b")));
    EXPECT_EQ(std::make_pair(log[1].field("username"), log[1].field("server_id")),
              std::make_pair(std::string("nouser"), std::string("srv-a")));
    EXPECT_EQ(std::make_pair(log[2].field("username"), log[2].field("server_id")),
              std::make_pair(std::string("root"), std::string("srv-a")));
    EXPECT_EQ(log[3].level, core::log::Level::Info);
    EXPECT_EQ(log[3].message, "history_gov migration (15fed017ca0b) complete");
    EXPECT_EQ(log[3].field("copied"), "5");
    EXPECT_EQ(log[3].field("skipped"), "4");

    EXPECT_FALSE(tables().count("kel_stats2_history_gov_48efb1674139"));
    EXPECT_TRUE(indexes().count("ix_kel_stats2_history_gov_ts_2"));
    EXPECT_FALSE(columns("kel_stats2_history_gov").count("username"));
}

TEST_P(HistoryGov, PagesAreReadUntilAShortOne) {
    known_user(42, "srv-b", "ghost");
    for (int i = 1; i <= 7; ++i) {
        old_row({std::to_string(i), "ghost", "srv-b", "1", "1", "1", "1", "1", "1", "1"});
    }
    take_log();
    ASSERT_TRUE(revision::upgrade(*engine, {"srv-a", 3}));
    EXPECT_THAT(messages(revision_log()),
                ElementsAre("history_gov migration (15fed017ca0b) progress",
                            "history_gov migration (15fed017ca0b) progress",
                            "history_gov migration (15fed017ca0b) complete"));
    EXPECT_EQ(converted().size(), 7u);
}

TEST_P(HistoryGov, AQuarterMillionRowsTakeThreePages) {
    known_user(42, "srv-b", "ghost");
    switch (kind()) {
        case core::DbKind::Sqlite:
            exec(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250000) "
                "INSERT INTO kel_stats2_history_gov (ts, username, server_id, sum_cpu) "
                "SELECT i, 'ghost', 'srv-b', i * 0.5 FROM n");
            break;
        case core::DbKind::Mysql:
            exec("SET SESSION max_recursive_iterations = 1000000");
            exec(
                "INSERT INTO kel_stats2_history_gov (ts, username, server_id, sum_cpu) "
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250000) "
                "SELECT i, 'ghost', 'srv-b', i * 0.5 FROM n");
            break;
        case core::DbKind::Postgresql:
            exec(
                "INSERT INTO kel_stats2_history_gov (ts, username, server_id, sum_cpu) "
                "SELECT i::text, 'ghost', 'srv-b', (i * 0.5)::text FROM generate_series(1, 250000) "
                "AS i");
            break;
    }
    take_log();
    ASSERT_TRUE(revision::upgrade(*engine, {"srv-a", HISTORY_GOV_BATCH_SIZE}));
    const auto log = revision_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].field("copied"), "100000");
    EXPECT_EQ(log[1].field("copied"), "200000");
    // Enough for an operator to plan with: the total, the share done, the time left.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(log[i].field("total"), "250000");
        EXPECT_EQ(log[i].field("done_percent"), i == 0 ? "40" : "80");
        EXPECT_TRUE(core::parse_integer<std::uint64_t>(log[i].field("seconds_left")));
    }
    EXPECT_EQ(log[2].message, "history_gov migration (15fed017ca0b) complete");
    EXPECT_EQ(log[2].field("copied"), "250000");
    EXPECT_EQ(log[2].field("skipped"), "0");
    EXPECT_EQ(count("kel_stats2_history_gov"), 250000);
}

TEST_P(HistoryGov, ACollisionStopsTheRevisionWithTheRowsBeforeItCopied) {
    // Two names of one account on one server: the second row of ts 4 collides with the first,
    // with other values.
    known_user(100, "srv-b", "a");
    known_user(100, "srv-b", "b");
    known_user(101, "srv-b", "c");
    for (const auto& [ts, user] : std::vector<std::pair<std::string, std::string>>{{"1", "c"},
                                                                                   {"2", "c"},
                                                                                   {"3", "c"},
                                                                                   {"4", "a"},
                                                                                   {"4", "b"},
                                                                                   {"5", "c"},
                                                                                   {"6", "c"},
                                                                                   {"7", "c"}}) {
        old_row({ts, user, "srv-b", user == "b" ? "9" : std::optional<std::string>(), std::nullopt,
                 std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    }
    ASSERT_TRUE(stamp_revision(*engine, "48efb1674139"));
    exec("CREATE TABLE kel_stats2_servers (server_id VARCHAR(255) NOT NULL)");

    // Pages of three: the collision is in the middle of the second page.
    auto r = run_migrations(*engine, config_path(), 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), core::ErrorKind::Database);
    EXPECT_EQ(query("SELECT version_num FROM alembic_version;"), "48efb1674139\n");
    EXPECT_THAT(converted_values(),
                ElementsAre(ElementsAre("1", "101", "srv-b", "NULL", "NULL", "NULL", "NULL", "NULL",
                                        "NULL", "NULL"),
                            ElementsAre("2", "101", "srv-b", "NULL", "NULL", "NULL", "NULL", "NULL",
                                        "NULL", "NULL"),
                            ElementsAre("3", "101", "srv-b", "NULL", "NULL", "NULL", "NULL", "NULL",
                                        "NULL", "NULL"),
                            ElementsAre("4", "100", "srv-b", "NULL", "NULL", "NULL", "NULL", "NULL",
                                        "NULL", "NULL")));
    EXPECT_EQ(count("kel_stats2_history_gov_48efb1674139"), 8);

    // The next run finishes the conversion: the rows after the collision are added, the four
    // before it found already converted, and the colliding row, which has other values than
    // the one holding its key, is not placed: the set-aside table stays, and the run says so.
    take_log();
    ASSERT_TRUE(run_migrations(*engine, config_path(), 3));
    EXPECT_EQ(query("SELECT version_num FROM alembic_version;"), "54d3ae3043dd\n");
    EXPECT_EQ(converted().size(), 7u);
    EXPECT_EQ(count("kel_stats2_history_gov_48efb1674139"), 8);
    EXPECT_FALSE(tables().count("kel_stats2_history_gov_resume"));
    const auto log = revision_log();
    EXPECT_THAT(messages(log),
                ElementsAre("history_gov migration (15fed017ca0b) was interrupted; finishing it",
                            "history_gov migration (15fed017ca0b) progress",
                            "history_gov migration (15fed017ca0b) progress",
                            "history_gov migration (15fed017ca0b): rows whose key the new table "
                            "already holds with other values were not placed; the set-aside "
                            "table is kept",
                            "history_gov migration (15fed017ca0b) complete"));
    EXPECT_EQ(log[3].field("rows"), "1");
    EXPECT_EQ(log[3].field("table"), "kel_stats2_history_gov_48efb1674139");
    EXPECT_EQ(log.back().field("copied"), "3");
    EXPECT_EQ(log.back().field("already_converted"), "4");
    EXPECT_EQ(log.back().field("skipped"), "0");
}

// States that earlier releases, or a run killed at the wrong moment, left behind with the
// revision still pending: the set-aside table beside a new table holding the first rows, and
// the set-aside table alone. Both are finished: every row once, one WARN per unknown user,
// the set-aside table dropped.
TEST_P(HistoryGov, AStrandedConversionIsFinished) {
    for (const bool new_table_made : {true, false}) {
        SCOPED_TRACE(new_table_made ? "new table with the first rows" : "set-aside table only");
        exec("DROP TABLE IF EXISTS kel_stats2_history_gov");
        exec("DROP TABLE IF EXISTS kel_stats2_history_gov_48efb1674139");
        exec("DELETE FROM kel_stats2_user");
        exec(test::old_history_gov_sql());
        known_user(7, "srv-b", "alice");
        for (int ts = 1; ts <= 10; ++ts) {
            old_row({std::to_string(ts), ts % 2 == 0 ? "alice" : "ghost", "srv-b", "1.5", "2.5",
                     "3.5", "+4", "-5", "x", std::nullopt});
        }
        exec("ALTER TABLE kel_stats2_history_gov RENAME TO kel_stats2_history_gov_48efb1674139");
        if (new_table_made) {
            ASSERT_TRUE(ensure_table(*engine, table_def("kel_stats2_history_gov")));
            exec(
                "INSERT INTO kel_stats2_history_gov (ts, uid, server_id, sum_cpu, sum_write, "
                "sum_read, limit_cpu_on_period_end, limit_read_on_period_end) VALUES "
                "(2, 7, 'srv-b', 1.5, 2.5, 3.5, 4, -5), (4, 7, 'srv-b', 1.5, 2.5, 3.5, 4, -5)");
        }
        take_log();
        ASSERT_TRUE(revision::upgrade(*engine, {"srv-a", HISTORY_GOV_BATCH_SIZE}));
        EXPECT_FALSE(tables().count("kel_stats2_history_gov_48efb1674139"));
        EXPECT_FALSE(tables().count("kel_stats2_history_gov_resume"));
        const auto rows = converted_values();
        ASSERT_EQ(rows.size(), 5u);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i][0], std::to_string(2 * (i + 1)));
            EXPECT_THAT(std::vector<std::string>(rows[i].begin() + 1, rows[i].end()),
                        ElementsAre("7", "srv-b", "1.5", "2.5", "3.5", "4", "-5", "NULL", "NULL"));
        }
        const auto log = revision_log();
        EXPECT_THAT(
            messages(log),
            ElementsAre("history_gov migration (15fed017ca0b) was interrupted; finishing it",
                        "Can't obtain uid for user during history_gov migration",
                        "history_gov migration (15fed017ca0b) complete"));
        EXPECT_EQ(log[1].field("username"), "ghost");
        EXPECT_EQ(log.back().field("copied"), new_table_made ? "3" : "5");
        EXPECT_EQ(log.back().field("already_converted"), new_table_made ? "2" : "0");
        EXPECT_EQ(log.back().field("skipped"), "5");
    }
}

TEST_P(HistoryGov, CurrentOrMissingTableIsNotCopied) {
    exec("DROP TABLE kel_stats2_history_gov");
    take_log();
    ASSERT_TRUE(revision::upgrade(*engine, {"srv-a", HISTORY_GOV_BATCH_SIZE}));
    auto log = revision_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].message, "history_gov absent — creating at post-migration shape (ZAVT-4385)");
    EXPECT_EQ(log[0].field("table"), "kel_stats2_history_gov");
    EXPECT_TRUE(columns("kel_stats2_history_gov").count("uid"));
    EXPECT_TRUE(indexes().count("ix_kel_stats2_history_gov_ts_2"));

    exec("INSERT INTO kel_stats2_history_gov (ts, uid, server_id) VALUES (1, 2, 'x')");
    ASSERT_TRUE(revision::upgrade(*engine, {"srv-a", HISTORY_GOV_BATCH_SIZE}));
    log = revision_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].message,
              "history_gov already lacks `username` — migration 15fed017ca0b already applied");
    EXPECT_EQ(count("kel_stats2_history_gov"), 1);
}

// Only a look-up that answers "no such row" means an unknown user. One that fails (here a
// kel_stats2_user of another shape; in the field a pooler or a lost connection) stops the
// revision with nothing dropped, and a missing kel_stats2_user is no answer, not a failure.
TEST_P(HistoryGov, AFailingLookUpStopsTheRevisionButAMissingUserTableIsNoAnswer) {
    for (const std::string ts : {"1", "2", "3"}) {
        old_row({ts, "alice", "srv-b", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                 std::nullopt, std::nullopt, std::nullopt});
    }
    exec("DROP TABLE kel_stats2_user");
    exec("CREATE TABLE kel_stats2_user (uid INTEGER)");
    // The next run, finishing the conversion, stops on the same look-up.
    for (const char* run : {"first run", "the run that finishes it"}) {
        SCOPED_TRACE(run);
        take_log();
        auto failed = revision::upgrade(*engine, {"srv-a", HISTORY_GOV_BATCH_SIZE});
        ASSERT_FALSE(failed);
        EXPECT_THAT(failed.error().display(), HasSubstr("user_name"));
        EXPECT_EQ(count("kel_stats2_history_gov_48efb1674139"), 3);
        EXPECT_EQ(count("kel_stats2_history_gov"), 0);
        for (const auto& r : revision_log()) {
            EXPECT_NE(r.message, "Can't obtain uid for user during history_gov migration");
        }
    }

    // The same rows, where an older database simply has no kel_stats2_user.
    exec("DROP TABLE kel_stats2_user");
    exec("DROP TABLE kel_stats2_history_gov");
    exec("ALTER TABLE kel_stats2_history_gov_48efb1674139 RENAME TO kel_stats2_history_gov");
    take_log();
    ASSERT_TRUE(revision::upgrade(*engine, {"srv-a", HISTORY_GOV_BATCH_SIZE}));
    EXPECT_THAT(messages(revision_log()),
                ElementsAre("Can't obtain uid for user during history_gov migration",
                            "history_gov migration (15fed017ca0b) complete"));
    EXPECT_FALSE(tables().count("kel_stats2_history_gov_48efb1674139"));
}

// An old table whose columns have their number types, with what such columns still hold in the
// field: NULLs, extremes, unknown users, and on SQLite (whose columns take any type) text and
// fractions where numbers belong. A first attempt converts it; the same table, stopped
// half-way, is then finished by the next run, which must leave exactly the first attempt's
// rows, warnings and counts. A second name of one account then makes a row that conflicts.
// On SQLite a table whose every time stamp is whole has its users met range by range: there,
// names that are no text (a NULL, a blob, both read as "NULL") share time stamps with texts.
TEST_P(HistoryGov, AFinishedConversionEqualsAFirstAttempt) {
    using P = SqlParam;
    const P null = P::Nothing();
    const bool sqlite = kind() == core::DbKind::Sqlite;
    std::vector<Row> with_junk = typed_rows();
    for (auto& row : junk_rows()) {
        with_junk.push_back(std::move(row));
    }
    std::vector<Row> whole_ts = typed_rows();
    for (auto& row : junk_rows()) {
        if (std::holds_alternative<std::int64_t>(row[0].value)) {
            whole_ts.push_back(std::move(row));
        }
    }
    // Before the interruption (102) and after it (110, 109 and 111), unknown users whose names
    // read in another order as text than as stored; names starting "blob" become blobs.
    for (const auto& [ts, name, server] : {std::tuple{102, "blob", "srv-y"},
                                           {102, "zzz", "srv-y"},
                                           {102, "", "srv-z"},
                                           {110, "blob", "srv-v"},
                                           {110, "aaa", "srv-v"},
                                           {110, "", "srv-w"},
                                           {111, "", "srv-q"},
                                           {109, "blob-q", "srv-q"}}) {
        whole_ts.push_back({P::Int(ts), *name ? P::Text(name) : null, P::Text(server), P::Float(1),
                            null, null, null, null, null, null});
    }
    typed_users();
    const auto unknown = unknown_pairs;
    const auto kept_rows = [](const std::vector<test::LogRecord>& log) {
        for (const auto& r : log) {
            if (r.message.find("were not placed") != std::string::npos) {
                return r.field("rows");
            }
        }
        return std::string("none");
    };

    for (std::vector<Row>* set : {&with_junk, &whole_ts}) {
        SCOPED_TRACE(set == &whole_ts ? "every time stamp whole" : "junk time stamps");
        std::vector<Row>& rows = *set;
        const auto fill_old_table = [&] {
            fill_typed_old_table(rows);
            if (sqlite) {
                exec(
                    "UPDATE kel_stats2_history_gov SET username = CAST(username AS BLOB) WHERE "
                    "username LIKE 'blob%'");
            }
        };
        fill_old_table();
        take_log();
        ASSERT_TRUE(revision::upgrade(*engine, {"srv-a", 4, false}));
        const auto first_rows = converted_values();
        const auto first_log = revision_log();
        ASSERT_GE(first_rows.size(), 40u);
        exec("DROP TABLE IF EXISTS first_attempt");
        exec("CREATE TABLE first_attempt AS SELECT * FROM kel_stats2_history_gov");

        for (const bool with_conflict : {false, true}) {
            SCOPED_TRACE(with_conflict ? "a second name of one account" : "the same rows");
            if (with_conflict) {
                // Meets the key of u0's rows at 102 (converted before the interruption) and at
                // 106 (not yet) after them, with other values; and a second copy of u2's row at
                // 106, which holds nothing new.
                for (const std::int64_t ts : {102, 106}) {
                    rows.push_back({P::Int(ts), P::Text("u0alias"), P::Text("srv-b"), P::Float(9),
                                    null, null, null, null, null, null});
                }
                rows.push_back(rows[20]);
            }
            fill_old_table();
            const auto already = strand_after_104();
            take_log();
            auto finished = revision::upgrade(*engine, {"srv-a", 4});
            ASSERT_TRUE(finished) << finished.error().display();
            auto log = revision_log(core::log::Level::Debug);
            // The server converted what it could; the rest took the tool's way.
            EXPECT_TRUE(server_converted(log));
            std::erase_if(
                log, [](const test::LogRecord& r) { return r.level < core::log::Level::Info; });

            EXPECT_EQ(converted_values(), first_rows);
            EXPECT_EQ(unknown(log), unknown(first_log));
            EXPECT_EQ(kept_rows(log), with_conflict ? "2" : "none");
            const std::int64_t copy_found = with_conflict ? 1 : 0;
            EXPECT_EQ(log.back().field("already_converted"), std::to_string(already + copy_found));
            EXPECT_EQ(std::stoll(log.back().field("copied")) + already,
                      std::stoll(first_log.back().field("copied")));
            EXPECT_EQ(log.back().field("skipped"), first_log.back().field("skipped"));
            EXPECT_FALSE(tables().count("kel_stats2_history_gov_resume"));
            EXPECT_FALSE(tables().count("kel_stats2_history_gov_uids"));
            EXPECT_EQ(tables().count("kel_stats2_history_gov_48efb1674139"),
                      with_conflict ? 1u : 0u);
        }
    }
}

// Where the old table's definition rules out NULL keys, the server's copy does not look for
// them, and a resumed range that is not converted yet is counted from the insert alone: both
// must still end as the tool's first attempt does.
TEST_P(HistoryGov, AKeyDeclaredNotNullIsTakenAtItsWord) {
    typed_users();
    std::vector<Row> rows = typed_rows();
    if (kind() == core::DbKind::Sqlite) {
        // Text in number columns at 108, after the interruption: a range not converted yet
        // that holds a row only the tool converts.
        rows.push_back(junk_rows()[4]);
    }
    fill_typed_old_table(rows, true);
    take_log();
    ASSERT_TRUE(revision::upgrade(*engine, {"srv-a", 4, false}));
    const auto first_rows = converted_values();
    const auto first_log = revision_log();
    exec("CREATE TABLE first_attempt AS SELECT * FROM kel_stats2_history_gov");

    // The server's first copy, which takes the definition's word for the keys, ends alike.
    fill_typed_old_table(rows, true);
    take_log();
    ASSERT_TRUE(revision::upgrade(*engine, {"srv-a", 4}));
    EXPECT_EQ(converted_values(), first_rows);
    auto server_log = revision_log(core::log::Level::Debug);
    EXPECT_TRUE(server_converted(server_log));
    EXPECT_EQ(server_log.back().field("copied"), first_log.back().field("copied"));
    EXPECT_EQ(server_log.back().field("skipped"), first_log.back().field("skipped"));

    fill_typed_old_table(rows, true);
    const auto already = strand_after_104();
    take_log();
    auto finished = revision::upgrade(*engine, {"srv-a", 4});
    ASSERT_TRUE(finished) << finished.error().display();
    const auto log = revision_log();
    EXPECT_EQ(converted_values(), first_rows);
    EXPECT_EQ(log.back().field("already_converted"), std::to_string(already));
    EXPECT_EQ(std::stoll(log.back().field("copied")) + already,
              std::stoll(first_log.back().field("copied")));
    EXPECT_EQ(log.back().field("skipped"), first_log.back().field("skipped"));
    EXPECT_FALSE(tables().count("kel_stats2_history_gov_48efb1674139"));
}

// The server's copy of a first attempt against the tool's, on the same old tables: clean
// ones, ones holding rows the server leaves to the tool part-way, and ones where a second
// name of one account stops the copy with a duplicate key. Both must end alike: the same rows
// in place, the same error, the same warnings in the same order, the same counts. Where a range
// fails part-way through a page, the server's copy goes on from that page's first row, so that
// its progress records from there on are the tool's own, page by page.
TEST_P(HistoryGov, TheServersCopyEndsAsTheToolsDoes) {
    using P = SqlParam;
    typed_users();
    struct Case {
        const char* name;
        std::vector<Row> rows;
        bool server_throughout;  // no row left to the tool
        bool server_starts;      // the server copies at least the first ranges
    };
    const bool sqlite = kind() == core::DbKind::Sqlite;
    std::vector<Case> cases = {{"clean", typed_rows(), true, true}};
    {
        Case midway{"rows only the tool converts", typed_rows(), false,
                    kind() != core::DbKind::Mysql};
        if (sqlite) {
            // A text where a number belongs, in the middle; a text time stamp, last.
            const auto junk = junk_rows();
            midway.rows.push_back(junk[2]);
            midway.rows.push_back(junk[4]);
        } else {
            // A NULL time stamp: last in PostgreSQL's reading order, first in MySQL's, where
            // the tool then copies everything.
            midway.rows.push_back(junk_rows()[0]);
        }
        cases.push_back(midway);
        // A NULL name, which where a definition allows one leaves the whole copy to the tool;
        // on SQLite its range goes back to the tool.
        Case null_name{"a NULL user name", typed_rows(), false, sqlite};
        null_name.rows.push_back(junk_rows()[1]);
        cases.push_back(null_name);
        // Users without a uid whose first rows share a time stamp, stored against the reading
        // order: a later row of one first, then the names falling.
        Case shared{"unknown users met at one time stamp", typed_rows(), true, true};
        for (const auto& [ts, name, server] : {std::tuple{110, "mid", "srv-b"},
                                               {107, "zed", "srv-b"},
                                               {107, "mid", "srv-b"},
                                               {107, "amy", "srv-e"},
                                               {107, "amy", "srv-b"}}) {
            shared.rows.push_back({P::Int(ts), P::Text(name), P::Text(server), P::Float(1),
                                   P::Nothing(), P::Nothing(), P::Nothing(), P::Nothing(),
                                   P::Nothing(), P::Nothing()});
        }
        cases.push_back(shared);
        Case collision{"a second name of one account", typed_rows(), true, true};
        collision.rows.push_back({P::Int(106), P::Text("u0alias"), P::Text("srv-b"), P::Float(9),
                                  P::Nothing(), P::Nothing(), P::Nothing(), P::Nothing(),
                                  P::Nothing(), P::Nothing()});
        // Its range fails on the duplicate, and the tool meets it again.
        collision.server_throughout = false;
        cases.push_back(collision);
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Outcome {
            std::string error;
            std::vector<std::vector<std::string>> rows;
            std::vector<std::string> unknown;
            std::string copied, skipped;
            std::set<std::string> totals;         // of the progress records
            std::vector<std::uint64_t> progress;  // rows done at each progress record
            std::vector<std::pair<std::string, std::string>> counts;  // copied, skipped of each
            std::int64_t set_aside = -1;
            bool by_server = false;
        };
        const auto convert = [&](bool on_server) {
            fill_typed_old_table(c.rows);
            take_log();
            Outcome out;
            auto r = revision::upgrade(*engine, {"srv-a", 4, on_server});
            out.error = r ? "" : r.error().display();
            auto log = revision_log(core::log::Level::Debug);
            out.by_server = server_converted(log);
            out.rows = converted_values();
            out.unknown = unknown_pairs(log);
            for (const auto& record : log) {
                if (record.message == "history_gov migration (15fed017ca0b) complete") {
                    out.copied = record.field("copied");
                    out.skipped = record.field("skipped");
                }
                if (record.message == "history_gov migration (15fed017ca0b) progress") {
                    out.totals.insert(record.field("total"));
                    out.progress.push_back(std::stoull(record.field("copied")) +
                                           std::stoull(record.field("skipped")));
                    out.counts.emplace_back(record.field("copied"), record.field("skipped"));
                }
            }
            if (tables().count("kel_stats2_history_gov_48efb1674139")) {
                out.set_aside = count("kel_stats2_history_gov_48efb1674139");
            }
            return out;
        };
        const Outcome tool = convert(false);
        const Outcome server = convert(true);
        EXPECT_FALSE(tool.by_server);
        // The server's ranges: each closes with the time stamp of its page's last row (a page
        // being 4 rows), the other rows of that time stamp included. Rows whose time stamp is
        // no whole number are the tool's.
        std::map<std::int64_t, std::uint64_t> per_ts;
        for (const Row& row : c.rows) {
            if (const auto* ts = std::get_if<std::int64_t>(&row[0].value)) {
                ++per_ts[*ts];
            }
        }
        std::vector<std::uint64_t> ends;
        std::uint64_t done = 0, in_range = 0;
        for (const auto& [ts, rows] : per_ts) {
            done += rows;
            in_range += rows;
            if (in_range >= 4) {
                ends.push_back(done);
                in_range = 0;
            }
        }
        if (c.server_throughout) {
            EXPECT_EQ(server.progress, ends);
        } else {
            // The ranges the server copied, then the tool's records after the last of them:
            // a copy that went on from where the range failed, not from that page's first row,
            // reports at other rows than the tool, and with other counts.
            std::size_t by_ranges = 0;
            while (by_ranges < server.progress.size() && by_ranges < ends.size() &&
                   server.progress[by_ranges] == ends[by_ranges]) {
                ++by_ranges;
            }
            const std::uint64_t ranges_done = by_ranges == 0 ? 0 : ends[by_ranges - 1];
            std::vector<std::pair<std::string, std::string>> tool_after;
            for (std::size_t i = 0; i < tool.progress.size(); ++i) {
                if (tool.progress[i] > ranges_done) {
                    tool_after.push_back(tool.counts[i]);
                }
            }
            EXPECT_FALSE(tool_after.empty());
            EXPECT_EQ(std::vector(server.counts.begin() + static_cast<std::ptrdiff_t>(by_ranges),
                                  server.counts.end()),
                      tool_after)
                << "the server's records after its ranges up to row " << ranges_done;
        }
        EXPECT_EQ(server.by_server, c.server_starts);
        EXPECT_EQ(server.error, tool.error);
        EXPECT_EQ(server.rows, tool.rows);
        EXPECT_EQ(server.unknown, tool.unknown);
        EXPECT_EQ(server.copied, tool.copied);
        EXPECT_EQ(server.skipped, tool.skipped);
        EXPECT_EQ(server.totals, std::set<std::string>{std::to_string(c.rows.size())});
        EXPECT_EQ(tool.totals, server.totals);
        EXPECT_EQ(server.set_aside, tool.set_aside);
        if (std::string(c.name) == "a second name of one account") {
            EXPECT_NE(tool.error, "");
            EXPECT_GT(tool.rows.size(), 0u);
        } else {
            EXPECT_EQ(tool.error, "");
            EXPECT_FALSE(tables().count("kel_stats2_history_gov_uids"));
        }
    }
}

KELSTATS_ALL_BACKENDS(HistoryGov);

}  // namespace
}  // namespace kelstats::db::migrations
