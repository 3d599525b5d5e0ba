// A fresh database on one back end with an open engine, for the schema tests that run once per
// back end, and what they inspect it with: the catalogue as the database itself reports it
// (through its command-line client, not the code under test) and the log records written.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "db/engine/engine.hpp"
#include "support/db_servers.hpp"

namespace kelstats::test {

struct LogRecord {
    core::log::Level level;
    std::string target;
    std::string message;
    std::vector<core::log::Field> fields;

    std::string field(std::string_view name) const;
};

class SchemaTest : public ::testing::TestWithParam<core::DbKind> {
  protected:
    void SetUp() override;
    void TearDown() override;

    core::DbKind kind() const { return GetParam(); }
    std::string p(int n) const { return engine->placeholder(n); }

    // Runs SQL through the engine, failing the test when it fails.
    void exec(const std::string& sql);
    // Through the database's own client: one line per row, tab-separated columns.
    std::string query(const std::string& sql) const { return database->admin_query(sql); }
    std::int64_t count(const std::string& table) const;

    std::set<std::string> tables() const;
    // Every index but the primary keys'.
    std::set<std::string> indexes() const;
    std::set<std::string> columns(const std::string& table) const;

    // The records logged since the last call, then forgets them.
    std::vector<LogRecord> take_log();
    std::vector<std::string> messages(const std::vector<LogRecord>& records) const;

    std::optional<TestDatabase> database;
    std::shared_ptr<db::Engine> engine;
    TempDir config_dir;  // holds a configuration file for the runner when a test writes one
    std::filesystem::path config_path() const { return config_dir / "kelstats2"; }

  private:
    std::vector<LogRecord> log_;
};

std::string backend_name(const ::testing::TestParamInfo<core::DbKind>& info);

#define KELSTATS_ALL_BACKENDS(suite)                                                         \
    INSTANTIATE_TEST_SUITE_P(                                                                \
        Backends, suite,                                                                     \
        ::testing::Values(::kelstats::core::DbKind::Sqlite, ::kelstats::core::DbKind::Mysql, \
                          ::kelstats::core::DbKind::Postgresql),                             \
        ::kelstats::test::backend_name)

}  // namespace kelstats::test
