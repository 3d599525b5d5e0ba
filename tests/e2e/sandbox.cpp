#include "e2e/sandbox.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/fd.hpp"

namespace kelstats::test {

namespace {

namespace fs = std::filesystem;
using core::Fd;
using Clock = std::chrono::steady_clock;

// The tool's fixed paths and the sandbox subdirectory bound over each.
struct FixedBind {
    std::string_view subdir;
    std::string_view target;
};
// The targets double as keys: dir_for() and set_read_only() find a bind by exactly this path.
constexpr FixedBind kFixedBinds[] = {
    {"etc_sysconfig", "/etc/sysconfig"},
    {"var_kel", "/var/kel"},
    {"scripts", "/usr/share/kel-stats3/scripts"},
};

constexpr std::string_view kDefaultHelper = "#!/bin/sh\necho true\n";
// Mode 0755, for directories and for the helper script, which must be executable by users other
// than its owner.
constexpr fs::perms kTraversable = fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec;
constexpr fs::perms kReadable =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

// Reads errno, so it has to be called directly after the failed system call, before anything else
// can change it.
[[noreturn]] void fail_setup(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), "sandbox: " + what);
}

struct Pipe {
    Fd read;
    Fd write;
};

// Both ends are close-on-exec, so the tool doesn't inherit them. The copies dup2 makes in
// run_child() lose that flag and stay open as its standard streams.
Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        fail_setup("pipe2");
    }
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        fail_setup("fcntl");
    }
}

// A NULL-terminated array of C strings over strings that outlive it.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) {
        out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
}

// Starts from a fixed PATH instead of the test's environment, so that the caller's settings can't
// change a result. Entries in opts.env have the form NAME=value and come last, so they override
// the defaults.
std::vector<std::string> environment(const RunOptions& opts) {
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (opts.no_color) {
        env.emplace_back("NO_COLOR=1");
    }
    // The sanitizers' settings of the test run reach the tool too, leak checking above all.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name); value != nullptr) {
            env.push_back(std::string(name) + "=" + value);
        }
    }
    for (const std::string& entry : opts.env) {
        // The name keeps its "=", so an entry for PATH matches "PATH=" but not a longer name such
        // as "PATH_INFO=".
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (std::string& e : env) {
            if (e.starts_with(name)) {
                e = entry;
                replaced = true;
            }
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    return env;
}

// Whether the run writes its records as JSON.
bool records_in_json(const std::vector<std::string>& env) {
    return std::find(env.begin(), env.end(), "KELSTATS_LOG_FORMAT=json") != env.end();
}

// Everything the child needs, prepared before fork so that the child itself only makes
// system calls.
struct ChildPlan {
    // The pointers are borrowed from locals of run(). The child works on its copy of that memory,
    // so the strings must be complete and stay unmoved from here until fork.
    const char* binary;
    char* const* argv;
    char* const* envp;
    struct BindPlan {
        const char* source;
        const char* target;
        bool read_only;
    };
    std::vector<BindPlan> binds;
    Identity identity;
    int stdin_fd;
    int stdout_fd;
    int stderr_fd;
};

// Uses write() directly because buffered output is unsafe between fork and exec. The loop handles
// partial writes and gives up silently on an error, as there is nowhere left to report it.
void put(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

[[noreturn]] void child_fail(const char* step, const char* detail = "") {
    // Saved first, because the writes below may overwrite errno.
    const int err = errno;
    put("sandbox child: ");
    put(step);
    put(detail);
    put(": ");
    const char* desc = ::strerrordesc_np(err);
    put(desc != nullptr ? desc : "unknown error");
    put("\n");
    ::_exit(127);
}

// Sends the text in one write and counts a short one as failure: the kernel accepts an ID map only
// as a single write.
bool write_proc_file(const char* path, std::string_view text) {
    Fd fd(::open(path, O_WRONLY | O_CLOEXEC));
    return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Has to follow the mounts, which need the privileges given up here. Returns only on success; a
// failed step ends the child.
void become(Identity identity) {
    const uid_t nobody = kNobodyId;
    switch (identity) {
        case Identity::Root:
            return;
        case Identity::RealUidNonRoot:
            // Only the real uid changes. The effective and saved uids stay 0, so the tool keeps
            // root's powers while getuid() reports nobody.
            if (::setresuid(nobody, 0, 0) != 0) {
                child_fail("setresuid");
            }
            return;
        case Identity::Nobody:
            // Groups go first, then the gid, then the uid: once the uid is no longer 0 the process
            // may not change its groups any more.
            if (::setgroups(0, nullptr) != 0) {
                child_fail("setgroups");
            }
            if (::setresgid(nobody, nobody, nobody) != 0) {
                child_fail("setresgid");
            }
            if (::setresuid(nobody, nobody, nobody) != 0) {
                child_fail("setresuid");
            }
            return;
        case Identity::UserNamespaceRoot:
            // Root maps to root, but only root: getuid() still reads 0 while the map is not
            // the host's identity map.
            if (::unshare(CLONE_NEWUSER) != 0) {
                child_fail("unshare(CLONE_NEWUSER)");
            }
            // The fields are the id inside, the id outside and the length: exactly one id, 0, is
            // mapped to itself.
            if (!write_proc_file("/proc/self/uid_map", "0 0 1")) {
                child_fail("write uid_map");
            }
            // Must precede the gid_map write, which the kernel refuses to a process without
            // privilege in the parent namespace as long as setgroups is allowed.
            if (!write_proc_file("/proc/self/setgroups", "deny")) {
                child_fail("write setgroups");
            }
            if (!write_proc_file("/proc/self/gid_map", "0 0 1")) {
                child_fail("write gid_map");
            }
            return;
    }
}

[[noreturn]] void run_child(const ChildPlan& plan) {
    if (::dup2(plan.stdin_fd, STDIN_FILENO) < 0 || ::dup2(plan.stdout_fd, STDOUT_FILENO) < 0 ||
        ::dup2(plan.stderr_fd, STDERR_FILENO) < 0) {
        ::_exit(127);  // no stderr of ours to report on
    }
    // Nothing of the test process leaks into the tool.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // Its own process group, so that a timeout also kills whatever it started.
    ::setsid();
    ::signal(SIGPIPE, SIG_DFL);
    // A signal mask survives execve, as does an ignored signal such as the SIGPIPE that run()
    // ignores. Without these resets the tool would start with the test program's signal state.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (::unshare(CLONE_NEWNS) != 0) {
        child_fail("unshare(CLONE_NEWNS)");
    }
    // Without this the binds below would propagate back to the host's mount table.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        child_fail("make / private");
    }
    // Mounted in the order of the bind() calls, so a later bind can cover something inside an
    // earlier one.
    for (const auto& [source, target, read_only] : plan.binds) {
        if (::mount(source, target, nullptr, MS_BIND, nullptr) != 0) {
            child_fail("bind over ", target);
        }
        // A bind mount ignores the read-only flag when it is created, hence the second call that
        // remounts it.
        if (read_only &&
            ::mount(nullptr, target, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            child_fail("remount read-only ", target);
        }
    }
    if (::chdir("/") != 0) {
        child_fail("chdir");
    }
    become(plan.identity);
    ::execve(plan.binary, plan.argv, plan.envp);
    // Reached only when execve fails, since a successful call doesn't return.
    child_fail("execve ", plan.binary);
}

// Kills and reaps the child unless it has been reaped already, whatever way run() is left.
class ChildGuard {
  public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    ~ChildGuard() {
        if (pid_ > 0) {
            kill();
            wait();
        }
    }

    // Only a child not yet reaped: its pid may since belong to someone else, and -1 would
    // signal every process there is.
    void kill() const {
        // The negative pid addresses the whole process group, which exists only once the child has
        // called setsid(). The second signal reaches a child killed before that.
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
        }
    }

    // Blocking; returns the wait status.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // Marks the child as reaped, so that later calls to kill() and the destructor do nothing.
        pid_ = -1;
        return status;
    }

    // Non-blocking; the wait status once the child has ended.
    std::optional<int> try_wait() {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return status;
        }
        // An interrupted call counts as "not ended yet" and the loop in run() simply asks again;
        // other errors throw.
        if (r < 0 && errno != EINTR) {
            fail_setup("waitpid");
        }
        return std::nullopt;
    }

  private:
    pid_t pid_;
};

// Follows the shell's convention for signals: a child killed by SIGKILL, signal 9, yields 128 + 9
// = 137. Runs ended by the timeout or by kill_after therefore report 137.
int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Sandbox::Sandbox() {
    // Runs as nobody must be able to reach the sandbox directories.
    fs::permissions(root_.path(), kTraversable);
    for (const FixedBind& fixed : kFixedBinds) {
        const fs::path dir = root_ / fixed.subdir;
        fs::create_directories(dir);
        fs::permissions(dir, kTraversable);
        bind(dir, fixed.target);
    }
    set_helper(kDefaultHelper);
}

fs::path Sandbox::dir_for(std::string_view target) const {
    for (const Bind& b : binds_) {
        if (b.target == target) {
            return b.source;
        }
    }
    throw std::invalid_argument("sandbox: nothing is bound over " + std::string(target));
}

// Made readable for everyone, so that runs as nobody can read it too. The file lies in the
// sandbox, so the next run sees the new text.
void Sandbox::write_config(std::string_view text) const {
    write_file(config_path(), text);
    fs::permissions(config_path(), kReadable);
}

void Sandbox::set_helper(std::string_view script_text) const {
    write_file(helper_path(), script_text);
    fs::permissions(helper_path(), kTraversable);
}

// Removing a helper that is already gone is not an error.
void Sandbox::remove_helper() const {
    fs::remove(helper_path());
}

// Changes only the record, so it takes effect from the next run(). The target must match the bound
// path exactly.
void Sandbox::set_read_only(std::string_view target, bool read_only) {
    for (Bind& b : binds_) {
        if (b.target == target) {
            b.read_only = read_only;
            return;
        }
    }
    throw std::invalid_argument("sandbox: nothing is bound over " + std::string(target));
}

void Sandbox::bind(fs::path host_path, fs::path target, bool read_only) {
    // The mount point has to exist on the host; only a missing directory is created there,
    // nothing that exists is ever written to.
    if (fs::is_directory(host_path)) {
        if (!fs::exists(target)) {
            fs::create_directories(target);
        }
    } else if (!fs::exists(target)) {
        throw std::invalid_argument("sandbox: no file to bind over at " + target.string());
    }
    binds_.push_back(Bind{std::move(host_path), std::move(target), read_only});
}

void Sandbox::expect_warnings(std::initializer_list<std::string_view> texts) {
    expected_warnings_.insert(expected_warnings_.end(), texts.begin(), texts.end());
}

RunResult Sandbox::run(std::vector<std::string> args, RunOptions opts) const {
    // A tool that exits before reading its input must not kill the test program.
    std::signal(SIGPIPE, SIG_IGN);

    // KELSTATS_TOOL_UNDER_TEST runs the tests against another build of the tool (an earlier
    // release, to see a fault the tests guard against).
    const char* chosen = std::getenv("KELSTATS_TOOL_UNDER_TEST");
    std::string binary = !opts.binary.empty()                   ? opts.binary.string()
                         : chosen != nullptr && *chosen != '\0' ? std::string(chosen)
                                                                : std::string(KELSTATS_BINARY);
    args.insert(args.begin(), binary);
    std::vector<char*> argv = c_strings(args);
    std::vector<std::string> env = environment(opts);
    std::vector<char*> envp = c_strings(env);
    std::vector<std::string> bind_texts;
    bind_texts.reserve(binds_.size() * 2);
    ChildPlan plan{binary.c_str(), argv.data(), envp.data(), {}, opts.identity, -1, -1, -1};
    for (const Bind& b : binds_) {
        const char* source = bind_texts.emplace_back(b.source.string()).c_str();
        const char* target = bind_texts.emplace_back(b.target.string()).c_str();
        plan.binds.push_back(ChildPlan::BindPlan{source, target, b.read_only});
    }

    Fd stdin_read;
    Fd stdin_write;
    if (opts.stdin_text) {
        Pipe p = make_pipe();
        stdin_read = std::move(p.read);
        stdin_write = std::move(p.write);
        set_nonblocking(stdin_write.get());
    } else {
        stdin_read.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!stdin_read) {
            fail_setup("open /dev/null");
        }
    }
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    plan.stdin_fd = stdin_read.get();
    plan.stdout_fd = out.write.get();
    plan.stderr_fd = err.write.get();

    const Clock::time_point started = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail_setup("fork");
    }
    if (pid == 0) {
        run_child(plan);
    }
    ChildGuard child(pid);
    stdin_read.reset();
    out.write.reset();
    err.write.reset();
    set_nonblocking(out.read.get());
    set_nonblocking(err.read.get());
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        fail_setup("pidfd_open");
    }

    RunResult result{-1, {}, {}};
    std::string_view input = opts.stdin_text ? std::string_view(*opts.stdin_text) : "";
    if (stdin_write && input.empty()) {
        stdin_write.reset();
    }
    std::optional<int> status;
    const Clock::time_point deadline = Clock::now() + opts.timeout;
    std::optional<Clock::time_point> kill_at;
    if (opts.kill_after && opts.kill_after_output.empty()) {
        kill_at = Clock::now() + *opts.kill_after;
    }
    // Until the child has ended and both its outputs are closed; grandchildren that keep an
    // output open are bounded by the deadline too.
    while (!status || out.read || err.read) {
        if (kill_at && !status && Clock::now() >= *kill_at) {
            child.kill();
            status = child.wait();
            continue;  // its outputs close as the group dies
        }
        const Clock::time_point wake = kill_at && !status ? std::min(deadline, *kill_at) : deadline;
        const auto left = std::chrono::ceil<std::chrono::nanoseconds>(wake - Clock::now());
        if (left.count() <= 0) {
            if (!status) {
                child.kill();
                status = child.wait();
            }
            break;
        }
        std::vector<pollfd> fds;
        const auto watch = [&](const Fd& fd, short events) {
            if (fd) {
                fds.push_back(pollfd{fd.get(), events, 0});
            }
        };
        watch(out.read, POLLIN);
        watch(err.read, POLLIN);
        watch(stdin_write, POLLOUT);
        if (!status) {
            watch(pidfd, POLLIN);
        }
        const timespec wait_for{static_cast<time_t>(left.count() / 1'000'000'000),
                                static_cast<long>(left.count() % 1'000'000'000)};
        if (::ppoll(fds.data(), fds.size(), &wait_for, nullptr) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_setup("poll");
        }
        const auto drain = [](Fd& fd, std::string& into) {
            char buffer[16384];
            while (fd) {
                const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
                if (n > 0) {
                    into.append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    fd.reset();
                } else if (errno == EAGAIN) {
                    return;
                }
            }
        };
        const std::size_t seen = result.out.size();
        drain(out.read, result.out);
        drain(err.read, result.err);
        if (opts.kill_after && !kill_at && !opts.kill_after_output.empty() &&
            result.out.find(opts.kill_after_output) != std::string::npos) {
            kill_at = Clock::now() + *opts.kill_after;
        }
        if (opts.on_output && result.out.size() > seen) {
            opts.on_output(result.out);
        }
        if (stdin_write) {
            const ssize_t n = ::write(stdin_write.get(), input.data(), input.size());
            if (n > 0) {
                input.remove_prefix(static_cast<std::size_t>(n));
            }
            if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                stdin_write.reset();  // done, or the tool closed its input
            }
        }
        if (!status) {
            status = child.try_wait();
        }
    }
    result.status = exit_code(*status);
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    // Only inside a test: the benchmarks run the sandbox too, with no test to fail.
    if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
        std::vector<std::string_view> expected = expected_warnings_;
        expected.insert(expected.end(), opts.expected_warnings.begin(),
                        opts.expected_warnings.end());
        if (records_in_json(env)) {
            // Besides the records only results stand on standard output (the schema, an
            // identifier, the prompt), never a record as a text line.
            static const std::regex text_record(R"(\d{4}-\d{2}-\d{2}T[^ ]+Z +[A-Z]{4,5} .*)");
            for (const std::string& line : split_lines(result.out)) {
                const bool bad = line.starts_with('{')
                                     ? nlohmann::json::parse(line, nullptr, false).is_discarded()
                                     : std::regex_match(line, text_record);
                if (bad) {
                    ADD_FAILURE() << "a record that is not JSON: " << line;
                }
            }
        }
        for (const std::string* output : {&result.out, &result.err}) {
            for (const std::string& record : unexpected_warnings(*output, expected)) {
                ADD_FAILURE()
                    << "a record the test did not expect (RunOptions::expected_warnings): "
                    << record;
            }
        }
    }
    return result;
}

// Blank lines are kept, but a final newline adds no extra entry: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> unexpected_warnings(const std::string& output,
                                             const std::vector<std::string_view>& expected) {
    // The colours, where a run kept them, stand between the time stamp and the level.
    static const std::regex colour("\x1b\\[[0-9;]*m");
    std::vector<std::string> out;
    for (const std::string& entry : log_entries(std::regex_replace(output, colour, ""))) {
        if (!entry.starts_with("WARN ") && !entry.starts_with("ERROR ")) {
            continue;
        }
        if (std::none_of(expected.begin(), expected.end(), [&](std::string_view text) {
                return entry.find(text) != std::string::npos;
            })) {
            out.push_back(entry);
        }
    }
    return out;
}

namespace {

// A JSON record as the entry of its text line would read, its text fields unquoted: the
// warnings a test declares match under either format.
std::optional<std::string> json_entry(const std::string& line) {
    if (!line.starts_with('{')) {
        return std::nullopt;
    }
    // In the order written, as the text line has them.
    const nlohmann::ordered_json record = nlohmann::ordered_json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.contains("level") || !record.contains("message") ||
        !record["fields"].is_object()) {
        return std::nullopt;
    }
    std::string entry =
        record["level"].get<std::string>() + " " + record["message"].get<std::string>();
    for (const auto& [name, value] : record["fields"].items()) {
        entry += " " + name + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
    }
    return entry;
}

}  // namespace

std::vector<std::string> log_entries(const std::string& out) {
    static const std::regex log_line(
        R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) (.*))");
    std::vector<std::string> entries;
    for (const std::string& line : split_lines(out)) {
        std::smatch m;
        if (auto entry = json_entry(line)) {
            entries.push_back(std::move(*entry));
        } else if (std::regex_match(line, m, log_line)) {
            std::string level = m[1].str();
            level.erase(0, level.find_first_not_of(' '));
            entries.push_back(level + " " + m[2].str());
        } else {
            entries.push_back("?? " + line);
        }
    }
    return entries;
}

}  // namespace kelstats::test
