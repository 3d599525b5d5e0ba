// What a fleet does to its one central database when a package update runs the tool on every
// server at once: N default runs of the binary (--runs, 300) let go through one gate, each in a
// sandbox of its own with its own configuration naming the shared database (on Galera, node 1
// of the cluster), on a database that is
//
//   current  already at the head (one run made it so)
//   new      empty
//   old      as the service's older versions left it, with governor history (--old-rows,
//            20,000: the race tests' old database)
//
// and then, for comparison, N --validate runs at once on what the herd left. Each run is killed
// after --timeout seconds (600): the last of a herd waits for all the others.
//
//   fleet_bench --binary PATH [--backends sqlite,mysql,postgresql,galera] [--runs N]
//               [--states current,new,old] [--old-rows N] [--timeout S]
//
// One row per back end and state: the runs, how many failed, the herd's wall time and its
// slowest run, and the most client connections the server held at once, sampled every 20 ms
// through an administrator's connection of the sampler's own, which is not counted (a connection
// that comes and goes between two samples is missed); then the same for the --validate herd,
// the ratio of the two walls (like for like only on the current database, where the default
// runs have nothing to do), and whether the database ended whole: every table of the catalogue
// and no other (so no set-aside governor table), one row in alembic_version and that the head,
// and on the old database every copyable governor row converted exactly once. The failed runs'
// errors follow the table, by their first and last lines (the last holds the server's reason),
// with counts. The servers are the throwaway ones of tests/servers: bench/run starts them, and
// its --max-connections sets their limit.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/migrations/catalogue.hpp"
#include "e2e/concurrency_support.hpp"
#include "e2e/fault_support.hpp"
#include "e2e/old_database.hpp"
#include "e2e/sandbox.hpp"
#include "failure.hpp"
#include "list_argument.hpp"
#include "support/cluster_servers.hpp"
#include "support/db_servers.hpp"
#include "support/schema_queries.hpp"

namespace {

using kelstats::core::DbKind;
namespace migrations = kelstats::db::migrations;
namespace test = kelstats::test;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

using kelstats::bench::Failure;

enum class State { Current, New, Old };

std::string_view state_name(State s) {
    switch (s) {
        case State::Current:
            return "current";
        case State::New:
            return "new";
        case State::Old:
            return "old";
    }
    return "";
}

struct Options {
    std::string binary;
    std::vector<std::string> backends = {"sqlite", "mysql", "postgresql"};
    int runs = 300;
    std::vector<State> states = {State::Current, State::New, State::Old};
    std::int64_t old_rows = test::kRaceOldDatabase.rows;
    std::chrono::seconds timeout{600};
};

// Where an administrator logs in on a server.
struct Admin {
    DbKind kind;
    std::string host;
    int port;
    std::string user;
    std::string password;
    std::string database;
};

// An administrator's session through the client library itself, not through the tool's engine:
// what measures the herd stays the same whatever the tool does with its connections.
class AdminSession {
  public:
    explicit AdminSession(const Admin& admin) : kind_(admin.kind) {
        const std::string port = std::to_string(admin.port);
        if (kind_ == DbKind::Postgresql) {
            const char* keys[] = {"host",     "port",   "user",
                                  "password", "dbname", "connect_timeout",
                                  "sslmode",  nullptr};
            const char* values[] = {
                admin.host.c_str(),     port.c_str(), admin.user.c_str(), admin.password.c_str(),
                admin.database.c_str(), "10",         "disable",          nullptr};
            pg_.reset(::PQconnectdbParams(keys, values, 0));
            if (::PQstatus(pg_.get()) != CONNECTION_OK) {
                throw Failure(fmt::format("the administrator cannot log in: {}",
                                          ::PQerrorMessage(pg_.get())));
            }
            return;
        }
        my_.reset(::mysql_init(nullptr));
        const unsigned timeout = 10;
        ::mysql_options(my_.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        if (::mysql_real_connect(my_.get(), admin.host.c_str(), admin.user.c_str(),
                                 admin.password.c_str(), admin.database.c_str(),
                                 static_cast<unsigned>(admin.port), nullptr, 0) == nullptr) {
            throw Failure(
                fmt::format("the administrator cannot log in: {}", ::mysql_error(my_.get())));
        }
    }

    // The last column of the first row of `sql`, where both servers put a count or a setting;
    // throws Failure.
    std::string value(const std::string& sql) {
        if (kind_ == DbKind::Postgresql) {
            const std::unique_ptr<PGresult, decltype(&::PQclear)> result(
                ::PQexec(pg_.get(), sql.c_str()), &::PQclear);
            if (::PQresultStatus(result.get()) != PGRES_TUPLES_OK ||
                ::PQntuples(result.get()) < 1) {
                throw Failure(fmt::format("{}: {}", sql, ::PQerrorMessage(pg_.get())));
            }
            return ::PQgetvalue(result.get(), 0, ::PQnfields(result.get()) - 1);
        }
        if (::mysql_query(my_.get(), sql.c_str()) != 0) {
            throw Failure(fmt::format("{}: {}", sql, ::mysql_error(my_.get())));
        }
        const std::unique_ptr<MYSQL_RES, decltype(&::mysql_free_result)> result(
            ::mysql_store_result(my_.get()), &::mysql_free_result);
        MYSQL_ROW row = result ? ::mysql_fetch_row(result.get()) : nullptr;
        const unsigned fields = result ? ::mysql_num_fields(result.get()) : 0;
        if (row == nullptr || fields == 0 || row[fields - 1] == nullptr) {
            throw Failure(fmt::format("{}: no value", sql));
        }
        return row[fields - 1];
    }

  private:
    DbKind kind_;
    std::unique_ptr<PGconn, decltype(&::PQfinish)> pg_{nullptr, &::PQfinish};
    std::unique_ptr<MYSQL, decltype(&::mysql_close)> my_{nullptr, &::mysql_close};
};

// The most client connections the server holds at once, read every 20 ms through a connection
// of its own that it opens before the herd, so that a full server cannot keep it out; that
// connection is taken off the count.
class ConnectionSampler {
  public:
    explicit ConnectionSampler(const Admin& admin)
        : session_(std::make_unique<AdminSession>(admin)) {
        const std::string sql =
            admin.kind == DbKind::Postgresql
                ? "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'"
                : "SHOW GLOBAL STATUS LIKE 'Threads_connected'";
        thread_ = std::thread([this, sql] {
            while (!stopping_.load()) {
                try {
                    peak_ = std::max(peak_, std::stoi(session_->value(sql)) - 1);
                } catch (const std::exception& e) {
                    if (error_.empty()) {
                        error_ = e.what();
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ConnectionSampler(const ConnectionSampler&) = delete;
    ConnectionSampler& operator=(const ConnectionSampler&) = delete;
    ~ConnectionSampler() { stop(); }

    // The peak, as text; with the first failed sample's error when there was one.
    std::string stop() {
        stopping_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
        return error_.empty() ? std::to_string(peak_)
                              : fmt::format("{} (a sample failed: {})", peak_, error_);
    }

  private:
    std::unique_ptr<AdminSession> session_;
    std::atomic<bool> stopping_{false};
    int peak_ = 0;  // the thread's until it is joined
    std::string error_;
    std::thread thread_;
};

// An administrator's login on `backend`'s server, which a full server still lets in:
// PostgreSQL keeps slots for superusers, and on MariaDB the test user, whose grants hold every
// privilege, may take the one connection it keeps beyond its limit. None for SQLite.
std::optional<Admin> admin_of(const std::string& backend) {
    if (backend == "galera") {
        const test::TestClusters& c = *test::test_clusters();
        return Admin{DbKind::Mysql, c.galera_host,   c.node(1).port,
                     c.test_user,   c.test_password, "mysql"};
    }
    const test::TestServers& s = *test::test_servers();
    if (backend == "postgresql") {
        return Admin{DbKind::Postgresql,      s.pg_host, s.pg_port, s.pg_superuser,
                     s.pg_superuser_password, "postgres"};
    }
    if (backend == "mysql") {
        return Admin{DbKind::Mysql, s.mysql_host,    s.mysql_port,
                     s.test_user,   s.test_password, "mysql"};
    }
    return std::nullopt;
}

// One back end's shared database for one state, and how to reach it; on Galera through node 1.
struct Target {
    DbKind kind;
    std::optional<Admin> admin;
    std::optional<test::TestDatabase> single;
    std::optional<test::GaleraDatabase> galera;

    static DbKind kind_of(const std::string& backend) {
        return backend == "sqlite"       ? DbKind::Sqlite
               : backend == "postgresql" ? DbKind::Postgresql
                                         : DbKind::Mysql;  // MariaDB alone or Galera
    }

    explicit Target(const std::string& backend) : kind(kind_of(backend)), admin(admin_of(backend)) {
        if (backend == "galera") {
            galera.emplace();
        } else {
            single.emplace(kind);
        }
    }

    std::string query(std::string_view sql) const {
        if (galera) {
            return galera->admin_query(1, sql);
        }
        return kind == DbKind::Sqlite ? test::sqlite_query(single->name(), sql)
                                      : single->admin_query(sql);
    }

    // Sandboxes whose configuration names this database; on SQLite each sees its directory as
    // its own /var/kel.
    std::vector<test::Sandbox> fleet(int runs) const {
        std::vector<test::Sandbox> fleet(static_cast<std::size_t>(runs));
        const std::string connect_string =
            galera ? galera->config_for_node(1).connect_string : single->config().connect_string;
        for (test::Sandbox& s : fleet) {
            if (kind == DbKind::Sqlite) {
                s.write_config("db_type=sqlite\n");
                s.bind(std::filesystem::path(single->name()).parent_path(), "/var/kel");
            } else {
                s.write_config(fmt::format("db_type={}\nconnect_string={}\n",
                                           test::db_type_text(kind), connect_string));
            }
        }
        return fleet;
    }
};

struct Herd {
    int failed = 0;
    Seconds wall{0};
    Seconds slowest{0};
    std::string peak = "-";
    std::map<std::string, int> errors;  // runs by error_summary
};

// What a failed run's error says first and, when it goes on, its last line: the innermost
// cause, where the server's reason is. How it ended when it said nothing.
std::string error_summary(const test::RunResult& r, const Options& options) {
    if (r.status >= 128 && r.took >= options.timeout) {
        return fmt::format("killed after the timeout of {} s", options.timeout.count());
    }
    std::vector<std::string> lines;
    for (const std::string& line : test::split_lines(r.err)) {
        if (const std::size_t text = line.find_first_not_of(' '); text != std::string::npos) {
            lines.push_back(line.substr(text));
        }
    }
    if (lines.empty()) {
        return fmt::format("exit status {}, nothing on standard error", r.status);
    }
    return lines.size() == 1 ? lines.front() : lines.front() + " ... " + lines.back();
}

Herd run_herd(const Target& target, const std::vector<test::Sandbox>& fleet,
              const std::vector<std::string>& args, const Options& options) {
    std::optional<ConnectionSampler> sampler;
    if (target.admin) {
        sampler.emplace(*target.admin);
    }
    const test::RunOptions run_options{.timeout = options.timeout, .binary = options.binary};
    const auto started = Clock::now();
    const std::vector<test::RunResult> runs = test::run_at_once(fleet, args, run_options);
    Herd herd;
    herd.wall = Clock::now() - started;
    if (sampler) {
        herd.peak = sampler->stop();
    }
    for (const test::RunResult& r : runs) {
        herd.slowest = std::max<Seconds>(herd.slowest, r.took);
        if (r.status != 0) {
            ++herd.failed;
            ++herd.errors[error_summary(r, options)];
        }
    }
    return herd;
}

// The old database of the race tests, with the benchmark's number of rows; keyed on Galera,
// which insists on primary keys even in an old table.
test::OldDatabase old_shape(const Target& target, const Options& options) {
    return {options.old_rows, test::kRaceOldDatabase.users, target.galera.has_value()};
}

// "whole", or what is missing or left over.
std::string end_state(const Target& target, State state, const Options& options) {
    std::vector<std::string> wrong;
    try {
        std::vector<std::string> expected = {"alembic_version"};
        for (const auto& table : migrations::TABLE_CATALOGUE) {
            expected.emplace_back(table.name);
        }
        std::vector<std::string> tables =
            test::split_lines(target.query(test::tables_sql(target.kind)));
        // A Galera cluster's lease lives beside the catalogue.
        std::erase(tables, "kel_create_db_lock");
        for (const std::string& t : expected) {
            if (std::find(tables.begin(), tables.end(), t) == tables.end()) {
                wrong.push_back("missing " + t);
            }
        }
        for (const std::string& t : tables) {
            if (std::find(expected.begin(), expected.end(), t) == expected.end()) {
                wrong.push_back("left " + t);
            }
        }
        const std::vector<std::string> versions =
            test::split_lines(target.query("SELECT version_num FROM alembic_version;"));
        if (versions != std::vector<std::string>{std::string(migrations::HEAD_REVISION)}) {
            wrong.push_back(fmt::format("alembic_version holds {}", fmt::join(versions, ", ")));
        }
        if (state == State::Old) {
            const std::int64_t copyable = old_shape(target, options).copyable();
            const std::string counts = target.query(
                "SELECT COUNT(*), COUNT(DISTINCT ts), COUNT(uid) FROM kel_stats2_history_gov;");
            if (counts != fmt::format("{0}\t{0}\t{0}\n", copyable)) {
                wrong.push_back(fmt::format("governor rows, distinct ts, uids {} of {} each",
                                            test::split_lines(counts).front(), copyable));
            }
        }
    } catch (const std::exception& e) {
        wrong.push_back(test::split_lines(e.what()).front());
    }
    if (wrong.empty()) {
        return "whole";
    }
    return fmt::format("NOT whole: {}", fmt::join(wrong, "; "));
}

// The Galera nodes start with the test servers' usual limit (start-cluster-servers takes none);
// they are given that of the test MariaDB, which bench/run's --max-connections set. The
// cluster is the benchmark's own, stopped at the end.
void limit_galera_nodes() {
    const std::string limit =
        AdminSession(*admin_of("mysql")).value("SHOW GLOBAL VARIABLES LIKE 'max_connections'");
    for (int n = 1; n <= static_cast<int>(test::test_clusters()->galera.size()); ++n) {
        test::galera_query(n, "", fmt::format("SET GLOBAL max_connections = {};", limit));
    }
}

// The server's own account of its limit, and what of it the runs can have: the sampler holds
// one connection, and PostgreSQL keeps some for superusers, while MariaDB keeps one more than
// its limit for an account with SUPER, which the runs' test user is.
std::string connection_limit(const std::string& backend) {
    const std::optional<Admin> admin = admin_of(backend);
    if (!admin) {
        return "no server";
    }
    AdminSession session(*admin);
    if (backend == "postgresql") {
        const int limit = std::stoi(session.value("SHOW max_connections"));
        const int reserved = std::stoi(session.value("SHOW superuser_reserved_connections"));
        return fmt::format(
            "max_connections {}, superuser_reserved_connections {}, the sampler 1: {} for the runs",
            limit, reserved, limit - reserved - 1);
    }
    const int limit = std::stoi(session.value("SHOW GLOBAL VARIABLES LIKE 'max_connections'"));
    return fmt::format("max_connections {}{}, one more for SUPER, the sampler 1: {} for the runs",
                       limit, backend == "galera" ? " on each node (the runs use node 1)" : "",
                       limit);
}

struct Row {
    std::string backend;
    State state;
    std::string prepared_error;  // set: the database could not be made ready
    Herd tool;
    Herd validate;
    std::string end;
};

void progress(const std::string& backend, State state, std::string_view what) {
    std::fprintf(stderr, "[%s %s] %.*s\n", backend.c_str(), state_name(state).data(),
                 static_cast<int>(what.size()), what.data());
}

Row run_state(const std::string& backend, State state, const Options& options) {
    Row row{backend, state, {}, {}, {}, {}};
    const Target target(backend);
    const std::vector<test::Sandbox> fleet = target.fleet(options.runs);
    switch (state) {
        case State::Current: {
            progress(backend, state, "bringing the database to the head with one run");
            const test::RunResult r =
                fleet.front().run({}, {.timeout = options.timeout, .binary = options.binary});
            if (r.status != 0) {
                row.prepared_error = error_summary(r, options);
                return row;
            }
            break;
        }
        case State::New:
            break;
        case State::Old:
            progress(backend, state, "filling the old database");
            target.query(test::old_database_sql(target.kind, old_shape(target, options)));
            break;
    }
    progress(backend, state, fmt::format("{} default runs at once", options.runs));
    row.tool = run_herd(target, fleet, {}, options);
    progress(backend, state, fmt::format("{} --validate runs at once", options.runs));
    row.validate = run_herd(target, fleet, {"--validate"}, options);
    row.end = end_state(target, state, options);
    return row;
}

void print_table(const std::vector<Row>& rows, const Options& options) {
    std::printf("\n%-19s %-5s %-37s| %-31s|\n", "", "", "   default runs at once",
                "   --validate runs at once");
    std::printf("%-10s %-8s %5s %6s %7s %10s %6s | %6s %7s %10s %6s | %8s  %s\n", "backend",
                "state", "runs", "failed", "wall_s", "slowest_s", "conns", "failed", "wall_s",
                "slowest_s", "conns", "wall/val", "end state");
    for (const Row& r : rows) {
        if (!r.prepared_error.empty()) {
            std::printf("%-10s %-8s could not make the database current: %s\n", r.backend.c_str(),
                        state_name(r.state).data(), r.prepared_error.c_str());
            continue;
        }
        std::printf("%-10s %-8s %5d %6d %7.2f %10.2f %6s | %6d %7.2f %10.2f %6s | %8.2f  %s\n",
                    r.backend.c_str(), state_name(r.state).data(), options.runs, r.tool.failed,
                    r.tool.wall.count(), r.tool.slowest.count(), r.tool.peak.c_str(),
                    r.validate.failed, r.validate.wall.count(), r.validate.slowest.count(),
                    r.validate.peak.c_str(), r.tool.wall / r.validate.wall, r.end.c_str());
    }
    for (const Row& r : rows) {
        for (const auto& [herd, name] :
             {std::pair{&r.tool, "default"}, {&r.validate, "--validate"}}) {
            if (herd->errors.empty()) {
                continue;
            }
            std::printf("\n%s %s, %s runs that failed, by their error's first and last lines:\n",
                        r.backend.c_str(), state_name(r.state).data(), name);
            for (const auto& [line, count] : herd->errors) {
                std::printf("  %5d  %s\n", count, line.c_str());
            }
        }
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
        if (arg == "--binary") {
            options.binary = std::filesystem::absolute(value()).string();
        } else if (arg == "--backends") {
            options.backends = kelstats::bench::split_list(value());
        } else if (arg == "--runs") {
            options.runs = std::stoi(value());
        } else if (arg == "--states") {
            options.states.clear();
            for (const std::string& s : kelstats::bench::split_list(value())) {
                if (s == "current") {
                    options.states.push_back(State::Current);
                } else if (s == "new") {
                    options.states.push_back(State::New);
                } else if (s == "old") {
                    options.states.push_back(State::Old);
                } else {
                    throw Failure(fmt::format("unknown state {}", s));
                }
            }
        } else if (arg == "--old-rows") {
            options.old_rows = std::stoll(value());
        } else if (arg == "--timeout") {
            options.timeout = std::chrono::seconds(std::stoi(value()));
        } else {
            throw Failure(fmt::format("unknown argument {}", arg));
        }
    }
    if (options.binary.empty() || !std::filesystem::is_regular_file(options.binary)) {
        throw Failure("--binary must name the kel_create_db to run");
    }
    if (options.runs < 1) {
        throw Failure("--runs must be at least 1");
    }
    return options;
}

// Every run holds a few descriptors of ours (its output pipes, a pidfd) while it lasts.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        raise_descriptor_limit();
        std::printf("fleet_bench: %d runs at once of %s, each killed after %lld s; %u cores\n",
                    options.runs, options.binary.c_str(),
                    static_cast<long long>(options.timeout.count()),
                    std::thread::hardware_concurrency());
        std::printf(
            "conns: the most client connections the server held at once, sampled every 20 ms, "
            "the sampler's own not counted\n");
        std::vector<Row> rows;
        for (const std::string& backend : options.backends) {
            std::optional<std::string> why_not;
            if (backend == "galera") {
                why_not = test::clusters_unavailable();
            } else if (backend == "sqlite" || backend == "mysql" || backend == "postgresql") {
                why_not = test::servers_unavailable(Target::kind_of(backend));
            } else {
                why_not = "unknown back end";
            }
            if (why_not) {
                std::printf("%s: not measured: %s\n", backend.c_str(), why_not->c_str());
                continue;
            }
            try {
                if (backend == "galera") {
                    limit_galera_nodes();
                }
                std::printf("%s: %s\n", backend.c_str(), connection_limit(backend).c_str());
                std::fflush(stdout);
                for (const State state : options.states) {
                    rows.push_back(run_state(backend, state, options));
                }
            } catch (const std::exception& e) {
                std::printf("%s: could not run: %s\n", backend.c_str(), e.what());
            }
        }
        print_table(rows, options);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fleet_bench: %s\n", e.what());
        return 2;
    }
}
