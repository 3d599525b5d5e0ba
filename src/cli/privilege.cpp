/*
 * Decides whether the process is root on the host by pairing a real user ID of 0 with the content
 * of its uid_map under /proc. The map is reached step by step, from the proc directory to the
 * process's own directory to the file, and each descriptor is checked before the next is opened
 * from it. The text is then judged on its own, and a failure at any step ends in a refusal.
 */
#include "cli/privilege.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fd.hpp"
#include "core/read_file.hpp"
#include "core/text.hpp"

namespace kelstats::cli {

namespace {

using core::Fd;

constexpr long kProcSuperMagic = 0x9FA0;
constexpr std::size_t kLinkBufferSize = 32;

bool on_procfs(int fd) {
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && fs.f_type == kProcSuperMagic;
}

std::optional<ino_t> inode_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    return st.st_ino;
}

// The inode number that the directory `dir_fd` lists for `name`, read from a fresh
// descriptor of the directory so that the listing starts at the beginning.
std::optional<ino_t> listed_inode(int dir_fd, const std::string& name) {
    Fd listing(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) {
        return std::nullopt;
    }
    DIR* dir = ::fdopendir(listing.get());
    if (dir == nullptr) {
        return std::nullopt;
    }
    listing.release();  // owned by `dir` from here on
    std::optional<ino_t> found;
    while (const dirent* entry = ::readdir(dir)) {
        if (name == entry->d_name) {
            found = entry->d_ino;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// An entry with something mounted over it keeps the underlying inode number in its directory's
// listing, while opening it reaches what is mounted on top, so the two numbers differ. A number
// missing on either side counts as no match.
bool listed_as(int dir_fd, const std::string& name, int fd) {
    const auto listed = listed_inode(dir_fd, name);
    const auto actual = inode_of(fd);
    return listed && actual && *listed == *actual;
}

}  // namespace

bool uid_map_text_is_identity(std::string_view text) {
    std::optional<std::string_view> candidate;
    for (std::string_view line : core::split_lines(text)) {
        line = core::trim(line);
        if (line.empty()) {
            continue;
        }
        if (candidate) {
            return false;  // a second mapping
        }
        candidate = line;
    }
    if (!candidate) {
        return false;
    }
    // The fields are the first ID inside, the first ID outside and the length of the range. "0
    // 100000 65536", where root inside is user 100000 outside, fails on the second field.
    const std::vector<std::string_view> fields = core::split_whitespace(*candidate);
    return fields.size() == 3 && fields[0] == "0" && fields[1] == "0" && fields[2] == "4294967295";
}

std::optional<std::string> own_uid_map(std::string_view proc_path) {
    const std::string proc(proc_path);
    Fd proc_fd(::openat(AT_FDCWD, proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc_fd || !on_procfs(proc_fd.get())) {
        return std::nullopt;
    }

    char target[kLinkBufferSize];
    const ssize_t len = ::readlinkat(proc_fd.get(), "self", target, sizeof target);
    // readlinkat cuts a long target without an error and adds no terminator, so a result that
    // fills all 32 bytes may be incomplete and is refused.
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof target) {
        return std::nullopt;
    }
    const std::string pid(target, static_cast<std::size_t>(len));
    if (!core::is_valid_utf8(pid) || pid.find('\0') != std::string::npos) {
        return std::nullopt;
    }

    // Opened by number instead of as "self", because the listing gives "self" the inode of the
    // link, which would not match the directory's.
    Fd self_fd(::openat(proc_fd.get(), pid.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!self_fd || !on_procfs(self_fd.get()) || !listed_as(proc_fd.get(), pid, self_fd.get())) {
        return std::nullopt;
    }

    Fd map_fd(::openat(self_fd.get(), "uid_map", O_RDONLY | O_CLOEXEC));
    if (!map_fd || !on_procfs(map_fd.get()) || !listed_as(self_fd.get(), "uid_map", map_fd.get())) {
        return std::nullopt;
    }

    auto text = core::read_all(map_fd.get());
    if (!text || !core::is_valid_utf8(*text)) {
        return std::nullopt;
    }
    return std::move(*text);
}

bool uid_map_is_identity(std::string_view proc_path) {
    const std::optional<std::string> text = own_uid_map(proc_path);
    return text && uid_map_text_is_identity(*text);
}

// User ID 0 is not enough alone: inside a user namespace an ordinary host user can appear as 0,
// and the map shows the difference.
bool is_host_root() {
    return ::getuid() == 0 && uid_map_is_identity();
}

}  // namespace kelstats::cli
