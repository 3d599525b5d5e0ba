// Running a piece of a test in a forked child, for what must not touch the test process
// itself: dropping root, a process limit, a log sink that records into a pipe.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace kelstats::test {

struct ChildOutcome {
    int status = -1;  // as waitpid gives it
    std::string text;
};

// Forks, runs `body` in the child and ends the child with status 0, handing back the text the
// body returned; the body may end the child itself (with _exit) when its set-up fails.
inline ChildOutcome in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string text = body();
        [[maybe_unused]] auto n = ::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildOutcome outcome;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        outcome.text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (pid < 0 || ::waitpid(pid, &outcome.status, 0) != pid) {
        outcome.status = -1;
    }
    return outcome;
}

}  // namespace kelstats::test
