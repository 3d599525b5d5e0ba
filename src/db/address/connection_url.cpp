#include "db/address/connection_url.hpp"

#include <fmt/format.h>

#include "core/percent_encoding.hpp"
#include "core/text.hpp"
#include "db/backend.hpp"

namespace kelstats::db {

using core::Config;
using core::DbKind;
using core::eq_ignore_ascii_case;
using core::percent_encode;

ConnectString parse_connect_string(std::string_view text) {
    ConnectString parsed;
    std::string_view address;
    if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = text.substr(0, at);
        const std::size_t colon = credentials.find(':');
        parsed.has_credentials = true;
        parsed.user = credentials.substr(0, colon);
        if (colon != std::string_view::npos) {
            parsed.password = credentials.substr(colon + 1);
        }
        address = text.substr(at + 1);
    } else if (text.find('/') != std::string_view::npos) {
        address = text;
    } else {
        return parsed;
    }
    parsed.names_address = true;
    const std::size_t slash = address.find('/');
    if (slash != std::string_view::npos) {
        parsed.database = address.substr(slash + 1);
    }
    const std::string_view host_port = address.substr(0, slash);
    const std::size_t colon = host_port.rfind(':');
    parsed.host = host_port.substr(0, colon);
    if (colon != std::string_view::npos) {
        parsed.port = host_port.substr(colon + 1);
    }
    return parsed;
}

std::string connection_url(const Config& config) {
    const std::optional<UrlShape> found = backend_for(config.db_type).url_shape();
    if (!found) {
        return "sqlite:" + config.sqlite_db_path;
    }
    const UrlShape& shape = *found;
    const ConnectString cs = parse_connect_string(config.connect_string);
    if (!cs.names_address) {
        return fmt::format("{}://root@127.0.0.1:{}/{}", shape.scheme, shape.default_port,
                           config.db_name);
    }
    const std::string host =
        shape.localhost_is_loopback && eq_ignore_ascii_case(cs.host, "localhost")
            ? std::string("127.0.0.1")
            : std::string(cs.host);
    const std::string_view port = cs.port.value_or(shape.default_port);
    const std::string_view database = cs.database.value_or(std::string_view(config.db_name));
    if (cs.has_credentials) {
        return fmt::format("{}://{}:{}@{}:{}/{}", shape.scheme, cs.user,
                           percent_encode(cs.password), host, port, database);
    }
    return fmt::format("{}://root@{}:{}/{}", shape.scheme, host, port, database);
}

std::span<const std::string_view> url_schemes(DbKind kind) {
    const std::optional<UrlShape> shape = backend_for(kind).url_shape();
    return shape ? shape->schemes : std::span<const std::string_view>();
}

}  // namespace kelstats::db
