/*
 * Finds the test servers through env files, runs SQL on them through the command line clients, and
 * creates a database per test that is dropped again afterwards. An env file is parsed into a
 * TestServers, which counts only when complete; the shared ones are read once and kept for the
 * life of the program. A query becomes an argument list and a small environment for the client,
 * and run_program feeds it the SQL on standard input while collecting both output streams.
 * TestDatabase builds on that path for its creation, its queries and its removal, so a client that
 * fails surfaces as an exception carrying its error text.
 */
#include "support/db_servers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>

#include "core/fd.hpp"

#ifndef KELSTATS_TEST_SERVERS_ENV
#error "KELSTATS_TEST_SERVERS_ENV must name the env file that start-test-servers writes"
#endif
#ifndef KELSTATS_HERD_SERVERS_ENV
#error "KELSTATS_HERD_SERVERS_ENV must name the env file of the servers with few slots"
#endif
#ifndef KELSTATS_TLS_SERVERS_ENV
#error "KELSTATS_TLS_SERVERS_ENV must name the env file of the servers that require TLS"
#endif

namespace kelstats::test {

namespace {

using core::DbKind;
using core::Fd;

constexpr std::string_view kNotRunning =
    "test servers not running: run the tests through ctest, which starts them";
// Serves twice: as the client's own PATH and as the list that find_program searches. The clients
// get this and not the PATH of the test program.
constexpr std::string_view kClientPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// The env file that the environment variable `variable` names, else `built_in`.
std::string env_file_path(const char* variable = "KELSTATS_TEST_SERVERS_ENV",
                          const char* built_in = KELSTATS_TEST_SERVERS_ENV) {
    // A variable that is set but empty counts as unset.
    const char* chosen = std::getenv(variable);
    return chosen != nullptr && *chosen != '\0' ? chosen : built_in;
}

std::string herd_env_file_path() {
    return env_file_path("KELSTATS_HERD_SERVERS_ENV", KELSTATS_HERD_SERVERS_ENV);
}

std::string tls_env_file_path() {
    return env_file_path("KELSTATS_TLS_SERVERS_ENV", KELSTATS_TLS_SERVERS_ENV);
}

// Gives nullopt for a file that cannot be opened, lacks a required key or holds a bad value, so
// callers never see a half-filled TestServers.
std::optional<TestServers> read_env_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::map<std::string, std::string, std::less<>> values;
    for (std::string line; std::getline(in, line);) {
        // The split is at the first '=', so a value may itself contain one. Lines without '=' are
        // skipped, and a repeated key keeps its last value.
        if (const std::size_t eq = line.find('='); eq != std::string::npos) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    // The two lambdas below clear this flag instead of returning early, so the fields can be read
    // in a plain list and checked once at the end.
    bool complete = true;
    const auto text = [&](std::string_view key) {
        const auto it = values.find(key);
        if (it == values.end() || it->second.empty()) {
            complete = false;
            return std::string();
        }
        return it->second;
    };
    const auto number = [&](std::string_view key) {
        const std::string v = text(key);
        int n = 0;
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // The whole value must be a positive int: "5432" passes, while "5432x", "0" and an empty
        // value make the file incomplete. Ports and process ids are both covered by this.
        if (ec != std::errc{} || end != v.data() + v.size() || n <= 0) {
            complete = false;
        }
        return n;
    };
    TestServers s;
    s.root = text("SERVERS_ROOT");
    s.pg_bin_dir = text("PG_BIN_DIR");
    s.pg_host = text("PG_HOST");
    s.pg_port = number("PG_PORT");
    s.pg_socket_dir = text("PG_SOCKET_DIR");
    s.pg_data = text("PG_DATA");
    s.pg_pid = number("PG_PID");
    s.pg_superuser = text("PG_SUPERUSER");
    s.pg_superuser_password = text("PG_SUPERUSER_PASSWORD");
    s.mysql_host = text("MYSQL_HOST");
    s.mysql_port = number("MYSQL_PORT");
    s.mysql_socket = text("MYSQL_SOCKET");
    s.mysql_socket_dir = text("MYSQL_SOCKET_DIR");
    s.mysql_data = text("MYSQL_DATA");
    s.mysql_pid = number("MYSQL_PID");
    s.test_user = text("TEST_USER");
    s.test_password = text("TEST_PASSWORD");
    s.sock_user = text("SOCK_USER");
    s.sock_password = text("SOCK_PASSWORD");
    if (!complete) {
        return std::nullopt;
    }
    // Written only by the scripts that know the option.
    if (values.contains("MAX_CONNECTIONS")) {
        // An absent key leaves the default, but a key that is present with a bad value rejects the
        // whole file, hence the second check of the flag.
        s.max_connections = number("MAX_CONNECTIONS");
        if (!complete) {
            return std::nullopt;
        }
    }
    if (values.contains("TLS_CA")) {
        // The two certificate entries go together: once the first key is there, the second is
        // required.
        s.tls_ca = text("TLS_CA");
        s.tls_other_ca = text("TLS_OTHER_CA");
        if (!complete) {
            return std::nullopt;
        }
    }
    return s;
}

bool process_alive(pid_t pid) {
    // Signal 0 delivers nothing and only tests whether the process exists. EPERM means that it
    // does, but belongs to another user.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Call it directly after the failed call, before anything else can change errno.
[[noreturn]] void fail_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

struct Pipe {
    Fd read;
    Fd write;
};

Pipe make_pipe() {
    int fds[2];
    // Close-on-exec keeps the pipe's original descriptors out of the client; the dup2 copies made
    // for its standard streams do not carry the flag. Otherwise the client would hold the write
    // end of its own input and never see end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        fail_errno("pipe2");
    }
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(const Fd& fd) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // The flag is added to those already set. It belongs to this end of the pipe alone, so the
    // client's end stays blocking.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        fail_errno("fcntl");
    }
}

// While it lives, a write to a pipe whose reader has gone fails with EPIPE instead of killing
// the test program; the SIGPIPE that such a write raises is swallowed on the way out.
class SigpipeBlocked {
  public:
    SigpipeBlocked() {
        ::sigemptyset(&pipe_);
        ::sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        ::sigpending(&pending);
        // A SIGPIPE that was already pending belongs to someone else, so the destructor must then
        // leave it in place.
        was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;
    ~SigpipeBlocked() {
        if (!was_pending_) {
            const timespec zero{};
            // The zero timeout makes this a poll that takes pending signals until none is left. It
            // has to come before the old mask is restored, because an unblocked pending SIGPIPE
            // would be delivered at once.
            while (::sigtimedwait(&pipe_, nullptr, &zero) > 0) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }

  private:
    sigset_t pipe_;
    sigset_t saved_;
    bool was_pending_ = false;
};

// posix_spawn, unlike posix_spawnp, searches no PATH, so the lookup happens here, in the
// environment meant for the client. A name with a slash is returned unchecked.
std::string find_program(const std::string& name, const std::vector<std::string>& env) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    std::string_view search = "/usr/bin:/bin";
    for (const std::string& entry : env) {
        if (entry.starts_with("PATH=")) {
            // With several PATH entries the last one counts.
            search = std::string_view(entry).substr(5);
        }
    }
    // Takes one directory per round: "/usr/bin:/bin" gives "/usr/bin", then "/bin", and then the
    // rest is empty. Empty entries, which a shell would read as the current directory, are passed
    // over.
    for (std::string_view rest = search; !rest.empty();) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        std::string candidate = fmt::format("{}/{}", dir, name);
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    throw std::runtime_error(fmt::format("{} not found in {}", name, search));
}

// The pointers lead into the strings of `texts`, which must outlive the result and stay unchanged
// while it is in use. The closing null marks the end of the array for exec.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) {
        out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
}

int wait_status(pid_t pid) {
    int status = 0;
    // A signal handler can interrupt the wait, which is then simply taken up again.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail_errno("waitpid");
        }
    }
    // Follows the shell's convention: exit code 3 gives 3, and death by SIGKILL (9) gives 137. A
    // killed client is therefore never taken for a success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string_view client_name(DbKind kind) {
    switch (kind) {
        case DbKind::Sqlite:
            return "sqlite3";
        case DbKind::Mysql:
            return "mariadb";
        case DbKind::Postgresql:
            return "psql";
    }
    return "";
}

// `chosen`, or this run's shared servers when it is nullptr.
const TestServers& servers_or_throw(const TestServers* chosen = nullptr) {
    const TestServers* s = chosen != nullptr ? chosen : test_servers();
    if (s == nullptr) {
        throw std::runtime_error(std::string(kNotRunning));
    }
    return *s;
}

std::optional<std::string> unavailable(DbKind kind, const TestServers* s,
                                       const std::string& env_file) {
    // SQLite needs no server, so it is available even without an env file.
    if (kind == DbKind::Sqlite) {
        return std::nullopt;
    }
    if (s == nullptr) {
        return fmt::format("{} (no complete {})", kNotRunning, env_file);
    }
    // Only the server of the kind asked for is checked; the other may be down. A complete file can
    // outlast its servers, which is why the process is looked up as well.
    const pid_t pid = kind == DbKind::Mysql ? s->mysql_pid : s->pg_pid;
    if (!process_alive(pid)) {
        return fmt::format("{} (the {} server, pid {}, named in {} is gone)", kNotRunning,
                           core::db_kind_name(kind), pid, env_file);
    }
    return std::nullopt;
}

// Where CREATE and DROP DATABASE run: a database other than the one they act on.
std::string maintenance_target(DbKind kind) {
    // PostgreSQL sessions always belong to a database, and it cannot drop the one a session is
    // connected to. For MariaDB the empty name makes client_query pass no database at all.
    return kind == DbKind::Postgresql ? "postgres" : "";
}

}  // namespace

// The options of the three clients are chosen to give one output form: no headers, a line per row
// and tabs between columns, as in "7\tseven\n". `target` is a file path for SQLite and a database
// name for the others.
std::string client_query(const TestServers* servers, DbKind kind, const std::string& target,
                         std::string_view sql) {
    std::vector<std::string> argv;
    std::vector<std::string> env = {std::string(kClientPath)};
    switch (kind) {
        case DbKind::Sqlite:
            // Reading /dev/null as the init file keeps a user's own settings out, and -bail stops
            // at the first failing statement.
            argv = {"sqlite3", "-batch",     "-bail", "-init", "/dev/null",
                    "-list",   "-separator", "\t",    target};
            break;
        case DbKind::Mysql: {
            const TestServers& s = servers_or_throw(servers);
            // --no-defaults has to be the first option to take effect. Forcing TCP matters for a
            // host called localhost, which the client would otherwise reach through a Unix socket.
            argv = {"mariadb",
                    "--no-defaults",
                    "-N",
                    "-B",
                    "--protocol=TCP",
                    "-h",
                    s.mysql_host,
                    "-P",
                    std::to_string(s.mysql_port),
                    "-u",
                    s.test_user,
                    "--connect-timeout=10",
                    "--default-character-set=utf8mb4"};
            if (!s.tls_ca.empty()) {
                argv.push_back("--ssl");
            }
            if (!target.empty()) {
                argv.push_back(target);
            }
            // The password travels in the environment, so it does not appear among the arguments
            // in a process listing.
            env.push_back("MYSQL_PWD=" + s.test_password);
            break;
        }
        case DbKind::Postgresql: {
            const TestServers& s = servers_or_throw(servers);
            // Without ON_ERROR_STOP psql would carry on after a failed statement in its input and
            // still exit with 0, hiding the error from the status check below. -X skips the user's
            // psqlrc.
            argv = {s.pg_bin_dir + "/psql",    "-X", "-A",        "-t", "-q",      "-v",
                    "ON_ERROR_STOP=1",         "-F", "\t",        "-h", s.pg_host, "-p",
                    std::to_string(s.pg_port), "-U", s.test_user, "-d", target};
            // Servers that take TCP connections with TLS only are reached so.
            env.insert(env.end(), {"PGPASSWORD=" + s.test_password, "PGCONNECT_TIMEOUT=10",
                                   s.tls_ca.empty() ? "PGSSLMODE=disable" : "PGSSLMODE=require",
                                   "PGCLIENTENCODING=UTF8"});
            break;
        }
    }
    ProgramResult result = run_program(argv, env, sql);
    if (result.status != 0) {
        throw std::runtime_error(fmt::format("{} failed with status {} running \"{}\": {}",
                                             client_name(kind), result.status, std::string(sql),
                                             result.err));
    }
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return.
    return std::move(result.out);
}

std::string db_type_text(DbKind kind) {
    switch (kind) {
        case DbKind::Sqlite:
            return "sqlite";
        case DbKind::Mysql:
            return "mysql";
        case DbKind::Postgresql:
            return "postgresql";
    }
    return "";
}

const TestServers* test_servers() {
    // The first call reads the file, and its outcome stays for the whole run, even when it was
    // nothing. The returned pointer stays valid because the object is static.
    static const std::optional<TestServers> servers = read_env_file(env_file_path());
    return servers ? &*servers : nullptr;
}

std::optional<TestServers> read_test_servers(const std::string& path) {
    return read_env_file(path);
}

const TestServers* herd_servers() {
    static const std::optional<TestServers> servers = read_env_file(herd_env_file_path());
    return servers ? &*servers : nullptr;
}

const TestServers* tls_servers() {
    static const std::optional<TestServers> servers = read_env_file(tls_env_file_path());
    // A complete env file without certificates does not count here, since it describes servers
    // that are not set up for TLS.
    return servers && !servers->tls_ca.empty() ? &*servers : nullptr;
}

std::optional<std::string> servers_unavailable(DbKind kind) {
    return unavailable(kind, test_servers(), env_file_path());
}

std::optional<std::string> herd_servers_unavailable(DbKind kind) {
    return unavailable(kind, herd_servers(), herd_env_file_path());
}

std::optional<std::string> tls_servers_unavailable(DbKind kind) {
    return unavailable(kind, tls_servers(), tls_env_file_path());
}

bool running_in_ci() {
    // CI services set it to "true", others to "1" or a name of their own.
    const char* ci = std::getenv("CI");
    if (ci == nullptr) {
        return false;
    }
    const std::string_view value(ci);
    // So CI=true and CI=1 count as CI, while CI=false, CI=0 and an empty CI do not.
    return !value.empty() && value != "0" && value != "false";
}

// Returns `what` as the reason to skip when the effective user is not root, and nullopt when it
// is.
std::optional<std::string> unless_root(std::string_view what) {
    if (::geteuid() == 0) {
        return std::nullopt;
    }
    return std::string(what);
}

// Both outputs are drained while the input is still being written. Writing everything first could
// deadlock: the client blocks on a full output pipe while this side blocks on a full input pipe.
ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          std::string_view input, int timeout_seconds) {
    if (argv.empty()) {
        throw std::invalid_argument("run_program: empty argv");
    }
    const std::string program = find_program(argv[0], env);
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    Pipe err = make_pipe();

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
    ::posix_spawnattr_init(&attr);
    // The client starts with no blocked signals and SIGPIPE at its default, whatever this
    // thread has.
    sigset_t none;
    sigset_t defaults;
    ::sigemptyset(&none);
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // posix_spawn wants pointers to mutable characters, so the const arguments are copied. The
    // copies must live until the call has returned.
    std::vector<std::string> argv_copy = argv;
    std::vector<std::string> env_copy = env;
    std::vector<char*> c_argv = c_strings(argv_copy);
    std::vector<char*> c_env = c_strings(env_copy);
    pid_t pid = 0;
    const int rc =
        ::posix_spawn(&pid, program.c_str(), &actions, &attr, c_argv.data(), c_env.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        throw std::system_error(rc, std::generic_category(), "cannot run " + program);
    }
    // The client's ends must be closed here. While this process held a write end, reading the
    // outputs would never reach end of file, and while it held the read end, a write to a departed
    // client would not fail.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    set_nonblocking(in.write);
    set_nonblocking(out.read);
    set_nonblocking(err.read);

    const SigpipeBlocked sigpipe_blocked;
    // With nothing to send, the client should see end of file at once.
    if (input.empty()) {
        in.write.reset();
    }
    ProgramResult result{0, {}, {}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    // The loop runs until both outputs have reached end of file; whether input is left over does
    // not matter.
    while (out.read || err.read) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            // The killed client still has to be collected, or it would remain as a zombie.
            wait_status(pid);
            throw std::runtime_error(
                fmt::format("{} did not finish within {} s", program, timeout_seconds));
        }
        // Built anew each round, so a stream closed in the last round is no longer polled.
        std::vector<pollfd> fds;
        for (const Fd* fd : {&in.write, &out.read, &err.read}) {
            if (*fd) {
                fds.push_back(
                    {fd->get(), static_cast<short>(fd == &in.write ? POLLOUT : POLLIN), 0});
            }
        }
        // The time left is the timeout, so a silent client wakes the loop at the deadline and the
        // check above ends it. An interrupted poll goes round again with the time worked out
        // afresh.
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_errno("poll");
        }
        for (const pollfd& p : fds) {
            if (p.revents == 0) {
                continue;
            }
            if (p.fd == in.write.get()) {
                // A nonblocking write may take only part of the input. The view is advanced by
                // that much, and the remainder waits for the next round.
                const ssize_t n = ::write(p.fd, input.data(), input.size());
                if (n > 0) {
                    input.remove_prefix(static_cast<std::size_t>(n));
                }
                // EPIPE: the client stopped reading, which its exit status will explain.
                if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    in.write.reset();
                }
                continue;
            }
            Fd& source = p.fd == out.read.get() ? out.read : err.read;
            std::string& sink = p.fd == out.read.get() ? result.out : result.err;
            char buffer[4096];
            // One read takes up to 4096 bytes; poll reports the descriptor again if more is
            // waiting. A read of 0 bytes is end of file and closes the stream, which is what
            // finally ends the loop.
            const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            if (n > 0) {
                sink.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                source.reset();
            }
        }
    }
    // A client may close its outputs while still reading its input. Ending that input before the
    // wait lets such a client finish.
    in.write.reset();
    result.status = wait_status(pid);
    return result;
}

TestDatabase::TestDatabase(DbKind kind, const TestServers* servers) : servers_(servers) {
    config_.db_type = kind;
    if (kind == DbKind::Sqlite) {
        sqlite_dir_.emplace();
        // For SQLite the name is the full path of the file, which is also what its client takes as
        // the target. The file itself is not created here.
        name_ = (sqlite_dir_->path() / "kelstats2.db").string();
        config_.sqlite_db_path = name_;
        return;
    }
    const TestServers& s = servers_or_throw(servers_);
    // The counter is shared by all instances and both server kinds, and the process id separates
    // test programs running side by side. Process 4321 gets kt_4321_0, then kt_4321_1.
    static std::atomic<unsigned> counter{0};
    name_ = fmt::format("kt_{}_{}", ::getpid(), counter++);
    // If this throws, the destructor does not run, so there is no attempt to drop a database that
    // was never created.
    client_query(servers_, kind, maintenance_target(kind),
                 fmt::format("CREATE DATABASE {};", name_));
    const bool mysql = kind == DbKind::Mysql;
    config_.connect_string =
        fmt::format("{}:{}@{}:{}/{}", s.test_user, s.test_password,
                    mysql ? s.mysql_host : s.pg_host, mysql ? s.mysql_port : s.pg_port, name_);
    config_.db_name = name_;
}

TestDatabase::~TestDatabase() {
    if (kind() == DbKind::Sqlite) {
        return;  // the TempDir goes with the file
    }
    // FORCE ends sessions a test left open; MariaDB has no such thing, so a leftover session
    // holding a lock makes the drop fail after a while instead of hanging the run.
    const std::string sql =
        kind() == DbKind::Postgresql
            ? fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE);", name_)
            : fmt::format("SET SESSION lock_wait_timeout = 30; DROP DATABASE IF EXISTS {};", name_);
    // An exception must not leave a destructor, so a failed drop is reported as a test failure
    // instead.
    try {
        client_query(servers_, kind(), maintenance_target(kind()), sql);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "cannot drop the test database " << name_ << ": " << e.what();
    }
}

std::string TestDatabase::admin_query(std::string_view sql) const {
    return client_query(servers_, kind(), name_, sql);
}

}  // namespace kelstats::test
