// Running a child process with a hard time limit: its standard output and error collected
// on reader threads, the child killed and reaped whatever way the run ends, and no wait past
// the limit even when something the child started keeps its pipes open.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace kelstats::core {

// A child that ended by itself within its time limit.
struct Finished {
    int status = 0;  // as waitpid reports it
    std::string out;
    std::string err;
};

// Why a run did not finish: the child could not be started or waited for (`cause` says
// why), it ran past its limit and was killed, or a thread to read its output could not be
// started (`thread_error` holds the thread library's text).
struct RunFailure {
    enum class Kind { Spawn, Wait, TimedOut, ReaderThread };
    Kind kind;
    std::error_code cause;
    std::string thread_error;
};

// Runs `path` with `args` in the caller's environment, standard input inherited, until it
// ends or `limit` has passed. Output still arriving from what it left running is not waited
// for past the limit either; a stream that could not be read comes back empty.
[[nodiscard]] tl::expected<Finished, RunFailure> run_with_limit(
    const std::string& path, std::span<const std::string> args,
    std::chrono::steady_clock::duration limit);

// How a wait status reads: "exit status: N", or "signal: N (SIGNAME)" followed by
// " (core dumped)" when there is a core.
std::string status_text(int status);

}  // namespace kelstats::core
