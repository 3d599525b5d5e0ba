/*
 * Finds the uid for a user name and server id, asking the system user database for rows of the
 * configured server and kel_stats2_user when that gives no usable uid. An unknown user comes back
 * as an empty optional, a failed table query as an error.
 */
#include "db/migrations/history_gov/uid_lookup.hpp"

#include <pwd.h>

#include <fmt/format.h>
#include <cerrno>
#include <vector>

#include "core/text.hpp"
#include "core/try.hpp"

namespace kelstats::db::migrations::history_gov {

namespace {

// Doubling from 4096 reaches 1048576 at the ninth try; an entry that does not fit even then is
// reported as a failed look-up with ERANGE.
constexpr std::size_t kFirstBuffer = 4096;
constexpr std::size_t kLastBuffer = 1048576;

}  // namespace

tl::expected<std::uint32_t, core::Error> lookup_system_uid(std::string_view username) {
    const std::string name(username);
    // c_str() would end at the NUL, so "bob" followed by a NUL and more text would wrongly find
    // the account bob.
    if (name.find('\0') != std::string::npos) {
        return tl::unexpected(core::Error::user_not_found(name));
    }
    int error = 0;
    for (std::size_t size = kFirstBuffer; size <= kLastBuffer; size *= 2) {
        std::vector<char> buffer(size);
        struct passwd entry {};
        struct passwd* found = nullptr;
        error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // getpwnam_r returns 0 for a missing account too; only the null result tells the two
        // apart.
        if (error == 0) {
            if (found == nullptr) {
                return tl::unexpected(core::Error::user_not_found(name));
            }
            return found->pw_uid;
        }
        if (error != ERANGE) {
            break;
        }
    }
    return tl::unexpected(core::Error::user_lookup_failed(name, error));
}

tl::expected<std::optional<std::uint32_t>, core::Error> username_to_uid(
    Engine& engine, std::string_view username, std::string_view row_server_id,
    std::string_view configured_server_id, UserTable user_table) {
    // A system uid of 0 counts as no answer as well, so such a name goes on to the table.
    if (row_server_id == configured_server_id) {
        // A system look-up that fails is only a missing answer: the table may still know.
        if (auto uid = lookup_system_uid(username); uid && *uid != 0) {
            return *uid;
        }
    }
    if (user_table == UserTable::Absent) {
        return std::nullopt;
    }
    const std::string sql =
        fmt::format("SELECT uid FROM kel_stats2_user WHERE user_name = {} AND server_id = {}",
                    engine.placeholder(1), engine.placeholder(2));
    const SqlParam params[] = {SqlParam::Text(std::string(username)),
                               SqlParam::Text(std::string(row_server_id))};
    TRY_ASSIGN(const std::optional<TextRow> row, engine.fetch_first_row(sql, params));
    if (!row) {
        return std::nullopt;
    }
    for (const auto& [column, value] : *row) {
        if (core::eq_ignore_ascii_case(column, "uid")) {
            return core::parse_integer<std::uint32_t>(value);
        }
    }
    return std::nullopt;
}

}  // namespace kelstats::db::migrations::history_gov
