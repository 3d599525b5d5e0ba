// What a run tells the tools that read its output: under KELSTATS_LOG_FORMAT=json every line
// is one JSON record and the last says how the run ended (checked against the shape the tests
// keep in support/outcome_schema.hpp), and a database at a revision this version does not
// know is said once and left as it is. On each back end, through the binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/engine/engine.hpp"
#include "db/lock/galera_lease.hpp"
#include "db/lock/lock_mechanism.hpp"
#include "e2e/fault_support.hpp"
#include "e2e/old_database.hpp"
#include "e2e/sandbox.hpp"
#include "support/db_servers.hpp"
#include "support/outcome_schema.hpp"
#include "support/schema_queries.hpp"

namespace kelstats::test {
namespace {

using core::DbKind;
using nlohmann::json;
using Args = std::vector<std::string>;

// The revision a finished run must record. It has to move along with the newest revision the
// binary knows, or nearly every test here fails.
constexpr std::string_view kHead = "54d3ae3043dd";
// Stands for a revision the binary has no entry for, so it must never become the identifier of a
// real one.
constexpr std::string_view kNewer = "9f9f9f9f9f9f";
// Set by run_json() alone. Tests that call sandbox_.run() directly get the text form, which
// log_entries() splits into "LEVEL message" entries.
const std::string kJson = "KELSTATS_LOG_FORMAT=json";

// GoogleTest builds a new fixture for each test and back end, so every test starts with its own
// sandbox and no schema, and has to build or load one before it queries tables.
class Outcome : public ::testing::TestWithParam<DbKind> {
  protected:
    void SetUp() override {
        KELSTATS_REQUIRE_AVAILABLE(unless_root("needs root for private mount namespaces"));
        KELSTATS_REQUIRE_SERVER(GetParam());
        // SQLite needs no server: database_ stays empty, and query() takes that as the sign to
        // open the sandbox's own file instead.
        if (GetParam() == DbKind::Sqlite) {
            sandbox_.write_config("db_type=sqlite\n");
            return;
        }
        database_.emplace(GetParam());
        sandbox_.write_config(fmt::format("db_type={}\nconnect_string={}\n",
                                          db_type_text(GetParam()),
                                          database_->config().connect_string));
    }

    std::string query(std::string_view sql) const {
        return database_ ? database_->admin_query(sql)
                         : sqlite_query(sandbox_.var_kel_dir() / "kelstats2.db", sql);
    }

    // What a run could change: the tables, indexes, recorded revision and rows of each table.
    std::string snapshot() const {
        // alembic_version has to exist by now, so take a snapshot only after a build or after
        // loading the old database.
        std::string all = query(tables_sql(GetParam())) + query(indexes_sql(GetParam())) +
                          query("SELECT version_num FROM alembic_version;");
        // Adds "table=count" for each table, so a row gained or lost changes the text even where
        // the tables and indexes stay the same. Rows are counted, not read.
        for (const std::string& table : split_lines(query(tables_sql(GetParam())))) {
            all += table + "=" + query(fmt::format("SELECT COUNT(*) FROM {};", table));
        }
        return all;
    }

    // A run under the switch: every line of its standard output must be a JSON record, and the
    // last the outcome record; yields that record's fields. The identifier flows print the
    // identifier, a result and no record, on a line of its own.
    json run_json(const Args& args, int status, std::vector<std::string_view> warnings = {}) {
        static const std::regex printed_id("[0-9a-f]{8}-[0-9a-f]");
        warnings.push_back("Run outcome");  // a failed run's is at ERROR
        const RunResult r = sandbox_.run(args, {.env = {kJson}, .expected_warnings = warnings});
        EXPECT_EQ(r.status, status) << r.err;
        const std::vector<std::string> lines = split_lines(r.out);
        // ASSERT macros return no value and so cannot be used in a function that yields json.
        // Hence this explicit return, which also keeps lines.back() below from being called on an
        // empty vector.
        if (lines.empty()) {
            ADD_FAILURE() << "no output";
            return json::object();
        }
        json last;
        // Forgets the previous run, so that positions counted from the end, such as size() - 2 for
        // a plan, belong to this run alone.
        records_.clear();
        for (const std::string& line : lines) {
            if (std::regex_match(line, printed_id)) {
                continue;
            }
            // With exceptions turned off, a malformed line gives a discarded value instead of
            // throwing, so the check below can name the line and the loop goes on to the rest.
            // After the loop `last` holds the final record, the one that must be the outcome.
            last = json::parse(line, nullptr, false);
            EXPECT_FALSE(last.is_discarded()) << "not a JSON record: " << line;
            records_.push_back(last);
        }
        EXPECT_THAT(outcome_problems(last), ::testing::IsEmpty()) << lines.back();
        EXPECT_EQ(last["message"], "Run outcome");
        EXPECT_EQ(last["origin"], "kel_create_db");
        EXPECT_EQ(last["level"], last["fields"]["outcome"] == "failed" ? "ERROR" : "INFO");
        return last["fields"];
    }

    Sandbox sandbox_;
    std::optional<TestDatabase> database_;
    std::vector<json> records_;  // the last run_json's, in order
};

// Compared as a whole object: a step with a further key, or with another object, is not equal to
// it. The order of the keys does not matter.
json step(std::string_view action, std::string_view object) {
    return json{{"action", action}, {"object", object}};
}

TEST_P(Outcome, EachRunEndsWithItsOutcomeChangedUnchangedOrFailed) {
    // The runs in this test build on each other: each expectation depends on the state the run
    // before it left, so they cannot be reordered.
    const json built = run_json({}, 0);
    EXPECT_EQ(built["outcome"], "changed");
    EXPECT_EQ(built["mode"], "default");
    EXPECT_TRUE(built["revision_before"].is_null());
    EXPECT_EQ(built["revision_after"], kHead);
    // Comparing the whole array also shows that no single revision or index is listed as a step of
    // its own when a new database is built.
    EXPECT_EQ(built["steps"], json::array({step("build_database", kHead)}));
    EXPECT_TRUE(built["error"].is_null());

    for (const Args& args : {Args{}, Args{"--validate"}, Args{"--create-missing-tables"}}) {
        const json again = run_json(args, 0);
        EXPECT_EQ(again["outcome"], "unchanged") << args.size();
        EXPECT_EQ(again["revision_before"], kHead);
        EXPECT_EQ(again["revision_after"], kHead);
        EXPECT_EQ(again["steps"], json::array());
        EXPECT_EQ(again["revision_known"], true);
    }

    // The identifier flow moves the rows from the placeholder to a new identifier.
    const json moved = run_json({"--update-serverid-auto"}, 0);
    EXPECT_EQ(moved["outcome"], "changed");
    EXPECT_EQ(moved["mode"], "update_serverid_auto");
    EXPECT_EQ(moved["options"], json::array({"--update-serverid-auto"}));
    EXPECT_EQ(moved["steps"], json::array({step("move_server_id", "")}));
    // The rows already carry the new identifier, so a second run finds nothing to move.
    EXPECT_EQ(run_json({"--update-serverid-auto"}, 0)["outcome"], "unchanged");

    // Makes --validate fail on a table it checks. The --recreate run further down then starts from
    // this incomplete database and must still succeed.
    query("DROP TABLE kel_stats2_user;");
    const json failed = run_json({"--validate"}, 1);
    EXPECT_EQ(failed["outcome"], "failed");
    EXPECT_EQ(failed["exit_status"], 1);
    // The extra parentheses keep the commas inside the braces from being taken as separate macro
    // arguments.
    EXPECT_EQ(failed["error"],
              (json{{"message", "Database validation failed"},
                    {"causes", json::array({"Table 'kel_stats2_user' does not exist"})}}));

    const json recreated = run_json({"--recreate"}, 0, {"Recreating database tables"});
    EXPECT_EQ(recreated["outcome"], "changed");
    EXPECT_EQ(recreated["steps"].front(), step("drop_table", "kel_stats2_history"));
    EXPECT_EQ(recreated["steps"].back(), step("build_database", kHead));
}

TEST_P(Outcome, AnUpgradeCountsTheRowsItConvertedAndSkipped) {
    const OldDatabase old{40, 4};
    query(old_database_sql(GetParam(), old));
    // substr(5) cuts off "WARN ", leaving the text from "Can't obtain uid" on; a JSON record
    // carries its level in a field of its own.
    const json upgraded = run_json({}, 0, {kUser0HasNoUid.substr(5)});
    EXPECT_EQ(upgraded["outcome"], "changed");
    EXPECT_EQ(upgraded["revision_before"], "48efb1674139");
    EXPECT_EQ(upgraded["revision_after"], kHead);
    const json steps = upgraded["steps"];
    // Searched for anywhere in the list, since other steps may come before and after it.
    EXPECT_NE(std::find(steps.begin(), steps.end(), step("apply_revision", "15fed017ca0b")),
              steps.end())
        << steps.dump();
    // Indexes are added once the revisions are applied, so one of them closes the list. Only the
    // action is compared, which leaves open which index comes last.
    EXPECT_EQ(steps.back()["action"], "create_index") << steps.dump();
    // With 40 rows over 4 users, 40 / 4 = 10 belong to user0 and are skipped, and the other 30 are
    // converted.
    EXPECT_EQ(upgraded["rows_converted"], old.copyable());
    EXPECT_EQ(upgraded["rows_skipped"], old.rows / old.users);
}

TEST_P(Outcome, AFailureToConnectIsAFailedOutcome) {
    if (GetParam() == DbKind::Sqlite) {
        // Replaces the configuration written by SetUp() with one that cannot be opened: a
        // directory that does not exist here, an altered connect string for the servers.
        sandbox_.write_config("db_type=sqlite\ndb_path=/nonexistent/dir/kelstats2.db\n");
    } else {
        sandbox_.write_config(fmt::format("db_type={}\nconnect_string={}\n",
                                          db_type_text(GetParam()),
                                          database_->config().connect_string + "_missing"));
    }
    // The fragments leave out the first letter of "connect" and "database", so they fit either
    // capitalisation.
    const json failed = run_json({}, 1, {"Failed to", "onnect", "atabase"});
    EXPECT_EQ(failed["outcome"], "failed");
    EXPECT_EQ(failed["error"]["message"], "Failed to connect to database");
    // Only the presence of a cause is checked, as its wording depends on the back end.
    EXPECT_FALSE(failed["error"]["causes"].empty());
    EXPECT_TRUE(failed["revision_after"].is_null());
}

// A newer version ran first: one warning naming the revision, and the database as it was.
TEST_P(Outcome, ARevisionThisVersionDoesNotKnowIsSaidAndLeftAsItIs) {
    ASSERT_EQ(sandbox_.run({}).status, 0);
    query(fmt::format("UPDATE alembic_version SET version_num = '{}';", kNewer));
    const std::string before = snapshot();
    // Each mode runs twice, first in text form to read the warning's wording, then as JSON to read
    // the outcome. The snapshot is compared after both, so neither run may touch the database.
    for (const Args& args : {Args{}, Args{"--validate"}}) {
        const RunResult r = sandbox_.run(args, {.expected_warnings = {kNewer}});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> warnings;
        for (const std::string& entry : log_entries(r.out)) {
            if (entry.starts_with("WARN ") || entry.starts_with("ERROR ")) {
                warnings.push_back(entry);
            }
        }
        // Stops here unless there is exactly one entry, as the lines below read warnings[0].
        ASSERT_EQ(warnings.size(), 1U) << r.out;
        EXPECT_THAT(warnings[0], ::testing::HasSubstr(fmt::format("revision {}", kNewer)));
        EXPECT_THAT(warnings[0],
                    ::testing::HasSubstr("a newer version of kel-create-db may have upgraded"));
        EXPECT_THAT(warnings[0], ::testing::HasSubstr("Nothing is changed"));
        EXPECT_EQ(snapshot(), before) << args.size();

        const json said = run_json(args, 0, {kNewer});
        EXPECT_EQ(said["outcome"], "unchanged");
        EXPECT_EQ(said["revision_known"], false);
        EXPECT_EQ(said["revision_before"], kNewer);
        EXPECT_EQ(said["revision_after"], kNewer);
        EXPECT_EQ(snapshot(), before) << args.size();
    }
}

// A run that found another holding the schema lock tells how long it waited for it.
TEST_P(Outcome, TheTimeWaitedForAnotherRunsLockIsTold) {
    ASSERT_EQ(sandbox_.run({}).status, 0);
    // Gives the run something to restore. On a complete database at the head it would end
    // "unchanged", as the first test shows.
    query("DROP TABLE kel_stats2_bursting_events;");
    core::Config config;
    // The test connects by itself, past the binary, so the configuration must lead to the same
    // database the sandboxed run will open.
    if (GetParam() == DbKind::Sqlite) {
        config.db_type = DbKind::Sqlite;
        config.sqlite_db_path = (sandbox_.var_kel_dir() / "kelstats2.db").string();
    } else {
        config = database_->config();
    }
    auto other = db::Engine::connect(config);
    ASSERT_TRUE(other) << other.error().display();
    auto lock = (*other)->backend().schema_lock(**other, config, db::lock::LeaseTiming{});
    ASSERT_TRUE(lock) << lock.error().display();
    // The lock has to be held before the run starts, or there would be nothing to wait for.
    ASSERT_EQ((*lock)->try_take(), true);
    // run_json() blocks this thread until the run ends, so the release has to come from another.
    // The thread uses `lock` by reference and must be joined before that goes out of scope; an
    // ASSERT placed between here and join() could return early and end the program on a joinable
    // thread.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_TRUE((*lock)->release());
    });
    const json waited = run_json({}, 0, {});
    release.join();
    EXPECT_EQ(waited["outcome"], "changed");
    // The lock is released 1.5 s after the thread starts, but the run needs part of that to reach
    // the lock, so 1.0 leaves half a second for starting up. The upper bound would also catch a
    // value given in milliseconds: 1500 is not below 60.
    EXPECT_GE(waited["schema_lock_wait_seconds"].get<double>(), 1.0) << waited.dump();
    EXPECT_LT(waited["schema_lock_wait_seconds"].get<double>(), 60.0) << waited.dump();
}

// --plan under the switch: the plan is one record before the outcome; a plan that finds work
// ends 3, and its outcome is "unchanged", for the plan changes nothing.
TEST_P(Outcome, APlanIsOneRecordBeforeAnUnchangedOutcome) {
    const OldDatabase old{40, 4};
    query(old_database_sql(GetParam(), old));
    const std::string before = snapshot();
    const json planned = run_json({"--plan"}, 3);
    EXPECT_EQ(planned["outcome"], "unchanged");
    EXPECT_EQ(planned["mode"], "plan");
    EXPECT_EQ(planned["exit_status"], 3);
    EXPECT_EQ(planned["steps"], json::array());
    EXPECT_EQ(snapshot(), before);

    // Guards the index below: with fewer than two records, size() - 2 would wrap around or point
    // at the outcome's predecessor that is not there.
    ASSERT_GE(records_.size(), 2U);
    // `record`, `plan` and `steps` refer into records_, which the next run_json() clears, so none
    // of them may be used after that call.
    const json& record = records_[records_.size() - 2];
    ASSERT_EQ(record["message"], "Plan") << record.dump();
    const json& plan = record["fields"];
    EXPECT_EQ(plan["revision_recorded"], "48efb1674139");
    EXPECT_EQ(plan["standing"], "behind");
    EXPECT_EQ(plan["work"], true);
    EXPECT_TRUE(plan["schema_lock_held_by"].is_null());
    // Compares two truth values, so it checks both directions: the field is filled in on SQLite
    // and null on the servers.
    EXPECT_EQ(plan["file_check"].is_null(), GetParam() != DbKind::Sqlite);
    const json& steps = plan["steps"];
    // More than one step may name this table or revision; the conversion is the one that also
    // gives a number of rows. A const json must not be indexed with an absent key, so steps need
    // these keys even where the value is null.
    const auto conversion = std::find_if(steps.begin(), steps.end(), [](const json& s) {
        return s["table"] == "kel_stats2_history_gov" && s["revision"] == "15fed017ca0b" &&
               s["rows"].is_number();
    });
    ASSERT_NE(conversion, steps.end()) << steps.dump();
    // The plan counts all 40 rows, including the 10 of user0 that the conversion will read but
    // skip.
    EXPECT_EQ((*conversion)["rows"], old.rows);
    EXPECT_EQ((*conversion)["rows_estimated"], false);
    EXPECT_TRUE((*conversion)["estimated_seconds"].is_number());

    // The real upgrade, after which the same --plan must find no work and end 0 instead of 3.
    ASSERT_EQ(sandbox_.run({}, {.expected_warnings = {kUser0HasNoUid.substr(5)}}).status, 0);
    const json current = run_json({"--plan"}, 0);
    EXPECT_EQ(current["outcome"], "unchanged");
    EXPECT_EQ(records_[records_.size() - 2]["fields"]["standing"], "at_head");
    EXPECT_EQ(records_[records_.size() - 2]["fields"]["steps"], json::array());
}

INSTANTIATE_TEST_SUITE_P(BackEnds, Outcome, ::testing::ValuesIn(core::ALL_DB_KINDS),
                         [](const auto& info) {
                             // Becomes part of the test's name, so it has to be unique for each
                             // back end and made of characters GoogleTest accepts there.
                             return std::string(core::db_kind_name(info.param));
                         });

}  // namespace
}  // namespace kelstats::test
