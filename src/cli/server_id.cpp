/*
 * Picks a new server identifier, at random or from the user's answer, and moves the stored
 * statistics and the configuration file to it. Both update flows end in set_server_id, which
 * changes the database, then the file, and undoes the first change if the second fails. Everything
 * that can be refused beforehand, such as missing randomness or an unacceptable answer, is checked
 * before that call, so those failures leave both places untouched.
 */
#include "cli/server_id.hpp"

#include <fcntl.h>

#include <fmt/format.h>
#include <array>
#include <cerrno>

#include "cli/log_target.hpp"
#include "cli/output.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/server_ids.hpp"

namespace kelstats::cli {

namespace log = core::log;
using core::describe;
using core::last_os_error;

namespace {

[[nodiscard]] tl::expected<std::array<unsigned char, 16>, std::error_code> random_bytes(
    const std::filesystem::path& source) {
    core::Fd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return tl::unexpected(last_os_error());
    }
    std::array<unsigned char, 16> bytes{};
    std::size_t have = 0;
    // A read may return fewer bytes than asked for, so the loop goes on from the count it has
    // until all 16 are there; a read cut short by a signal is simply repeated.
    while (have < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return tl::unexpected(last_os_error());
        }
        // End of input before 16 bytes is an error: going on would loop forever, and stopping
        // would pass off the zeros left in the array as random.
        if (n == 0) {
            return tl::unexpected(std::make_error_code(std::errc::io_error));
        }
        have += static_cast<std::size_t>(n);
    }
    return bytes;
}

// One line of input, up to and including its line feed or to the end of input.
[[nodiscard]] tl::expected<std::string, std::error_code> read_line(int fd) {
    std::string line;
    char c = 0;
    while (true) {
        // Reading one byte at a time leaves whatever follows the line feed unread in the
        // descriptor. End of input also ends the line, so closed input yields an empty line, not
        // an error.
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return tl::unexpected(last_os_error());
        }
        if (n == 0) {
            break;
        }
        line.push_back(c);
        if (c == '\n') {
            break;
        }
    }
    // The check waits for the whole line because a character of several bytes arrives over several
    // reads.
    if (!core::is_valid_utf8(line)) {
        return tl::unexpected(make_error_code(core::IoErrc::InvalidUtf8));
    }
    return line;
}

}  // namespace

tl::expected<std::string, CliError> generate_server_id(const IdentityFiles& files) {
    auto bytes = random_bytes(files.urandom);
    if (!bytes) {
        // Nothing has been changed yet; without randomness there is no identifier to offer.
        return tl::unexpected(CliError::plain(
            fmt::format("Failed to read /dev/urandom: {}", describe(bytes.error()))));
    }
    auto& b = *bytes;
    // These two masks set the version and variant bits of a version-4 UUID and keep the other bits
    // random: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    const std::string uuid = fmt::format(
        "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
        "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
        b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
        b[14], b[15]);
    // The cut keeps bytes 0 to 3, the dash and the high digit of byte 4, so bytes de ad be ef 4c
    // give "deadbeef-4". That leaves 36 random bits.
    return uuid.substr(0, 10);
}

tl::expected<void, CliError> set_server_id(db::Engine& engine, std::string_view old_id,
                                           std::string_view new_id, const IdentityFiles& files) {
    const std::vector<std::string_view> tables =
        db::migrations::table_names_with(db::migrations::TableRole::ServerIdRewritten);
    // A failure here returns before the file is touched, so there is nothing to undo in it.
    if (auto moved = db::migrations::move_server_id(engine, tables, old_id, new_id); !moved) {
        return tl::unexpected(CliError("Failed to update server ID", moved.error()));
    }
    auto written = write_server_id_to_config(new_id, files.config, files.lock);
    if (written) {
        return {};
    }
    // Kept aside because it is reported either way: alone when the database was put back, or as
    // the cause beneath the rollback error when that failed too and the two places may now
    // disagree.
    CliError file_failure("Failed to write server_id to config file", std::move(written.error()));
    if (auto back = db::migrations::move_server_id(engine, tables, new_id, old_id); !back) {
        return tl::unexpected(CliError(fmt::format("DB rollback to server_id '{}' also failed: {}",
                                                   old_id, back.error().display()),
                                       std::move(file_failure)));
    }
    return tl::unexpected(std::move(file_failure));
}

tl::expected<bool, CliError> update_server_id_automatic(db::Engine& engine,
                                                        const core::Config& config,
                                                        const IdentityFiles& files,
                                                        std::FILE* out) {
    // The decision rests on the loaded configuration, not on what the database holds.
    const bool moves = config.server_id == PLACEHOLDER_SERVER_ID;
    if (moves) {
        TRY_ASSIGN(const std::string new_id, generate_server_id(files));
        TRY(set_server_id(engine, PLACEHOLDER_SERVER_ID, new_id, files));
        log::info(LOG_TARGET, "Server ID updated automatically",
                  {log::value("old", PLACEHOLDER_SERVER_ID), log::value("new", new_id)});
        // Reached after both the database and the file have changed; a failure returns earlier and
        // prints no identifier.
        write_text(out, new_id + "\n");
    } else {
        log::info(LOG_TARGET, "Server ID already set, skipping auto-update",
                  {log::value("server_id", config.server_id)});
        write_text(out, config.server_id + "\n");
    }
    std::fflush(out);
    return moves;
}

tl::expected<bool, CliError> update_server_id_interactive(db::Engine& engine,
                                                          const core::Config& config,
                                                          const IdentityFiles& files, int in,
                                                          std::FILE* out) {
    // Made before the prompt, so a run without randomness ends before the user is asked anything.
    TRY_ASSIGN(const std::string suggestion, generate_server_id(files));
    write_text(out, fmt::format("Enter new server ID ['{}']: ", suggestion));
    // The prompt has no line feed and the answer is read straight from the descriptor, so without
    // this flush the prompt could stay in the buffer while the run waits.
    if (std::fflush(out) != 0) {
        return tl::unexpected(CliError(describe(last_os_error())));
    }
    auto line = read_line(in);
    if (!line) {
        return tl::unexpected(CliError(describe(line.error())));
    }
    // Trimming drops the line feed. An answer that is then empty, end of input included, accepts
    // the suggestion.
    const std::string_view typed = core::trim(*line);
    const std::string chosen = typed.empty() ? suggestion : std::string(typed);
    // The placeholder marks an identifier as not yet chosen, and the automatic flow would replace
    // it. This test comes before the one for an unchanged identifier, so typing it is an error
    // even while it is in force.
    if (chosen == PLACEHOLDER_SERVER_ID) {
        return tl::unexpected(CliError("Server ID cannot be 'localhost'"));
    }
    // The size is in bytes, not characters: 128 letters of two bytes each make 256 and are
    // refused.
    if (chosen.size() > MAX_SERVER_ID_BYTES) {
        return tl::unexpected(CliError("Server ID length should be less than 255"));
    }
    if (chosen == config.server_id) {
        log::info(LOG_TARGET, fmt::format("Server ID is already set to '{}'", chosen));
        return false;
    }
    TRY(set_server_id(engine, config.server_id, chosen, files));
    log::info(LOG_TARGET, "Server ID updated",
              {log::value("old", config.server_id), log::value("new", chosen)});
    return true;
}

}  // namespace kelstats::cli
