/*
 * Starts test servers through scripts and measures how far a replica trails its primary. The
 * server classes run a start script, read the env file it leaves, and run the stop script when
 * destroyed; a primary comes first, because the replicas hand its env file to their own script. A
 * position source joins a client session, a query and a parser, and gives a map from stream to
 * sequence, so has_reached serves MariaDB and PostgreSQL alike. LagSampler polls two such sources
 * from two threads into sample lists under one mutex, and its questions are answered from those
 * lists.
 */
#include "support/replica_servers.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/processes.hpp"

#ifndef KELSTATS_SERVER_SCRIPTS
#error "KELSTATS_SERVER_SCRIPTS must name tests/servers"
#endif

namespace kelstats::test {

namespace {

using core::DbKind;

constexpr std::string_view kScripts = KELSTATS_SERVER_SCRIPTS;
const std::vector<std::string> kScriptEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
// Each script gives every server it starts 180 s on a loaded machine.
constexpr int kScriptSeconds = 900;

// Runs one of the scripts in tests/servers; throws std::runtime_error when it fails.
void run_script(std::vector<std::string> argv) {
    // The caller gives the bare script name; argv is taken by value so that it can be turned into
    // a path here.
    argv[0] = fmt::format("{}/{}", kScripts, argv[0]);
    const ProgramResult r = run_program(argv, kScriptEnv, {}, kScriptSeconds);
    if (r.status != 0) {
        throw std::runtime_error(
            fmt::format("{} exited {}: {}{}", argv[0], r.status, r.out, r.err));
    }
}

// Stops what a script's env file describes, from a destructor: a failure is the test's.
void stop_servers(const std::string& env_file) {
    // An exception leaving a destructor would end the whole test process, so it is turned into a
    // recorded failure and the rest of the clean-up goes on.
    try {
        run_script({"stop-test-servers", env_file});
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
}

// The KEY=value lines of a script's env file.
std::map<std::string, std::string> read_env(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("no env file at " + path);
    }
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(in, line);) {
        // The split is at the first '=', so a value may hold more of them. Lines without one are
        // skipped, and a key given twice keeps its last value.
        if (const std::size_t eq = line.find('='); eq != std::string::npos) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return values;
}

// The value of `key`, which must be there and not empty.
std::string env_text(const std::map<std::string, std::string>& env, const std::string& key,
                     const std::string& path) {
    const auto it = env.find(key);
    if (it == env.end() || it->second.empty()) {
        throw std::runtime_error(fmt::format("{} has no {}", path, key));
    }
    return it->second;
}

// Reads ports and pids, so it accepts positive whole numbers that fill the entire value: "3307"
// gives 3307, while "3307x", "0" and "-5" throw, as does a number too large for int.
int env_number(const std::map<std::string, std::string>& env, const std::string& key,
               const std::string& path) {
    const std::string text = env_text(env, key, path);
    int n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end != text.data() + text.size() || n <= 0) {
        throw std::runtime_error(fmt::format("{} in {} is no number: {}", key, path, text));
    }
    return n;
}

// One value asked of a server, through the client library itself rather than the tool's
// engine: what measures the tool stays the same whatever the tool does.
class MariadbSession {
  public:
    explicit MariadbSession(const TestServers& s) : server_(s) { connect(); }

    // The last column of the first row of `sql`.
    std::string value(const char* sql) {
        // fail() drops the connection, so the first query after an error connects afresh. That
        // lets a sampler outlive a restart of the server.
        if (!handle_) {
            connect();
        }
        if (::mysql_query(handle_.get(), sql) != 0) {
            fail(sql);
        }
        // The whole result is fetched to the client at once, which leaves the connection free for
        // the next query.
        const std::unique_ptr<MYSQL_RES, decltype(&::mysql_free_result)> result(
            ::mysql_store_result(handle_.get()), &::mysql_free_result);
        // A statement without a result set or without rows is treated as a failure as well;
        // mysql_error may then have no text to add.
        MYSQL_ROW row = result ? ::mysql_fetch_row(result.get()) : nullptr;
        const unsigned fields = result ? ::mysql_num_fields(result.get()) : 0;
        if (row == nullptr || fields == 0) {
            fail(sql);
        }
        // SHOW STATUS answers with a name and a value, so fields is 2 and row[1] is taken; a
        // SELECT of one expression gives row[0]. SQL NULL comes as a null pointer and is returned
        // as an empty string.
        return row[fields - 1] == nullptr ? std::string() : std::string(row[fields - 1]);
    }

  private:
    void connect() {
        // The handle has to exist before the connection does: the timeouts below are options set
        // on it, and they must be in place before mysql_real_connect.
        handle_.reset(::mysql_init(nullptr));
        if (!handle_) {
            throw std::runtime_error("mysql_init failed");
        }
        // A replica stopped for a second at a time answers late, not never; one that does not
        // answer in a minute is taken for gone.
        const unsigned connect_timeout = 10;
        const unsigned io_timeout = 60;
        ::mysql_options(handle_.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
        ::mysql_options(handle_.get(), MYSQL_OPT_READ_TIMEOUT, &io_timeout);
        ::mysql_options(handle_.get(), MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
        if (::mysql_real_connect(handle_.get(), server_.mysql_host.c_str(),
                                 server_.test_user.c_str(), server_.test_password.c_str(), nullptr,
                                 static_cast<unsigned>(server_.mysql_port), nullptr,
                                 0) == nullptr) {
            fail("connecting");
        }
    }

    // The reason is put together before the handle is closed, because mysql_error returns a
    // pointer into it.
    [[noreturn]] void fail(std::string_view what) {
        const std::string reason = fmt::format("MariaDB 127.0.0.1:{}: {}: {}", server_.mysql_port,
                                               what, ::mysql_error(handle_.get()));
        handle_.reset();
        throw std::runtime_error(reason);
    }

    // A copy, so the session can reconnect even after the caller's TestServers is gone.
    TestServers server_;
    std::unique_ptr<MYSQL, decltype(&::mysql_close)> handle_{nullptr, &::mysql_close};
};

// The libpq counterpart of MariadbSession. It offers the same constructor and the same value(),
// which is all that QueryPosition asks of a session, and it too reconnects on the first query
// after a failure.
class PostgresSession {
  public:
    explicit PostgresSession(const TestServers& s) : server_(s) { connect(); }

    std::string value(const char* sql) {
        if (!handle_) {
            connect();
        }
        const std::unique_ptr<PGresult, decltype(&::PQclear)> result(::PQexec(handle_.get(), sql),
                                                                     &::PQclear);
        // PQexec may return null, which PQresultStatus reports as a fatal error, so the row and
        // column counts are read from a real result.
        if (::PQresultStatus(result.get()) != PGRES_TUPLES_OK || ::PQntuples(result.get()) < 1 ||
            ::PQnfields(result.get()) < 1) {
            fail(sql);
        }
        // PQgetvalue gives an empty string for SQL NULL, which lsn_position relies on. The text is
        // copied into the returned string before the result is cleared.
        return ::PQgetvalue(result.get(), 0, ::PQnfields(result.get()) - 1);
    }

  private:
    void connect() {
        const std::string port = std::to_string(server_.pg_port);
        // The two arrays are matched by index and both end in a null pointer, so a setting must be
        // added to both at the same place.
        const char* keys[] = {"host",    "port", "user", "password", "dbname", "connect_timeout",
                              "sslmode", nullptr};
        const char* values[] = {server_.pg_host.c_str(),
                                port.c_str(),
                                server_.test_user.c_str(),
                                server_.test_password.c_str(),
                                "postgres",
                                "10",
                                "disable",
                                nullptr};
        handle_.reset(::PQconnectdbParams(keys, values, 0));
        // PQstatus reports a null connection as bad, so a failed allocation also ends in fail(),
        // which copes with an empty handle.
        if (::PQstatus(handle_.get()) != CONNECTION_OK) {
            fail("connecting");
        }
    }

    [[noreturn]] void fail(std::string_view what) {
        std::string reason = fmt::format("PostgreSQL 127.0.0.1:{}: {}: {}", server_.pg_port, what,
                                         handle_ ? ::PQerrorMessage(handle_.get()) : "");
        // libpq ends its messages with a newline, which would break up the line this text is later
        // put into.
        while (!reason.empty() && reason.back() == '\n') {
            reason.pop_back();
        }
        handle_.reset();
        throw std::runtime_error(reason);
    }

    TestServers server_;
    std::unique_ptr<PGconn, decltype(&::PQfinish)> handle_{nullptr, &::PQfinish};
};

// A position read as one value of one query.
template <typename Session>
class QueryPosition : public PositionSource {
  public:
    using Parse = std::optional<LogPosition> (*)(std::string_view);

    QueryPosition(const TestServers& server, const char* sql, Parse parse)
        : session_(server), sql_(sql), parse_(parse) {}

    // Errors of the session pass through as they are, and text the parser refuses becomes an
    // exception too. LagSampler::sample counts both kinds as failed reads.
    LogPosition read() override {
        const std::string text = session_.value(sql_);
        std::optional<LogPosition> position = parse_(text);
        if (!position) {
            throw std::runtime_error(fmt::format("\"{}\" is no position ({})", text, sql_));
        }
        return std::move(*position);
    }

  private:
    Session session_;
    // The pointer is kept, not the text, so the query must outlive this object; the factories
    // below pass string literals and kWalEnd.
    const char* sql_;
    Parse parse_;
};

// PostgreSQL has a single log, so its position is a map with the one key 0: "0/3000060" becomes
// {0: 50331744}.
std::optional<LogPosition> lsn_position(std::string_view text) {
    // A standby that has not received anything yet has no position.
    if (text.empty()) {
        // Sequence 0 is short of any real WAL position, so such a standby counts as behind.
        return LogPosition{{0, 0}};
    }
    const std::optional<std::uint64_t> lsn = parse_lsn(text);
    if (!lsn) {
        return std::nullopt;
    }
    return LogPosition{{0, *lsn}};
}

// A Galera cluster numbers its commits in one sequence, kept under the key 0 as for an LSN. Text
// that is not wholly a number gives nullopt.
std::optional<LogPosition> seqno_position(std::string_view text) {
    std::int64_t seqno = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seqno);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    // A node that has committed nothing says -1.
    return LogPosition{{0, static_cast<std::uint64_t>(std::max<std::int64_t>(seqno, 0))}};
}

// Where the primary's next WAL record goes, as wal_end reads it: the test PostgreSQL commits
// asynchronously, so what has been written out (pg_current_wal_lsn) may still be short of a
// commit that clients already see, which is lag as they meet it. At the start of a page (or
// segment) the position lies past its header, where no record ends; the start of the page is
// as far as a standby can then get.
constexpr const char* kWalEnd =
    "WITH p AS (SELECT pg_current_wal_insert_lsn() AS lsn, "
    "(SELECT setting::numeric FROM pg_settings WHERE name = 'wal_segment_size') AS segment, "
    "(SELECT setting::numeric FROM pg_settings WHERE name = 'wal_block_size') AS page) "
    "SELECT CASE WHEN (lsn - '0/0') % segment = 40 THEN lsn - 40 "
    "WHEN (lsn - '0/0') % page = 24 THEN lsn - 24 ELSE lsn END FROM p";

}  // namespace

std::string_view binlog_format_name(BinlogFormat format) {
    switch (format) {
        case BinlogFormat::Row:
            return "ROW";
        case BinlogFormat::Mixed:
            return "MIXED";
    }
    return "";
}

// --- PrimaryServers --------------------------------------------------------------------------

PrimaryServers::PrimaryServers(BinlogFormat format)
    : format_(format), env_file_((dir_ / "primary.env").string()) {
    // The script must have returned before the env file is read, since the file is its output.
    run_script({"start-test-servers", "--stop-with-parent", "--binlog",
                std::string(binlog_format_name(format)), env_file_});
    const std::optional<TestServers> read = read_test_servers(env_file_);
    // A constructor that throws gets no destructor call, so the servers that are already running
    // have to be stopped here.
    if (!read) {
        stop_servers(env_file_);
        throw std::runtime_error("incomplete env file " + env_file_);
    }
    servers_ = *read;
}

PrimaryServers::~PrimaryServers() {
    stop_servers(env_file_);
}

// The form is user:password@host:port/database. Any kind other than Mysql is given the PostgreSQL
// address.
std::string PrimaryServers::connect_string(DbKind kind, const std::string& database) const {
    const bool mysql = kind == DbKind::Mysql;
    return fmt::format("{}:{}@{}:{}/{}", servers_.test_user, servers_.test_password,
                       mysql ? servers_.mysql_host : servers_.pg_host,
                       mysql ? servers_.mysql_port : servers_.pg_port, database);
}

std::string PrimaryServers::query(DbKind kind, const std::string& database,
                                  std::string_view sql) const {
    // A PostgreSQL connection needs a database, so an empty name becomes "postgres". For MariaDB
    // the empty name is passed on unchanged.
    const bool postgres_default = database.empty() && kind == DbKind::Postgresql;
    return client_query(&servers_, kind, postgres_default ? "postgres" : database, sql);
}

// --- MariadbReplica --------------------------------------------------------------------------

MariadbReplica::MariadbReplica(const PrimaryServers& primary, const Options& options)
    : env_file_((dir_ / "replica.env").string()), servers_(primary.servers()) {
    std::vector<std::string> argv = {"start-mysql-replica", "--stop-with-parent"};
    if (options.grant_monitor) {
        argv.emplace_back("--grant-monitor");
    }
    // The order matters to the script: first the primary's env file, then the path of the
    // replica's own, which is read back below.
    argv.insert(argv.end(), {primary.env_file(), env_file_});
    run_script(argv);
    try {
        const auto env = read_env(env_file_);
        // servers_ began as a copy of the primary's. The MariaDB address, paths and pid are
        // replaced here, while the test user, its password and the PostgreSQL entries stay the
        // primary's.
        servers_.mysql_host = env_text(env, "MYSQL_HOST", env_file_);
        servers_.mysql_port = env_number(env, "MYSQL_PORT", env_file_);
        servers_.mysql_socket = env_text(env, "MYSQL_SOCKET", env_file_);
        servers_.mysql_socket_dir = env_text(env, "MYSQL_SOCKET_DIR", env_file_);
        servers_.mysql_data = env_text(env, "MYSQL_DATA", env_file_);
        servers_.mysql_pid = env_number(env, "MYSQL_PID", env_file_);
    } catch (...) {
        // The destructor does not run for a half-built object, so a bad env file must stop the
        // replica here before the error goes on.
        stop_servers(env_file_);
        throw;
    }
}

MariadbReplica::~MariadbReplica() {
    stop_servers(env_file_);
}

std::string MariadbReplica::query(const std::string& database, std::string_view sql) const {
    return client_query(&servers_, DbKind::Mysql, database, sql);
}

// --- PgStandby -------------------------------------------------------------------------------

PgStandby::PgStandby(const PrimaryServers& primary, const Options& options)
    : env_file_((dir_ / "standby.env").string()), servers_(primary.servers()) {
    std::vector<std::string> argv = {"start-pg-standby", "--stop-with-parent", "--async"};
    // A delay of zero leaves the option out altogether. Otherwise the bare count is passed, so the
    // unit of Options::apply_delay has to be the one the script expects.
    if (options.apply_delay.count() > 0) {
        argv.insert(argv.end(), {"--apply-delay", std::to_string(options.apply_delay.count())});
    }
    if (options.grant_monitor) {
        argv.emplace_back("--grant-monitor");
    }
    argv.insert(argv.end(), {primary.env_file(), env_file_});
    run_script(argv);
    try {
        const auto env = read_env(env_file_);
        // The mirror of MariadbReplica: the PostgreSQL entries are replaced, while the login and
        // the MariaDB entries remain those of the primary.
        servers_.pg_host = env_text(env, "PG_HOST", env_file_);
        servers_.pg_port = env_number(env, "PG_PORT", env_file_);
        servers_.pg_socket_dir = env_text(env, "PG_SOCKET_DIR", env_file_);
        servers_.pg_data = env_text(env, "PG_DATA", env_file_);
        servers_.pg_pid = env_number(env, "PG_PID", env_file_);
    } catch (...) {
        stop_servers(env_file_);
        throw;
    }
}

PgStandby::~PgStandby() {
    stop_servers(env_file_);
}

pid_t PgStandby::startup_pid() const {
    return child_titled(servers_.pg_pid, "postgres: startup");
}

// Looked up at each call because a walreceiver ends when it loses the primary and its successor
// has another pid. The result is 0 while there is none; check for that before signalling, since
// kill() takes 0 to mean the caller's own process group.
pid_t PgStandby::walreceiver_pid() const {
    return child_titled(servers_.pg_pid, "postgres: walreceiver");
}

std::string PgStandby::query(const std::string& database, std::string_view sql) const {
    return client_query(&servers_, DbKind::Postgresql, database.empty() ? "postgres" : database,
                        sql);
}

// --- Positions -------------------------------------------------------------------------------

bool has_reached(const LogPosition& replica, const LogPosition& primary) {
    // Each stream of the primary must be present and at least as far. With a primary at {0: 5, 1:
    // 2}, a replica at {0: 7} has not reached it, as stream 1 is absent, while {0: 5, 1: 2, 3: 9}
    // has. An empty primary position is reached by any replica.
    for (const auto& [stream, sequence] : primary) {
        const auto it = replica.find(stream);
        if (it == replica.end() || it->second < sequence) {
            return false;
        }
    }
    return true;
}

// Reads a comma-separated list of domain-server-sequence: "0-1-100,2-3-7" becomes {0: 100, 2: 7}.
// The server number must parse but is dropped, as progress is compared by domain. Empty text is a
// valid, empty position, whereas a malformed or overflowing number gives nullopt.
std::optional<LogPosition> parse_gtid_position(std::string_view text) {
    LogPosition position;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        // Without a comma the count is npos, and substr then takes all that is left.
        const std::string_view gtid = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (comma != std::string_view::npos && text.empty()) {
            return std::nullopt;  // a list that ends in a comma
        }
        std::uint32_t domain = 0;
        std::uint32_t server = 0;
        std::uint64_t sequence = 0;
        const char* p = gtid.data();
        const char* end = gtid.data() + gtid.size();
        auto r = std::from_chars(p, end, domain);
        // The test against end comes before the dereference, because the number may run up to the
        // end of the text.
        if (r.ec != std::errc{} || r.ptr == end || *r.ptr != '-') {
            return std::nullopt;
        }
        r = std::from_chars(r.ptr + 1, end, server);
        if (r.ec != std::errc{} || r.ptr == end || *r.ptr != '-') {
            return std::nullopt;
        }
        r = std::from_chars(r.ptr + 1, end, sequence);
        // The sequence must fill the rest of the entry, and a domain named twice is refused
        // because one of its two sequences would be lost.
        if (r.ec != std::errc{} || r.ptr != end || position.contains(domain)) {
            return std::nullopt;
        }
        position[domain] = sequence;
    }
    return position;
}

// An LSN is two hexadecimal halves of 32 bits: "16/B374D848" gives 0x16B374D848. Both halves must
// be there and be wholly hexadecimal, and a half that does not fit 32 bits gives nullopt.
std::optional<std::uint64_t> parse_lsn(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    const char* end = text.data() + text.size();
    auto r = std::from_chars(text.data(), text.data() + slash, high, 16);
    if (r.ec != std::errc{} || r.ptr != text.data() + slash || slash == 0) {
        return std::nullopt;
    }
    r = std::from_chars(text.data() + slash + 1, end, low, 16);
    if (r.ec != std::errc{} || r.ptr != end || slash + 1 == text.size()) {
        return std::nullopt;
    }
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

std::unique_ptr<PositionSource> mariadb_primary_position(const TestServers& server) {
    return std::make_unique<QueryPosition<MariadbSession>>(
        server, "SELECT @@GLOBAL.gtid_binlog_pos", &parse_gtid_position);
}

// gtid_slave_pos moves on when a transaction has been applied, so what was received but still
// waits to be applied counts as lag.
std::unique_ptr<PositionSource> mariadb_replica_position(const TestServers& server) {
    return std::make_unique<QueryPosition<MariadbSession>>(server, "SELECT @@GLOBAL.gtid_slave_pos",
                                                           &parse_gtid_position);
}

// Worked through kWalEnd with 16 MB segments and 8 kB pages: 0/3000028 lies 40 bytes into a
// segment and is read as 0/3000000, and 0/3002018 lies 24 bytes into a page and is read as
// 0/3002000. Without this an idle primary could look ahead of a standby that has everything.
std::unique_ptr<PositionSource> postgres_primary_position(const TestServers& server) {
    return std::make_unique<QueryPosition<PostgresSession>>(server, kWalEnd, &lsn_position);
}

// Replayed follows what queries on the standby can see, and the other choice follows what has
// arrived. A standby that holds back its replay is behind by the first and may be level by the
// second.
std::unique_ptr<PositionSource> postgres_standby_position(const TestServers& server,
                                                          StandbyProgress progress) {
    return std::make_unique<QueryPosition<PostgresSession>>(
        server,
        progress == StandbyProgress::Replayed ? "SELECT pg_last_wal_replay_lsn()"
                                              : "SELECT pg_last_wal_receive_lsn()",
        &lsn_position);
}

std::unique_ptr<PositionSource> galera_position(const TestServers& node) {
    return std::make_unique<QueryPosition<MariadbSession>>(
        node, "SHOW GLOBAL STATUS LIKE 'wsrep_last_committed'", &seqno_position);
}

// --- LagSampler ------------------------------------------------------------------------------

LagSampler::LagSampler(std::unique_ptr<PositionSource> primary,
                       std::unique_ptr<PositionSource> replica, std::chrono::milliseconds period)
    : primary_source_(std::move(primary)), replica_source_(std::move(replica)) {
    // The replica's first sample has a primary's to be measured against.
    LogPosition first = primary_source_->read();
    // This first read runs in the caller's thread, so a primary that does not answer makes the
    // constructor throw before any thread has been started.
    primary_.push_back({Clock::now(), std::move(first), Seconds(0)});
    // Both threads hold `this` and use the mutex and the sample lists from then on, so the object
    // must stay where it is until stop() has joined them.
    primary_thread_ = std::thread([this, period] { sample(*primary_source_, false, period); });
    replica_thread_ = std::thread([this, period] { sample(*replica_source_, true, period); });
}

LagSampler::~LagSampler() {
    stop();
}

// May be called again, as the destructor does after an explicit stop: a joined thread is no longer
// joinable. A read under way is waited for, so this can take as long as one query. The samples
// remain available afterwards.
void LagSampler::stop() {
    stopping_.store(true);
    for (std::thread* t : {&primary_thread_, &replica_thread_}) {
        if (t->joinable()) {
            t->join();
        }
    }
    // Wakes callers still waiting in lag_at or caught_up_after, for whom no more samples will
    // come.
    sampled_.notify_all();
}

// The body of both threads. `first_unreached_` is an index into primary_: all samples before it
// have been reached by the replica. As it moves only forward, each primary sample is passed once,
// however long the run.
void LagSampler::sample(PositionSource& source, bool replica, std::chrono::milliseconds period) {
    Clock::time_point next = Clock::now();
    while (!stopping_.load()) {
        try {
            LogPosition position = source.read();
            // The time is taken after the answer has arrived, so the server had this position no
            // later than `at`. The read itself runs without the mutex, so a slow server does not
            // hold up the other thread.
            const Clock::time_point at = Clock::now();
            std::lock_guard lock(mutex_);
            if (!replica) {
                primary_.push_back({at, std::move(position), Seconds(0)});
            } else {
                // The replica only ever gets further, so a position it had reached stays reached.
                while (first_unreached_ < primary_.size() &&
                       has_reached(position, primary_[first_unreached_].position)) {
                    ++first_unreached_;
                }
                // The lag is the age of the oldest primary sample not yet reached. With primary
                // samples at 0, 100 and 200 ms at sequences 5, 6 and 7, a replica read at 250 ms
                // with sequence 5 lags 150 ms, and with 6 it lags 50 ms. With 7 nothing is
                // unreached and the lag stays 0.
                Seconds lag(0);
                // The primary's thread may add a sample between the replica's clock reading and
                // its taking of the lock; such a later sample would give a negative lag.
                if (first_unreached_ < primary_.size() && primary_[first_unreached_].at <= at) {
                    lag = at - primary_[first_unreached_].at;
                }
                replica_.push_back({at, std::move(position), lag});
            }
        } catch (const std::exception& e) {
            // The same numbering as in failures(): 0 is the primary, 1 the replica. A failed read
            // adds no sample and the loop goes on, so an outage shows as a gap in the samples and
            // a count here.
            const int side = replica ? 1 : 0;
            std::lock_guard lock(mutex_);
            if (failed_[side]++ == 0) {
                first_failure_[side] = e.what();
            }
        }
        sampled_.notify_all();
        // Due a period after the last was due; one that took longer is followed at once.
        next = std::max(next + period, Clock::now());
        // Sleeps at most 10 ms at a time so that stop() is noticed soon even with a long period.
        // With a period of 100 ms, a read of 30 ms is followed by 70 ms of sleep; after one of 250
        // ms the missed turns are dropped, not made up for.
        while (!stopping_.load() && Clock::now() < next) {
            std::this_thread::sleep_for(
                std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(10)));
        }
    }
}

// Gives the lag of the first replica sample taken at or after `at`, waiting for it if need be.
// Nullopt means that the timeout passed or the sampler stopped before there was one.
std::optional<LagSampler::Seconds> LagSampler::lag_at(Clock::time_point at,
                                                      std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto first_at = [&]() -> const Sample* {
        // The binary search relies on replica_ being in order of time, which holds because one
        // thread appends to it.
        const auto it =
            std::lower_bound(replica_.begin(), replica_.end(), at,
                             [](const Sample& s, Clock::time_point t) { return s.at < t; });
        return it == replica_.end() ? nullptr : &*it;
    };
    const Sample* found = nullptr;
    sampled_.wait_for(lock, timeout, [&] {
        found = first_at();
        return found != nullptr || stopping_.load();
    });
    found = first_at();
    if (found == nullptr) {
        return std::nullopt;
    }
    // `found` points into replica_, which may move its elements when it grows, so the lag is
    // copied out while the lock is still held.
    return found->lag;
}

// Both ends of the window are included. The answer is also 0 when no sample falls inside it, so a
// caller that needs proof of no lag should look at replica_samples() or failures() as well.
LagSampler::Seconds LagSampler::worst(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard lock(mutex_);
    Seconds worst(0);
    for (const Sample& s : replica_) {
        if (s.at >= from && s.at <= to) {
            worst = std::max(worst, s.lag);
        }
    }
    return worst;
}

// Takes the first primary sample at or after `at` as the goal and gives the time from `at` to the
// first replica sample that has reached it. For `at` 1000 ms, a primary sample at 1040 with
// sequence 9 and replica samples at 1050 with 8 and 1150 with 9, the result is 150 ms.
std::optional<LagSampler::Seconds> LagSampler::caught_up_after(Clock::time_point at,
                                                               std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto by = [](const Sample& s, Clock::time_point t) { return s.at < t; };
    std::optional<Seconds> after;
    sampled_.wait_for(lock, timeout, [&] {
        const auto target = std::lower_bound(primary_.begin(), primary_.end(), at, by);
        if (target != primary_.end()) {
            // The search begins again at `at` on each wake-up, because the goal itself may have
            // appeared after the replica samples that meet it.
            for (auto it = std::lower_bound(replica_.begin(), replica_.end(), at, by);
                 it != replica_.end(); ++it) {
                if (has_reached(it->position, target->position)) {
                    after = std::max(Seconds(0), Seconds(it->at - at));
                    return true;
                }
            }
        }
        // Ends the wait with `after` still empty, so a stopped sampler gives nullopt just as a
        // timeout does.
        return stopping_.load();
    });
    return after;
}

// Returns a copy made under the lock, so the caller can go through it while the threads keep
// sampling.
std::vector<LagSampler::Sample> LagSampler::primary_samples() const {
    std::lock_guard lock(mutex_);
    return primary_;
}

std::vector<LagSampler::Sample> LagSampler::replica_samples() const {
    std::lock_guard lock(mutex_);
    return replica_;
}

// Empty when no read has failed, so a test can compare it with "". Otherwise it gives the count
// and the first message for each side that failed, the primary before the replica, joined by "; ".
std::string LagSampler::failures() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const int side : {0, 1}) {
        if (failed_[side] > 0) {
            text +=
                fmt::format("{}{} reads of the {} failed, the first: {}", text.empty() ? "" : "; ",
                            failed_[side], side == 0 ? "primary" : "replica", first_failure_[side]);
        }
    }
    return text;
}

}  // namespace kelstats::test
