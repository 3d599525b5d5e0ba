#include "cli/config_rewrite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cctype>
#include <cerrno>
#include <chrono>

#include "cli/run.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/lock_file.hpp"
#include "core/log.hpp"
#include "core/read_file.hpp"

namespace kelstats::cli {

namespace {

namespace fs = std::filesystem;
using core::describe;
using core::Fd;
using core::last_os_error;

// Other programs of the service hold the lock only briefly; five seconds of waiting means
// one of them is stuck.
constexpr core::LockPatience kLockPatience{50, std::chrono::milliseconds(100)};
constexpr std::string_view kLockBudget = "5s";

tl::expected<core::HeldLock, CliError> take_lock(const fs::path& lock_path) {
    auto lock = core::take_lock(lock_path, LOG_TARGET, kLockPatience);
    if (lock) {
        return std::move(*lock);
    }
    const core::LockError& e = lock.error();
    switch (e.kind) {
        case core::LockError::Kind::Open:
            return tl::unexpected(
                CliError(fmt::format("Failed to open lock file {}", lock_path.string()), e.cause));
        case core::LockError::Kind::Lock:
            return tl::unexpected(CliError(fmt::format("Failed to acquire lock on {}: {}",
                                                       lock_path.string(), describe(e.cause))));
        case core::LockError::Kind::Busy:
            break;
    }
    return tl::unexpected(CliError(
        fmt::format("Failed to acquire lock on {} within {}: it is held by another process",
                    lock_path.string(), kLockBudget)));
}

// A new file beside the configuration, created exclusively (never an existing name, never
// through a link) and removed again unless it was renamed into place.
class TempFile {
  public:
    static tl::expected<TempFile, std::error_code> create(const fs::path& dir,
                                                          const fs::path& target) {
        std::string name =
            (dir / fmt::format(".{}.tmpXXXXXX", target.filename().string())).string();
        Fd fd(::mkostemp(name.data(), O_CLOEXEC));
        if (!fd) {
            return tl::unexpected(last_os_error());
        }
        return TempFile(std::move(fd), std::move(name));
    }
    TempFile(TempFile&& o) noexcept : fd_(std::move(o.fd_)), path_(std::move(o.path_)) {
        o.path_.clear();
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }

    int fd() const { return fd_.get(); }

    // Writes everything and flushes it to disk: renamed over the configuration before its
    // data is on disk, a power loss could leave an empty file in its place.
    tl::expected<void, std::error_code> write_durably(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::write(fd_.get(), text.data(), text.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return tl::unexpected(last_os_error());
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        if (::fsync(fd_.get()) != 0) {
            return tl::unexpected(last_os_error());
        }
        return {};
    }

    tl::expected<void, std::error_code> rename_over(const fs::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            return tl::unexpected(last_os_error());
        }
        path_.clear();
        return {};
    }

  private:
    TempFile(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    Fd fd_;
    std::string path_;
};

// The temporary-file name pattern of this tool for `target`, and whether `name` is one.
bool is_our_temporary(std::string_view name, const fs::path& target) {
    const std::string prefix = fmt::format(".{}.tmp", target.filename().string());
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) {
        return false;
    }
    for (char c : name.substr(prefix.size())) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// Temporary files left by a run that was killed before its rename. Only a holder of the
// lock writes one, and the lock is ours now, so any found is debris.
void remove_leftover_temporaries(const fs::path& dir, const fs::path& target) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir, ignored)) {
        if (is_our_temporary(entry.path().filename().string(), target) &&
            entry.is_regular_file(ignored) && !entry.is_symlink(ignored)) {
            fs::remove(entry.path(), ignored);
        }
    }
}

// After the rename, the directory entry itself must reach the disk.
void flush_directory(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) {
        // The new file is in place; only its durability across a power loss is in doubt,
        // which is no reason to undo the change.
        core::log::warn(LOG_TARGET, "Failed to flush the configuration directory to disk",
                        {core::log::value("path", dir.string()),
                         core::log::display("error", describe(last_os_error()))});
    }
}

}  // namespace

tl::expected<void, CliError> write_server_id_to_config(std::string_view new_id,
                                                       const fs::path& config_path,
                                                       const fs::path& lock_path) {
    auto lock = take_lock(lock_path);
    if (!lock) {
        return tl::unexpected(std::move(lock.error()));
    }
    const fs::path dir = config_path.has_parent_path() ? config_path.parent_path() : fs::path(".");
    remove_leftover_temporaries(dir, config_path);

    auto text = core::read_text_file(config_path);
    if (!text) {
        return tl::unexpected(CliError(
            fmt::format("Failed to read config file {}", config_path.string()), text.error()));
    }
    const std::string rewritten = rewrite_server_id_text(*text, new_id);

    struct stat st {};
    if (::stat(config_path.c_str(), &st) != 0) {
        return tl::unexpected(
            CliError(fmt::format("Failed to stat {} for mode preservation", config_path.string()),
                     last_os_error()));
    }

    auto temp = TempFile::create(dir, config_path);
    if (!temp) {
        return tl::unexpected(CliError(
            fmt::format("Failed to create temporary file in {}", dir.string()), temp.error()));
    }
    if (auto written = temp->write_durably(rewritten); !written) {
        return tl::unexpected(CliError("Failed to write temporary file", written.error()));
    }
    if (::fchmod(temp->fd(), st.st_mode & 07777) != 0) {
        return tl::unexpected(
            CliError(fmt::format("Failed to set mode on temp file for {}", config_path.string()),
                     last_os_error()));
    }
    if (auto renamed = temp->rename_over(config_path); !renamed) {
        return tl::unexpected(CliError(
            fmt::format("Failed to rename temporary file to {}", config_path.string()),
            CliError(fmt::format("failed to persist temporary file: {}", describe(renamed.error())),
                     renamed.error())));
    }
    flush_directory(dir);
    return {};
}

}  // namespace kelstats::cli
