// Log records kept in memory, instead of written out, while a LogCapture lives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace kelstats::test {

// The constructor points the shared log sink at this object and the destructor sets it to nullptr,
// not to the earlier sink, so captures must not overlap: the end of one would cut off the other.
class LogCapture {
  public:
    struct Seen {
        core::log::Level level;
        std::string target;
        std::string message;
        bool operator==(const Seen&) const = default;
    };

    LogCapture() {
        core::log::set_sink([this](core::log::Level level, std::string_view target,
                                   std::string_view message, const std::vector<core::log::Field>&) {
            // The views are copied into strings so that records outlive the call.
            records.push_back({level, std::string(target), std::string(message)});
        });
    }
    ~LogCapture() { core::log::set_sink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Seen> records;
};

}  // namespace kelstats::test
