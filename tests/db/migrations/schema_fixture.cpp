/*
 * Gives each test its own database, an engine connected to it and a buffer of log records. SetUp()
 * connects and then installs a sink that fills log_, which take_log() empties; TearDown() undoes
 * both. Statements go through the engine, while the inspection helpers turn the client's output
 * into sets, so tests can compare them whatever the row order.
 */
#include "db/migrations/schema_fixture.hpp"

#include <sstream>

#include "support/schema_queries.hpp"

namespace kelstats::test {

using core::DbKind;

// A missing field yields a marker, so it cannot be mistaken for one with an empty value.
std::string LogRecord::field(std::string_view name) const {
    for (const core::log::Field& f : fields) {
        if (f.name == name) {
            return f.value;
        }
    }
    return "<absent>";
}

// A return from here does not stop a derived SetUp(), which must check for a skip or fatal failure
// before using engine.
void SchemaTest::SetUp() {
    KELSTATS_REQUIRE_SERVER(kind());
    database.emplace(kind());
    auto opened = db::Engine::connect(database->config());
    ASSERT_TRUE(opened) << opened.error().display();
    engine = *opened;
    core::log::set_sink([this](core::log::Level level, std::string_view target,
                               std::string_view message,
                               const std::vector<core::log::Field>& fields) {
        log_.push_back({level, std::string(target), std::string(message), fields});
    });
    take_log();
}

void SchemaTest::TearDown() {
    // The sink holds a pointer to this fixture, so it must be gone before the fixture is.
    core::log::set_sink(nullptr);
    engine.reset();
}

void SchemaTest::exec(const std::string& sql) {
    auto r = engine->execute(sql);
    // A failed assertion leaves only exec(); the calling test carries on.
    ASSERT_TRUE(r) << sql << ": " << r.error().display();
}

std::int64_t SchemaTest::count(const std::string& table) const {
    // stoll() stops at the line end, so "12\n" gives 12.
    return std::stoll(query("SELECT COUNT(*) FROM " + table + ";"));
}

namespace {

// A final line break adds no empty entry, and empty text gives an empty set.
std::set<std::string> lines(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.insert(line);
    }
    return out;
}

}  // namespace

std::set<std::string> SchemaTest::tables() const {
    return lines(query(std::string(test::tables_sql(kind()))));
}

std::set<std::string> SchemaTest::indexes() const {
    return lines(query(std::string(test::indexes_sql(kind()))));
}

std::set<std::string> SchemaTest::columns(const std::string& table) const {
    switch (kind()) {
        case DbKind::Sqlite:
            return lines(query("SELECT name FROM pragma_table_info('" + table + "');"));
        case DbKind::Mysql:
            return lines(
                query("SELECT column_name FROM information_schema.columns WHERE "
                      "table_schema = DATABASE() AND table_name = '" +
                      table + "';"));
        case DbKind::Postgresql:
            return lines(
                query("SELECT column_name FROM information_schema.columns WHERE "
                      "table_schema = current_schema() AND table_name = '" +
                      table + "';"));
    }
    return {};
}

std::vector<LogRecord> SchemaTest::take_log() {
    return std::exchange(log_, {});
}

std::vector<std::string> SchemaTest::messages(const std::vector<LogRecord>& records) const {
    std::vector<std::string> out;
    for (const LogRecord& r : records) {
        out.push_back(r.message);
    }
    return out;
}

// GoogleTest puts this into the test's name, so it must be unique for each back end.
std::string backend_name(const ::testing::TestParamInfo<core::DbKind>& info) {
    return std::string(core::db_kind_name(info.param));
}

}  // namespace kelstats::test
