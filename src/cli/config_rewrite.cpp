/*
 * Changes the configuration in one pass: take the lock, read the whole file, rewrite the text in
 * memory, write it to a temporary file and rename that over the original. Every step before the
 * rename can fail and return an error with the configuration file still holding its old text. Once
 * the rename has succeeded the change counts as made, and a later failure is only logged.
 */
#include "cli/config_rewrite.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <chrono>

#include "cli/log_target.hpp"
#include "cli/rewrite_server_id_text.hpp"
#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "core/lock_file.hpp"
#include "core/log.hpp"
#include "core/read_file.hpp"
#include "core/try.hpp"

namespace kelstats::cli {

namespace {

namespace fs = std::filesystem;
using core::describe;
using core::last_os_error;

// Other programs of the service hold the lock only briefly; five seconds of waiting means
// one of them is stuck.
constexpr core::LockPatience kLockPatience{50, std::chrono::milliseconds(100)};
// Used only in the error text, so it has to be changed by hand together with the patience above:
// 50 times 100 ms is 5 s.
constexpr std::string_view kLockBudget = "5s";

// Turns the lock module's three kinds of failure into messages for the operator. Only the open
// failure carries its cause as a separate link of the chain; the lock failure has it written into
// the message.
[[nodiscard]] tl::expected<core::HeldLock, CliError> take_lock(const fs::path& lock_path) {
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
        // A busy lock has no system error to show, so it leaves the switch for the message that
        // names the waiting time.
        case core::LockError::Kind::Busy:
            break;
    }
    return tl::unexpected(CliError(
        fmt::format("Failed to acquire lock on {} within {}: it is held by another process",
                    lock_path.string(), kLockBudget)));
}

}  // namespace

tl::expected<void, CliError> write_server_id_to_config(std::string_view new_id,
                                                       const fs::path& config_path,
                                                       const fs::path& lock_path) {
    // The lock is a named local so that it is held until the function returns. The read below has
    // to happen under it as well: text read earlier could miss another program's change, and the
    // rename would then undo that change.
    TRY_ASSIGN(const core::HeldLock lock, take_lock(lock_path));
    // Only a holder of the lock writes a temporary file, and the lock is ours now, so any
    // found is debris of a killed run.
    core::remove_leftover_temporaries(config_path);
    const fs::path dir = core::directory_of(config_path);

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

    auto temp = core::TempFile::create(config_path);
    if (!temp) {
        return tl::unexpected(CliError(
            fmt::format("Failed to create temporary file in {}", dir.string()), temp.error()));
    }
    if (auto written = temp->write_durably(rewritten); !written) {
        return tl::unexpected(CliError("Failed to write temporary file", written.error()));
    }
    // The mode is set before the rename, so the file never appears under its real name with the
    // temporary file's mode. The mask drops the file type bits and keeps the permissions with
    // setuid, setgid and sticky: 0100640 becomes 0640.
    if (::fchmod(temp->fd(), st.st_mode & 07777) != 0) {
        return tl::unexpected(
            CliError(fmt::format("Failed to set mode on temp file for {}", config_path.string()),
                     last_os_error()));
    }
    // Nested so that the report shows two causes under the message: the persist step, then the
    // error itself.
    if (auto renamed = temp->rename_over(config_path); !renamed) {
        return tl::unexpected(CliError(
            fmt::format("Failed to rename temporary file to {}", config_path.string()),
            CliError(fmt::format("failed to persist temporary file: {}", describe(renamed.error())),
                     renamed.error())));
    }
    if (auto flushed = core::flush_directory(dir); !flushed) {
        // The new file is in place; only its durability across a power loss is in doubt,
        // which is no reason to undo the change.
        core::log::warn(LOG_TARGET, "Failed to flush the configuration directory to disk",
                        {core::log::value("path", dir.string()),
                         core::log::display("error", describe(flushed.error()))});
    }
    return {};
}

}  // namespace kelstats::cli
