/*
 * Keeps the address and one deadline for a whole opening, so that retries share a single budget,
 * and turns failures into errors fit to show.
 */
#include "db/backends/opening.hpp"

#include "db/address/connection_url.hpp"
#include "db/address/credentials.hpp"

namespace kelstats::db {

Opening::Opening(const core::Config& config, std::chrono::milliseconds budget)
    : url_(connection_url(config)), deadline_(Clock::now() + budget) {}

tl::expected<void, core::Error> Opening::no_nul_byte(const std::string& value,
                                                     std::string_view what) const {
    if (value.find('\0') != std::string::npos) {
        return tl::unexpected(core::Error::database(std::string(what) + " holds a NUL byte"));
    }
    return {};
}

std::string Opening::masked(const std::string& text) const {
    // Two passes: the second is given this opening's own address, to find its password by.
    return hide_password(mask_credentials(text), url_);
}

core::Error Opening::failure(const ConnectFailure& failure) const {
    // An error number of 0 becomes an empty code; 1045 becomes "1045".
    return core::Error::database(
        masked(failure.text), failure.server_errno != 0 ? std::to_string(failure.server_errno) : "",
        failure.kind);
}

}  // namespace kelstats::db
