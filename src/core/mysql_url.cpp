#include "core/mysql_url.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/percent_encoding.hpp"

namespace kelstats::core {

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
        options.database = percent_decode(rest.substr(slash + 1));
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

}  // namespace kelstats::core
