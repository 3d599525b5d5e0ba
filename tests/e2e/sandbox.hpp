// Runs the built kel_create_db in a private mount namespace, with temporary directories bound
// over the fixed paths it reads and writes, so that a test never sees or changes the host's
// own configuration, database or panel helper.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace kelstats::test {

inline constexpr unsigned kNobodyId = 65534;

enum class Identity {
    Root,               // the test's own identity
    RealUidNonRoot,     // real uid nobody, effective and saved uid 0
    Nobody,             // every uid and gid nobody, no supplementary groups
    UserNamespaceRoot,  // uid 0 inside a fresh user namespace mapping only root to root
};

struct RunOptions {
    // "NAME=value" entries added to the minimal environment, replacing an entry of that name.
    std::vector<std::string> env = {};
    bool no_color = true;  // false leaves NO_COLOR out of the environment
    // Fed to standard input, which is then closed; without it standard input is /dev/null.
    std::optional<std::string> stdin_text = std::nullopt;
    Identity identity = Identity::Root;
    std::chrono::seconds timeout{60};  // then the whole process group is killed
    // Called with all of standard output so far whenever more of it arrives, while the tool
    // runs: a test can act at a given moment of a run.
    std::function<void(std::string_view)> on_output = nullptr;
    // Kills the whole process group with SIGKILL this long after the start, unless the tool
    // has ended by then: a crash at an arbitrary moment. Output up to then is still collected.
    std::optional<std::chrono::microseconds> kill_after = std::nullopt;
    // When not empty, kill_after counts from the moment standard output first holds this text
    // instead; a run that never prints it is not killed.
    std::string kill_after_output = {};
    // The program to run instead of the kel_create_db of this build (a benchmark's choice).
    std::filesystem::path binary = {};
    // Texts of the WARN and ERROR records this run may write, besides those its sandbox
    // expects: a record is expected when it holds one of them. Any other record at WARN or
    // above fails the running test, so that a warning nobody looked for does not pass unseen.
    std::vector<std::string_view> expected_warnings = {};
};

struct RunResult {
    int status;  // exit code, or 128 + signal number
    std::string out;
    std::string err;
    std::chrono::milliseconds took{0};  // from the start until it ended
};

// The lines of a run's output, without their line feeds.
std::vector<std::string> split_lines(const std::string& text);

// The records at WARN and above in `output` that hold none of `expected`, as log_entries gives
// them.
std::vector<std::string> unexpected_warnings(const std::string& output,
                                             const std::vector<std::string_view>& expected);

// The warning of every run without a configuration file.
inline constexpr std::string_view kConfigNotFound =
    "WARN Config file not found at /etc/sysconfig/kelstats2, using defaults";

// Standard output as "LEVEL message fields" entries, time stamps dropped (a JSON record as
// "LEVEL message name=value ..."); a line that is no
// log record (a printed result) is kept whole behind "?? ", so that it shows in comparisons.
std::vector<std::string> log_entries(const std::string& out);

class Sandbox {
  public:
    // Creates the sandbox directories and a helper that answers "true".
    Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // The directories seen by the tool as /etc/sysconfig, /var/kel and
    // /usr/share/kel-stats3/scripts.
    std::filesystem::path sysconfig_dir() const { return dir_for("/etc/sysconfig"); }
    std::filesystem::path var_kel_dir() const { return dir_for("/var/kel"); }
    std::filesystem::path scripts_dir() const { return dir_for("/usr/share/kel-stats3/scripts"); }
    // The host path bound over `target`.
    std::filesystem::path dir_for(std::string_view target) const;

    std::filesystem::path config_path() const { return sysconfig_dir() / "kelstats2"; }
    std::filesystem::path helper_path() const { return scripts_dir() / "kelstats-panq-helper"; }

    // Writes the sandbox's /etc/sysconfig/kelstats2 (mode 0644).
    void write_config(std::string_view text) const;
    // Replaces the panel helper with `script_text` (mode 0755), or removes it.
    void set_helper(std::string_view script_text) const;
    void remove_helper() const;

    // Binds `host_path` over `target` as well, after the built-in binds. A missing directory
    // target is created on the host; a file target must already exist.
    void bind(std::filesystem::path host_path, std::filesystem::path target,
              bool read_only = false);
    // Makes an existing bind read-only (or writable again) for the next runs.
    void set_read_only(std::string_view target, bool read_only);

    // Records at WARN and above that every later run may write (RunOptions::expected_warnings
    // for all of them): what the sandbox's scenario brings, such as users without a uid.
    void expect_warnings(std::initializer_list<std::string_view> texts);

    RunResult run(std::vector<std::string> args, RunOptions opts = {}) const;

  private:
    struct Bind {
        std::filesystem::path source;
        std::filesystem::path target;
        bool read_only = false;
    };

    TempDir root_;
    std::vector<Bind> binds_;
    std::vector<std::string_view> expected_warnings_;
};

}  // namespace kelstats::test
