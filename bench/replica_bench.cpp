// How far the tool's conversion leaves a database's replicas behind. For each case the tool
// binary runs its default mode against the primary of an old database whose governor history
// holds ROWS rows, while a collector inserts a row every 100 ms into the live history table and
// a sampler compares, every 50 ms, where the primary's log ends with where the replica has got:
//
//   mariadb-row    a MariaDB primary that logs by rows, and a replica of it
//   mariadb-mixed  the same, logging statements where they are safe
//   pg-standby     a PostgreSQL primary and an asynchronous streaming standby
//   galera         the three-node Galera cluster: the tool through node 1, the collector through
//                  node 2, node 3's wsrep_last_committed against node 1's
//
// each once unhindered and once slowed: the replica's server (every thread and process of it;
// Galera node 3) pinned to one core shared with four busy loops, as a busy or distant replica
// is. That core is the last this program may run on (taskset -c 2-13: core 13).
//
//   replica_bench --binary PATH [--rows N] [--cases mariadb-row,mariadb-mixed,pg-standby,galera]
//                 [--variants unhindered,slowed]
//
// One row per case and variant: the run's time and exit status, the worst lag during the run,
// the lag when it ended, how long after it the replica had all the primary had then, the
// collector's longest insert and failed inserts, and on Galera the share of the run that flow
// control held the cluster (node 1's wsrep_flow_control_paused_ns). The replicas' test role may
// see them (the scripts' --grant-monitor). The replicated servers are private to the benchmark;
// the Galera cluster is the one bench/run starts when the cases name it.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/engine/engine.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/old_schema.hpp"
#include "db/migrations/revisions.hpp"
#include "db/migrations/runner.hpp"
#include "e2e/sandbox.hpp"
#include "failure.hpp"
#include "list_argument.hpp"
#include "old_history_gov.hpp"
#include "support/cluster_servers.hpp"
#include "support/collector.hpp"
#include "support/db_servers.hpp"
#include "support/processes.hpp"
#include "support/replica_servers.hpp"

namespace {

using kelstats::core::DbKind;
using kelstats::db::Engine;
namespace migrations = kelstats::db::migrations;
namespace test = kelstats::test;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// How long a replica may take to catch up after a run before it is given up on, and a run
// before it is killed.
constexpr auto kCatchUpLimit = std::chrono::minutes(60);
constexpr auto kRunLimit = std::chrono::hours(2);
constexpr int kBusyLoops = 4;

using kelstats::bench::check;
using kelstats::bench::execute;
using kelstats::bench::Failure;

void progress(std::string_view what) {
    std::fprintf(stderr, "[replica_bench] %.*s\n", static_cast<int>(what.size()), what.data());
}

// --- The old database --------------------------------------------------------------------------

kelstats::core::Config config_for(DbKind kind, const std::string& connect_string,
                                  const std::string& database) {
    kelstats::core::Config config;
    config.db_type = kind;
    config.connect_string = connect_string;
    config.db_name = database;
    return config;
}

// --- Slowing a replica -------------------------------------------------------------------------

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) {
        throw Failure("sched_getaffinity failed");
    }
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

cpu_set_t cpu_set_of(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    return set;
}

// Every thread of the processes of `root`'s tree may run on `cpus` only. Threads and processes
// they start later inherit it.
void pin_tree(pid_t root, const std::vector<int>& cpus) {
    const cpu_set_t set = cpu_set_of(cpus);
    for (const pid_t pid : test::process_tree(root)) {
        std::error_code ec;
        for (const auto& task :
             std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
            const pid_t tid = std::stoi(task.path().filename().string());
            // A thread may end between the listing and the call.
            ::sched_setaffinity(tid, sizeof set, &set);
        }
    }
}

// Processes that keep core `cpu` busy until the object goes.
class BusyLoops {
  public:
    BusyLoops(int cpu, int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid < 0) {
                throw Failure("fork failed");
            }
            if (pid == 0) {
                const cpu_set_t set = cpu_set_of({cpu});
                ::sched_setaffinity(0, sizeof set, &set);
                volatile unsigned long n = 0;
                for (;;) {
                    n = n + 1;
                }
            }
            pids_.push_back(pid);
        }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;
    ~BusyLoops() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
        }
        for (const pid_t pid : pids_) {
            ::waitpid(pid, nullptr, 0);
        }
    }

  private:
    std::vector<pid_t> pids_;
};

// A replica's server held to one busy core for as long as the object lives, then given back
// all of this program's cores.
class Slowed {
  public:
    Slowed(pid_t server, int cpu) : server_(server), busy_(cpu, kBusyLoops) {
        pin_tree(server_, {cpu});
    }
    Slowed(const Slowed&) = delete;
    Slowed& operator=(const Slowed&) = delete;
    ~Slowed() { pin_tree(server_, allowed_cpus()); }

  private:
    pid_t server_;
    BusyLoops busy_;
};

// --- Cases -------------------------------------------------------------------------------------

enum class Variant { Unhindered, Slowed };

std::string_view variant_name(Variant v) {
    switch (v) {
        case Variant::Unhindered:
            return "unhindered";
        case Variant::Slowed:
            return "slowed";
    }
    return "";
}

struct Options {
    std::string binary;
    std::uint64_t rows = 1000000;
    std::vector<std::string> cases = {"mariadb-row", "mariadb-mixed", "pg-standby", "galera"};
    std::vector<Variant> variants = {Variant::Unhindered, Variant::Slowed};
};

// One database for one measured run, and how to reach and watch it.
struct Target {
    DbKind kind;
    kelstats::core::Config tool;
    kelstats::core::Config collector;
    std::function<std::unique_ptr<test::PositionSource>()> primary_position;
    std::function<std::unique_ptr<test::PositionSource>()> replica_position;
    // Runs SQL in the database on the replica, through its client as the test role.
    std::function<std::string(std::string_view)> replica_query;
    pid_t replica_server;  // the process at the root of the replica's server
    bool galera = false;
};

struct Row {
    Row(std::string case_name, Variant v) : name(std::move(case_name)), variant(v) {}

    std::string name;
    Variant variant;
    std::string error;  // set: not measured
    int status = 0;
    std::string run_error;  // the run's standard error when it failed
    Seconds run{0};
    Seconds worst{0};
    std::optional<Seconds> at_end;
    std::optional<Seconds> caught_up;
    test::Collector::Figures collector;
    std::optional<double> paused_share;
    std::string sampler_failures;
    std::string end;  // "whole", or what the primary or the replica lacks
};

std::int64_t flow_control_paused_ns() {
    const std::string out =
        test::galera_query(1, "", "SHOW GLOBAL STATUS LIKE 'wsrep_flow_control_paused_ns';");
    return std::stoll(out.substr(out.find('\t') + 1));
}

// Waits, unhindered, until the replica has all that the primary has now: what the fill wrote
// is not the run's lag.
void wait_caught_up(const Target& target) {
    test::LagSampler lag(target.primary_position(), target.replica_position());
    if (!lag.caught_up_after(Clock::now(), kCatchUpLimit)) {
        throw Failure("the replica did not catch up with the fill: " + lag.failures());
    }
}

// "whole" when the primary is at the head revision with every old governor row converted
// (each of them names a user of one of the two servers) and the replica, caught up, holds as
// many; else what is wrong.
std::string end_state(const Target& target, const Options& options) {
    std::vector<std::string> wrong;
    try {
        auto engine = check(Engine::connect(target.tool, {}), "connecting to look at the end");
        const auto revision =
            check(engine->fetch_optional_text("SELECT version_num FROM alembic_version"),
                  "reading the revision");
        if (revision != std::string(migrations::HEAD_REVISION)) {
            wrong.push_back(fmt::format("the revision is {}", revision.value_or("none")));
        }
        const std::string count_sql = "SELECT COUNT(uid) FROM kel_stats2_history_gov";
        const std::int64_t on_primary =
            check(engine->fetch_i64(count_sql), "counting the converted rows");
        if (on_primary != static_cast<std::int64_t>(options.rows)) {
            wrong.push_back(fmt::format("{} of {} rows converted", on_primary, options.rows));
        }
        const std::string on_replica = target.replica_query(count_sql + ";");
        if (on_replica != fmt::format("{}\n", on_primary)) {
            wrong.push_back(fmt::format("the replica holds {} converted rows, the primary {}",
                                        test::split_lines(on_replica).front(), on_primary));
        }
    } catch (const std::exception& e) {
        wrong.push_back(test::split_lines(e.what()).front());
    }
    if (wrong.empty()) {
        return "whole";
    }
    return "NOT whole: " + fmt::format("{}", fmt::join(wrong, "; "));
}

void measure(const Target& target, Row& row, int slowed_cpu, const Options& options) {
    test::Sandbox sandbox;
    sandbox.write_config(fmt::format("db_type={}\nconnect_string={}\n",
                                     test::db_type_text(target.kind), target.tool.connect_string));
    std::optional<Slowed> slowed;
    if (row.variant == Variant::Slowed) {
        slowed.emplace(target.replica_server, slowed_cpu);
    }
    test::LagSampler lag(target.primary_position(), target.replica_position());
    test::Collector collector(target.collector, test::CollectedTable::History);
    const std::int64_t paused_before = target.galera ? flow_control_paused_ns() : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    progress(fmt::format("{} {}: running {}", row.name, variant_name(row.variant), options.binary));
    const auto started = Clock::now();
    const test::RunResult run = sandbox.run(
        {}, {.env = {"KELSTATS_LOG=info"}, .timeout = kRunLimit, .binary = options.binary});
    const auto ended = Clock::now();
    row.run = ended - started;
    row.status = run.status;
    if (run.status != 0) {
        row.run_error = run.err.empty() ? run.out : run.err;
    }
    if (target.galera) {
        row.paused_share =
            static_cast<double>(flow_control_paused_ns() - paused_before) /
            static_cast<double>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(row.run).count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    row.collector = collector.stop();

    progress(fmt::format("{} {}: the run took {:.1f} s; waiting for the replica", row.name,
                         variant_name(row.variant), row.run.count()));
    row.worst = lag.worst(started, ended);
    row.at_end = lag.lag_at(ended);
    // Still slowed: a busy replica stays busy after the run.
    row.caught_up = lag.caught_up_after(ended, kCatchUpLimit);
    lag.stop();
    row.sampler_failures = lag.failures();
    row.end = end_state(target, options);
}

std::string text(const std::optional<Seconds>& s, const char* missing = "-") {
    return s ? fmt::format("{:.2f}", s->count()) : std::string(missing);
}

void print_header(const Options& options, const std::vector<int>& cpus) {
    std::printf(
        "replica_bench: %s, %llu governor history rows; on cores %s, the slowed replicas on core "
        "%d with %d busy loops\n",
        options.binary.c_str(), static_cast<unsigned long long>(options.rows),
        fmt::format("{}", fmt::join(cpus, ",")).c_str(), cpus.back(), kBusyLoops);
    std::printf(
        "lag: how long ago the primary first had what the replica had not (50 ms samples); "
        "caught_up: after the run's end; collector: one insert every 100 ms\n\n");
    std::printf("%-14s %-10s %9s %8s %4s %10s %9s %10s %10s %7s %9s  %s\n", "case", "variant",
                "rows", "run_s", "exit", "worst_lag", "end_lag", "caught_up", "insert_max",
                "failed", "fc_paused", "end");
    std::fflush(stdout);
}

void print_row(const Row& r, const Options& options) {
    if (!r.error.empty()) {
        std::printf("%-14s %-10s not measured: %s\n", r.name.c_str(),
                    variant_name(r.variant).data(), r.error.c_str());
    } else {
        std::printf(
            "%-14s %-10s %9llu %8.2f %4d %10.2f %9s %10s %10.3f %7zu %9s  %s\n", r.name.c_str(),
            variant_name(r.variant).data(), static_cast<unsigned long long>(options.rows),
            r.run.count(), r.status, r.worst.count(), text(r.at_end).c_str(),
            text(r.caught_up,
                 fmt::format(">{}", std::chrono::seconds(kCatchUpLimit).count()).c_str())
                .c_str(),
            r.collector.worst.count(), r.collector.failures,
            r.paused_share ? fmt::format("{:.3f}", *r.paused_share).c_str() : "-", r.end.c_str());
    }
    std::fflush(stdout);
}

// The notes that explain a row: a failed run, failed samples, a collector's first failure.
void print_notes(const std::vector<Row>& rows) {
    bool any = false;
    for (const Row& r : rows) {
        std::vector<std::string> notes;
        if (!r.run_error.empty()) {
            const auto lines = test::split_lines(r.run_error);
            notes.push_back("the run: " + (lines.empty() ? std::string() : lines.front()) +
                            (lines.size() > 1 ? " ... " + lines.back() : ""));
        }
        if (!r.sampler_failures.empty()) {
            notes.push_back("the sampler: " + r.sampler_failures);
        }
        if (!r.collector.first_failure.empty()) {
            notes.push_back("the collector: " + r.collector.first_failure);
        }
        for (const std::string& note : notes) {
            if (!any) {
                std::printf("\n");
                any = true;
            }
            std::printf("%s %s: %s\n", r.name.c_str(), variant_name(r.variant).data(),
                        note.c_str());
        }
    }
    std::fflush(stdout);
}

// Runs every variant of one case on servers started for it, each on a database of its own.
void run_case(const std::string& name, const Options& options, int slowed_cpu,
              std::vector<Row>& rows) {
    const auto record = [&](Variant variant, const std::function<void(Row&)>& body) {
        Row row(name, variant);
        try {
            body(row);
        } catch (const std::exception& e) {
            row.error = e.what();
        }
        print_row(row, options);
        rows.push_back(std::move(row));
    };
    const auto each_variant = [&](const std::function<void(Row&, const std::string&)>& body) {
        int n = 0;
        for (const Variant variant : options.variants) {
            record(variant, [&](Row& row) { body(row, fmt::format("kr_{}_{}", ::getpid(), n++)); });
        }
    };

    if (name == "mariadb-row" || name == "mariadb-mixed") {
        progress(fmt::format("{}: starting a primary and its replica", name));
        const test::PrimaryServers primary(name == "mariadb-row" ? test::BinlogFormat::Row
                                                                 : test::BinlogFormat::Mixed);
        const test::MariadbReplica replica(primary, {.grant_monitor = true});
        each_variant([&](Row& row, const std::string& db) {
            primary.query(DbKind::Mysql, "", fmt::format("CREATE DATABASE {};", db));
            const auto config =
                config_for(DbKind::Mysql, primary.connect_string(DbKind::Mysql, db), db);
            const Target target{DbKind::Mysql,
                                config,
                                config,
                                [&] { return test::mariadb_primary_position(primary.servers()); },
                                [&] { return test::mariadb_replica_position(replica.servers()); },
                                [&](std::string_view sql) { return replica.query(db, sql); },
                                replica.pid()};
            progress(
                fmt::format("{} {}: building the old database", name, variant_name(row.variant)));
            kelstats::bench::make_old_database(config, options.rows);
            wait_caught_up(target);
            measure(target, row, slowed_cpu, options);
            primary.query(DbKind::Mysql, "", fmt::format("DROP DATABASE {};", db));
        });
        return;
    }
    if (name == "pg-standby") {
        progress("pg-standby: starting a primary and its standby");
        const test::PrimaryServers primary;
        const test::PgStandby standby(primary, {.grant_monitor = true});
        each_variant([&](Row& row, const std::string& db) {
            primary.query(DbKind::Postgresql, "", fmt::format("CREATE DATABASE {};", db));
            const auto config =
                config_for(DbKind::Postgresql, primary.connect_string(DbKind::Postgresql, db), db);
            const Target target{DbKind::Postgresql,
                                config,
                                config,
                                [&] { return test::postgres_primary_position(primary.servers()); },
                                [&] {
                                    return test::postgres_standby_position(
                                        standby.servers(), test::StandbyProgress::Replayed);
                                },
                                [&](std::string_view sql) { return standby.query(db, sql); },
                                standby.pid()};
            progress(
                fmt::format("{} {}: building the old database", name, variant_name(row.variant)));
            kelstats::bench::make_old_database(config, options.rows);
            wait_caught_up(target);
            measure(target, row, slowed_cpu, options);
            primary.query(DbKind::Postgresql, "",
                          fmt::format("DROP DATABASE {} WITH (FORCE);", db));
        });
        return;
    }
    if (name == "galera") {
        for (const Variant variant : options.variants) {
            record(variant, [&](Row& row) {
                if (auto why = test::clusters_unavailable()) {
                    throw Failure(*why);
                }
                const test::GaleraDatabase db;
                const Target target{
                    DbKind::Mysql,
                    db.config_for_node(1),
                    db.config_for_node(2),
                    [] { return test::galera_position(test::galera_node_servers(1)); },
                    [] { return test::galera_position(test::galera_node_servers(3)); },
                    [&](std::string_view sql) { return db.admin_query(3, sql); },
                    test::test_clusters()->node(3).pid,
                    true};
                progress(
                    fmt::format("galera {}: building the old database", variant_name(variant)));
                kelstats::bench::make_old_database(target.tool, options.rows);
                wait_caught_up(target);
                measure(target, row, slowed_cpu, options);
            });
        }
        return;
    }
    record(options.variants.front(), [&](Row&) { throw Failure("no such case"); });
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
        if (arg == "--binary") {
            options.binary = std::filesystem::absolute(value()).string();
        } else if (arg == "--rows") {
            options.rows = std::stoull(value());
        } else if (arg == "--cases") {
            options.cases = kelstats::bench::split_list(value());
        } else if (arg == "--variants") {
            options.variants.clear();
            for (const std::string& v : kelstats::bench::split_list(value())) {
                if (v == "unhindered") {
                    options.variants.push_back(Variant::Unhindered);
                } else if (v == "slowed") {
                    options.variants.push_back(Variant::Slowed);
                } else {
                    throw Failure(fmt::format("unknown variant {}", v));
                }
            }
        } else {
            throw Failure(fmt::format("unknown argument {}", arg));
        }
    }
    if (options.binary.empty() || !std::filesystem::is_regular_file(options.binary)) {
        throw Failure("--binary must name the kel_create_db to run");
    }
    const std::set<std::string> known = {"mariadb-row", "mariadb-mixed", "pg-standby", "galera"};
    for (const std::string& c : options.cases) {
        if (!known.contains(c)) {
            throw Failure(fmt::format("unknown case {}", c));
        }
    }
    if (options.rows < 600 || options.variants.empty()) {
        throw Failure("--rows must be at least 600, and --variants name one");
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        if (::geteuid() != 0) {
            throw Failure("must run as root (the servers, and the tool in its sandbox)");
        }
        const std::vector<int> cpus = allowed_cpus();
        if (cpus.size() < 2) {
            throw Failure("needs two cores or more: one of them is the slowed replica's");
        }
        const int slowed_cpu = cpus.back();
        print_header(options, cpus);
        std::vector<Row> rows;
        for (const std::string& name : options.cases) {
            try {
                run_case(name, options, slowed_cpu, rows);
            } catch (const std::exception& e) {
                // The servers of the case could not be started.
                for (const Variant variant : options.variants) {
                    Row row(name, variant);
                    row.error = e.what();
                    print_row(row, options);
                    rows.push_back(std::move(row));
                }
            }
        }
        print_notes(rows);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "replica_bench: %s\n", e.what());
        return 2;
    }
}
