// How close the plan's estimate of the governor history conversion comes to the conversion
// itself, and how long the plan takes. For each size and back end an old database is filled
// with ROWS governor history rows, the binary's --plan is run on it (timed, its row count and
// estimate read from its output), then its default run, timed whole and, from its log records,
// the conversion alone (from the revision's start to its completion record).
//
//   plan_bench --binary PATH [--backends sqlite,mysql,postgresql] [--busy N] [--hold] [ROWS ...]
//                                                                   (default 1000000 5000000)
//
// With --busy, N busy loops run beside the plan and the run (not the fill), on the cores this
// program may use: a machine, or a server, slower than the one the fixed rates come from. The
// plan's output goes to standard error with the progress.
//
// One line per case: the plan's row count and whether it is an estimate, the plan's time, its
// estimate and what it was scaled from, the estimate at the back end's fixed rate, the real
// conversion and the whole run, and real over estimate for both estimates. The servers are the
// throwaway ones that bench/run starts; SQLite works on a file in a temporary directory.
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/backend.hpp"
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
#include "support/db_servers.hpp"

namespace {

using kelstats::core::DbKind;
using kelstats::db::Engine;
namespace migrations = kelstats::db::migrations;
namespace test = kelstats::test;
using Clock = std::chrono::steady_clock;
using kelstats::bench::check;
using kelstats::bench::execute;
using kelstats::bench::Failure;

constexpr auto kRunLimit = std::chrono::hours(2);

void progress(std::string_view what) {
    std::fprintf(stderr, "[plan_bench] %.*s\n", static_cast<int>(what.size()), what.data());
}

// The old database, its statistics up to date on MariaDB too: InnoDB updates a table's
// statistics in the background some time after a large change, a table in service has had them
// long since, and the plan counts the rows of a table they call small.
void make_old_database(const kelstats::core::Config& config, std::uint64_t rows) {
    kelstats::bench::make_old_database(config, rows);
    if (config.db_type == DbKind::Mysql) {
        auto engine = check(Engine::connect(config, {}), "connecting to analyse the old table");
        check(engine->fetch_rows("ANALYZE TABLE kel_stats2_history_gov"),
              "analysing the old table");
    }
}

// Empties a PostgreSQL database before TestDatabase drops it: an autovacuum worker still busy
// with the converted rows is a session the test role may not end (history_gov_bench says more).
void empty_postgres(const kelstats::core::Config& config) {
    auto engine = Engine::connect(config, {});
    if (!engine) {
        return;
    }
    for (const std::string_view table :
         {"kel_stats2_history_gov", "kel_stats2_history_gov_48efb1674139", "kel_stats2_user"}) {
        (void)(*engine)->execute(fmt::format("DROP TABLE IF EXISTS {}", table));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        auto others = (*engine)->fetch_i64(
            "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
            "pg_backend_pid()");
        if (!others || *others == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// Processes that only spin, for as long as the object lives.
class BusyLoops {
  public:
    explicit BusyLoops(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                volatile unsigned long n = 0;
                for (;;) {
                    n = n + 1;
                }
            }
            if (pid < 0) {
                throw Failure("fork failed");
            }
            pids_.push_back(pid);
        }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;
    ~BusyLoops() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

  private:
    std::vector<pid_t> pids_;
};

struct Row {
    DbKind kind = DbKind::Sqlite;
    std::uint64_t rows = 0;
    std::string error;  // set: not measured
    int plan_status = 0;
    double plan_seconds = 0;
    std::optional<std::int64_t> plan_rows;
    bool rows_estimated = false;
    std::optional<double> estimate;  // seconds
    std::string from;                // what the estimate was scaled from
    double fixed_estimate = 0;       // at the back end's fixed rate
    int run_status = 0;
    double run_seconds = 0;
    std::optional<double> conversion;  // seconds, from the log records
};

// "about 1.9 s (estimate)" or "about 12 min (estimate)" in seconds.
std::optional<double> estimate_of(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(duration  about ([0-9.]+) (s|min) \(estimate)"))) {
        return std::nullopt;
    }
    return std::stod(m[1].str()) * (m[2].str() == "min" ? 60.0 : 1.0);
}

void read_plan(const std::string& out, Row& row) {
    std::smatch m;
    if (std::regex_search(out, m,
                          std::regex(R"(convert the governor history[^\n]*\n[^\n]*\n)"
                                     R"( +rows +([0-9]+)( \(estimate)?)"))) {
        row.plan_rows = std::stoll(m[1].str());
        row.rows_estimated = m[2].matched;
    }
    row.estimate = estimate_of(out);
    if (std::regex_search(out, m,
                          std::regex(R"(\n +from +a timed read of ([0-9]+) rows, ([0-9.]+) ms)"))) {
        row.from = fmt::format("{} rows in {} ms", m[1].str(), m[2].str());
    } else if (std::regex_search(out, m, std::regex(R"(\n +from +([^\n]*))"))) {
        row.from = m[1].str();
    }
}

// Seconds of the day of a record's time stamp ("2027-01-03T19:57:18.123456Z ...").
std::optional<double> stamp_seconds(const std::string& line) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(T([0-9]{2}):([0-9]{2}):([0-9]{2}\.[0-9]+)Z)"))) {
        return std::nullopt;
    }
    return std::stoi(m[1].str()) * 3600.0 + std::stoi(m[2].str()) * 60.0 + std::stod(m[3].str());
}

// From the record that starts revision 15fed017ca0b to the conversion's completion record.
std::optional<double> conversion_seconds(const std::string& out) {
    std::optional<double> start;
    std::optional<double> end;
    for (const std::string& line : test::split_lines(out)) {
        if (line.find("applying alembic migration") != std::string::npos &&
            line.find("15fed017ca0b") != std::string::npos) {
            start = stamp_seconds(line);
        } else if (line.find("history_gov migration (15fed017ca0b) complete") !=
                   std::string::npos) {
            end = stamp_seconds(line);
        }
    }
    if (!start || !end) {
        return std::nullopt;
    }
    const double seconds = *end - *start;
    return seconds < 0 ? seconds + 86400.0 : seconds;
}

double seconds(std::chrono::milliseconds took) {
    return static_cast<double>(took.count()) / 1000.0;
}

// Another client in a transaction that has read the governor history, as a report or a dump
// would be, for as long as the plan runs: its plan names it (SQLite's readers hold no lock a
// plan could name).
std::shared_ptr<kelstats::db::Engine> hold_governor_table(const kelstats::core::Config& config) {
    auto holder = check(kelstats::db::Engine::connect(config), "connect the holding client");
    check(holder->execute(config.db_type == DbKind::Mysql ? "START TRANSACTION" : "BEGIN"),
          "begin the holding transaction");
    check(holder->fetch_rows("SELECT ts FROM kel_stats2_history_gov LIMIT 1"),
          "read the governor history");
    return holder;
}

void measure(DbKind kind, std::uint64_t rows, const std::string& binary, int busy, bool hold,
             Row& row) {
    if (auto why = test::servers_unavailable(kind)) {
        throw Failure(*why);
    }
    test::TestDatabase db(kind);
    const std::string name = test::db_type_text(kind);
    progress(fmt::format("{} {}: filling", name, rows));
    make_old_database(db.config(), rows);
    test::Sandbox sandbox;
    if (kind == DbKind::Sqlite) {
        sandbox.write_config("db_type=sqlite\n");
        sandbox.bind(std::filesystem::path(db.config().sqlite_db_path).parent_path(), "/var/kel");
    } else {
        sandbox.write_config(
            fmt::format("db_type={}\nconnect_string={}\n", name, db.config().connect_string));
    }
    const BusyLoops loops(busy);
    progress(fmt::format("{} {}: planning", name, rows));
    auto holder = hold && kind != DbKind::Sqlite ? hold_governor_table(db.config()) : nullptr;
    const test::RunResult plan = sandbox.run({"--plan"}, {.timeout = kRunLimit, .binary = binary});
    if (holder) {
        check(holder->execute("ROLLBACK"), "end the holding transaction");
        holder.reset();
    }
    row.plan_status = plan.status;
    row.plan_seconds = seconds(plan.took);
    std::fprintf(stderr, "%s%s", plan.out.c_str(), plan.err.c_str());
    read_plan(plan.out, row);
    row.fixed_estimate = static_cast<double>(rows) / 1e6 *
                         kelstats::db::backend_for(kind).conversion_pace().seconds_per_million_rows;
    progress(fmt::format("{} {}: upgrading", name, rows));
    const test::RunResult run =
        sandbox.run({}, {.env = {"KELSTATS_LOG=info"}, .timeout = kRunLimit, .binary = binary});
    row.run_status = run.status;
    row.run_seconds = seconds(run.took);
    row.conversion = conversion_seconds(run.out);
    if (run.status != 0) {
        row.error =
            "the run failed: " + test::split_lines(run.err.empty() ? run.out : run.err).back();
    }
    if (kind == DbKind::Postgresql) {
        empty_postgres(db.config());
    }
}

void print_header(const std::string& binary, int busy) {
    std::printf(
        "plan_bench: %s, %d busy loops beside the plan and the run; conversion: from the "
        "revision's start record to its completion record; ratio: real conversion over the "
        "estimate (r_fix: over the fixed rate's)\n\n",
        binary.c_str(), busy);
    std::printf("%-10s %8s %9s %4s %4s %7s %8s %8s %8s %8s %6s %6s  %s\n", "backend", "rows",
                "plan_rows", "est", "exit", "plan_s", "estim_s", "fixed_s", "conv_s", "run_s",
                "ratio", "r_fix", "estimate from");
    std::fflush(stdout);
}

std::string figure(const std::optional<double>& value, const char* format = "{:.2f}") {
    return value ? fmt::format(fmt::runtime(format), *value) : std::string("-");
}

void print_row(const Row& r) {
    const std::string name = test::db_type_text(r.kind);
    const double real = r.conversion.value_or(r.run_seconds);
    const std::optional<double> ratio =
        r.estimate && *r.estimate > 0 ? std::optional<double>(real / *r.estimate) : std::nullopt;
    const std::optional<double> fixed_ratio =
        r.fixed_estimate > 0 ? std::optional<double>(real / r.fixed_estimate) : std::nullopt;
    std::printf("%-10s %8llu %9s %4s %4d %7.2f %8s %8.2f %8s %8.2f %6s %6s  %s\n", name.c_str(),
                static_cast<unsigned long long>(r.rows),
                r.plan_rows ? std::to_string(*r.plan_rows).c_str() : "-",
                r.rows_estimated ? "yes" : "no", r.plan_status, r.plan_seconds,
                figure(r.estimate, "{:.1f}").c_str(), r.fixed_estimate,
                figure(r.conversion).c_str(), r.run_seconds, figure(ratio).c_str(),
                figure(fixed_ratio).c_str(), r.from.c_str());
    if (!r.error.empty()) {
        std::printf("%-10s %8llu   %s\n", name.c_str(), static_cast<unsigned long long>(r.rows),
                    r.error.c_str());
    }
    std::fflush(stdout);
}

DbKind kind_of(const std::string& name) {
    if (name == "sqlite") {
        return DbKind::Sqlite;
    }
    if (name == "mysql") {
        return DbKind::Mysql;
    }
    if (name == "postgresql") {
        return DbKind::Postgresql;
    }
    throw Failure(fmt::format("unknown back end {}", name));
}

struct Options {
    std::string binary;
    std::vector<DbKind> kinds = {DbKind::Sqlite, DbKind::Mysql, DbKind::Postgresql};
    std::vector<std::uint64_t> sizes;
    int busy = 0;
    bool hold = false;  // another client holds the governor history while the plan runs
};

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
        } else if (arg == "--backends") {
            options.kinds.clear();
            for (const std::string& name : kelstats::bench::split_list(value())) {
                options.kinds.push_back(kind_of(name));
            }
        } else if (arg == "--busy") {
            options.busy = std::stoi(value());
        } else if (arg == "--hold") {
            options.hold = true;
        } else {
            for (const std::string& size : kelstats::bench::split_list(std::string(arg))) {
                options.sizes.push_back(std::stoull(size));
            }
        }
    }
    if (options.binary.empty() || !std::filesystem::is_regular_file(options.binary)) {
        throw Failure("--binary must name the kel_create_db to run");
    }
    if (options.sizes.empty()) {
        options.sizes = {1000000, 5000000};
    }
    for (const std::uint64_t size : options.sizes) {
        if (size < 600) {
            throw Failure("every size must be at least 600 rows");
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        if (::geteuid() != 0) {
            throw Failure("must run as root (the tool runs in its sandbox)");
        }
        print_header(options.binary, options.busy);
        for (const std::uint64_t rows : options.sizes) {
            for (const DbKind kind : options.kinds) {
                Row row;
                row.kind = kind;
                row.rows = rows;
                try {
                    measure(kind, rows, options.binary, options.busy, options.hold, row);
                } catch (const std::exception& e) {
                    row.error = test::split_lines(e.what()).front();
                }
                print_row(row);
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "plan_bench: %s\n", e.what());
        return 2;
    }
}
