// What opening a server's connection shares between the back ends: the address taken apart
// once, the deadline of the wait, and the failures told with the password masked.
#pragma once

#include <chrono>
#include <string>

#include <tl/expected.hpp>

#include "core/config.hpp"
#include "core/error.hpp"
#include "db/drivers/connection.hpp"

namespace kelstats::db {

class Opening {
  public:
    using Clock = std::chrono::steady_clock;

    Opening(const core::Config& config, std::chrono::milliseconds budget);

    // The client libraries take C strings, where a NUL byte would silently cut the path or
    // the address short and reach another database; the value is not shown, as it may hold a
    // password.
    [[nodiscard]] tl::expected<void, core::Error> no_nul_byte(const std::string& value,
                                                              std::string_view what) const;

    const std::string& url() const { return url_; }
    Clock::time_point deadline() const { return deadline_; }
    // The server's words with any password in them masked.
    std::string masked(const std::string& text) const;
    core::Error failure(const ConnectFailure& failure) const;

  private:
    std::string url_;
    Clock::time_point deadline_;
};

}  // namespace kelstats::db
