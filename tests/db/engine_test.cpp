// The engine against the three real back ends: one suite, run once per back end.
#include "db/engine/engine.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/log.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/server_ids.hpp"
#include "support/db_servers.hpp"
#include "support/log_capture.hpp"

namespace kelstats::db {
namespace {

using core::DbKind;
using ::testing::HasSubstr;

using test::LogCapture;

// Runs the same engine checks on each kind of back end, with the kind as the test parameter. The
// fixture sets up a test database, connects an engine to it and offers short helpers, while each
// test creates its own tables and builds its SQL with the engine's own placeholders. Two derived
// fixtures build on it: one fills the catalogue's tables to check renaming a server identifier,
// the other checks bulk inserts and chunked reads. Errors come back as values, so most tests check
// both the result and what the database holds afterwards.
class EngineTest : public ::testing::TestWithParam<DbKind> {
  protected:
    void SetUp() override {
        // The database is created first because its config is what the engine connects with. A
        // fatal failure or a skip in here keeps GoogleTest from running the test body, so the
        // bodies may use the engine without checking it.
        KELSTATS_REQUIRE_SERVER(GetParam());
        database.emplace(GetParam());
        auto opened = Engine::connect(database->config());
        ASSERT_TRUE(opened) << opened.error().display();
        engine = *opened;
    }

    DbKind kind() const { return GetParam(); }
    // Positions count from one. Pasting the engine's own marker into the SQL lets one test text
    // serve every back end.
    std::string p(int n) const { return engine->placeholder(n); }

    // ASSERT_TRUE returns from this helper only, not from the test that called it. After a failed
    // statement the test carries on, already marked as failed.
    void exec(const std::string& sql) {
        auto r = engine->execute(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().display();
    }

    std::int64_t count(const std::string& table) {
        auto n = engine->fetch_i64("SELECT COUNT(*) FROM " + table);
        EXPECT_TRUE(n) << (n ? "" : n.error().display());
        // No COUNT(*) can give -1, so a caller comparing the result with an expected count fails
        // as well, even when it expects zero.
        return n.value_or(-1);
    }

    // Members are destroyed in reverse order, so the fixture lets go of its engine before the
    // database it is connected to is destroyed. Keep this declared above the engine.
    std::optional<test::TestDatabase> database;
    std::shared_ptr<Engine> engine;
};

TEST_P(EngineTest, ParametersAreBoundAndRowsReadBackAsText) {
    EXPECT_EQ(engine->kind(), kind());
    exec("CREATE TABLE t (id INTEGER NOT NULL, f " +
         std::string(migrations::float_column_type(kind())) + ", s VARCHAR(64), n BIGINT)");
    const std::string insert = "INSERT INTO t (id, f, s, n) VALUES (" + p(1) + ", " + p(2) + ", " +
                               p(3) + ", " + p(4) + ")";
    // The same statement with a Null where a Float was, and back: each binding must keep its
    // own type.
    const std::vector<std::vector<SqlParam>> rows = {
        {SqlParam::Int(1), SqlParam::Nothing(), SqlParam::Text("it's; DROP TABLE t; --"),
         SqlParam::Int(-7)},
        {SqlParam::Int(2), SqlParam::Float(2.5), SqlParam::Text(""), SqlParam::Nothing()},
        {SqlParam::Int(3), SqlParam::Float(3.0), SqlParam::Text("\xC3\xA9t\xC3\xA9"),
         SqlParam::Int(9007199254740993)},
    };
    // The three rows share one SQL text while Null moves from f to n. The last n,
    // 9007199254740993, is 2^53 + 1, which a double cannot hold: a detour through one would read
    // back as 9007199254740992.
    for (const auto& params : rows) {
        auto affected = engine->execute_with_params(insert, params);
        ASSERT_TRUE(affected) << affected.error().display();
        EXPECT_EQ(*affected, 1u);
    }
    auto fetched = engine->fetch_rows("SELECT id, f AS ff, s, n FROM t ORDER BY id");
    ASSERT_TRUE(fetched) << fetched.error().display();
    // A null reads back as the text "NULL", while the empty string stays empty, so the two remain
    // distinct. A whole float loses its fraction (3.0 gives "3"), and the alias ff, not the column
    // name f, labels the value.
    const std::vector<TextRow> expected = {
        {{"id", "1"}, {"ff", "NULL"}, {"s", "it's; DROP TABLE t; --"}, {"n", "-7"}},
        {{"id", "2"}, {"ff", "2.5"}, {"s", ""}, {"n", "NULL"}},
        {{"id", "3"}, {"ff", "3"}, {"s", "\xC3\xA9t\xC3\xA9"}, {"n", "9007199254740993"}},
    };
    EXPECT_EQ(*fetched, expected);

    // The name refers to the bound value 2, not to a number of parameters. With id > 2 only the
    // third row is left.
    const SqlParam two[] = {SqlParam::Int(2)};
    auto selected = engine->fetch_rows("SELECT s FROM t WHERE id > " + p(1) + " ORDER BY id", two);
    ASSERT_TRUE(selected);
    EXPECT_EQ(*selected, (std::vector<TextRow>{{{"s", "\xC3\xA9t\xC3\xA9"}}}));

    auto first = engine->fetch_first_row("SELECT id FROM t ORDER BY id DESC");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (TextRow{{"id", "3"}}));
    // Finding no row is a success that holds nullopt. An error is kept for statements that fail.
    auto none = engine->fetch_first_row("SELECT id FROM t WHERE id > 100");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);

    // Row 1 goes from -7 to 0 and row 2 from NULL to 0. Both really change, so the count is 2
    // whether a back end counts the rows it matched or those it altered.
    auto updated = engine->execute("UPDATE t SET n = 0 WHERE id < 3");
    ASSERT_TRUE(updated);
    EXPECT_EQ(*updated, 2u);
}

TEST_P(EngineTest, SingleValueReadings) {
    exec("CREATE TABLE alembic_version (version_num VARCHAR(32) NOT NULL)");
    EXPECT_EQ(count("alembic_version"), 0);

    // For the optional reading an empty table is an ordinary answer, unlike fetch_i64 below, which
    // turns a missing row into an error.
    auto empty = engine->fetch_optional_text("SELECT version_num FROM alembic_version LIMIT 1");
    ASSERT_TRUE(empty) << empty.error().display();
    EXPECT_EQ(*empty, std::nullopt);
    exec("INSERT INTO alembic_version (version_num) VALUES ('54d3ae3043dd')");
    auto version = engine->fetch_optional_text("SELECT version_num FROM alembic_version LIMIT 1");
    ASSERT_TRUE(version) << version.error().display();
    EXPECT_EQ(*version, std::optional<std::string>("54d3ae3043dd"));

    // A plain COUNT(*) would still yield one row holding 0. Grouping an empty selection yields no
    // groups and so no row at all, which is the case wanted here.
    auto no_row =
        engine->fetch_i64("SELECT COUNT(*) FROM alembic_version WHERE 1 = 0 GROUP BY version_num");
    ASSERT_FALSE(no_row);
    EXPECT_EQ(no_row.error().kind(), core::ErrorKind::Database);
    EXPECT_EQ(no_row.error().text(), NO_ROWS_TEXT);

    // The table holds a row by now, so the first two failures come from the value's type: text is
    // not parsed into an integer, and an integer is not turned into text. The third comes from the
    // missing table.
    EXPECT_FALSE(engine->fetch_i64("SELECT version_num FROM alembic_version"));
    EXPECT_FALSE(engine->fetch_optional_text("SELECT COUNT(*) FROM alembic_version"));
    EXPECT_FALSE(engine->fetch_i64("SELECT COUNT(*) FROM no_such_table"));
}

TEST_P(EngineTest, FailedStatementsAreLoggedAndReportedWithTheDatabasesText) {
    LogCapture log;
    auto r = engine->execute("INSERT INTO no_such_table VALUES (1)");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), core::ErrorKind::Database);
    EXPECT_THAT(r.error().text(), HasSubstr("no_such_table"));
    // The caller's error carries the database's words without the statement. The SQL appears only
    // in the log record, which joins the error text, a colon and the statement.
    EXPECT_THAT(r.error().text(), ::testing::Not(HasSubstr("INSERT")));
    // The assertion must be fatal, since the lines after it index the first record.
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0].level, core::log::Level::Debug);
    EXPECT_EQ(log.records[0].target, "kelstats_db::engine");
    EXPECT_EQ(log.records[0].message,
              "SQL query failed: " + r.error().text() + ": INSERT INTO no_such_table VALUES (1)");

    // The single-value readings report without a record.
    log.records.clear();
    EXPECT_FALSE(engine->fetch_i64("SELECT COUNT(*) FROM no_such_table"));
    EXPECT_TRUE(log.records.empty());
}

// Each driver tells what a failure means where it reads the server's answer: the kinds that
// callers wait for, try again or give up on, from the servers' own failures.
TEST_P(EngineTest, FailuresAreClassifiedWhereTheServerAnswers) {
    using core::DbFailure;
    exec("CREATE TABLE t (id INTEGER NOT NULL PRIMARY KEY, v INTEGER)");
    exec("INSERT INTO t (id, v) VALUES (1, 1)");
    const auto failure_of = [&](Engine& e, const std::string& sql) {
        auto r = e.execute(sql);
        EXPECT_FALSE(r) << sql;
        return r ? DbFailure::Other : r.error().failure();
    };
    EXPECT_EQ(failure_of(*engine, "SELECT no_such_column FROM t"), DbFailure::Other);

    // A lock another client holds, waited for no longer than a moment.
    auto holder = Engine::connect(database->config());
    ASSERT_TRUE(holder) << holder.error().display();
    const auto hold = [&](const std::string& sql) {
        auto r = (*holder)->execute(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().display();
    };
    switch (kind()) {
        case DbKind::Sqlite:
            hold("BEGIN IMMEDIATE");
            exec("PRAGMA busy_timeout = 50");
            EXPECT_EQ(failure_of(*engine, "UPDATE t SET v = 2"), DbFailure::Busy);
            break;
        case DbKind::Mysql:
            hold("START TRANSACTION");
            hold("UPDATE t SET v = 3 WHERE id = 1");
            exec("SET SESSION innodb_lock_wait_timeout = 1");
            EXPECT_EQ(failure_of(*engine, "UPDATE t SET v = 2 WHERE id = 1"),
                      DbFailure::LockTimeout);
            break;
        case DbKind::Postgresql:
            hold("BEGIN");
            hold("LOCK TABLE t IN ACCESS EXCLUSIVE MODE");
            exec("SET lock_timeout = 50");
            EXPECT_EQ(failure_of(*engine, "UPDATE t SET v = 2"), DbFailure::LockTimeout);
            break;
    }
    hold("ROLLBACK");

    // A session that may not write.
    switch (kind()) {
        case DbKind::Sqlite:
            exec("PRAGMA query_only = ON");
            EXPECT_EQ(failure_of(*engine, "UPDATE t SET v = 2"), DbFailure::ReadOnly);
            exec("PRAGMA query_only = OFF");
            break;
        case DbKind::Mysql:
            exec("SET SESSION TRANSACTION READ ONLY");
            EXPECT_EQ(failure_of(*engine, "UPDATE t SET v = 2"), DbFailure::ReadOnly);
            exec("SET SESSION TRANSACTION READ WRITE");
            break;
        case DbKind::Postgresql:
            exec("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
            EXPECT_EQ(failure_of(*engine, "UPDATE t SET v = 2"), DbFailure::ReadOnly);
            exec("SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE");
            break;
    }
    if (kind() == DbKind::Sqlite) {
        return;  // a file has no sessions to lose, nor a server to abort them
    }

    // The server's answer that the work was undone to let another through, as a deadlock or a
    // cluster's conflict gives it.
    EXPECT_EQ(failure_of(*engine, kind() == DbKind::Mysql
                                      ? "SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213"
                                      : "DO $$BEGIN RAISE EXCEPTION 'conflict' USING ERRCODE = "
                                        "'40P01'; END$$"),
              DbFailure::Aborted);

    // The session ended by the server.
    EXPECT_EQ(failure_of(**holder, kind() == DbKind::Mysql
                                       ? "KILL CONNECTION_ID()"
                                       : "SELECT pg_terminate_backend(pg_backend_pid())"),
              DbFailure::ConnectionLost);
}

// What a look and a checked change are on each back end. On PostgreSQL both are serializable
// transactions, the one kind whose reads pgpool-II sends to the primary whatever its balancing
// settings, a look a read-only one, and a read outside any transaction is a look of its own. On
// SQLite a checked change holds the file's write lock from its start. Elsewhere a look holds
// nothing.
TEST_P(EngineTest, LooksAndCheckedChangesAreWhatKeepsTheirReadsOnThePrimary) {
    exec("CREATE TABLE t (id INTEGER)");
    const bool postgres = kind() == DbKind::Postgresql;
    const auto setting = [&](std::string_view name) {
        auto value = engine->fetch_optional_text(fmt::format("SELECT current_setting('{}')", name));
        EXPECT_TRUE(value) << value.error().display();
        return value ? value->value_or("") : "";
    };
    bool in_look = false;
    std::string isolation;
    std::string read_only;
    auto looked = engine->look([&]() -> tl::expected<void, Error> {
        in_look = engine->in_transaction();
        if (postgres) {
            isolation = setting("transaction_isolation");
            read_only = setting("transaction_read_only");
        }
        return {};
    });
    ASSERT_TRUE(looked) << looked.error().display();
    EXPECT_EQ(in_look, postgres);
    EXPECT_FALSE(engine->in_transaction());
    if (postgres) {
        EXPECT_EQ(isolation, "serializable");
        EXPECT_EQ(read_only, "on");
        EXPECT_EQ(setting("transaction_isolation"), "serializable");
    }

    auto other = Engine::connect(database->config());
    ASSERT_TRUE(other) << other.error().display();
    auto changed =
        engine->transaction(TransactionKind::Checked, [&]() -> tl::expected<void, Error> {
            EXPECT_TRUE(engine->in_transaction());
            if (postgres) {
                EXPECT_EQ(setting("transaction_isolation"), "serializable");
                EXPECT_EQ(setting("transaction_read_only"), "off");
            }
            if (kind() == DbKind::Sqlite) {
                EXPECT_TRUE((*other)->execute("PRAGMA busy_timeout = 50"));
                auto blocked = (*other)->execute("INSERT INTO t (id) VALUES (2)");
                EXPECT_FALSE(blocked);
                EXPECT_EQ(blocked ? core::DbFailure::Other : blocked.error().failure(),
                          core::DbFailure::Busy);
            }
            return engine->execute("INSERT INTO t (id) VALUES (1)").map([](std::uint64_t) {});
        });
    ASSERT_TRUE(changed) << changed.error().display();
    EXPECT_EQ(count("t"), 1);
}

// A look that the server aborted to let another through is made again; any other failure ends
// it at once.
TEST_P(EngineTest, ALookTheServerAbortedIsMadeAgain) {
    int calls = 0;
    auto again = engine->look([&]() -> tl::expected<void, Error> {
        if (++calls < 3) {
            return tl::unexpected(Error::database("conflict", core::DbFailure::Aborted));
        }
        return {};
    });
    EXPECT_TRUE(again);
    EXPECT_EQ(calls, 3);

    calls = 0;
    auto failed = engine->look([&]() -> tl::expected<void, Error> {
        ++calls;
        return tl::unexpected(Error::database("no such table"));
    });
    EXPECT_FALSE(failed);
    EXPECT_EQ(calls, 1);
}

// A function of the tool's answers SQLite's statements from this process, may read the
// database itself meanwhile, and fails a statement with its own text; no other server can run
// one.
TEST_P(EngineTest, OnlySqliteRunsTheToolsFunctions) {
    // The callback is run by later statements, long after this lambda has returned, so it may only
    // reach things that last as long as the test. Here that is the fixture's engine.
    const auto define = [&] {
        return engine->define_function(
            "tool_fn", 1, [&](std::span<const SqlArg> args) -> SqlFunctionResult {
                const SqlArg& arg = args[0];
                switch (arg.kind) {
                    case SqlArg::Kind::Integer:
                        return arg.integer * 2;
                    case SqlArg::Kind::Text:
                        if (arg.text == "fail") {
                            return tl::unexpected(std::string("told to fail"));
                        }
                        // The exception must not leave through SQLite's C code. The case table
                        // expects a fixed message for it, not the text "thrown", whereas the
                        // returned error above passes its own text on.
                        if (arg.text == "throw") {
                            throw std::runtime_error("thrown");
                        }
                        // The engine is entered a second time while it is still running the
                        // statement that called this function, so the nested query must not have
                        // to wait for the outer one to finish.
                        if (arg.text == "rows") {
                            auto rows = engine->fetch_i64("SELECT COUNT(*) FROM t");
                            return rows ? SqlFunctionResult(*rows)
                                        : tl::unexpected(rows.error().text());
                        }
                        // The size counts bytes past an embedded NUL: X'610062' read as text gives
                        // 3, where a C string would end after 1.
                        return static_cast<std::int64_t>(arg.text.size());
                    case SqlArg::Kind::Blob:
                        // The minus sign tells a blob from a text of the same length, so X'0102'
                        // answers -2.
                        return -static_cast<std::int64_t>(arg.text.size());
                    case SqlArg::Kind::Real:
                        return static_cast<std::int64_t>(arg.real * 10);
                    default:
                        return std::nullopt;
                }
            });
    };
    // Elsewhere the definition is refused and the name stays unknown to the server, so a query
    // using it fails too.
    if (kind() != DbKind::Sqlite) {
        EXPECT_FALSE(define());
        EXPECT_FALSE(engine->fetch_i64("SELECT tool_fn(1)"));
        return;
    }
    ASSERT_TRUE(define());
    exec("CREATE TABLE t (v BLOB)");
    exec("INSERT INTO t (v) VALUES (1)");
    const struct {
        const char* argument;
        bool succeeds;
        const char* answer;  // the value, or a part of the error
    } cases[] = {
        {"21", true, "42"},
        {"CAST(X'610062' AS TEXT)", true, "3"},  // a NUL inside the text
        {"X'0102'", true, "-2"},
        {"NULL", true, "NULL"},
        {"2.5", true, "25"},
        {"'fail'", false, "told to fail"},
        {"'throw'", false, "a tool function failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        auto rows = engine->fetch_rows(fmt::format("SELECT tool_fn({})", c.argument));
        // The values can differ in either direction, so the message has to cover an unexpected
        // success as well as an unexpected error.
        ASSERT_EQ(rows.has_value(), c.succeeds)
            << (rows ? fmt::format("{} rows", rows->size()) : rows.error().text());
        if (rows) {
            ASSERT_EQ(rows->size(), 1u);
            // Only the value is compared. The column's name is taken from the expression and is
            // left out of the check.
            EXPECT_EQ(rows->front().front().second, c.answer);
        } else {
            EXPECT_THAT(rows.error().text(), HasSubstr(c.answer));
        }
    }
    // Never by a view (or trigger) stored in the database.
    exec("CREATE VIEW tool_view AS SELECT tool_fn(1) AS v");
    // Creating the view succeeds; it is reading from it that SQLite refuses.
    auto from_view = engine->fetch_rows("SELECT v FROM tool_view");
    ASSERT_FALSE(from_view);
    EXPECT_THAT(from_view.error().text(), HasSubstr("unsafe use of tool_fn"));
    // Called by an insert that reads the very table it writes: each call reads it too.
    exec("INSERT INTO t (v) SELECT tool_fn('rows') FROM t");
    // The table held one row, so the insert makes one call, and the nested count sees 1. The
    // original 1 and the inserted 1 leave two rows that both read "1".
    auto read = engine->fetch_rows("SELECT v FROM t ORDER BY v");
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].front().second, "1");
    EXPECT_EQ((*read)[1].front().second, "1");

    // SQLite tells functions apart by name and number of arguments, so the number has to match the
    // one given at definition.
    ASSERT_TRUE(engine->drop_function("tool_fn", 1));
    auto gone = engine->fetch_i64("SELECT tool_fn(1)");
    ASSERT_FALSE(gone);
    EXPECT_THAT(gone.error().text(), HasSubstr("no such function"));
}

TEST_P(EngineTest, TransactionRollsBackAtTheFirstFailure) {
    exec("CREATE TABLE a (v INTEGER)");
    exec("CREATE TABLE c (v INTEGER)");
    exec("INSERT INTO a (v) VALUES (1)");
    // An empty list of statements is a success that affects no rows.
    EXPECT_EQ(engine->execute_in_transaction({}).value(), 0u);

    LogCapture log;
    // The failing statement sits between two valid ones: the update before it has to be undone,
    // and the insert after it must leave nothing behind.
    const ParamStatement statements[] = {
        {"UPDATE a SET v = " + p(1), {SqlParam::Int(2)}},
        {"INSERT INTO missing_table (v) VALUES (" + p(1) + ")", {SqlParam::Int(3)}},
        {"INSERT INTO c (v) VALUES (" + p(1) + ")", {SqlParam::Int(4)}},
    };
    auto r = engine->execute_in_transaction(statements);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("missing_table"));
    // A single record, ending with the second statement's SQL, shows that the failure is logged
    // once and against the statement that caused it.
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_THAT(log.records[0].message, ::testing::EndsWith(statements[1].sql));

    // The value is 1 again and not the 2 written by the first statement, so the rollback covers
    // work that had already succeeded.
    auto a = engine->fetch_rows("SELECT v FROM a");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (std::vector<TextRow>{{{"v", "1"}}}));
    EXPECT_EQ(count("c"), 0);

    const ParamStatement good[] = {
        {"UPDATE a SET v = " + p(1), {SqlParam::Int(5)}},
        {"INSERT INTO c (v) VALUES (" + p(1) + ")", {SqlParam::Int(6)}},
        {"INSERT INTO c (v) VALUES (" + p(1) + ")", {SqlParam::Int(7)}},
    };
    // The result adds up the statements' counts: one row updated and two inserted make 3. It also
    // shows that the engine still works after the rollback.
    EXPECT_EQ(engine->execute_in_transaction(good).value(), 3u);
    EXPECT_EQ(count("c"), 2);
}

// The back ends' own types: what each reads as, as (SQL type, stored literal, text).
struct TypeCase {
    std::string type;
    // Pasted into the INSERT as it stands, so it carries its own SQL quotes where it needs them.
    std::string literal;
    // "NULL" stands both for a stored null and for a value whose type has no reading. The latter
    // does not make the query fail.
    std::string text;
};

std::vector<TypeCase> type_cases(DbKind kind) {
    switch (kind) {
        case DbKind::Sqlite:
            // The BLOB holds two bytes and still reads as "NULL". Large floats are written out in
            // full, so 1e21 becomes a 1 followed by 21 zeros.
            return {{"INTEGER", "7", "7"},
                    {"REAL", "2.5", "2.5"},
                    {"REAL", "3.0", "3"},
                    {"INTEGER", "NULL", "NULL"},
                    {"BLOB", "x'0102'", "NULL"},
                    {"TEXT", "'plain'", "plain"},
                    {"INTEGER", "'7x'", "7x"},  // the storage class decides, not the column
                    {"REAL", "1e21", "1000000000000000000000"}};
        case DbKind::Mysql:
            // DECIMAL keeps its declared scale, so 1.5 comes back as "1.50", while DOUBLE and
            // FLOAT use the shortest form. Unsigned, binary and date columns have no reading, even
            // for a small value such as 5.
            return {{"DECIMAL(10,2)", "1.5", "1.50"},
                    {"INT UNSIGNED", "5", "NULL"},
                    {"VARBINARY(8)", "'ab'", "NULL"},
                    {"TINYINT", "-5", "-5"},
                    {"BIGINT", "-9223372036854775808", "-9223372036854775808"},
                    {"DOUBLE", "0.1", "0.1"},
                    {"FLOAT", "2.5", "2.5"},
                    {"DOUBLE", "1e21", "1000000000000000000000"},
                    {"VARCHAR(10)", "'x y'", "x y"},
                    {"TEXT", "'long text'", "long text"},
                    {"DATE", "'2026-12-17'", "NULL"},
                    {"BLOB", "'b'", "NULL"}};
        case DbKind::Postgresql:
            // CHAR(3) pads "ab" with a space, and the padding is kept. In the BYTEA literal the
            // doubled backslash is C++ escaping; the server receives the hex form of a single
            // byte.
            return {{"NUMERIC(10,2)", "1.5", "1.50"},
                    {"REAL", "2.5", "NULL"},  // FLOAT4 has no reading
                    {"BOOLEAN", "true", "NULL"},
                    {"SMALLINT", "-3", "-3"},
                    {"INTEGER", "42", "42"},
                    {"BIGINT", "9223372036854775807", "9223372036854775807"},
                    {"DOUBLE PRECISION", "1e21", "1000000000000000000000"},
                    {"DOUBLE PRECISION", "'Infinity'", "inf"},
                    {"DOUBLE PRECISION", "'-Infinity'", "-inf"},
                    {"DOUBLE PRECISION", "'NaN'", "NaN"},
                    {"DOUBLE PRECISION", "0.1", "0.1"},
                    {"VARCHAR(10)", "'x y'", "x y"},
                    {"CHAR(3)", "'ab'", "ab "},
                    {"DATE", "'2026-12-17'", "NULL"},
                    {"BYTEA", "'\\x01'", "NULL"}};
    }
    return {};
}

TEST_P(EngineTest, EachBackEndsTypesReadAsTheirText) {
    int n = 0;
    for (const TypeCase& c : type_cases(kind())) {
        // Each case gets a table of its own (ty0, ty1 and so on), because the column type changes
        // from case to case.
        const std::string table = "ty" + std::to_string(n++);
        exec("CREATE TABLE " + table + " (v " + c.type + ")");
        exec("INSERT INTO " + table + " (v) VALUES (" + c.literal + ")");
        auto rows = engine->fetch_rows("SELECT v FROM " + table);
        ASSERT_TRUE(rows) << rows.error().display();
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ(rows->front(), (TextRow{{"v", c.text}})) << c.type << " " << c.literal;
    }
}

class ServerIdTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function. Without this
        // check the loop below would go on and use an engine that may never have been set.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        for (const auto& table : migrations::TABLE_CATALOGUE) {
            exec(migrations::create_table_sql(table, kind()));
        }
    }

    // One row per table for each identifier.
    void fill(const std::vector<std::string>& ids) {
        // The counter supplies the id, ts, uid or kel_id of each row, so rows for different
        // identifiers do not share keys: the first identifier gets 1, the second 2.
        int n = 0;
        for (const std::string& id : ids) {
            ++n;
            // The identifier is bound and never pasted into the SQL, which lets tests use
            // identifiers full of quotes and backslashes.
            const SqlParam sid = SqlParam::Text(id);
            const auto insert = [&](const std::string& sql) {
                const SqlParam params[] = {sid};
                auto r = engine->execute_with_params(sql, params);
                ASSERT_TRUE(r) << sql << ": " << r.error().display();
            };
            const std::string k = std::to_string(n);
            insert("INSERT INTO kel_stats2_history (id, created, server_id) VALUES (" + k +
                   ", 1, " + p(1) + ")");
            insert("INSERT INTO kel_stats2_history_x60 (id, created, server_id) VALUES (" + k +
                   ", 1, " + p(1) + ")");
            insert("INSERT INTO kel_stats2_history_gov (ts, uid, server_id) VALUES (" + k +
                   ", 1, " + p(1) + ")");
            // The identifier is the second value here but is still p(1): the placeholder counts
            // bound parameters, and the uid before it is written into the text.
            insert(
                "INSERT INTO kel_stats2_incident (uid, server_id, incident_start_time) VALUES (" +
                k + ", " + p(1) + ", 1)");
            insert("INSERT INTO kel_stats2_servers (server_id) VALUES (" + p(1) + ")");
            insert("INSERT INTO kel_stats2_user (uid, server_id, user_name) VALUES (" + k + ", " +
                   p(1) + ", 'u')");
            insert(
                "INSERT INTO kel_stats2_bursting_events (server_id, kel_id, timestamp, event_type) "
                "VALUES (" +
                p(1) + ", " + k + ", 1, 1)");
        }
    }

    std::int64_t rows_with(const std::string& table, const std::string& id) {
        const SqlParam params[] = {SqlParam::Text(id)};
        auto rows = engine->fetch_rows(
            "SELECT COUNT(*) AS n FROM " + table + " WHERE server_id = " + p(1), params);
        EXPECT_TRUE(rows);
        // The count arrives as text and is parsed here. A failed query gives -1, so a check that
        // expects 0 rows cannot pass by accident.
        return rows && !rows->empty() ? std::stoll(rows->front().front().second) : -1;
    }

    // The tables the identifier flows hand over, as the catalogue says.
    const std::vector<std::string_view> kRewritten =
        migrations::table_names_with(migrations::TableRole::ServerIdRewritten);
    // Written out by hand and not taken from the catalogue, so a table gaining or losing the role
    // there shows up as a mismatch in the test.
    static constexpr std::string_view kMoved[] = {
        "kel_stats2_history",  "kel_stats2_history_x60", "kel_stats2_history_gov",
        "kel_stats2_incident", "kel_stats2_servers",     "kel_stats2_user"};
};

TEST_P(ServerIdTest, EveryStatisticsRowMovesButTheBurstingEvents) {
    const std::string odd = "x'; DROP TABLE kel_stats2_user; -- \\ \"";
    fill({"localhost", "other", odd});
    auto moved = migrations::move_server_id(*engine, kRewritten, "localhost", odd + "2");
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(*moved, 6u);
    for (std::string_view table : kMoved) {
        EXPECT_EQ(rows_with(std::string(table), "localhost"), 0) << table;
        EXPECT_EQ(rows_with(std::string(table), odd + "2"), 1) << table;
        EXPECT_EQ(rows_with(std::string(table), "other"), 1) << table;
        EXPECT_EQ(rows_with(std::string(table), odd), 1) << table;
    }
    EXPECT_EQ(rows_with("kel_stats2_bursting_events", "localhost"), 1);

    auto nothing = migrations::move_server_id(*engine, kRewritten, "absent", "new");
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, 0u);
}

TEST_P(ServerIdTest, AMissingTableLeavesEveryTableAsItWas) {
    fill({"localhost"});
    exec("DROP TABLE kel_stats2_servers");
    auto r = migrations::move_server_id(*engine, kRewritten, "localhost", "new-id");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("kel_stats2_servers"));
    for (std::string_view table : {"kel_stats2_history", "kel_stats2_history_x60",
                                   "kel_stats2_history_gov", "kel_stats2_incident"}) {
        EXPECT_EQ(rows_with(std::string(table), "localhost"), 1) << table;
    }
}

const auto kAllBackEnds = ::testing::ValuesIn(core::ALL_DB_KINDS);
// GoogleTest accepts only letters, digits and underscores in these names and needs them to be
// distinct, so each kind's name has to meet that rule.
std::string backend_name(const ::testing::TestParamInfo<DbKind>& info) {
    return std::string(core::db_kind_name(info.param));
}

INSTANTIATE_TEST_SUITE_P(Backends, EngineTest, kAllBackEnds, backend_name);
// Tests written for EngineTest are not repeated for fixtures derived from it. Each fixture with
// its own TEST_P bodies needs its own instantiation.
INSTANTIATE_TEST_SUITE_P(Backends, ServerIdTest, kAllBackEnds, backend_name);

}  // namespace
}  // namespace kelstats::db

namespace kelstats::db {
namespace {

// Adds nothing to the base fixture but gives the bulk tests a suite name of their own, and with it
// a separate instantiation at the end.
class BulkTest : public EngineTest {};

// insert_rows takes one flat list of values, row after row in this column order, so every row must
// supply exactly four.
constexpr std::string_view kBulkColumns[] = {"id", "label", "amount", "note"};

TEST_P(BulkTest, RowsGoInWholeWithTheirValuesExact) {
    exec("CREATE TABLE bulk (id INTEGER NOT NULL PRIMARY KEY, label VARCHAR(255), amount " +
         std::string(migrations::float_column_type(kind())) + ", note BIGINT)");
    // More rows than one statement carries, and texts that a text format must escape.
    const std::string odd = "tab\there\nnew line \\back\\slash \r\xC3\xA9 'quote' \"dq\"";
    std::vector<SqlParam> values;
    for (int i = 1; i <= 2500; ++i) {
        values.push_back(SqlParam::Int(i));
        // The two nulls follow different periods, 7 for the label and 5 for the amount, so rows
        // occur with either one, both or neither.
        values.push_back(i % 7 == 0 ? SqlParam::Nothing()
                                    : SqlParam::Text(odd + std::to_string(i)));
        values.push_back(i % 5 == 0 ? SqlParam::Nothing() : SqlParam::Float(i / 4.0));
        values.push_back(SqlParam::Int(-9007199254740993LL + i));
    }
    auto inserted = engine->insert_rows("bulk", kBulkColumns, values);
    ASSERT_TRUE(inserted) << inserted.error().display();
    EXPECT_EQ(*inserted, 2500u);
    // The three rows cover the patterns: 7 has no label and the amount 7 / 4 = 1.75, while 10 and
    // 2500 have a label and no amount. The note of row 7 is -9007199254740993 + 7 =
    // -9007199254740986.
    auto rows = engine->fetch_rows(
        "SELECT id, label, amount, note FROM bulk WHERE id IN (7, 10, 2500) ORDER BY id");
    ASSERT_TRUE(rows);
    EXPECT_EQ(
        *rows,
        (std::vector<TextRow>{
            {{"id", "7"}, {"label", "NULL"}, {"amount", "1.75"}, {"note", "-9007199254740986"}},
            {{"id", "10"},
             {"label", odd + "10"},
             {"amount", "NULL"},
             {"note", "-9007199254740983"}},
            {{"id", "2500"},
             {"label", odd + "2500"},
             {"amount", "NULL"},
             {"note", "-9007199254738493"}},
        }));
}

TEST_P(BulkTest, AFailingRowKeepsTheRowsBeforeIt) {
    exec("CREATE TABLE bulk (id INTEGER NOT NULL PRIMARY KEY, label VARCHAR(255), amount " +
         std::string(migrations::float_column_type(kind())) + ", note BIGINT)");
    // This row takes the key 1500 in advance, so the bulk insert hits a duplicate in the middle of
    // its 2500 rows.
    exec("INSERT INTO bulk (id) VALUES (1500)");
    std::vector<SqlParam> values;
    for (int i = 1; i <= 2500; ++i) {
        values.insert(values.end(), {SqlParam::Int(i), SqlParam::Text("x"), SqlParam::Nothing(),
                                     SqlParam::Nothing()});
    }
    auto inserted = engine->insert_rows("bulk", kBulkColumns, values);
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().kind(), core::ErrorKind::Database);
    // The 1499 rows before the duplicate plus the one already there make 1500. A full rollback
    // would leave 1, and skipping only the bad row would leave 2500.
    EXPECT_EQ(count("bulk"), 1500);
    // Despite its name this holds a count. The row inserted beforehand has no label, so the filter
    // picks out only rows from the bulk insert.
    auto highest = engine->fetch_i64("SELECT COUNT(*) FROM bulk WHERE label = 'x' AND id < 1500");
    EXPECT_EQ(highest.value_or(-1), 1499);
}

TEST_P(BulkTest, ReadingInChunksLeavesTheEngineFreeForWrites) {
    exec("CREATE TABLE src (id INTEGER NOT NULL, label VARCHAR(500))");
    exec("CREATE TABLE dst (id INTEGER NOT NULL)");
    const std::string long_text(300, 'L');  // longer than a streamed row's first buffer
    for (int i = 1; i <= 7; ++i) {
        const SqlParam params[] = {
            SqlParam::Int(i),
            i == 4 ? SqlParam::Nothing() : SqlParam::Text(long_text + std::to_string(i))};
        ASSERT_TRUE(engine->execute_with_params(
            "INSERT INTO src (id, label) VALUES (" + p(1) + ", " + p(2) + ")", params));
    }
    using Read = tl::expected<void, Error> (Engine::*)(std::string_view, std::size_t,
                                                       const Engine::ChunkConsumer&);
    // Both readers share one signature, so a pointer to member lets the same checks run on each.
    // The text only labels failures.
    const std::pair<const char*, Read> readers[] = {
        {"through a cursor", &Engine::read_in_chunks},
        {"as a grouping", &Engine::read_grouped_in_chunks},
    };
    for (const auto& [name, read_with] : readers) {
        SCOPED_TRACE(name);
        const auto read = [&](std::string_view sql, std::size_t rows,
                              const Engine::ChunkConsumer& consume) {
            return ((*engine).*read_with)(sql, rows, consume);
        };
        // Emptying the target between rounds makes the later count of 7 belong to the current
        // reader alone.
        exec("DELETE FROM dst");
        std::vector<std::size_t> sizes;
        std::vector<std::string> labels;
        auto whole =
            read("SELECT id, label AS text_value FROM src ORDER BY id", 3,
                 [&](const RowChunk& chunk) -> tl::expected<void, Error> {
                     // The chunk carries the alias from the query, not the name of the table's
                     // column.
                     EXPECT_EQ(chunk.columns, (std::vector<std::string>{"id", "text_value"}));
                     sizes.push_back(chunk.rows);
                     std::vector<SqlParam> ids;
                     for (std::size_t r = 0; r < chunk.rows; ++r) {
                         // Copied into strings of its own, because the labels are checked after
                         // the read has ended and the chunk is gone.
                         labels.emplace_back(chunk.at(r, 1));
                         ids.push_back(SqlParam::Int(std::stoll(std::string(chunk.at(r, 0)))));
                     }
                     constexpr std::string_view id_column[] = {"id"};
                     // The write goes through the same engine while the read is still under way,
                     // so the reader must not block it. Its error, if there is one, is returned to
                     // end the read.
                     auto written = engine->insert_rows("dst", id_column, ids);
                     if (!written) {
                         return tl::unexpected(written.error());
                     }
                     return {};
                 });
        ASSERT_TRUE(whole) << whole.error().display();
        // Seven rows in chunks of three give 3, 3 and a last chunk of 1.
        EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 1}));
        ASSERT_EQ(labels.size(), 7u);
        EXPECT_EQ(labels[0], long_text + "1");
        EXPECT_EQ(labels[3], "NULL");
        EXPECT_EQ(labels[6], long_text + "7");
        EXPECT_EQ(count("dst"), 7);

        // The consumer's failure ends the read and is what the caller gets.
        int chunks = 0;
        auto stopped = read("SELECT id FROM src ORDER BY id", 2,
                            [&](const RowChunk&) -> tl::expected<void, Error> {
                                ++chunks;
                                return tl::unexpected(Error::database("enough"));
                            });
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().text(), "enough");
        // Seven rows in chunks of two would make four calls. One call shows that the consumer is
        // not asked again after it has failed.
        EXPECT_EQ(chunks, 1);

        // So does the server's, before the first row or (PostgreSQL's division by zero; the
        // others give NULL) after some: no row goes missing unnoticed.
        std::vector<std::string_view> failing = {"SELECT id FROM no_such_table"};
        if (kind() == DbKind::Postgresql) {
            // Ids 1 to 4 divide normally and id 5 divides by zero, so the error comes after the
            // server has already begun producing rows.
            failing.push_back("SELECT 1 / (id - 5) FROM src");
        }
        for (const std::string_view sql : failing) {
            SCOPED_TRACE(sql);
            std::size_t rows = 0;
            auto failed = read(sql, 1, [&](const RowChunk& chunk) -> tl::expected<void, Error> {
                rows += chunk.rows;
                return {};
            });
            EXPECT_FALSE(failed);
            // Up to four rows may be handed over before the error at id 5. An upper bound is used
            // because a reader may also fail before passing any of them on.
            EXPECT_LE(rows, 4u);
        }
    }
    // The readers have let go of the table.
    exec("DROP TABLE src");
}

INSTANTIATE_TEST_SUITE_P(Backends, BulkTest, kAllBackEnds, backend_name);

}  // namespace
}  // namespace kelstats::db
