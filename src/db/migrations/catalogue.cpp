/*
 * Holds the statistics schema as constant data and turns it into SQL text. The column, key and
 * index arrays feed the table definitions, which hold only spans over them, so the arrays must
 * live as long as the program. The role queries filter those definitions. One shared builder
 * writes CREATE TABLE for both the executed and the printed form, which differ in indentation, and
 * it asks the back end for the float type and the table options. Nothing here touches a database;
 * callers run the texts.
 */
#include "db/migrations/catalogue.hpp"
#include "db/backend.hpp"

#include <algorithm>
#include <cstdlib>

namespace kelstats::db::migrations {

namespace {

using enum SqlType;

// The order here is the column order of CREATE TABLE. A third value of true adds NOT NULL; a
// column without it may hold NULL.
constexpr ColumnDef kHistoryColumns[] = {
    {"id", Integer, true}, {"created", Integer, true}, {"server_id", Varchar255, true},
    {"cpu", Integer},      {"cpu_limit", Integer},     {"cpu_fault", Integer},
    {"mep", Integer},      {"mep_limit", Integer},     {"mep_fault", Integer},
    {"io", Integer},       {"io_limit", Integer},      {"io_fault", Integer},
    {"mem", Integer},      {"mem_limit", Integer},     {"mem_fault", Integer},
    {"lmemphy", Integer},  {"memphy", Integer},        {"memphy_fault", Integer},
    {"lnproc", Integer},   {"nproc", Integer},         {"nproc_fault", Integer},
    {"liops", Integer},    {"iops", Integer},          {"iops_fault", Integer},
};

// Not a copy of the history columns: it adds time, and cpu, io, mem and memphy are floating here
// where the history has integers.
constexpr ColumnDef kHistoryX60Columns[] = {
    {"id", Integer, true},     {"created", Integer, true}, {"server_id", Varchar255, true},
    {"time", Integer},         {"cpu", Floating},          {"cpu_limit", Integer},
    {"cpu_fault", Integer},    {"mep", Integer},           {"mep_limit", Integer},
    {"mep_fault", Integer},    {"io", Floating},           {"io_limit", Integer},
    {"io_fault", Integer},     {"mem", Floating},          {"mem_limit", Integer},
    {"mem_fault", Integer},    {"lmemphy", Integer},       {"memphy", Floating},
    {"memphy_fault", Integer}, {"lnproc", Integer},        {"nproc", Integer},
    {"nproc_fault", Integer},  {"liops", Integer},         {"iops", Integer},
    {"iops_fault", Integer},
};

constexpr ColumnDef kHistoryGovColumns[] = {
    {"ts", Integer, true},
    {"uid", Integer, true},
    {"server_id", Varchar255, true},
    {"sum_cpu", Floating},
    {"sum_write", Floating},
    {"sum_read", Floating},
    {"limit_cpu_on_period_end", Integer},
    {"limit_read_on_period_end", Integer},
    {"limit_write_on_period_end", Integer},
    {"cause_of_restrict", Integer},
};

constexpr ColumnDef kIncidentColumns[] = {
    {"uid", Integer, true},
    {"server_id", Varchar255, true},
    {"incident_start_time", Integer, true},
    {"incident_end_time", Integer},
    {"dump_time", Integer},
    {"snapshot_count", Integer},
};

constexpr ColumnDef kServersColumns[] = {
    {"server_id", Varchar255, true},
    {"kel_version", Integer},
};

constexpr ColumnDef kUserColumns[] = {
    {"uid", Integer, true},
    {"server_id", Varchar255, true},
    {"user_name", Varchar32, true},
};

constexpr ColumnDef kBurstingEventsColumns[] = {
    {"server_id", Varchar255, true},
    {"kel_id", BigInt, true},
    {"timestamp", Integer, true},
    {"event_type", SmallInt, true},
};

constexpr ColumnDef kAlembicVersionColumns[] = {
    {"version_num", Varchar32, true},
};

// Shared by the history table and its x60 variant, so a change here alters the key of both.
constexpr std::string_view kHistoryKey[] = {"id", "created", "server_id"};
constexpr std::string_view kHistoryGovKey[] = {"ts", "uid", "server_id"};
constexpr std::string_view kIncidentKey[] = {"uid", "server_id", "incident_start_time"};
constexpr std::string_view kServersKey[] = {"server_id"};
constexpr std::string_view kUserKey[] = {"uid", "server_id", "user_name"};
// event_type is not in the key, so two events of different types with the same server_id, kel_id
// and timestamp cannot both be stored.
constexpr std::string_view kBurstingEventsKey[] = {"server_id", "kel_id", "timestamp"};

// Also shared by the two history tables; the table name within the index name keeps the two
// indexes apart.
constexpr IndexDef kCreatedIndex[] = {{"created", "created"}};
// The suffix need not equal the column: this one gives ix_kel_stats2_history_gov_ts_2 on the
// column ts.
constexpr IndexDef kHistoryGovIndex[] = {{"ts_2", "ts"}};
constexpr IndexDef kIncidentIndexes[] = {
    {"uid", "uid"},
    {"server_id", "server_id"},
    {"incident_start_time", "incident_start_time"},
    {"incident_end_time", "incident_end_time"},
};
constexpr IndexDef kUserIndexes[] = {{"uid", "uid"}, {"server_id", "server_id"}};
constexpr IndexDef kBurstingEventsIndex[] = {{"timestamp", "timestamp"}};

// Only the floating type depends on the back end; the others are spelled alike everywhere.
std::string_view type_text(SqlType type, DbKind kind) {
    switch (type) {
        case Integer:
            return "INTEGER";
        case Floating:
            return float_column_type(kind);
        case BigInt:
            return "BIGINT";
        case SmallInt:
            return "SMALLINT";
        case Varchar32:
            return "VARCHAR(32)";
        case Varchar255:
            return "VARCHAR(255)";
    }
    // Reached only by a value outside the enumeration, since each enumerator returns above.
    return "";
}

// CREATE TABLE with the given indent before each definition line and before ")".
std::string create_table_text(const TableDef& table, DbKind kind, std::string_view line_indent,
                              std::string_view close_indent) {
    // With IF NOT EXISTS a table that is already there stays as it is, even if its columns differ
    // from the definition.
    std::string sql = "CREATE TABLE IF NOT EXISTS ";
    sql += table.name;
    sql += " (";
    // Counts the definition lines still to be written, the key being one of them, so that the last
    // gets no comma. kel_stats2_servers starts at 3 (two columns and the key): commas follow the
    // first two lines only. A table of one column without a key starts at 1 and gets none.
    std::size_t remaining = table.columns.size() + (table.primary_key.empty() ? 0 : 1);
    const auto line = [&](const std::string& text) {
        sql += '\n';
        sql += line_indent;
        sql += text;
        if (--remaining > 0) {
            sql += ',';
        }
    };
    for (const ColumnDef& column : table.columns) {
        std::string def(column.name);
        def += ' ';
        def += type_text(column.type, kind);
        if (column.not_null) {
            def += " NOT NULL";
        }
        line(def);
    }
    if (!table.primary_key.empty()) {
        std::string key;
        // The name goes before the key, as in CONSTRAINT alembic_version_pkc PRIMARY KEY
        // (version_num).
        if (!table.primary_key_name.empty()) {
            key = "CONSTRAINT ";
            key += table.primary_key_name;
            key += ' ';
        }
        key += "PRIMARY KEY (";
        for (std::size_t i = 0; i < table.primary_key.size(); ++i) {
            key += i == 0 ? "" : ", ";
            key += table.primary_key[i];
        }
        line(key + ")");
    }
    sql += '\n';
    sql += close_indent;
    sql += ')';
    // Appended straight after the parenthesis, so options that are not empty must bring their own
    // leading space, as MYSQL_TABLE_OPTIONS does.
    sql += table_options(kind);
    return sql;
}

std::string printed_create_table(const TableDef& table, DbKind kind) {
    return create_table_text(table, kind, "\t", "");
}

// The statistics tables; the bursting events keep the identifier they were recorded under,
// and a database that has only them is still a new one.
constexpr unsigned kStatistics = TableRole::Probed | TableRole::Validated |
                                 TableRole::ServerIdRewritten | TableRole::Dropped |
                                 TableRole::CreatedWhenMissing;
constexpr unsigned kBurstingEvents =
    TableRole::Dropped | TableRole::CreatedWhenMissing | TableRole::EnsuredByEveryRun;

}  // namespace

// The order is visible outside: the role queries and the printed schema both follow it. The 16 is
// the indent of the executed text, which the other tables leave at 12.
const std::array<TableDef, 7> TABLE_CATALOGUE = {{
    {"kel_stats2_history", kHistoryColumns, kHistoryKey, kCreatedIndex, kStatistics, 16},
    {"kel_stats2_history_x60", kHistoryX60Columns, kHistoryKey, kCreatedIndex, kStatistics},
    {"kel_stats2_history_gov", kHistoryGovColumns, kHistoryGovKey, kHistoryGovIndex, kStatistics},
    {"kel_stats2_incident", kIncidentColumns, kIncidentKey, kIncidentIndexes, kStatistics},
    {"kel_stats2_servers", kServersColumns, kServersKey, {}, kStatistics},
    {"kel_stats2_user", kUserColumns, kUserKey, kUserIndexes, kStatistics},
    {"kel_stats2_bursting_events", kBurstingEventsColumns, kBurstingEventsKey, kBurstingEventsIndex,
     kBurstingEvents},
}};

const std::array<CompositeIndexDef, 4> COMPOSITE_INDEXES = {{
    {"kel_stats2_history", "_server_created", "server_id, created"},
    {"kel_stats2_history_x60", "_server_created", "server_id, created"},
    {"kel_stats2_history_gov", "_server_ts", "server_id, ts"},
    {"kel_stats2_incident", "_server_start", "server_id, incident_start_time"},
}};

// Kept out of the catalogue, so table_def does not find it and the role queries add it separately.
// This form has no primary key and is the one schema_sql prints.
const TableDef ALEMBIC_VERSION_TABLE = {
    "alembic_version", kAlembicVersionColumns, {}, {}, static_cast<unsigned>(TableRole::Dropped)};

namespace {

// What is executed has the key the migration tool's own bookkeeping table has, so that no two
// rows can ever record a revision and servers that insist on primary keys accept it; the
// printed schema keeps the form operators have always been given.
constexpr std::string_view kAlembicVersionKey[] = {"version_num"};
// Roles and indent are copied from ALEMBIC_VERSION_TABLE, which must stay defined above in this
// same source file to be initialised first.
const TableDef kExecutedAlembicVersion = {
    "alembic_version",           kAlembicVersionColumns,
    kAlembicVersionKey,          {},
    ALEMBIC_VERSION_TABLE.roles, ALEMBIC_VERSION_TABLE.executed_indent,
    "alembic_version_pkc"};

}  // namespace

// The uid index of the user table becomes ix_kel_stats2_user_uid. The table name is needed because
// the incident table has a uid index too, and SQLite and PostgreSQL do not allow two indexes of
// one name in a schema.
std::string TableDef::index_name(const IndexDef& index) const {
    std::string name = "ix_";
    // The local string hides the member of the same name, hence the explicit this.
    name += this->name;
    name += '_';
    name += index.suffix;
    return name;
}

// No separator is added before the suffix, which brings its own underscore: _server_ts on the
// governor history gives ix_kel_stats2_history_gov_server_ts.
std::string CompositeIndexDef::name() const {
    std::string name = "ix_";
    name += table;
    name += suffix;
    return name;
}

// The reference points into the constant catalogue and stays valid while the program runs.
const TableDef& table_def(std::string_view name) {
    const auto it = std::find_if(TABLE_CATALOGUE.begin(), TABLE_CATALOGUE.end(),
                                 [&](const TableDef& t) { return t.name == name; });
    if (it == TABLE_CATALOGUE.end()) {
        std::abort();  // a caller named a table that is not in the catalogue: a programming error
    }
    return *it;
}

// The pointers refer to the constant definitions, so callers may keep them but do not own them.
// Probed gives six tables; Dropped gives all seven and then alembic_version, eight in total.
std::vector<const TableDef*> tables_with(TableRole role) {
    std::vector<const TableDef*> tables;
    for (const TableDef& table : TABLE_CATALOGUE) {
        if (table.has(role)) {
            tables.push_back(&table);
        }
    }
    if (ALEMBIC_VERSION_TABLE.has(role)) {
        tables.push_back(&ALEMBIC_VERSION_TABLE);
    }
    return tables;
}

std::vector<std::string_view> table_names_with(TableRole role) {
    std::vector<std::string_view> names;
    for (const TableDef* table : tables_with(role)) {
        names.push_back(table->name);
    }
    return names;
}

std::string_view column_type_sql(SqlType type, DbKind kind) {
    return type_text(type, kind);
}

std::string_view float_column_type(DbKind kind) {
    return backend_for(kind).float_column_type();
}

std::string_view table_options(DbKind kind) {
    return backend_for(kind).table_options();
}

// The indent must be at least 4, because the subtraction is unsigned and would wrap round below
// that. With 16 the closing parenthesis is indented by 12 spaces, with the default 12 by 8.
std::string create_table_sql(const TableDef& table, DbKind kind) {
    return create_table_text(table, kind, std::string(table.executed_indent, ' '),
                             std::string(table.executed_indent - 4, ' '));
}

// There is no IF NOT EXISTS, so the statement fails where the index already exists; a caller has
// to look first.
std::string create_index_sql(const TableDef& table, const IndexDef& index) {
    std::string sql = "CREATE INDEX " + table.index_name(index) + " ON ";
    sql += table.name;
    sql += " (";
    sql += index.column;
    sql += ')';
    return sql;
}

// The columns are already a comma-separated list and go in unchanged. As with the single-column
// form, an existing index makes the statement fail.
std::string composite_index_sql(const CompositeIndexDef& index) {
    std::string sql = "CREATE INDEX " + index.name() + " ON ";
    sql += index.table;
    sql += " (";
    sql += index.columns;
    sql += ')';
    return sql;
}

// Uses the definition with the named key, unlike the version table in schema_sql.
std::string alembic_version_sql(DbKind kind) {
    return create_table_sql(kExecutedAlembicVersion, kind);
}

std::string schema_sql(DbKind kind) {
    std::string sql;
    // The blank line goes before each statement but the first, which leaves nothing after the
    // final semicolon.
    const auto statement = [&](const std::string& text) {
        if (!sql.empty()) {
            sql += "\n\n";
        }
        sql += text;
        sql += ';';
    };
    // Each table comes before its own indexes, which need it. Seven tables, ten single-column
    // indexes and the two version statements make 19; the composite indexes are not printed.
    for (const TableDef& table : TABLE_CATALOGUE) {
        statement(printed_create_table(table, kind));
        for (const IndexDef& index : table.indexes) {
            statement(create_index_sql(table, index));
        }
    }
    statement(printed_create_table(ALEMBIC_VERSION_TABLE, kind));
    // Records the head revision, so that a database built from the printed text is marked as being
    // at it.
    statement("INSERT INTO alembic_version (version_num) VALUES ('" + std::string(HEAD_REVISION) +
              "')");
    return sql;
}

}  // namespace kelstats::db::migrations
