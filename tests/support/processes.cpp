/*
 * Reads the parent of each process out of /proc and answers questions about descent from that.
 * processes() makes one pass over the numeric directories, children_of and process_tree select
 * from its list, and child_titled then reads the command lines of the children. Nothing is kept
 * between calls, so a pid may already have ended when the caller uses it.
 */
#include "support/processes.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace kelstats::test {

namespace {

struct Process {
    pid_t pid;
    pid_t ppid;
};

// Every process with its parent. One that ends while it is read is left out.
std::vector<Process> processes() {
    std::vector<Process> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // "pid (comm) state ppid ...", where comm may hold spaces and parentheses.
        const std::size_t close = stat.rfind(')');
        // The parent's pid starts four characters after the closing parenthesis: in "12 (sh) S 1
        // ..." that parenthesis is at 6 and the 1 at 10. A file that could not be read leaves stat
        // empty and is skipped here.
        if (close == std::string::npos || close + 4 >= stat.size()) {
            continue;
        }
        const std::string_view rest = std::string_view(stat).substr(close + 4);
        pid_t ppid = 0;
        std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
        found.push_back({static_cast<pid_t>(std::stol(name)), ppid});
    }
    return found;
}

}  // namespace

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    for (const Process& p : processes()) {
        if (p.ppid == parent) {
            children.push_back(p.pid);
        }
    }
    return children;
}

std::vector<pid_t> process_tree(pid_t root) {
    const std::vector<Process> all = processes();
    std::vector<pid_t> tree = {root};
    // The tree grows while it is walked, so children found now have their own children looked up
    // later. It goes by index because push_back may move the elements and would invalidate an
    // iterator.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const Process& p : all) {
            if (p.ppid == tree[i]) {
                tree.push_back(p.pid);
            }
        }
    }
    return tree;
}

pid_t child_titled(pid_t parent, std::string_view title) {
    for (const pid_t child : children_of(parent)) {
        std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
        const std::string cmdline((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        if (cmdline.starts_with(title)) {
            return child;
        }
    }
    return 0;
}

}  // namespace kelstats::test
