// The catalogue's DDL texts, checked against texts written out in full: the printed form is
// what operators copy into a database by hand, and the executed form is what every migration
// and table creation sends, so a stray blank, type or table option must show up here.
#include "db/migrations/catalogue.hpp"
#include "db/migrations/print_schema.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "support/schema_texts.hpp"

namespace kelstats::db::migrations {
namespace {

using ::kelstats::test::kMysqlSchema;
using ::kelstats::test::kPostgresqlSchema;
using ::kelstats::test::kSqliteSchema;

// One back end paired with its full printed schema. The text is a view into the constants of
// support/schema_texts.hpp, which must outlive the case, as namespace-level constants do.
struct SchemaCase {
    DbKind kind;
    std::string_view expected;
};

// Shared by the SchemaSql test and the first PrintSchema test, so a row added for another back end
// is checked both as the bare schema text and as the text written to standard output.
constexpr SchemaCase kSchemaCases[] = {
    {DbKind::Sqlite, kSqliteSchema},
    {DbKind::Mysql, kMysqlSchema},
    {DbKind::Postgresql, kPostgresqlSchema},
};

// Compares the whole text rather than fragments, so that a changed blank, a moved statement or a
// lost line end fails here. The trace names the back end, because the loop reports failures of the
// three kinds from the same source line.
TEST(SchemaSql, PrintsTheWholeSchemaOfEachBackEnd) {
    for (const SchemaCase& c : kSchemaCases) {
        SCOPED_TRACE(core::db_kind_name(c.kind));
        EXPECT_EQ(schema_sql(c.kind), c.expected);
        // A second call must not see anything left over from the first.
        EXPECT_EQ(schema_sql(c.kind), c.expected);
    }
}

// The output is two comment lines, an empty line, the schema text and one more line end. The
// header lines start with "--", which SQL reads as a comment, so the output can be fed to a
// database client as it stands.
TEST(PrintSchema, WritesTheHeaderAndTheSchemaOfTheConfiguredKind) {
    for (const SchemaCase& c : kSchemaCases) {
        SCOPED_TRACE(core::db_kind_name(c.kind));
        core::Config config;
        // Only the kind is set; the other settings keep their defaults, so the kind alone must be
        // enough to choose the schema.
        config.db_type = c.kind;
        // GoogleTest allows one capture of standard output at a time, so each capture has to be
        // closed by GetCapturedStdout before the next turn of the loop opens another. The output
        // is fetched before the comparison for that reason too.
        testing::internal::CaptureStdout();
        print_schema(config);
        const std::string out = testing::internal::GetCapturedStdout();
        // The views are turned into std::string first because joining a string and a string_view
        // with + is not available before C++26. The final "\n" is added by print_schema and is not
        // part of the expected schema text.
        EXPECT_EQ(out, "-- kel-stats database schema\n-- Target database type: " +
                           std::string(core::db_kind_name(c.kind)) + "\n\n" +
                           std::string(c.expected) + "\n");
    }
}

// A configuration nobody has filled in must select SQLite. Only the header is compared, since the
// schema below it is covered by the test above.
TEST(PrintSchema, NamesSqliteForTheDefaultConfiguration) {
    testing::internal::CaptureStdout();
    print_schema(core::Config{});
    const std::string out = testing::internal::GetCapturedStdout();
    // Cuts the output just before the empty line that ends the header. Without such a line, find
    // gives npos, substr returns the whole output, and the comparison fails on whatever follows
    // the header.
    EXPECT_EQ(out.substr(0, out.find("\n\n")),
              "-- kel-stats database schema\n-- Target database type: Sqlite");
}

// One table on one back end with the exact statement that is sent. A table may appear once per
// back end: the history table has a row for PostgreSQL and one for MySQL, which differ only in the
// table options at the end.
struct CreateTableCase {
    std::string_view table;
    DbKind kind;
    std::string_view expected;
};

// The executed form keeps the historical indents: 16/12 for the history table, 12/8 for the
// others, with the MySQL options straight after the closing parenthesis.
constexpr CreateTableCase kCreateTableCases[] = {
    {"kel_stats2_history", DbKind::Postgresql,
     "CREATE TABLE IF NOT EXISTS kel_stats2_history (\n"
     "                id INTEGER NOT NULL,\n"
     "                created INTEGER NOT NULL,\n"
     "                server_id VARCHAR(255) NOT NULL,\n"
     "                cpu INTEGER,\n"
     "                cpu_limit INTEGER,\n"
     "                cpu_fault INTEGER,\n"
     "                mep INTEGER,\n"
     "                mep_limit INTEGER,\n"
     "                mep_fault INTEGER,\n"
     "                io INTEGER,\n"
     "                io_limit INTEGER,\n"
     "                io_fault INTEGER,\n"
     "                mem INTEGER,\n"
     "                mem_limit INTEGER,\n"
     "                mem_fault INTEGER,\n"
     "                lmemphy INTEGER,\n"
     "                memphy INTEGER,\n"
     "                memphy_fault INTEGER,\n"
     "                lnproc INTEGER,\n"
     "                nproc INTEGER,\n"
     "                nproc_fault INTEGER,\n"
     "                liops INTEGER,\n"
     "                iops INTEGER,\n"
     "                iops_fault INTEGER,\n"
     "                PRIMARY KEY (id, created, server_id)\n"
     "            )"},
    {"kel_stats2_history", DbKind::Mysql,
     "CREATE TABLE IF NOT EXISTS kel_stats2_history (\n"
     "                id INTEGER NOT NULL,\n"
     "                created INTEGER NOT NULL,\n"
     "                server_id VARCHAR(255) NOT NULL,\n"
     "                cpu INTEGER,\n"
     "                cpu_limit INTEGER,\n"
     "                cpu_fault INTEGER,\n"
     "                mep INTEGER,\n"
     "                mep_limit INTEGER,\n"
     "                mep_fault INTEGER,\n"
     "                io INTEGER,\n"
     "                io_limit INTEGER,\n"
     "                io_fault INTEGER,\n"
     "                mem INTEGER,\n"
     "                mem_limit INTEGER,\n"
     "                mem_fault INTEGER,\n"
     "                lmemphy INTEGER,\n"
     "                memphy INTEGER,\n"
     "                memphy_fault INTEGER,\n"
     "                lnproc INTEGER,\n"
     "                nproc INTEGER,\n"
     "                nproc_fault INTEGER,\n"
     "                liops INTEGER,\n"
     "                iops INTEGER,\n"
     "                iops_fault INTEGER,\n"
     "                PRIMARY KEY (id, created, server_id)\n"
     "            ) ENGINE=InnoDB DEFAULT CHARSET=utf8"},
    {"kel_stats2_servers", DbKind::Mysql,
     "CREATE TABLE IF NOT EXISTS kel_stats2_servers (\n"
     "            server_id VARCHAR(255) NOT NULL,\n"
     "            kel_version INTEGER,\n"
     "            PRIMARY KEY (server_id)\n"
     "        ) ENGINE=InnoDB DEFAULT CHARSET=utf8"},
    {"kel_stats2_servers", DbKind::Sqlite,
     "CREATE TABLE IF NOT EXISTS kel_stats2_servers (\n"
     "            server_id VARCHAR(255) NOT NULL,\n"
     "            kel_version INTEGER,\n"
     "            PRIMARY KEY (server_id)\n"
     "        )"},
    // The floating columns take the back end's type in the executed form as well.
    {"kel_stats2_history_gov", DbKind::Postgresql,
     "CREATE TABLE IF NOT EXISTS kel_stats2_history_gov (\n"
     "            ts INTEGER NOT NULL,\n"
     "            uid INTEGER NOT NULL,\n"
     "            server_id VARCHAR(255) NOT NULL,\n"
     "            sum_cpu DOUBLE PRECISION,\n"
     "            sum_write DOUBLE PRECISION,\n"
     "            sum_read DOUBLE PRECISION,\n"
     "            limit_cpu_on_period_end INTEGER,\n"
     "            limit_read_on_period_end INTEGER,\n"
     "            limit_write_on_period_end INTEGER,\n"
     "            cause_of_restrict INTEGER,\n"
     "            PRIMARY KEY (ts, uid, server_id)\n"
     "        )"},
};

// Goes from a table's name through table_def to its definition, and from there to the statement.
// The expected texts have no closing semicolon, so one added by the builder would fail the
// comparison.
TEST(CreateTableSql, BuildsTheExecutedStatement) {
    for (const CreateTableCase& c : kCreateTableCases) {
        // The table name alone would not identify a row, as kel_stats2_history and
        // kel_stats2_servers each occur twice; the back end completes it.
        SCOPED_TRACE(std::string(c.table) + " / " + std::string(core::db_kind_name(c.kind)));
        EXPECT_EQ(create_table_sql(table_def(c.table), c.kind), c.expected);
    }
}

// The same table has two forms. The executed one is indented with blanks and names a primary key
// constraint; the printed one is indented with a tab and ends right after NOT NULL. The searched
// fragment runs up to the closing parenthesis, so a key clause added to the printed form would put
// a comma there and the search would find nothing.
TEST(AlembicVersionSql, KeysTheOneColumnOnlyWhenExecuted) {
    struct Case {
        DbKind kind;
        std::string_view expected;
    };
    // One back end without table options and one with them: the MySQL text is the SQLite text plus
    // the ENGINE and CHARSET part.
    constexpr Case kCases[] = {
        {DbKind::Sqlite,
         "CREATE TABLE IF NOT EXISTS alembic_version (\n"
         "            version_num VARCHAR(32) NOT NULL,\n"
         "            CONSTRAINT alembic_version_pkc PRIMARY KEY (version_num)\n"
         "        )"},
        {DbKind::Mysql,
         "CREATE TABLE IF NOT EXISTS alembic_version (\n"
         "            version_num VARCHAR(32) NOT NULL,\n"
         "            CONSTRAINT alembic_version_pkc PRIMARY KEY (version_num)\n"
         "        ) ENGINE=InnoDB DEFAULT CHARSET=utf8"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(core::db_kind_name(c.kind));
        EXPECT_EQ(alembic_version_sql(c.kind), c.expected);
        // The printed schema keeps the keyless form.
        EXPECT_NE(schema_sql(c.kind).find("CREATE TABLE IF NOT EXISTS alembic_version (\n"
                                          "\tversion_num VARCHAR(32) NOT NULL\n)"),
                  std::string::npos);
    }
}

// The index covers the column ts, yet its name ends in ts_2. A name derived from the column would
// come out as ix_kel_stats2_history_gov_ts and no longer match the index that the schema names.
TEST(CreateIndexSql, UsesTheSuffixNotTheColumnInTheName) {
    const TableDef& gov = table_def("kel_stats2_history_gov");
    // An ASSERT, not an EXPECT: the next lines read indexes[0], which would be out of range for an
    // empty list.
    ASSERT_EQ(gov.indexes.size(), 1u);
    EXPECT_EQ(gov.index_name(gov.indexes[0]), "ix_kel_stats2_history_gov_ts_2");
    // The statement has no IF NOT EXISTS, so sending it to a database that already holds the index
    // is an error.
    EXPECT_EQ(create_index_sql(gov, gov.indexes[0]),
              "CREATE INDEX ix_kel_stats2_history_gov_ts_2 ON kel_stats2_history_gov (ts)");
}

// The names shorten the columns: server_created stands for (server_id, created) and server_ts for
// (server_id, ts). Column order matters as well as the names, since an index that leads with
// server_id serves lookups by server, which one leading with the time would not.
TEST(CompositeIndexes, NamesAndStatementsInOrder) {
    struct Expected {
        std::string_view name;
        std::string_view sql;
    };
    constexpr Expected kExpected[] = {
        {"ix_kel_stats2_history_server_created",
         "CREATE INDEX ix_kel_stats2_history_server_created ON kel_stats2_history "
         "(server_id, created)"},
        {"ix_kel_stats2_history_x60_server_created",
         "CREATE INDEX ix_kel_stats2_history_x60_server_created ON kel_stats2_history_x60 "
         "(server_id, created)"},
        {"ix_kel_stats2_history_gov_server_ts",
         "CREATE INDEX ix_kel_stats2_history_gov_server_ts ON kel_stats2_history_gov "
         "(server_id, ts)"},
        {"ix_kel_stats2_incident_server_start",
         "CREATE INDEX ix_kel_stats2_incident_server_start ON kel_stats2_incident "
         "(server_id, incident_start_time)"},
    };
    // Keeps kExpected[i] within bounds in the loop below, and stops the build when a composite
    // index is added or removed without its expected text.
    static_assert(std::size(kExpected) == COMPOSITE_INDEXES.size());
    // Entries are matched by position, so reordering COMPOSITE_INDEXES fails even if each name and
    // statement is still right.
    for (std::size_t i = 0; i < COMPOSITE_INDEXES.size(); ++i) {
        SCOPED_TRACE(kExpected[i].name);
        EXPECT_EQ(COMPOSITE_INDEXES[i].name(), kExpected[i].name);
        // A composite index carries its own table name, so its statement is built from the entry
        // alone, whereas create_index_sql needs the table definition too.
        EXPECT_EQ(composite_index_sql(COMPOSITE_INDEXES[i]), kExpected[i].sql);
        // Every run adds them; no table is created with one.
        for (const TableDef& table : TABLE_CATALOGUE) {
            // Names are compared, not columns: a table entry whose suffix was server_created would
            // yield the same index name as the composite one. The message gives the table at
            // fault, as the trace shows only the composite index.
            for (const IndexDef& index : table.indexes) {
                EXPECT_NE(table.index_name(index), kExpected[i].name) << table.name;
            }
        }
    }
}

// The types are not equally precise: MySQL's FLOAT is a four-byte number, while SQLite stores
// eight-byte reals and DOUBLE PRECISION is eight bytes. Sums such as sum_cpu can therefore read
// back with fewer digits on MySQL.
TEST(FloatColumnType, OnlyPostgresqlUsesDoublePrecision) {
    EXPECT_EQ(float_column_type(DbKind::Sqlite), "FLOAT");
    EXPECT_EQ(float_column_type(DbKind::Mysql), "FLOAT");
    EXPECT_EQ(float_column_type(DbKind::Postgresql), "DOUBLE PRECISION");
}

// Each table's own single-column indexes, as the schema names them, in creation order: the
// statement that creates each, and the names of the primary key's columns.
TEST(TableCatalogue, HoldsTheSevenTablesInCreationOrder) {
    struct Expected {
        std::string_view name;
        std::vector<std::string_view> primary_key;
        std::vector<std::string_view> index_sql;
    };
    // Const rather than constexpr, because the rows hold vectors that allocate. kel_stats2_servers
    // has an empty index list, which requires that its definition lists none.
    const Expected kTables[] = {
        {"kel_stats2_history",
         {"id", "created", "server_id"},
         {"CREATE INDEX ix_kel_stats2_history_created ON kel_stats2_history (created)"}},
        {"kel_stats2_history_x60",
         {"id", "created", "server_id"},
         {"CREATE INDEX ix_kel_stats2_history_x60_created ON kel_stats2_history_x60 (created)"}},
        {"kel_stats2_history_gov",
         {"ts", "uid", "server_id"},
         {"CREATE INDEX ix_kel_stats2_history_gov_ts_2 ON kel_stats2_history_gov (ts)"}},
        {"kel_stats2_incident",
         {"uid", "server_id", "incident_start_time"},
         {"CREATE INDEX ix_kel_stats2_incident_uid ON kel_stats2_incident (uid)",
          "CREATE INDEX ix_kel_stats2_incident_server_id ON kel_stats2_incident (server_id)",
          "CREATE INDEX ix_kel_stats2_incident_incident_start_time ON kel_stats2_incident "
          "(incident_start_time)",
          "CREATE INDEX ix_kel_stats2_incident_incident_end_time ON kel_stats2_incident "
          "(incident_end_time)"}},
        {"kel_stats2_servers", {"server_id"}, {}},
        {"kel_stats2_user",
         {"uid", "server_id", "user_name"},
         {"CREATE INDEX ix_kel_stats2_user_uid ON kel_stats2_user (uid)",
          "CREATE INDEX ix_kel_stats2_user_server_id ON kel_stats2_user (server_id)"}},
        {"kel_stats2_bursting_events",
         {"server_id", "kel_id", "timestamp"},
         {"CREATE INDEX ix_kel_stats2_bursting_events_timestamp ON kel_stats2_bursting_events "
          "(timestamp)"}},
    };
    // Works although kTables is not constexpr, since the size is part of the array's type. It also
    // keeps kTables[i] in bounds below.
    static_assert(std::size(kTables) == TABLE_CATALOGUE.size());
    std::size_t index_count = 0;
    for (std::size_t i = 0; i < TABLE_CATALOGUE.size(); ++i) {
        const TableDef& table = TABLE_CATALOGUE[i];
        EXPECT_EQ(table.name, kTables[i].name);
        SCOPED_TRACE(kTables[i].name);
        // Copied into a vector of the expected type so that the two compare as whole lists: a
        // missing, extra or reordered key column fails.
        EXPECT_EQ(std::vector<std::string_view>(table.primary_key.begin(), table.primary_key.end()),
                  kTables[i].primary_key);
        std::vector<std::string> made;
        for (const IndexDef& index : table.indexes) {
            made.push_back(create_index_sql(table, index));
        }
        // Compares the statements as one list, which also catches an index that was dropped, added
        // or moved, not just one whose text changed.
        EXPECT_EQ(made, std::vector<std::string>(kTables[i].index_sql.begin(),
                                                 kTables[i].index_sql.end()));
        // Adds up to 1 + 1 + 1 + 4 + 0 + 2 + 1 = 10 over the tables in order; a new single-column
        // index has to raise the total checked after the loop.
        index_count += table.indexes.size();
    }
    // The composite indexes are kept apart from the tables' own lists.
    EXPECT_EQ(index_count, 10u);
}

}  // namespace
}  // namespace kelstats::db::migrations
