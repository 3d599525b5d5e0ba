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

#include "core/config.hpp"

namespace kelstats::db::migrations {
namespace {

// One source line per printed line; tabs are the printed indent. Kept out of clang-format so
// that the longer index statements are not split over two source lines.
// clang-format off
constexpr std::string_view kSqliteSchema =
    "CREATE TABLE IF NOT EXISTS kel_stats2_history (\n"
    "\tid INTEGER NOT NULL,\n"
    "\tcreated INTEGER NOT NULL,\n"
    "\tserver_id VARCHAR(255) NOT NULL,\n"
    "\tcpu INTEGER,\n"
    "\tcpu_limit INTEGER,\n"
    "\tcpu_fault INTEGER,\n"
    "\tmep INTEGER,\n"
    "\tmep_limit INTEGER,\n"
    "\tmep_fault INTEGER,\n"
    "\tio INTEGER,\n"
    "\tio_limit INTEGER,\n"
    "\tio_fault INTEGER,\n"
    "\tmem INTEGER,\n"
    "\tmem_limit INTEGER,\n"
    "\tmem_fault INTEGER,\n"
    "\tlmemphy INTEGER,\n"
    "\tmemphy INTEGER,\n"
    "\tmemphy_fault INTEGER,\n"
    "\tlnproc INTEGER,\n"
    "\tnproc INTEGER,\n"
    "\tnproc_fault INTEGER,\n"
    "\tliops INTEGER,\n"
    "\tiops INTEGER,\n"
    "\tiops_fault INTEGER,\n"
    "\tPRIMARY KEY (id, created, server_id)\n"
    ");\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_history_created ON kel_stats2_history (created);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS kel_stats2_history_x60 (\n"
    "\tid INTEGER NOT NULL,\n"
    "\tcreated INTEGER NOT NULL,\n"
    "\tserver_id VARCHAR(255) NOT NULL,\n"
    "\ttime INTEGER,\n"
    "\tcpu FLOAT,\n"
    "\tcpu_limit INTEGER,\n"
    "\tcpu_fault INTEGER,\n"
    "\tmep INTEGER,\n"
    "\tmep_limit INTEGER,\n"
    "\tmep_fault INTEGER,\n"
    "\tio FLOAT,\n"
    "\tio_limit INTEGER,\n"
    "\tio_fault INTEGER,\n"
    "\tmem FLOAT,\n"
    "\tmem_limit INTEGER,\n"
    "\tmem_fault INTEGER,\n"
    "\tlmemphy INTEGER,\n"
    "\tmemphy FLOAT,\n"
    "\tmemphy_fault INTEGER,\n"
    "\tlnproc INTEGER,\n"
    "\tnproc INTEGER,\n"
    "\tnproc_fault INTEGER,\n"
    "\tliops INTEGER,\n"
    "\tiops INTEGER,\n"
    "\tiops_fault INTEGER,\n"
    "\tPRIMARY KEY (id, created, server_id)\n"
    ");\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_history_x60_created ON kel_stats2_history_x60 (created);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS kel_stats2_history_gov (\n"
    "\tts INTEGER NOT NULL,\n"
    "\tuid INTEGER NOT NULL,\n"
    "\tserver_id VARCHAR(255) NOT NULL,\n"
    "\tsum_cpu FLOAT,\n"
    "\tsum_write FLOAT,\n"
    "\tsum_read FLOAT,\n"
    "\tlimit_cpu_on_period_end INTEGER,\n"
    "\tlimit_read_on_period_end INTEGER,\n"
    "\tlimit_write_on_period_end INTEGER,\n"
    "\tcause_of_restrict INTEGER,\n"
    "\tPRIMARY KEY (ts, uid, server_id)\n"
    ");\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_history_gov_ts_2 ON kel_stats2_history_gov (ts);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS kel_stats2_incident (\n"
    "\tuid INTEGER NOT NULL,\n"
    "\tserver_id VARCHAR(255) NOT NULL,\n"
    "\tincident_start_time INTEGER NOT NULL,\n"
    "\tincident_end_time INTEGER,\n"
    "\tdump_time INTEGER,\n"
    "\tsnapshot_count INTEGER,\n"
    "\tPRIMARY KEY (uid, server_id, incident_start_time)\n"
    ");\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_incident_uid ON kel_stats2_incident (uid);\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_incident_server_id ON kel_stats2_incident (server_id);\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_incident_incident_start_time ON kel_stats2_incident (incident_start_time);\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_incident_incident_end_time ON kel_stats2_incident (incident_end_time);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS kel_stats2_servers (\n"
    "\tserver_id VARCHAR(255) NOT NULL,\n"
    "\tkel_version INTEGER,\n"
    "\tPRIMARY KEY (server_id)\n"
    ");\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS kel_stats2_user (\n"
    "\tuid INTEGER NOT NULL,\n"
    "\tserver_id VARCHAR(255) NOT NULL,\n"
    "\tuser_name VARCHAR(32) NOT NULL,\n"
    "\tPRIMARY KEY (uid, server_id, user_name)\n"
    ");\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_user_uid ON kel_stats2_user (uid);\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_user_server_id ON kel_stats2_user (server_id);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS kel_stats2_bursting_events (\n"
    "\tserver_id VARCHAR(255) NOT NULL,\n"
    "\tkel_id BIGINT NOT NULL,\n"
    "\ttimestamp INTEGER NOT NULL,\n"
    "\tevent_type SMALLINT NOT NULL,\n"
    "\tPRIMARY KEY (server_id, kel_id, timestamp)\n"
    ");\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_bursting_events_timestamp ON kel_stats2_bursting_events (timestamp);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS alembic_version (\n"
    "\tversion_num VARCHAR(32) NOT NULL\n"
    ");\n"
    "\n"
    "INSERT INTO alembic_version (version_num) VALUES ('54d3ae3043dd');";

// Differs from SQLite only in the table options after every CREATE TABLE.
constexpr std::string_view kMysqlSchema =
    "CREATE TABLE IF NOT EXISTS kel_stats2_history (\n"
    "\tid INTEGER NOT NULL,\n"
    "\tcreated INTEGER NOT NULL,\n"
    "\tserver_id VARCHAR(255) NOT NULL,\n"
    "\tcpu INTEGER,\n"
    "\tcpu_limit INTEGER,\n"
    "\tcpu_fault INTEGER,\n"
    "\tmep INTEGER,\n"
    "\tmep_limit INTEGER,\n"
    "\tmep_fault INTEGER,\n"
    "\tio INTEGER,\n"
    "\tio_limit INTEGER,\n"
    "\tio_fault INTEGER,\n"
    "\tmem INTEGER,\n"
    "\tmem_limit INTEGER,\n"
    "\tmem_fault INTEGER,\n"
    "\tlmemphy INTEGER,\n"
    "\tmemphy INTEGER,\n"
    "\tmemphy_fault INTEGER,\n"
    "\tlnproc INTEGER,\n"
    "\tnproc INTEGER,\n"
    "\tnproc_fault INTEGER,\n"
    "\tliops INTEGER,\n"
    "\tiops INTEGER,\n"
    "\tiops_fault INTEGER,\n"
    "\tPRIMARY KEY (id, created, server_id)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_history_created ON kel_stats2_history (created);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS kel_stats2_history_x60 (\n"
    "\tid INTEGER NOT NULL,\n"
    "\tcreated INTEGER NOT NULL,\n"
    "\tserver_id VARCHAR(255) NOT NULL,\n"
    "\ttime INTEGER,\n"
    "\tcpu FLOAT,\n"
    "\tcpu_limit INTEGER,\n"
    "\tcpu_fault INTEGER,\n"
    "\tmep INTEGER,\n"
    "\tmep_limit INTEGER,\n"
    "\tmep_fault INTEGER,\n"
    "\tio FLOAT,\n"
    "\tio_limit INTEGER,\n"
    "\tio_fault INTEGER,\n"
    "\tmem FLOAT,\n"
    "\tmem_limit INTEGER,\n"
    "\tmem_fault INTEGER,\n"
    "\tlmemphy INTEGER,\n"
    "\tmemphy FLOAT,\n"
    "\tmemphy_fault INTEGER,\n"
    "\tlnproc INTEGER,\n"
    "\tnproc INTEGER,\n"
    "\tnproc_fault INTEGER,\n"
    "\tliops INTEGER,\n"
    "\tiops INTEGER,\n"
    "\tiops_fault INTEGER,\n"
    "\tPRIMARY KEY (id, created, server_id)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_history_x60_created ON kel_stats2_history_x60 (created);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS kel_stats2_history_gov (\n"
    "\tts INTEGER NOT NULL,\n"
    "\tuid INTEGER NOT NULL,\n"
    "\tserver_id VARCHAR(255) NOT NULL,\n"
    "\tsum_cpu FLOAT,\n"
    "\tsum_write FLOAT,\n"
    "\tsum_read FLOAT,\n"
    "\tlimit_cpu_on_period_end INTEGER,\n"
    "\tlimit_read_on_period_end INTEGER,\n"
    "\tlimit_write_on_period_end INTEGER,\n"
    "\tcause_of_restrict INTEGER,\n"
    "\tPRIMARY KEY (ts, uid, server_id)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_history_gov_ts_2 ON kel_stats2_history_gov (ts);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS kel_stats2_incident (\n"
    "\tuid INTEGER NOT NULL,\n"
    "\tserver_id VARCHAR(255) NOT NULL,\n"
    "\tincident_start_time INTEGER NOT NULL,\n"
    "\tincident_end_time INTEGER,\n"
    "\tdump_time INTEGER,\n"
    "\tsnapshot_count INTEGER,\n"
    "\tPRIMARY KEY (uid, server_id, incident_start_time)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_incident_uid ON kel_stats2_incident (uid);\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_incident_server_id ON kel_stats2_incident (server_id);\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_incident_incident_start_time ON kel_stats2_incident (incident_start_time);\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_incident_incident_end_time ON kel_stats2_incident (incident_end_time);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS kel_stats2_servers (\n"
    "\tserver_id VARCHAR(255) NOT NULL,\n"
    "\tkel_version INTEGER,\n"
    "\tPRIMARY KEY (server_id)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS kel_stats2_user (\n"
    "\tuid INTEGER NOT NULL,\n"
    "\tserver_id VARCHAR(255) NOT NULL,\n"
    "\tuser_name VARCHAR(32) NOT NULL,\n"
    "\tPRIMARY KEY (uid, server_id, user_name)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_user_uid ON kel_stats2_user (uid);\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_user_server_id ON kel_stats2_user (server_id);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS kel_stats2_bursting_events (\n"
    "\tserver_id VARCHAR(255) NOT NULL,\n"
    "\tkel_id BIGINT NOT NULL,\n"
    "\ttimestamp INTEGER NOT NULL,\n"
    "\tevent_type SMALLINT NOT NULL,\n"
    "\tPRIMARY KEY (server_id, kel_id, timestamp)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_bursting_events_timestamp ON kel_stats2_bursting_events (timestamp);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS alembic_version (\n"
    "\tversion_num VARCHAR(32) NOT NULL\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8;\n"
    "\n"
    "INSERT INTO alembic_version (version_num) VALUES ('54d3ae3043dd');";

// Differs from SQLite only in the type of the seven floating columns.
constexpr std::string_view kPostgresqlSchema =
    "CREATE TABLE IF NOT EXISTS kel_stats2_history (\n"
    "\tid INTEGER NOT NULL,\n"
    "\tcreated INTEGER NOT NULL,\n"
    "\tserver_id VARCHAR(255) NOT NULL,\n"
    "\tcpu INTEGER,\n"
    "\tcpu_limit INTEGER,\n"
    "\tcpu_fault INTEGER,\n"
    "\tmep INTEGER,\n"
    "\tmep_limit INTEGER,\n"
    "\tmep_fault INTEGER,\n"
    "\tio INTEGER,\n"
    "\tio_limit INTEGER,\n"
    "\tio_fault INTEGER,\n"
    "\tmem INTEGER,\n"
    "\tmem_limit INTEGER,\n"
    "\tmem_fault INTEGER,\n"
    "\tlmemphy INTEGER,\n"
    "\tmemphy INTEGER,\n"
    "\tmemphy_fault INTEGER,\n"
    "\tlnproc INTEGER,\n"
    "\tnproc INTEGER,\n"
    "\tnproc_fault INTEGER,\n"
    "\tliops INTEGER,\n"
    "\tiops INTEGER,\n"
    "\tiops_fault INTEGER,\n"
    "\tPRIMARY KEY (id, created, server_id)\n"
    ");\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_history_created ON kel_stats2_history (created);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS kel_stats2_history_x60 (\n"
    "\tid INTEGER NOT NULL,\n"
    "\tcreated INTEGER NOT NULL,\n"
    "\tserver_id VARCHAR(255) NOT NULL,\n"
    "\ttime INTEGER,\n"
    "\tcpu DOUBLE PRECISION,\n"
    "\tcpu_limit INTEGER,\n"
    "\tcpu_fault INTEGER,\n"
    "\tmep INTEGER,\n"
    "\tmep_limit INTEGER,\n"
    "\tmep_fault INTEGER,\n"
    "\tio DOUBLE PRECISION,\n"
    "\tio_limit INTEGER,\n"
    "\tio_fault INTEGER,\n"
    "\tmem DOUBLE PRECISION,\n"
    "\tmem_limit INTEGER,\n"
    "\tmem_fault INTEGER,\n"
    "\tlmemphy INTEGER,\n"
    "\tmemphy DOUBLE PRECISION,\n"
    "\tmemphy_fault INTEGER,\n"
    "\tlnproc INTEGER,\n"
    "\tnproc INTEGER,\n"
    "\tnproc_fault INTEGER,\n"
    "\tliops INTEGER,\n"
    "\tiops INTEGER,\n"
    "\tiops_fault INTEGER,\n"
    "\tPRIMARY KEY (id, created, server_id)\n"
    ");\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_history_x60_created ON kel_stats2_history_x60 (created);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS kel_stats2_history_gov (\n"
    "\tts INTEGER NOT NULL,\n"
    "\tuid INTEGER NOT NULL,\n"
    "\tserver_id VARCHAR(255) NOT NULL,\n"
    "\tsum_cpu DOUBLE PRECISION,\n"
    "\tsum_write DOUBLE PRECISION,\n"
    "\tsum_read DOUBLE PRECISION,\n"
    "\tlimit_cpu_on_period_end INTEGER,\n"
    "\tlimit_read_on_period_end INTEGER,\n"
    "\tlimit_write_on_period_end INTEGER,\n"
    "\tcause_of_restrict INTEGER,\n"
    "\tPRIMARY KEY (ts, uid, server_id)\n"
    ");\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_history_gov_ts_2 ON kel_stats2_history_gov (ts);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS kel_stats2_incident (\n"
    "\tuid INTEGER NOT NULL,\n"
    "\tserver_id VARCHAR(255) NOT NULL,\n"
    "\tincident_start_time INTEGER NOT NULL,\n"
    "\tincident_end_time INTEGER,\n"
    "\tdump_time INTEGER,\n"
    "\tsnapshot_count INTEGER,\n"
    "\tPRIMARY KEY (uid, server_id, incident_start_time)\n"
    ");\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_incident_uid ON kel_stats2_incident (uid);\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_incident_server_id ON kel_stats2_incident (server_id);\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_incident_incident_start_time ON kel_stats2_incident (incident_start_time);\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_incident_incident_end_time ON kel_stats2_incident (incident_end_time);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS kel_stats2_servers (\n"
    "\tserver_id VARCHAR(255) NOT NULL,\n"
    "\tkel_version INTEGER,\n"
    "\tPRIMARY KEY (server_id)\n"
    ");\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS kel_stats2_user (\n"
    "\tuid INTEGER NOT NULL,\n"
    "\tserver_id VARCHAR(255) NOT NULL,\n"
    "\tuser_name VARCHAR(32) NOT NULL,\n"
    "\tPRIMARY KEY (uid, server_id, user_name)\n"
    ");\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_user_uid ON kel_stats2_user (uid);\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_user_server_id ON kel_stats2_user (server_id);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS kel_stats2_bursting_events (\n"
    "\tserver_id VARCHAR(255) NOT NULL,\n"
    "\tkel_id BIGINT NOT NULL,\n"
    "\ttimestamp INTEGER NOT NULL,\n"
    "\tevent_type SMALLINT NOT NULL,\n"
    "\tPRIMARY KEY (server_id, kel_id, timestamp)\n"
    ");\n"
    "\n"
    "CREATE INDEX ix_kel_stats2_bursting_events_timestamp ON kel_stats2_bursting_events (timestamp);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS alembic_version (\n"
    "\tversion_num VARCHAR(32) NOT NULL\n"
    ");\n"
    "\n"
    "INSERT INTO alembic_version (version_num) VALUES ('54d3ae3043dd');";
// clang-format on

struct SchemaCase {
    // Selects the dialect and is also printed in the header, so one table of cases serves both the
    // bare schema and the printed output.
    DbKind kind;
    // The whole text, from the first CREATE TABLE to the semicolon of the version INSERT. It has
    // no newline at the end; the test of the printed output adds that one itself.
    std::string_view expected;
};

// Written out by hand, one row for each back end, because each needs its own full text. A new back
// end is not picked up here by itself: it needs a text of its own and a row.
constexpr SchemaCase kSchemaCases[] = {
    {DbKind::Sqlite, kSqliteSchema},
    {DbKind::Mysql, kMysqlSchema},
    {DbKind::Postgresql, kPostgresqlSchema},
};

// Comparing the whole text pins more than the column lists: the order of the tables, each table's
// indexes straight after it, the blank line between statements and the version row at the end. A
// column added to the catalogue therefore has to be added to all three texts above, in the same
// place.
TEST(SchemaSql, PrintsTheWholeSchemaOfEachBackEnd) {
    for (const SchemaCase& c : kSchemaCases) {
        SCOPED_TRACE(core::db_kind_name(c.kind));
        // For example, the servers table has to close with ");" for SQLite and PostgreSQL but with
        // ") ENGINE=InnoDB DEFAULT CHARSET=utf8;" for MySQL, while the index statements are the
        // same for all three.
        EXPECT_EQ(schema_sql(c.kind), c.expected);
        // A second call must not see anything left over from the first.
        EXPECT_EQ(schema_sql(c.kind), c.expected);
    }
}

// Checks what reaches standard output, not only the string built for it: two header lines, a blank
// line, the schema and a closing newline.
TEST(PrintSchema, WritesTheHeaderAndTheSchemaOfTheConfiguredKind) {
    for (const SchemaCase& c : kSchemaCases) {
        SCOPED_TRACE(core::db_kind_name(c.kind));
        // A fresh configuration for each pass, with nothing set but the kind. No host, user or
        // path is given, so printing has to work from the kind alone, without a database to
        // connect to.
        core::Config config;
        config.db_type = c.kind;
        // Capturing has to start before the call and end before the next pass, as GoogleTest
        // allows only one capture of standard output at a time.
        testing::internal::CaptureStdout();
        print_schema(config);
        // Ends the capture as well as returning the text, so the comparison below runs with
        // standard output restored and a failure message is not swallowed.
        const std::string out = testing::internal::GetCapturedStdout();
        // The header lines start with "--", which makes them SQL comments, so the whole output can
        // be given to a database client as it stands. For SQLite the text runs from "-- kel-stats
        // database schema" to "('54d3ae3043dd');" and one newline; a missing or doubled newline at
        // the end fails too.
        EXPECT_EQ(out, "-- kel-stats database schema\n-- Target database type: " +
                           std::string(core::db_kind_name(c.kind)) + "\n\n" +
                           std::string(c.expected) + "\n");
    }
}

// A configuration in which nothing was set has to count as SQLite. The test above sets the kind
// each time, so it would not notice a changed default.
TEST(PrintSchema, NamesSqliteForTheDefaultConfiguration) {
    testing::internal::CaptureStdout();
    print_schema(core::Config{});
    const std::string out = testing::internal::GetCapturedStdout();
    // Cuts the output at the first blank line, which leaves just the header: its two lines are
    // parted by a single newline, so the search does not stop between them. Were there no blank
    // line at all, substr would return the whole output and the comparison would fail with all of
    // it shown.
    EXPECT_EQ(out.substr(0, out.find("\n\n")),
              "-- kel-stats database schema\n-- Target database type: Sqlite");
}

// One statement as it is sent to the server. The rows are a selection, not every table on every
// back end: they cover both indents, the table options present and absent, and the floating type
// of PostgreSQL.
struct CreateTableCase {
    // The key for table_def, so it has to be spelled as in the catalogue. The same table may
    // appear in several rows with different kinds.
    std::string_view table;
    DbKind kind;
    // Unlike the printed form, it is indented with blanks instead of tabs and has no semicolon at
    // the end, since each statement is sent on its own.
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

// Builds each statement from the same table definitions that the printed schema is checked for, so
// the two forms can differ in layout but should not drift apart in columns or types.
TEST(CreateTableSql, BuildsTheExecutedStatement) {
    for (const CreateTableCase& c : kCreateTableCases) {
        // Both parts are needed to tell the rows apart: the history table and the servers table
        // each occur twice, with different kinds. They are turned into std::string first because
        // string views cannot be joined with a plus sign.
        SCOPED_TRACE(std::string(c.table) + " / " + std::string(core::db_kind_name(c.kind)));
        // An exact comparison, so blanks count. In the history table a column line starts with 16
        // blanks and the closing parenthesis with 12; in the servers table it is 12 and 8. An
        // indent that was the same for all tables would fail one group or the other.
        EXPECT_EQ(create_table_sql(table_def(c.table), c.kind), c.expected);
    }
}

// The version table has two forms on purpose. The executed one names a primary key constraint on
// version_num, so the server refuses the same version twice; the printed one has the bare column.
// Changing one form must leave the other as it is.
TEST(AlembicVersionSql, KeysTheOneColumnOnlyWhenExecuted) {
    // Local to this test, as the version table has a function of its own and needs no table name
    // to look it up.
    struct Case {
        DbKind kind;
        std::string_view expected;
    };
    // Two kinds are enough to show the statement without table options and with them. The indent
    // is the 12/8 one used for most catalogue tables, and the comma after NOT NULL is there
    // because the constraint follows as a second entry.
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
    // Each pass checks both forms for one kind. The search text for the printed form has the
    // closing parenthesis on the line straight after NOT NULL, so a comma or a constraint line in
    // between would break the match. It stops at that parenthesis, before the semicolon or the
    // MySQL options, so one text fits both kinds.
    for (const Case& c : kCases) {
        SCOPED_TRACE(core::db_kind_name(c.kind));
        EXPECT_EQ(alembic_version_sql(c.kind), c.expected);
        // The printed schema keeps the keyless form.
        EXPECT_NE(schema_sql(c.kind).find("CREATE TABLE IF NOT EXISTS alembic_version (\n"
                                          "\tversion_num VARCHAR(32) NOT NULL\n)"),
                  std::string::npos);
    }
}

// The governor table's index is the case that tells suffix and column apart: its column is ts but
// its suffix is ts_2. A name built from the column would be ix_kel_stats2_history_gov_ts, which is
// not the name in the printed schema.
TEST(CreateIndexSql, UsesTheSuffixNotTheColumnInTheName) {
    const TableDef& gov = table_def("kel_stats2_history_gov");
    // Fatal, because the lines below read the first index; with an empty list that would be out of
    // bounds. It also pins that this table has one index of its own, the composite one being
    // listed elsewhere.
    ASSERT_EQ(gov.indexes.size(), 1u);
    // The name is "ix_", the table's name, an underscore and the suffix. Operators may already
    // have the index under this name from the printed schema, so the two must agree.
    EXPECT_EQ(gov.index_name(gov.indexes[0]), "ix_kel_stats2_history_gov_ts_2");
    // The suffix goes into the name and the column into the parentheses. As with the tables, the
    // executed statement has no semicolon, which the printed schema adds.
    EXPECT_EQ(create_index_sql(gov, gov.indexes[0]),
              "CREATE INDEX ix_kel_stats2_history_gov_ts_2 ON kel_stats2_history_gov (ts)");
}

// These indexes belong to no table's own list and appear in none of the three printed texts above,
// so this is the only test here that would notice a change to them.
TEST(CompositeIndexes, NamesAndStatementsInOrder) {
    struct Expected {
        // Written out in full because it does not follow from the columns: server_id is shortened
        // to "server", and incident_start_time to "start".
        std::string_view name;
        // The order of the columns matters as much as their names. With server_id first, the index
        // serves a query for one server over a span of time; the other way round it would have to
        // read every server's rows in that span.
        std::string_view sql;
    };
    // In the order of COMPOSITE_INDEXES, since the two lists are compared position by position.
    // Moving an entry in one of them without the other fails the test, even if the set of indexes
    // is the same.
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
    // Stops the build when an index is added or removed without its expected text. It also keeps
    // the loop in bounds, as the one counter runs over both lists.
    static_assert(std::size(kExpected) == COMPOSITE_INDEXES.size());
    for (std::size_t i = 0; i < COMPOSITE_INDEXES.size(); ++i) {
        // The expected name, not the actual one, so that a failure says which row of the list
        // above was not met.
        SCOPED_TRACE(kExpected[i].name);
        EXPECT_EQ(COMPOSITE_INDEXES[i].name(), kExpected[i].name);
        // Checked apart from the name, which the statement contains too: if only this line fails,
        // the table or the columns are wrong and the name is right.
        EXPECT_EQ(composite_index_sql(COMPOSITE_INDEXES[i]), kExpected[i].sql);
    }
}

// The type is used for seven columns: cpu, io, mem and memphy in the x60 table, and the three sums
// in the governor table. The plain history table has columns called cpu, io, mem and memphy as
// well, but there they are INTEGER, so the type goes with the table's definition and not with the
// column's name.
TEST(FloatColumnType, OnlyPostgresqlUsesDoublePrecision) {
    EXPECT_EQ(float_column_type(DbKind::Sqlite), "FLOAT");
    EXPECT_EQ(float_column_type(DbKind::Mysql), "FLOAT");
    // PostgreSQL reads a bare FLOAT as double precision too, so the difference lies in the
    // spelling. It still has to be exact, because the expected texts above compare it letter by
    // letter.
    EXPECT_EQ(float_column_type(DbKind::Postgresql), "DOUBLE PRECISION");
}

// The version table is not among the seven: it has its own builder and comes last in the printed
// schema, which therefore creates eight tables.
TEST(TableCatalogue, HoldsTheSevenTablesInCreationOrder) {
    // The same order as in the printed texts. A table put in the middle shifts all those after it,
    // and each shifted position then fails with the name found there.
    constexpr std::string_view kNames[] = {
        "kel_stats2_history",         "kel_stats2_history_x60", "kel_stats2_history_gov",
        "kel_stats2_incident",        "kel_stats2_servers",     "kel_stats2_user",
        "kel_stats2_bursting_events",
    };
    // Adds up the indexes of all tables, so that one lost from a list is noticed even where no
    // test looks at that table alone.
    std::size_t index_count = 0;
    for (std::size_t i = 0; i < TABLE_CATALOGUE.size(); ++i) {
        EXPECT_EQ(TABLE_CATALOGUE[i].name, kNames[i]);
        // By table, in catalogue order, this adds 1, 1, 1, 4, 0, 2 and 1, which makes 10. The
        // servers table adds nothing, as its primary key on server_id is all it has; the incident
        // table has the most, one for each of four columns.
        index_count += TABLE_CATALOGUE[i].indexes.size();
    }
    // The composite indexes are kept apart from the tables' own lists.
    EXPECT_EQ(index_count, 10u);
}

}  // namespace
}  // namespace kelstats::db::migrations
