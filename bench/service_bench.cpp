// How long the service's writers wait while the tool works on a database in service. A
// collector inserts a row every 100 ms through a connection of its own, timing each insert,
// while the tool runs its default mode on one of these:
//
//   upgrade   an old database whose governor history holds ROWS rows (the whole chain runs:
//             the uid conversion, the incident change, the composite indexes)
//   held      a database where only the incident change is pending, while another client holds
//             the incident table in an open transaction for HOLD seconds (a report, a dump)
//   index     a current database but for the composite index of kel_stats2_history, which
//             holds ROWS rows
//
//   service_bench [--backends sqlite,mysql,postgresql,galera] [--rows N] [--hold S]
//                 SITUATION ...
//
// One line per back end and situation: the run's time and outcome, and the collector's inserts,
// failures and longest wait. On galera the tool works through node 1 and the collector writes
// through node 2. The servers are the throwaway ones of tests/servers (bench/run starts them).
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "db/engine/engine.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/old_schema.hpp"
#include "db/migrations/runner.hpp"
#include "failure.hpp"
#include "list_argument.hpp"
#include "old_history_gov.hpp"
#include "support/cluster_servers.hpp"
#include "support/collector.hpp"
#include "support/db_servers.hpp"
#include "support/temp_dir.hpp"

namespace {

using kelstats::core::DbKind;
using kelstats::db::Engine;
namespace migrations = kelstats::db::migrations;
namespace test = kelstats::test;
using Clock = std::chrono::steady_clock;
const Clock::time_point kStart = Clock::now();

using kelstats::bench::check;
using kelstats::bench::execute;
using kelstats::bench::Failure;

std::shared_ptr<Engine> connect(const kelstats::core::Config& config) {
    return check(Engine::connect(config, {}), "connecting");
}

// Rows of kel_stats2_history for this server, one per id.
std::string history_fill_sql(DbKind kind, std::uint64_t rows) {
    const std::string columns =
        "INSERT INTO kel_stats2_history (id, created, server_id, cpu, cpu_limit, mem, io) ";
    const std::string values = "SELECT i, 1700000000 + i, 'localhost', i % 100, 100, i % 4096, 7";
    switch (kind) {
        case DbKind::Sqlite:
            return fmt::format(
                "{}WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < "
                "{}) {} FROM seq",
                columns, rows, values);
        case DbKind::Mysql:
            return fmt::format("{}{} FROM (SELECT seq AS i FROM seq_1_to_{}) s", columns, values,
                               rows);
        case DbKind::Postgresql:
            return fmt::format("{}{} FROM generate_series(1::bigint, {}) AS s(i)", columns, values,
                               rows);
    }
    return {};
}

enum class Situation { Upgrade, Held, Index };

struct Options {
    std::vector<std::string> backends = {"sqlite", "mysql", "postgresql"};
    std::uint64_t rows = 1000000;
    int hold_seconds = 20;
    std::vector<Situation> situations;
};

// The tables as a service from before the uid change left them, its governor history full.
void make_old_database(Engine& engine, DbKind kind, std::uint64_t rows) {
    for (const std::string_view table : {"kel_stats2_history", "kel_stats2_history_x60",
                                         "kel_stats2_servers", "kel_stats2_user"}) {
        check(migrations::ensure_table(engine, migrations::table_def(table)), "creating a table");
    }
    execute(engine, test::old_incident_sql(), "creating the old incident table");
    const auto& gov = kelstats::bench::OLD_HISTORY_GOV;
    execute(engine, migrations::create_table_sql(gov, kind), "creating the old governor table");
    for (const auto& index : gov.indexes) {
        execute(engine, migrations::create_index_sql(gov, index), "indexing it");
    }
    execute(engine, kelstats::bench::users_sql(), "filling kel_stats2_user");
    execute(engine, kelstats::bench::old_history_gov_fill_sql(kind, rows),
            "filling the governor history");
    check(migrations::stamp_revision(engine, "48efb1674139"), "recording the old revision");
}

// A current database recorded one revision short of the head, with the old incident table.
void make_incident_pending(Engine& engine) {
    check(migrations::create_missing_tables(engine), "creating the tables");
    execute(engine, "DROP TABLE kel_stats2_incident", "dropping the incident table");
    execute(engine, test::old_incident_sql(), "creating the old incident table");
    execute(engine,
            "INSERT INTO kel_stats2_incident (uid, server_id, incident_start_time) VALUES (1, "
            "'old', 1)",
            "adding an incident");
    check(migrations::ensure_composite_indexes(engine), "creating the composite indexes");
    check(migrations::stamp_revision(engine, "15fed017ca0b"), "recording the revision");
}

// A current database whose kel_stats2_history holds `rows` rows without its composite index.
void make_index_missing(Engine& engine, DbKind kind, std::uint64_t rows) {
    check(migrations::create_missing_tables(engine), "creating the tables");
    execute(engine, history_fill_sql(kind, rows), "filling kel_stats2_history");
    check(migrations::ensure_composite_indexes(engine), "creating the composite indexes");
    execute(engine,
            kind == DbKind::Mysql
                ? "DROP INDEX ix_kel_stats2_history_server_created ON kel_stats2_history"
                : "DROP INDEX ix_kel_stats2_history_server_created",
            "dropping one composite index");
    check(migrations::stamp_revision(engine, migrations::HEAD_REVISION), "recording the head");
    if (kind == DbKind::Postgresql) {
        execute(engine, "VACUUM (ANALYZE) kel_stats2_history", "vacuuming kel_stats2_history");
    }
}

// Another client's transaction that has read the incident table, open for `hold`.
class Holder {
  public:
    Holder(const kelstats::core::Config& config, std::chrono::seconds hold)
        : engine_(connect(config)) {
        execute(*engine_, "BEGIN", "beginning the holder's transaction");
        check(engine_->fetch_i64("SELECT COUNT(*) FROM kel_stats2_incident"),
              "reading the incident table");
        thread_ = std::thread([this, hold] {
            std::this_thread::sleep_for(hold);
            (void)engine_->execute("COMMIT");
        });
    }
    ~Holder() { thread_.join(); }

  private:
    std::shared_ptr<Engine> engine_;
    std::thread thread_;
};

std::string situation_name(Situation s) {
    switch (s) {
        case Situation::Upgrade:
            return "upgrade";
        case Situation::Held:
            return "held";
        case Situation::Index:
            return "index";
    }
    return "";
}

// The tool's configuration and the collector's, and what keeps their database.
struct Target {
    std::string backend;
    DbKind kind;
    kelstats::core::Config tool;
    kelstats::core::Config collector;
    std::optional<test::TestDatabase> single;
    std::optional<test::GaleraDatabase> galera;
};

std::unique_ptr<Target> make_target(const std::string& backend) {
    auto target = std::make_unique<Target>();
    target->backend = backend;
    if (backend == "galera") {
        if (auto why = test::clusters_unavailable()) {
            throw Failure(*why);
        }
        target->kind = DbKind::Mysql;
        target->galera.emplace();
        target->tool = target->galera->config_for_node(1);
        target->collector = target->galera->config_for_node(2);
        return target;
    }
    target->kind = backend == "sqlite"  ? DbKind::Sqlite
                   : backend == "mysql" ? DbKind::Mysql
                                        : DbKind::Postgresql;
    if (auto why = test::servers_unavailable(target->kind)) {
        throw Failure(*why);
    }
    target->single.emplace(target->kind);
    target->tool = target->single->config();
    target->collector = target->single->config();
    return target;
}

void run_one(const std::string& backend, Situation situation, const Options& options) {
    const auto target = make_target(backend);
    const DbKind kind = target->kind;
    {
        auto setup = connect(target->tool);
        switch (situation) {
            case Situation::Upgrade:
                make_old_database(*setup, kind, options.rows);
                break;
            case Situation::Held:
                make_incident_pending(*setup);
                break;
            case Situation::Index:
                make_index_missing(*setup, kind, options.rows);
                break;
        }
    }
    if (target->galera) {
        // The collector's node applies the fill first; waiting for that is no wait for the tool.
        auto node = connect(target->collector);
        execute(*node, "SET SESSION wsrep_sync_wait = 1", "asking node 2 to catch up");
        check(node->fetch_i64("SELECT COUNT(*) FROM kel_stats2_history"), "catching up");
    }
    const test::TempDir config_dir;  // no configuration file: the defaults' server identifier
    auto engine = connect(target->tool);
    std::optional<Holder> holder;
    if (situation == Situation::Held) {
        holder.emplace(target->collector, std::chrono::seconds(options.hold_seconds));
    }
    test::Collector collector(target->collector, situation == Situation::Held
                                                     ? test::CollectedTable::Incident
                                                     : test::CollectedTable::History);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto started = Clock::now();
    auto ran = migrations::run_migrations(*engine, config_dir / "kelstats2");
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const test::Collector::Figures figures = collector.stop();
    holder.reset();
    std::printf("%-10s %-8s rows=%-9llu run %7.2f s %-6s collector: %s\n", backend.c_str(),
                situation_name(situation).c_str(),
                static_cast<unsigned long long>(situation == Situation::Held ? 0 : options.rows),
                seconds, ran ? "ok" : "failed", test::describe(figures).c_str());
    std::printf("           the longest insert began %.2f s after the run\n",
                std::chrono::duration<double>(figures.worst_began - started).count());
    if (!ran) {
        std::printf("           the run's error: %s\n", ran.error().display().c_str());
    }
    std::fflush(stdout);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw Failure(fmt::format("{} needs a value", arg));
            }
            return argv[++i];
        };
        if (arg == "--backends") {
            options.backends = kelstats::bench::split_list(value());
        } else if (arg == "--rows") {
            options.rows = std::stoull(value());
        } else if (arg == "--hold") {
            options.hold_seconds = std::stoi(value());
        } else if (arg == "upgrade") {
            options.situations.push_back(Situation::Upgrade);
        } else if (arg == "held") {
            options.situations.push_back(Situation::Held);
        } else if (arg == "index") {
            options.situations.push_back(Situation::Index);
        } else {
            throw Failure(fmt::format("unknown argument {}", arg));
        }
    }
    if (options.situations.empty()) {
        options.situations = {Situation::Upgrade, Situation::Held, Situation::Index};
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        kelstats::core::log::set_sink([](kelstats::core::log::Level level, std::string_view,
                                         std::string_view message,
                                         const std::vector<kelstats::core::log::Field>& fields) {
            // What the tool says, with when it said it.
            if (level >= kelstats::core::log::Level::Info) {
                std::string line(message);
                for (const auto& field : fields) {
                    line += fmt::format(" {}={}", field.name, field.value);
                }
                const double at = std::chrono::duration<double>(Clock::now() - kStart).count();
                std::fprintf(stderr, "  [%8.2f] %s\n", at, line.c_str());
            }
        });
        for (const Situation situation : options.situations) {
            for (const std::string& backend : options.backends) {
                try {
                    run_one(backend, situation, options);
                } catch (const Failure& failure) {
                    std::printf("%-10s %-8s could not run: %s\n", backend.c_str(),
                                situation_name(situation).c_str(), failure.what());
                }
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "service_bench: %s\n", e.what());
        return 2;
    }
}
