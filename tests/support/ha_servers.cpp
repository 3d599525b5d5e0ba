/*
 * Starts, finds and drives the PostgreSQL, pgpool, Patroni and HAProxy servers that tests connect
 * to. Shell scripts do the starting and stopping and report ports, pids and credentials through
 * KEY=value env files, which EnvValues parses. The pgpool stack is shared: its env file is read
 * once per process, and each PgpoolDatabase adds a database of its own to it. PatroniCluster and
 * Haproxy instead run their start script in the constructor and their stop script in the
 * destructor. SQL goes out through client_query, with a TestServers whose port selects the server
 * or proxy that answers.
 */
#include "support/ha_servers.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/fd.hpp"
#include "support/cluster_servers.hpp"
#include "support/processes.hpp"

#ifndef KELSTATS_PGPOOL_SERVERS_ENV
#error "KELSTATS_PGPOOL_SERVERS_ENV must name the env file that start-pgpool-servers writes"
#endif
#ifndef KELSTATS_SERVER_SCRIPTS
#error "KELSTATS_SERVER_SCRIPTS must name tests/servers"
#endif

namespace kelstats::test {

namespace {

using core::DbKind;

constexpr std::string_view kNotRunning =
    "pgpool servers not running: run the tests through ctest, which starts them";
constexpr std::string_view kScripts = KELSTATS_SERVER_SCRIPTS;
// Handed to each run_program call in this code. The C.UTF-8 locale keeps tool messages
// untranslated, which switchover needs because it searches patronictl's output for an English
// sentence.
const std::vector<std::string> kToolEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"};
// Each script gives every server it starts 180 s on a loaded machine.
constexpr int kScriptSeconds = 900;

std::string env_file_path() {
    // The quoted name is the environment variable, read at run time; the preprocessor leaves
    // string literals alone, so it is not replaced by the macro of the same name on the next line.
    const char* chosen = std::getenv("KELSTATS_PGPOOL_SERVERS_ENV");
    // A variable that is set but empty counts as not set, so the path compiled in is used then
    // too.
    return chosen != nullptr && *chosen != '\0' ? chosen : KELSTATS_PGPOOL_SERVERS_ENV;
}

// The KEY=value lines of an env file that one of the scripts in tests/servers wrote. A key
// asked for that is missing or empty, or a number that is not a positive one, makes the
// values incomplete.
class EnvValues {
  public:
    // Returns nullopt only when the file cannot be opened. An empty file still gives an object,
    // and its gaps show up once text or number asks for a key.
    static std::optional<EnvValues> read(const std::string& path) {
        std::ifstream in(path);
        if (!in) {
            return std::nullopt;
        }
        EnvValues env;
        for (std::string line; std::getline(in, line);) {
            // Splits at the first '=', so a value may contain more of them: "A=b=c" stores "b=c"
            // under "A". Lines without '=' are skipped, a repeated key keeps its last value, and
            // neither quotes nor spaces are stripped.
            if (const std::size_t eq = line.find('='); eq != std::string::npos) {
                env.values_[line.substr(0, eq)] = line.substr(eq + 1);
            }
        }
        return env;
    }

    // A missing or empty value returns "" and clears complete_, which nothing sets again. Callers
    // can therefore read all their keys in a row and check complete() once at the end.
    std::string text(std::string_view key) {
        const auto it = values_.find(key);
        if (it == values_.end() || it->second.empty()) {
            complete_ = false;
            return {};
        }
        return it->second;
    }

    int number(std::string_view key) {
        const std::string v = text(key);
        int n = 0;
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // The whole value has to be a positive int. "5432x" stops before the end, "0" fails the
        // range test, and an empty or overflowing value sets ec and leaves n at 0. The number
        // returned means something only while complete() holds.
        if (ec != std::errc{} || end != v.data() + v.size() || n <= 0) {
            complete_ = false;
        }
        return n;
    }

    // Covers only the keys asked for so far, so call it after the last text or number.
    bool complete() const { return complete_; }

  private:
    std::map<std::string, std::string, std::less<>> values_;
    bool complete_ = true;
};

EnvValues read_env_or_throw(const std::string& path) {
    auto env = EnvValues::read(path);
    if (!env) {
        throw std::runtime_error("no env file at " + path);
    }
    // Moves the values out of the optional; returning *env as it stands would copy the map.
    return std::move(*env);
}

// Runs one of the scripts in tests/servers; throws std::runtime_error when it fails.
void run_script(std::vector<std::string> argv) {
    // Callers pass the bare script name as the first element, so argv must not be empty. Taking
    // argv by value lets it be replaced here by the full path.
    argv[0] = fmt::format("{}/{}", kScripts, argv[0]);
    const ProgramResult r = run_program(argv, kToolEnv, {}, kScriptSeconds);
    if (r.status != 0) {
        throw std::runtime_error(
            fmt::format("{} exited {}: {}{}", argv[0], r.status, r.out, r.err));
    }
}

bool process_alive(pid_t pid) {
    // Signal 0 delivers nothing and only tests whether the pid exists. EPERM means that it exists
    // but belongs to another user, as database servers often do. errno is looked at only after
    // kill has failed.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// A TestServers for client_query: the PostgreSQL on `port` of 127.0.0.1, as `user`.
TestServers postgres_client(const std::string& bin_dir, int port, const std::string& user,
                            const std::string& password) {
    TestServers s;
    s.pg_bin_dir = bin_dir;
    s.pg_host = "127.0.0.1";
    s.pg_port = port;
    s.test_user = user;
    s.test_password = password;
    return s;
}

std::optional<PgpoolServers> read_env_file(const std::string& path) {
    auto read = EnvValues::read(path);
    if (!read) {
        return std::nullopt;
    }
    // From here on every key is read without a check of its own; the one complete() test before
    // the return rejects the file if any of them was bad.
    EnvValues& env = *read;
    PgpoolServers s;
    s.root = env.text("PGPOOL_ROOT");
    s.pg_bin_dir = env.text("PG_BIN_DIR");
    s.primary_port = env.number("PRIMARY_PORT");
    s.primary_pid = env.number("PRIMARY_PID");
    s.primary_data = env.text("PRIMARY_DATA");
    s.primary_socket_dir = env.text("PRIMARY_SOCKET_DIR");
    s.standby_port = env.number("STANDBY_PORT");
    s.standby_pid = env.number("STANDBY_PID");
    s.standby_data = env.text("STANDBY_DATA");
    s.standby_socket_dir = env.text("STANDBY_SOCKET_DIR");
    // number accepts only positive values, so an env file that gives a delay of 0 counts as
    // incomplete.
    s.standby_delay = std::chrono::milliseconds(env.number("STANDBY_DELAY_MS"));
    s.pg_superuser = env.text("PG_SUPERUSER");
    s.pg_superuser_password = env.text("PG_SUPERUSER_PASSWORD");
    s.test_user = env.text("TEST_USER");
    s.test_password = env.text("TEST_PASSWORD");
    for (const PgpoolMode mode : kPgpoolModes) {
        // Builds the key prefix from the setting's name in upper case: "trans_transaction" becomes
        // "TRANS_TRANSACTION", so its port is read from PGPOOL_TRANS_TRANSACTION_PORT. Renaming a
        // mode in pgpool_mode_name changes the keys expected here.
        std::string key(pgpool_mode_name(mode));
        for (char& c : key) {
            // toupper is defined only for EOF and values that fit unsigned char, hence the inner
            // cast; a plain char may be negative.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // The enumerator's value is the array index, the same one that PgpoolServers::instance
        // uses. Enumerators must keep running from 0 without gaps, in step with kPgpoolModes.
        PgpoolInstance& p = s.pgpool[static_cast<std::size_t>(mode)];
        p.port = env.number(fmt::format("PGPOOL_{}_PORT", key));
        p.pid = env.number(fmt::format("PGPOOL_{}_PID", key));
        p.config = env.text(fmt::format("PGPOOL_{}_CONFIG", key));
        p.children = env.number(fmt::format("PGPOOL_{}_CHILDREN", key));
    }
    if (!env.complete()) {
        return std::nullopt;
    }
    return s;
}

const PgpoolServers& pgpool_or_throw() {
    // For callers that cannot go on without the stack. The reference returned points into the
    // static in pgpool_servers and so stays valid for the rest of the run.
    const PgpoolServers* s = pgpool_servers();
    if (s == nullptr) {
        throw std::runtime_error(std::string(kNotRunning));
    }
    return *s;
}

TestServers primary_client(const PgpoolServers& s) {
    return postgres_client(s.pg_bin_dir, s.primary_port, s.test_user, s.test_password);
}

TestServers standby_client(const PgpoolServers& s) {
    return postgres_client(s.pg_bin_dir, s.standby_port, s.test_user, s.test_password);
}

// True while `pid` runs with `marker` on its command line, so that a recycled pid is never
// taken for the process that had it.
bool process_is(pid_t pid, std::string_view marker) {
    std::ifstream in(fmt::format("/proc/{}/cmdline", pid));
    // The arguments in /proc/<pid>/cmdline are separated by NUL bytes, so the file is read whole
    // into a string, which can hold them. When the process is gone the file does not open, the
    // string stays empty and a non-empty marker is not found.
    const std::string cmdline((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    return cmdline.find(marker) != std::string::npos;
}

}  // namespace

// The names serve as more than labels: read_env_file derives its env keys from them, and
// pgpool_unavailable puts them in its message.
std::string_view pgpool_mode_name(PgpoolMode mode) {
    switch (mode) {
        case PgpoolMode::Transaction:
            return "transaction";
        case PgpoolMode::Off:
            return "off";
        case PgpoolMode::TransTransaction:
            return "trans_transaction";
        case PgpoolMode::Always:
            return "always";
    }
    // Reached only by a value cast from outside the enumerators. Without a default case, compilers
    // can warn when a new enumerator has no name here.
    return "";
}

const PgpoolServers* pgpool_servers() {
    // The first call decides for the whole process, and a failed read is remembered as well: a
    // file that appears later is seen only through read_pgpool_servers. Initialisation of a local
    // static is thread-safe.
    static const std::optional<PgpoolServers> servers = read_env_file(env_file_path());
    return servers ? &*servers : nullptr;
}

std::optional<PgpoolServers> read_pgpool_servers(const std::string& path) {
    return read_env_file(path);
}

std::optional<std::string> pgpool_unavailable() {
    const PgpoolServers* s = pgpool_servers();
    if (s == nullptr) {
        return fmt::format("{} (no complete {})", kNotRunning, env_file_path());
    }
    // Only the existence of each process is tested, not whether it takes connections. The first
    // one found gone is named in the reason returned.
    std::vector<std::pair<std::string, pid_t>> processes = {{"the primary", s->primary_pid},
                                                            {"the standby", s->standby_pid}};
    for (const PgpoolMode mode : kPgpoolModes) {
        processes.emplace_back(fmt::format("pgpool ({})", pgpool_mode_name(mode)),
                               s->instance(mode).pid);
    }
    for (const auto& [what, pid] : processes) {
        if (!process_alive(pid)) {
            return fmt::format("{} ({}, pid {}, named in {} is gone)", kNotRunning, what, pid,
                               env_file_path());
        }
    }
    return std::nullopt;
}

// --- PgpoolDatabase ------------------------------------------------------------------------

PgpoolDatabase::PgpoolDatabase() {
    const PgpoolServers& s = pgpool_or_throw();
    static std::atomic<unsigned> counter{0};
    // The pid keeps test programs running side by side apart, and the counter keeps databases
    // within one program apart, even when threads create them: process 4242 gets kp_4242_0, then
    // kp_4242_1.
    name_ = fmt::format("kp_{}_{}", ::getpid(), counter++);
    const TestServers primary = primary_client(s);
    // Connects to "postgres" because the new database does not exist yet, and straight to the
    // primary because the standby is read-only.
    client_query(&primary, DbKind::Postgresql, "postgres",
                 fmt::format("CREATE DATABASE {};", name_));
    wait_for_replay();
}

PgpoolDatabase::~PgpoolDatabase() {
    // As the superuser, whose sessions through pgpool the test role could not end; FORCE ends
    // those pgpool keeps open for reuse. The standby drops its copy, and ends its sessions
    // there, once it replays the drop.
    try {
        // Everything that may throw stays inside the try: an exception leaving a destructor would
        // end the whole test program, whereas ADD_FAILURE fails only the current test.
        const PgpoolServers& s = pgpool_or_throw();
        const TestServers superuser =
            postgres_client(s.pg_bin_dir, s.primary_port, s.pg_superuser, s.pg_superuser_password);
        // A session cannot drop the database it is connected to, so this one uses "postgres". IF
        // EXISTS accepts that a test has already dropped the database itself.
        client_query(&superuser, DbKind::Postgresql, "postgres",
                     fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE);", name_));
    } catch (const std::exception& e) {
        ADD_FAILURE() << "cannot drop the pgpool test database " << name_ << ": " << e.what();
    }
}

core::Config PgpoolDatabase::config(PgpoolMode mode) const {
    const PgpoolServers& s = pgpool_or_throw();
    core::Config config;
    config.db_type = DbKind::Postgresql;
    // Only the port depends on the mode, so configs for different modes reach the same database
    // through different pgpool instances.
    config.connect_string = fmt::format("{}:{}@127.0.0.1:{}/{}", s.test_user, s.test_password,
                                        s.instance(mode).port, name_);
    config.db_name = name_;
    return config;
}

std::string PgpoolDatabase::admin_query(std::string_view sql) const {
    const TestServers primary = primary_client(pgpool_or_throw());
    return client_query(&primary, DbKind::Postgresql, name_, sql);
}

std::string PgpoolDatabase::standby_query(std::string_view sql) const {
    const TestServers standby = standby_client(pgpool_or_throw());
    return client_query(&standby, DbKind::Postgresql, name_, sql);
}

std::string PgpoolDatabase::pooled_query(PgpoolMode mode, std::string_view sql) const {
    const PgpoolServers& s = pgpool_or_throw();
    const TestServers pool =
        postgres_client(s.pg_bin_dir, s.instance(mode).port, s.test_user, s.test_password);
    return client_query(&pool, DbKind::Postgresql, name_, sql);
}

std::string PgpoolDatabase::superuser_query(std::string_view sql) const {
    const PgpoolServers& s = pgpool_or_throw();
    const TestServers superuser =
        postgres_client(s.pg_bin_dir, s.primary_port, s.pg_superuser, s.pg_superuser_password);
    return client_query(&superuser, DbKind::Postgresql, name_, sql);
}

void PgpoolDatabase::wait_for_replay(std::chrono::milliseconds timeout) const {
    const PgpoolServers& s = pgpool_or_throw();
    const TestServers primary = primary_client(s);
    // The qualified name is required: inside the class, the plain one finds this member, which
    // hides the free function.
    kelstats::test::wait_for_replay(&primary, standby_client(s), timeout);
}

// --- PatroniCluster ------------------------------------------------------------------------

PatroniCluster::PatroniCluster() : env_file_((dir_ / "patroni.env").string()) {
    // env_file_ lies in dir_, which is declared first and so is constructed before it and
    // destroyed after it. The directory is there when the script writes the file, and still there
    // when the destructor's stop script is given its path.
    run_script({"start-patroni-cluster", "--stop-with-parent", env_file_});
    try {
        EnvValues env = read_env_or_throw(env_file_);
        std::istringstream names(env.text("NODE_NAMES"));
        for (std::string name; names >> name;) {
            names_.push_back(name);
        }
        // Keys count from 1 and the vectors from 0: PATRONI_1_PG_PORT belongs to names_[0]. The
        // three vectors must stay the same length and in the same order, because node_index finds
        // a position in names_ that is then used in the other two.
        for (std::size_t n = 1; n <= names_.size(); ++n) {
            pg_ports_.push_back(env.number(fmt::format("PATRONI_{}_PG_PORT", n)));
            data_dirs_.push_back(env.text(fmt::format("PATRONI_{}_DATA", n)));
        }
        patronictl_config_ = env.text("PATRONI_CONFIG_1");
        haproxy_port_ = env.number("HAPROXY_PORT");
        pg_bin_dir_ = env.text("PG_BIN_DIR");
        test_user_ = env.text("TEST_USER");
        test_password_ = env.text("TEST_PASSWORD");
        // names_ needs its own test: a NODE_NAMES value of nothing but spaces is not empty to
        // text, yet yields no names.
        if (!env.complete() || names_.empty()) {
            throw std::runtime_error("incomplete env file " + env_file_);
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the cluster that
        // was just started has to be stopped here.
        run_script({"stop-patroni-cluster", env_file_});
        throw;
    }
}

PatroniCluster::~PatroniCluster() {
    try {
        run_script({"stop-patroni-cluster", env_file_});
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
}

int PatroniCluster::node_index(const std::string& node) const {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == node) {
            return static_cast<int>(i);
        }
    }
    // out_of_range is a logic_error, not a runtime_error, so the catch in wait_for_leader lets it
    // through and an unknown node name ends the wait at once.
    throw std::out_of_range("no Patroni node " + node);
}

int PatroniCluster::pg_port(const std::string& node) const {
    return pg_ports_[static_cast<std::size_t>(node_index(node))];
}

pid_t PatroniCluster::pg_pid(const std::string& node) const {
    const std::string& data = data_dirs_[static_cast<std::size_t>(node_index(node))];
    // The first line of postmaster.pid is the postmaster's pid. A crash leaves the file behind, so
    // the pid is believed only if that process has this node's data directory on its command line;
    // otherwise the answer is 0.
    std::ifstream in(data + "/postmaster.pid");
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0 || !process_is(pid, data)) {
        return 0;
    }
    return pid;
}

TestServers PatroniCluster::node_servers(int port) const {
    return postgres_client(pg_bin_dir_, port, test_user_, test_password_);
}

core::Config PatroniCluster::config(const std::string& database) const {
    core::Config config;
    config.db_type = DbKind::Postgresql;
    config.connect_string =
        fmt::format("{}:{}@127.0.0.1:{}/{}", test_user_, test_password_, haproxy_port_, database);
    config.db_name = database;
    return config;
}

void PatroniCluster::create_database(const std::string& name) const {
    // Runs in "postgres" on whichever node leads at the moment, as only the leader accepts writes.
    admin_query("postgres", fmt::format("CREATE DATABASE {};", name));
}

std::string PatroniCluster::leader() const {
    const ProgramResult r = run_program(
        {"patronictl", "-c", patronictl_config_, "list", "-f", "tsv"}, kToolEnv, {}, 60);
    if (r.status != 0) {
        throw std::runtime_error(fmt::format("patronictl list exited {}: {}", r.status, r.err));
    }
    // Cluster, Member, Host, Role, State, TL, Lag in MB.
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) {
            fields.push_back(cell);
        }
        // Fields count from 0, so a row "c, node2, host, Leader, running, 3" matches on fields 3
        // and 4 and returns field 1, "node2". The header row and blank lines fail the test, and a
        // leader in another state is passed over.
        if (fields.size() >= 5 && fields[3] == "Leader" && fields[4] == "running") {
            return fields[1];
        }
    }
    return {};
}

std::string PatroniCluster::wait_for_leader(std::chrono::milliseconds timeout,
                                            std::string_view other_than) const {
    // The deadline is checked only after an attempt, so even a zero timeout tries once, and a slow
    // patronictl or psql call can carry the wait past it. An error from leader() lies outside the
    // try and ends the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string last;
    for (;;) {
        // Patroni lists a crashed leader as running until its next look; its PostgreSQL tells.
        last = leader();
        if (!last.empty() && last != other_than) {
            try {
                // psql prints a boolean as "t" or "f" and ends the row with a newline, so "f\n"
                // means that the node has left recovery and can take writes.
                if (node_query(last, "postgres", "SELECT pg_is_in_recovery();") == "f\n") {
                    return last;
                }
            } catch (const std::runtime_error&) {
                // Not taking connections yet.
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error(
                fmt::format("no leader{} took writes within {} ms (last listed: {})",
                            other_than.empty() ? "" : fmt::format(" other than {}", other_than),
                            timeout.count(), last.empty() ? "none" : last));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

std::string PatroniCluster::admin_query(const std::string& database, std::string_view sql) const {
    // The leader is looked up afresh on each call, so queries follow a switchover or failover, at
    // the price of one patronictl run each time.
    const std::string node = leader();
    if (node.empty()) {
        throw std::runtime_error("the Patroni cluster has no running leader");
    }
    return node_query(node, database, sql);
}

std::string PatroniCluster::node_query(const std::string& node, const std::string& database,
                                       std::string_view sql) const {
    const TestServers s = node_servers(pg_port(node));
    return client_query(&s, DbKind::Postgresql, database, sql);
}

std::string PatroniCluster::haproxy_query(const std::string& database, std::string_view sql) const {
    const TestServers s = node_servers(haproxy_port_);
    return client_query(&s, DbKind::Postgresql, database, sql);
}

void PatroniCluster::switchover(const std::string& candidate) const {
    // patronictl is told whom to switch from, so the current leader is looked up first.
    const std::string from = leader();
    if (from.empty()) {
        throw std::runtime_error("no leader to switch over from");
    }
    const ProgramResult r = run_program({"patronictl", "-c", patronictl_config_, "switchover",
                                         "--leader", from, "--candidate", candidate, "--force"},
                                        kToolEnv, {}, 120);
    // patronictl reports a refused switchover on its output and still exits 0.
    if (r.status != 0 || r.out.find(fmt::format("Successfully switched over to \"{}\"",
                                                candidate)) == std::string::npos) {
        throw std::runtime_error(fmt::format("switchover from {} to {} failed ({}): {}{}", from,
                                             candidate, r.status, r.out, r.err));
    }
}

std::string PatroniCluster::kill_leader() const {
    const std::string node = leader();
    if (node.empty()) {
        throw std::runtime_error("no leader to kill");
    }
    // Read before anything is killed, because pg_pid recognises only a live postmaster.
    const pid_t postmaster = pg_pid(node);
    if (postmaster == 0) {
        throw std::runtime_error("the leader " + node + " has no postmaster running");
    }
    // Its backends would otherwise go on serving their clients for a moment.
    const std::vector<pid_t> children = children_of(postmaster);
    ::kill(postmaster, SIGKILL);
    // The list of children was taken while the postmaster lived, since orphans get a new parent
    // and could no longer be found through it. The postmaster dies first so that it cannot react
    // to the loss of a child by starting new ones.
    for (const pid_t child : children) {
        ::kill(child, SIGKILL);
    }
    return node;
}

// --- Haproxy -------------------------------------------------------------------------------

Haproxy::Haproxy(const std::vector<HaproxyBackend>& backends) : Haproxy(backends, Options{}) {}

Haproxy::Haproxy(const std::vector<HaproxyBackend>& backends, const Options& options)
    : env_file_((dir_ / "haproxy.env").string()) {
    std::vector<std::string> argv = {"start-haproxy", "--stop-with-parent", "--balance",
                                     options.balance};
    // The flag is left out when no number is given. An explicit 0 is still passed on, because the
    // test is on the optional and not on its value.
    if (options.retries) {
        argv.insert(argv.end(), {"--retries", std::to_string(*options.retries)});
    }
    if (options.redispatch) {
        argv.emplace_back("--redispatch");
    }
    argv.push_back(env_file_);
    for (const HaproxyBackend& b : backends) {
        argv.push_back(fmt::format("{}:{}{}", b.address, b.port, b.checked ? "" : ":nocheck"));
    }
    run_script(argv);
    try {
        EnvValues env = read_env_or_throw(env_file_);
        port_ = env.number("HAPROXY_PORT");
        if (!env.complete()) {
            throw std::runtime_error("incomplete env file " + env_file_);
        }
    } catch (...) {
        // As in PatroniCluster, a constructor that throws gets no destructor call, so the running
        // HAProxy is stopped here before the error goes on.
        run_script({"stop-haproxy", env_file_});
        throw;
    }
}

Haproxy::~Haproxy() {
    try {
        run_script({"stop-haproxy", env_file_});
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
}

int unused_loopback_port() {
    const core::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    // Zero-initialised, so sin_port is 0 and bind lets the kernel choose a free port; getsockname
    // then writes the chosen one back into the same struct.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the size of the buffer before overwriting it with the size of the
    // address, so it has to be set beforehand.
    socklen_t length = sizeof address;
    // Bound but never listening: the kernel refuses connections to it while the socket lives,
    // and nothing listens on it after.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::system_error(errno, std::generic_category(), "bind to a loopback port");
    }
    // The kernel keeps the port in network byte order, while callers format it as an ordinary
    // number.
    return ntohs(address.sin_port);
}

}  // namespace kelstats::test
