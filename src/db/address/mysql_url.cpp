#include "db/address/mysql_url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>
#include <vector>

#include "core/percent_encoding.hpp"
#include "core/text.hpp"
#include "core/try.hpp"

namespace kelstats::db {

using core::ascii_lower;
using core::eq_ignore_ascii_case;
using core::percent_decode;
using core::quoted;

namespace {

constexpr std::pair<std::string_view, SslMode> kSslModes[] = {
    {"DISABLED", SslMode::Disabled},
    {"PREFERRED", SslMode::Preferred},
    {"REQUIRED", SslMode::Required},
    {"VERIFY_CA", SslMode::VerifyCa},
    {"VERIFY_IDENTITY", SslMode::VerifyIdentity},
};

// The option that names each path or list, by its name in the address.
std::string* text_option(MysqlTls& tls, std::string_view name) {
    const std::pair<std::string_view, std::string MysqlTls::*> options[] = {
        {"ssl-ca", &MysqlTls::ca},         {"ssl-capath", &MysqlTls::capath},
        {"ssl-cert", &MysqlTls::cert},     {"ssl-key", &MysqlTls::key},
        {"ssl-crl", &MysqlTls::crl},       {"ssl-crlpath", &MysqlTls::crlpath},
        {"ssl-cipher", &MysqlTls::cipher}, {"tls-version", &MysqlTls::version},
    };
    for (const auto& [option, member] : options) {
        if (eq_ignore_ascii_case(option, name)) {
            return &(tls.*member);
        }
    }
    return nullptr;
}

// Sets the option `name` of `tls` to `value`; tells an unknown name or a value it cannot take.
tl::expected<void, std::string> set_option(MysqlTls& tls, const std::string& name,
                                           const std::string& value) {
    if (name == "ssl-mode") {
        const auto* mode =
            std::find_if(std::begin(kSslModes), std::end(kSslModes),
                         [&](const auto& m) { return eq_ignore_ascii_case(m.first, value); });
        if (mode == std::end(kSslModes)) {
            return tl::unexpected(
                fmt::format("invalid ssl-mode {} in the connection address: DISABLED, PREFERRED, "
                            "REQUIRED, VERIFY_CA or VERIFY_IDENTITY",
                            quoted(value)));
        }
        tls.mode = mode->second;
        return {};
    }
    std::string* option = text_option(tls, name);
    if (option == nullptr) {
        return tl::unexpected(fmt::format(
            "unknown option {} in the connection address (the tool takes ssl-mode, ssl-ca, "
            "ssl-capath, ssl-cert, ssl-key, ssl-crl, ssl-crlpath, ssl-cipher and "
            "tls-version)",
            quoted(name)));
    }
    if (value.empty()) {
        return tl::unexpected(
            fmt::format("the option {} of the connection address has no value", quoted(name)));
    }
    *option = value;
    return {};
}

// The options that do not go together, once all are read.
tl::expected<void, std::string> check_together(const MysqlTls& tls, bool mode_given) {
    const bool any_file = !tls.ca.empty() || !tls.capath.empty() || !tls.cert.empty() ||
                          !tls.key.empty() || !tls.crl.empty() || !tls.crlpath.empty() ||
                          !tls.cipher.empty() || !tls.version.empty();
    if (mode_given && tls.mode == SslMode::Disabled && any_file) {
        return tl::unexpected(
            std::string("ssl-mode=DISABLED in the connection address, with options for TLS"));
    }
    if (tls.mode == SslMode::VerifyCa && tls.ca.empty() && tls.capath.empty()) {
        return tl::unexpected(
            std::string("ssl-mode=VERIFY_CA in the connection address needs ssl-ca or ssl-capath"));
    }
    if (tls.cert.empty() != tls.key.empty()) {
        return tl::unexpected(std::string(
            "the connection address gives only one of ssl-cert and ssl-key, which go together"));
    }
    return {};
}

// The options after the "?", "name=value" joined by "&".
tl::expected<MysqlTls, std::string> parse_options(std::string_view query) {
    MysqlTls tls;
    std::vector<std::string> seen;
    bool mode_given = false;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        const std::size_t eq = pair.find('=');
        const std::string name = ascii_lower(percent_decode(pair.substr(0, eq)));
        const std::string value =
            eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            return tl::unexpected(
                fmt::format("the connection address gives the option {} twice", quoted(name)));
        }
        seen.push_back(name);
        TRY(set_option(tls, name, value));
        mode_given = mode_given || name == "ssl-mode";
    }
    TRY(check_together(tls, mode_given));
    return tls;
}

}  // namespace

std::string_view ssl_mode_name(SslMode mode) {
    for (const auto& [name, value] : kSslModes) {
        if (value == mode) {
            return name;
        }
    }
    return "PREFERRED";
}

tl::expected<MysqlOptions, std::string> parse_mysql_url(std::string_view url) {
    constexpr std::string_view scheme = "mysql://";
    if (!url.starts_with(scheme)) {
        return tl::unexpected(std::string("connection address does not start with mysql://"));
    }
    std::string_view rest = url.substr(scheme.size());
    MysqlOptions options;
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = rest.substr(0, at);
        const std::size_t colon = credentials.find(':');
        options.user = percent_decode(credentials.substr(0, colon));
        if (colon != std::string_view::npos) {
            options.password = percent_decode(credentials.substr(colon + 1));
        }
        rest = rest.substr(at + 1);
    }
    const std::size_t slash = rest.find('/');
    std::string_view host_port = rest.substr(0, slash);
    if (slash != std::string_view::npos) {
        std::string_view path = rest.substr(slash + 1);
        // The options follow the database name, as in the address form MySQL's clients share.
        if (const std::size_t question = path.find('?'); question != std::string_view::npos) {
            TRY_ASSIGN(options.tls, parse_options(path.substr(question + 1)));
            path = path.substr(0, question);
        }
        options.database = percent_decode(path);
    }
    const std::size_t bracket = host_port.rfind(']');
    const std::size_t colon = host_port.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        const std::string_view port = host_port.substr(colon + 1);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value == 0 ||
            value > 65535) {
            return tl::unexpected(fmt::format("invalid port number: '{}'", port));
        }
        options.port = value;
        host_port = host_port.substr(0, colon);
    }
    if (host_port.size() >= 2 && host_port.front() == '[' && host_port.back() == ']') {
        host_port = host_port.substr(1, host_port.size() - 2);
    }
    if (host_port.empty()) {
        return tl::unexpected(std::string("connection address names no host"));
    }
    options.host = host_port;
    return options;
}

}  // namespace kelstats::db
