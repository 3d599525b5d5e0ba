// --plan as an operator meets it, on each back end: what it says of a new, an old, a current
// and a drifted database, of a revision outside the chain, of a table and of the schema lock
// held by others, and of a damaged SQLite file; and that it leaves the database as it found it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/engine/engine.hpp"
#include "db/lock/galera_lease.hpp"
#include "db/lock/lock_mechanism.hpp"
#include "e2e/fault_support.hpp"
#include "e2e/old_database.hpp"
#include "e2e/sandbox.hpp"
#include "support/db_servers.hpp"
#include "support/schema_queries.hpp"

namespace kelstats::test {
namespace {

using core::DbKind;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr OldDatabase kOld{3000, 3};

class PlanInstallation {
  public:
    explicit PlanInstallation(DbKind kind) : kind_(kind), database_(kind) {
        if (kind == DbKind::Sqlite) {
            sandbox_.write_config("db_type=sqlite\n");
            sandbox_.bind(file().parent_path(), "/var/kel");
        } else {
            sandbox_.write_config(fmt::format("db_type={}\nconnect_string={}\n", db_type_text(kind),
                                              database_.config().connect_string));
        }
    }

    std::filesystem::path file() const { return database_.config().sqlite_db_path; }
    const core::Config& config() const { return database_.config(); }
    RunResult run(const std::vector<std::string>& args, RunOptions opts = {}) const {
        return sandbox_.run(args, std::move(opts));
    }
    std::string query(std::string_view sql) const {
        return kind_ == DbKind::Sqlite ? sqlite_query(file(), sql) : database_.admin_query(sql);
    }
    void expect_warnings(std::initializer_list<std::string_view> texts) {
        sandbox_.expect_warnings(texts);
    }

    // Every table with its row count and every index: what a plan must leave as it was.
    std::string contents() const {
        if (kind_ == DbKind::Sqlite && !std::filesystem::exists(file())) {
            return "no file";
        }
        std::string text = query(tables_sql(kind_)) + query(indexes_sql(kind_));
        for (const std::string& table : split_lines(query(tables_sql(kind_)))) {
            text += table + "=" + query(fmt::format("SELECT COUNT(*) FROM {};", table));
        }
        return text;
    }

  private:
    DbKind kind_;
    TestDatabase database_;
    Sandbox sandbox_;
};

// The line of the plan whose label is `label`, without the label.
std::string section(const std::string& out, std::string_view label) {
    for (const std::string& line : split_lines(out)) {
        if (line.starts_with(label) && line.size() > 14) {
            return line.substr(14);
        }
    }
    return "(no " + std::string(label) + " line)";
}

class Plans : public ::testing::TestWithParam<DbKind> {
  protected:
    void SetUp() override {
        KELSTATS_REQUIRE_AVAILABLE(unless_root("needs root for private mount namespaces"));
        KELSTATS_REQUIRE_SERVER(GetParam());
    }
};

// A plan that looked changed nothing; its status says whether a default run has work.
void expect_plan(const PlanInstallation& db, int status, const std::vector<std::string>& has,
                 const RunOptions& opts = {}) {
    const std::string before = db.contents();
    const RunResult r = db.run({"--plan"}, opts);
    EXPECT_EQ(r.status, status) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string& text : has) {
        EXPECT_THAT(r.out, HasSubstr(text));
    }
    EXPECT_EQ(db.contents(), before);
}

TEST_P(Plans, SaysWhatADefaultRunWouldDoAndChangesNothing) {
    PlanInstallation fresh(GetParam());
    // New: everything is built; on SQLite not even the file is made.
    expect_plan(fresh, 3,
                {"Revision      none: the database is built new and recorded at 54d3ae3043dd",
                 "create table with 4 indexes\n       table     kel_stats2_incident",
                 "Result        a default run would change the database"});
    ASSERT_EQ(fresh.run({}).status, 0);
    expect_plan(fresh, 0,
                {"Revision      54d3ae3043dd, this version's head", "Steps         none",
                 "Schema drift  none", "Result        a default run would change nothing"});

    PlanInstallation old(GetParam());
    old.query(old_database_sql(GetParam(), kOld));
    old.expect_warnings({kUser0HasNoUid});
    expect_plan(old, 3,
                {"Revision      48efb1674139, behind this version's head 54d3ae3043dd",
                 "[15fed017ca0b] convert the governor history from user names to uids\n"
                 "       table     kel_stats2_history_gov\n"
                 "       rows      3000\n",
                 "duration  about 0.0 s (estimate)",
                 "[15fed017ca0b] drop the old governor history once copied",
                 "[54d3ae3043dd] add column snapshot_count", "held by   nobody now",
                 "Schema lock   free ("});
    // After the run nothing is left to do; what the old versions never made and no run adds
    // is drift.
    ASSERT_EQ(old.run({}).status, 0);
    expect_plan(old, 0,
                {"Steps         none",
                 "      kel_stats2_history: index ix_kel_stats2_history_created is missing\n",
                 "Result        a default run would change nothing"});
}

TEST_P(Plans, OptionsBesideThePlanAddTheirStepsAndWriteNothing) {
    PlanInstallation db(GetParam());
    ASSERT_EQ(db.run({}).status, 0);
    db.query("DROP TABLE kel_stats2_servers;");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string_view step;
    } cases[] = {
        {{"--plan", "--create-missing-tables"},
         3,
         "create table\n       table     kel_stats2_servers"},
        {{"--plan", "--recreate"}, 3, "drop table (--recreate)\n       table     kel_stats2_user"},
        {{"--plan", "--validate"}, 0, "Steps         none"},
        {{"--plan", "--update-serverid-auto"}, 3, "move every statistics row"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const std::string before = db.contents();
        const RunResult r = db.run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.step));
        EXPECT_EQ(db.contents(), before);
    }
    // --print-sql wins over it as over every mode.
    const RunResult printed = db.run({"--plan", "--print-sql"});
    EXPECT_EQ(printed.status, 0);
    EXPECT_THAT(printed.out, HasSubstr("CREATE TABLE"));
    EXPECT_THAT(printed.out, Not(HasSubstr("Schema lock")));
}

TEST_P(Plans, DriftAndARevisionOutsideTheChainAreSaid) {
    PlanInstallation db(GetParam());
    ASSERT_EQ(db.run({}).status, 0);
    db.query("DROP INDEX ix_kel_stats2_user_uid" +
             std::string(GetParam() == DbKind::Mysql ? " ON kel_stats2_user;" : ";"));
    db.query("ALTER TABLE kel_stats2_servers ADD COLUMN colour VARCHAR(32);");
    db.query("UPDATE alembic_version SET version_num = '9f9f9f9f9f9f';");
    // Drift is not work a default run does: the status stays 0.
    expect_plan(
        db, 0,
        {"Revision      9f9f9f9f9f9f, unknown to this version (head 54d3ae3043dd): a "
         "newer version may have upgraded the database; no revision is applied",
         "      kel_stats2_servers: column colour (VARCHAR(32)) is not in the catalogue\n",
         "      kel_stats2_user: index ix_kel_stats2_user_uid is missing\n", "Steps         none"});
    // A composite index lost is work: the run builds it again, on a table of known size.
    db.query("DROP INDEX ix_kel_stats2_history_gov_server_ts" +
             std::string(GetParam() == DbKind::Mysql ? " ON kel_stats2_history_gov;" : ";"));
    expect_plan(db, 3,
                {"build index ix_kel_stats2_history_gov_server_ts\n"
                 "       table     kel_stats2_history_gov\n"
                 "       rows      0\n"});
}

// Another client in a transaction on the governor history, and another run holding the schema
// lock: both are named, and the plan neither waits for nor takes anything of theirs.
TEST_P(Plans, NamesWhoHoldsATableAndTheSchemaLock) {
    PlanInstallation db(GetParam());
    db.query(old_database_sql(GetParam(), kOld));
    db.expect_warnings({kUser0HasNoUid});
    auto other = db::Engine::connect(db.config());
    ASSERT_TRUE(other) << other.error().display();
    ASSERT_TRUE((*other)->execute("BEGIN"));
    ASSERT_TRUE((*other)->fetch_rows("SELECT ts FROM kel_stats2_history_gov LIMIT 1"));
    auto run = db::Engine::connect(db.config());
    ASSERT_TRUE(run) << run.error().display();
    auto lock = (*run)->backend().schema_lock(**run, db.config(), db::lock::LeaseTiming{});
    ASSERT_TRUE(lock) << lock.error().display();
    ASSERT_EQ((*lock)->try_take(), true);

    const RunResult r = db.run({"--plan"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_THAT(section(r.out, "Schema lock"), HasSubstr("held by another run: "));
    const std::string after_conversion = r.out.substr(r.out.find("convert the governor history"));
    const std::string held = after_conversion.substr(after_conversion.find("held by"));
    EXPECT_THAT(held.substr(0, held.find('\n')), Not(HasSubstr("nobody now")));

    // Once both are let go, the plan says so: it held nothing of theirs meanwhile.
    ASSERT_TRUE((*lock)->release());
    ASSERT_TRUE((*other)->execute("ROLLBACK"));
    const RunResult free = db.run({"--plan"});
    EXPECT_THAT(section(free.out, "Schema lock"), HasSubstr("free ("));
    EXPECT_THAT(free.out, Not(HasSubstr("held by another run")));
}

// Another client that lets every reader through but no writer: a plan that took any lock a
// change takes (a write lock, a table lock, a write transaction on the file) would wait for it
// (SQLite: and fail once its busy timeout ran out); one that only reads ends as usual.
std::vector<std::string> writers_shut_out(DbKind kind) {
    switch (kind) {
        case DbKind::Sqlite:
            return {"BEGIN IMMEDIATE"};
        case DbKind::Mysql:
            return {
                "LOCK TABLES kel_stats2_history_gov READ, alembic_version READ, "
                "kel_stats2_history READ, kel_stats2_incident READ"};
        case DbKind::Postgresql:
            return {"BEGIN",
                    "LOCK TABLE kel_stats2_history_gov, alembic_version, kel_stats2_history, "
                    "kel_stats2_incident IN EXCLUSIVE MODE"};
    }
    return {};
}

TEST_P(Plans, ReadsPastAClientThatShutsOutEveryWriter) {
    PlanInstallation db(GetParam());
    db.query(old_database_sql(GetParam(), kOld));
    db.expect_warnings({kUser0HasNoUid});
    auto other = db::Engine::connect(db.config());
    ASSERT_TRUE(other) << other.error().display();
    for (const std::string& sql : writers_shut_out(GetParam())) {
        ASSERT_TRUE((*other)->execute(sql)) << sql;
    }
    expect_plan(db, 3, {"convert the governor history", "a default run would change"});
    ASSERT_TRUE((*other)->execute(GetParam() == DbKind::Mysql ? "UNLOCK TABLES" : "ROLLBACK"));
}

// The conversion's estimate is scaled from a timed read of the whole small table; a governor
// history the read cannot take (a column missing) leaves the fixed rate, said with why, and
// the rest of the plan as it was.
TEST_P(Plans, TheConversionsEstimateComesFromATimedReadOrTheFixedRate) {
    PlanInstallation db(GetParam());
    db.query(old_database_sql(GetParam(), kOld));
    db.expect_warnings({kUser0HasNoUid});
    expect_plan(db, 3, {"duration  about ", "from      a timed read of 3000 rows, "});

    db.query("ALTER TABLE kel_stats2_history_gov DROP COLUMN cause_of_restrict;");
    const RunResult r = db.run({"--plan"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("       rows      3000\n       duration  about 0.0 s (estimate)\n"
                                 "       from      this back end's fixed rate (no sample read: "));
    EXPECT_THAT(section(r.out, "Schema lock"), HasSubstr("free ("));
}

INSTANTIATE_TEST_SUITE_P(BackEnds, Plans, ::testing::ValuesIn(core::ALL_DB_KINDS),
                         [](const auto& info) {
                             return std::string(core::db_kind_name(info.param));
                         });

// A page of a table overwritten with garbage: the default run and --validate pass such a file;
// the plan's check of the file does not, and says it on standard error with status 1.
TEST(PlanSqliteFile, ADamagedPageFailsTheFileCheck) {
    KELSTATS_REQUIRE_AVAILABLE(unless_root("needs root for private mount namespaces"));
    PlanInstallation db(DbKind::Sqlite);
    ASSERT_EQ(db.run({}).status, 0);
    std::string rows = "BEGIN;";
    for (int i = 0; i < 4000; ++i) {
        rows += fmt::format(
            "INSERT INTO kel_stats2_history (id, created, server_id, cpu) VALUES ({}, {}, "
            "'localhost', {});",
            i, 1700000000 + i, i);
    }
    db.query(rows + "COMMIT;");
    const auto pages = std::filesystem::file_size(db.file()) / 4096;
    ASSERT_GT(pages, 20u);
    {
        std::fstream f(db.file(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(pages / 2 * 4096));
        const std::string garbage(4096, '\x5a');
        f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    const RunResult r = db.run({"--plan"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(section(r.out, "File check"), HasSubstr("FAILED, "));
    EXPECT_THAT(r.err, HasSubstr("Error: The database file failed its check: "));
}

}  // namespace
}  // namespace kelstats::test
