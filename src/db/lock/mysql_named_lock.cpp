/*
 * Takes, queries and frees a server-side named lock, each with one SELECT whose single value comes
 * back as text and decides the outcome. A successful try sets held_, and release asks the server
 * only when that is set. The lock belongs to the session, so both must go through the same
 * connection.
 */
#include "db/lock/mysql_named_lock.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/try.hpp"
#include "db/sql/value_text.hpp"

namespace kelstats::db::lock {

namespace {

constexpr std::string_view kPrefix = "kel_create_db.";
constexpr std::size_t kMaxName = 64;

// The single value of a one-row query with parameters: its text ("NULL" for NULL).
[[nodiscard]] tl::expected<std::string, core::Error> single_value(
    Engine& engine, std::string_view sql, std::span<const SqlParam> params) {
    TRY_ASSIGN(const std::optional<TextRow> row, engine.fetch_first_row(sql, params));
    if (!row || row->empty()) {
        return tl::unexpected(core::Error::database(fmt::format("no result from {}", sql)));
    }
    return row->front().second;
}

}  // namespace

std::string named_lock_name(std::string_view database) {
    std::string name(kPrefix);
    name += database;
    // The prefix takes 14 bytes, so a database name of up to 50 bytes stays readable; one of 51
    // gives 65 and is hashed, to 14 + 16 = 30.
    if (name.size() <= kMaxName) {
        return name;
    }
    return fmt::format("{}{:016x}", kPrefix, name_hash(database));
}

std::string MysqlNamedLock::describe() const {
    return fmt::format("GET_LOCK({})", core::quoted(name_));
}

tl::expected<bool, core::Error> MysqlNamedLock::try_take() {
    const SqlParam name[] = {SqlParam::Text(name_)};
    // The timeout of 0 makes the server answer at once; the pauses between tries are the caller's.
    TRY_ASSIGN(const std::string taken, single_value(engine_, "SELECT GET_LOCK(?, 0)", name));
    if (taken == "1") {
        held_ = true;
        return true;
    }
    if (taken == "0") {
        return false;
    }
    // GET_LOCK gives NULL on an error, which must not pass for a lock that is merely busy.
    return tl::unexpected(
        core::Error::database(fmt::format("GET_LOCK({}) returned {}", core::quoted(name_), taken)));
}

tl::expected<std::optional<std::string>, core::Error> MysqlNamedLock::held_by_other() {
    const SqlParam name[] = {SqlParam::Text(name_)};
    TRY_ASSIGN(const std::string holder, single_value(engine_, "SELECT IS_USED_LOCK(?)", name));
    if (holder == NULL_TEXT) {
        return std::nullopt;
    }
    return fmt::format("connection {}", holder);
}

tl::expected<void, core::Error> MysqlNamedLock::release() {
    if (!held_) {
        return {};
    }
    // Cleared before the query, so a second release does nothing even if this one fails.
    held_ = false;
    const SqlParam name[] = {SqlParam::Text(name_)};
    TRY_ASSIGN(const std::string released, single_value(engine_, "SELECT RELEASE_LOCK(?)", name));
    // The server answers 0 when another session holds the lock and NULL when nobody does.
    if (released != "1") {
        return tl::unexpected(
            core::Error::database(fmt::format("{} was no longer held by this run", describe())));
    }
    return {};
}

}  // namespace kelstats::db::lock
