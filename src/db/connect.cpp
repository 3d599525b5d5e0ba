#include "db/connect.hpp"

#include <fmt/format.h>

#include <functional>

#include "core/connection_url.hpp"
#include "core/trusted_socket.hpp"
#include "db/connect_retries.hpp"
#include "db/credentials.hpp"

namespace kelstats::db {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// MySQL server errors after which a local socket may still get in: access denied, and host
// not allowed to connect. MariaDB denies access as 1698 instead of 1045 when the account's
// authentication asked for no password, which it also pretends for accounts that do not
// exist over TCP (those that exist only for the socket), depending on the user name.
constexpr int kAccessDenied = 1045;
constexpr int kAccessDeniedWithoutPassword = 1698;
constexpr int kHostNotAllowed = 1130;

std::chrono::seconds seconds_left(Clock::time_point deadline) {
    return std::max(std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()), 1s);
}

tl::expected<MysqlConnection, ConnectFailure> connect_mysql(
    const core::Config& config, std::string_view url,
    std::span<const std::string_view> socket_candidates, Clock::time_point deadline,
    const std::function<std::string(const std::string&)>& masked) {
    const auto options = core::parse_mysql_url(url);
    if (!options) {
        return tl::unexpected(ConnectFailure{options.error()});
    }
    std::optional<std::string> socket;
    auto first = with_connect_retries(
        [&](std::chrono::seconds timeout) -> tl::expected<MysqlConnection, ConnectFailure> {
            auto r = MysqlConnection::open(*options, timeout);
            // A refused TCP port with a trusted socket at hand: no point waiting for TCP.
            if (!r && r.error().kind == DbFailure::Refused) {
                if ((socket = core::trusted_mysql_socket(config, socket_candidates))) {
                    r.error().kind = DbFailure::Other;
                }
            }
            return r;
        },
        deadline, masked);
    if (first) {
        return first;
    }
    if (!socket) {
        const int number = first.error().server_errno;
        if (number != kAccessDenied && number != kAccessDeniedWithoutPassword &&
            number != kHostNotAllowed) {
            return first;
        }
        socket = core::trusted_mysql_socket(config, socket_candidates);
        if (!socket) {
            return first;
        }
    }
    MysqlOptions through_socket = *options;
    through_socket.socket = *socket;
    return MysqlConnection::open(through_socket, seconds_left(deadline));
}

}  // namespace

tl::expected<AnyConnection, core::Error> open_connection(
    const core::Config& config, std::span<const std::string_view> socket_candidates,
    std::chrono::milliseconds budget) {
    // Taken apart once; the MySQL client gets its pieces, libpq the address itself.
    const std::string url = core::connection_url(config);
    const Clock::time_point deadline = Clock::now() + budget;
    // The client libraries take C strings, where a NUL byte would silently cut the path or
    // the address short and reach another database. The value is not shown: it may hold a
    // password.
    if (config.db_type == DbKind::Sqlite ? config.sqlite_db_path.find('\0') != std::string::npos
                                         : url.find('\0') != std::string::npos) {
        return tl::unexpected(core::Error::database(
            config.db_type == DbKind::Sqlite ? "the SQLite database path holds a NUL byte"
                                             : "the connection address holds a NUL byte"));
    }
    const auto masked = [&](const std::string& text) {
        return hide_password(mask_credentials(text), url);
    };
    const auto failed = [&](const ConnectFailure& failure) {
        return tl::unexpected(core::Error::database(
            masked(failure.text),
            failure.server_errno != 0 ? std::to_string(failure.server_errno) : "", failure.kind));
    };
    switch (config.db_type) {
        case DbKind::Sqlite: {
            auto c = SqliteConnection::open(config.sqlite_db_path);
            if (!c) {
                return tl::unexpected(core::Error::database(
                    std::move(c.error().text), std::move(c.error().code), c.error().kind));
            }
            return AnyConnection(std::move(*c));
        }
        case DbKind::Postgresql: {
            auto c = with_connect_retries(
                [&](std::chrono::seconds timeout) {
                    return PostgresConnection::open(url, timeout);
                },
                deadline, masked);
            if (!c) {
                return failed(c.error());
            }
            return AnyConnection(std::move(*c));
        }
        case DbKind::Mysql: {
            auto c = connect_mysql(config, url, socket_candidates, deadline, masked);
            if (!c) {
                return failed(c.error());
            }
            return AnyConnection(std::move(*c));
        }
    }
    return tl::unexpected(core::Error::database("unknown database kind"));
}

}  // namespace kelstats::db
