// The connection address derived from `connect_string`, which operators write in a few
// historical shapes: "user:password@host:port/db", "host:port/db", or anything else (ignored).
#include <fmt/format.h>

#include "core/config.hpp"
#include "core/text.hpp"

namespace kelstats::core {

namespace {

// Keeps the unreserved characters of URLs and writes each other byte as % and two uppercase hex
// digits: "p@s" becomes "p%40s".
std::string percent_encode(std::string_view text) {
    std::string out;
    for (char ch : text) {
        // Unsigned, since a negative char would be formatted with a minus sign for bytes from 0x80
        // up.
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(ch);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Both views point into strings owned by the caller, which must outlive the pair.
struct HostPort {
    std::string_view host;
    std::string_view port;
};

// Splits at the last colon: "db1:3307" gives "db1" and "3307", while "db1" alone gets the default
// port.
HostPort split_host_port(std::string_view text, std::string_view default_port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return {text, default_port};
    }
    return {text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace

std::string Config::connection_url() const {
    if (db_type == DbKind::Sqlite) {
        return "sqlite:" + sqlite_db_path;
    }
    const bool mysql = db_type == DbKind::Mysql;
    const std::string_view scheme = mysql ? "mysql" : "postgres";
    const std::string_view default_port = mysql ? "3306" : "5432";
    const std::string_view cs = connect_string;

    const auto host_for = [&](std::string_view host) -> std::string {
        // MySQL clients commonly take "localhost" to mean the Unix socket; the numeric address
        // names the TCP loopback instead.
        if (mysql && eq_ignore_ascii_case(host, "localhost")) {
            return "127.0.0.1";
        }
        return std::string(host);
    };

    if (const std::size_t at = cs.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = cs.substr(0, at);
        const std::string_view address = cs.substr(at + 1);
        // The first colon ends the user name, so later colons belong to the password. Without a
        // colon, npos makes the substr below take all the credentials as the user.
        const std::size_t colon = credentials.find(':');
        const std::string_view user = credentials.substr(0, colon);
        const std::string_view password =
            colon == std::string_view::npos ? std::string_view{} : credentials.substr(colon + 1);
        const std::size_t slash = address.find('/');
        // An address without a slash falls back to db_name, and the substr up to npos below then
        // yields the whole address.
        const std::string_view database =
            slash == std::string_view::npos ? std::string_view(db_name) : address.substr(slash + 1);
        const HostPort hp = split_host_port(address.substr(0, slash), default_port);
        return fmt::format("{}://{}:{}@{}:{}/{}", scheme, user, percent_encode(password),
                           host_for(hp.host), hp.port, database);
    }
    // Without credentials the user is root and the URL has no password part.
    if (const std::size_t slash = cs.find('/'); slash != std::string_view::npos) {
        const HostPort hp = split_host_port(cs.substr(0, slash), default_port);
        return fmt::format("{}://root@{}:{}/{}", scheme, host_for(hp.host), hp.port,
                           cs.substr(slash + 1));
    }
    return fmt::format("{}://root@127.0.0.1:{}/{}", scheme, default_port, db_name);
}

}  // namespace kelstats::core
