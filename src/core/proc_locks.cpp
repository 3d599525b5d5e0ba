#include "core/proc_locks.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>

#include "core/read_file.hpp"

namespace kelstats::core {

namespace {

template <typename T>
bool parse_number(std::string_view text, T& value, int base) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// "08:01:1234567": the device in hexadecimal, the inode in decimal.
bool same_file(std::string_view id, unsigned major, unsigned minor, std::uint64_t inode) {
    const std::size_t first = id.find(':');
    const std::size_t second = first == std::string_view::npos ? first : id.find(':', first + 1);
    if (second == std::string_view::npos) {
        return false;
    }
    unsigned maj = 0;
    unsigned min = 0;
    std::uint64_t ino = 0;
    return parse_number(id.substr(0, first), maj, 16) &&
           parse_number(id.substr(first + 1, second - first - 1), min, 16) &&
           parse_number(id.substr(second + 1), ino, 10) && maj == major && min == minor &&
           ino == inode;
}

}  // namespace

std::vector<FileLock> locks_on(std::string_view text, unsigned major, unsigned minor,
                               std::uint64_t inode) {
    std::vector<FileLock> locks;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string number, type, advisory, mode, pid, id;
        if (!(fields >> number >> type) || type == "->") {
            continue;
        }
        if (!(fields >> advisory >> mode >> pid >> id)) {
            continue;
        }
        FileLock lock{type, mode, 0};
        if (parse_number(std::string_view(pid), lock.pid, 10) &&
            same_file(id, major, minor, inode)) {
            locks.push_back(std::move(lock));
        }
    }
    return locks;
}

tl::expected<std::vector<FileLock>, Error> file_locks(const std::filesystem::path& path,
                                                      const std::filesystem::path& listing) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return std::vector<FileLock>{};
        }
        return tl::unexpected(Error::io(std::error_code(errno, std::generic_category())));
    }
    auto text = read_file(listing);
    if (!text) {
        return tl::unexpected(Error::io(text.error()));
    }
    std::vector<FileLock> locks =
        locks_on(*text, major(st.st_dev), minor(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
    std::erase_if(locks, [](const FileLock& lock) { return lock.pid == ::getpid(); });
    return locks;
}

}  // namespace kelstats::core
