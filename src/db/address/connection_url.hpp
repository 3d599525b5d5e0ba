// The database address that `connect_string` names. Operators write it in a few historical
// shapes: "user:password@host:port/db", "host:port/db", or anything else (then ignored); it is
// taken apart here, once, for the connection address and for the local-socket rule.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/config.hpp"

namespace kelstats::db {

// The pieces of a connect_string, as written.
struct ConnectString {
    bool names_address = false;  // false: neither "@" nor "/", so the built-in address applies
    bool has_credentials = false;
    std::string_view user;
    std::string_view password;
    std::string_view host;  // may be empty
    std::optional<std::string_view> port;
    std::optional<std::string_view> database;
};

ConnectString parse_connect_string(std::string_view text);

// The address the engine opens for MySQL ("mysql://...") and PostgreSQL ("postgres://..."),
// or "sqlite:" and the file path.
std::string connection_url(const core::Config& config);

// The schemes of the addresses of `kind` that may carry a password.
std::span<const std::string_view> url_schemes(core::DbKind kind);

}  // namespace kelstats::db
