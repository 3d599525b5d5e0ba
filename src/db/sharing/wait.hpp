// The shape of every wait of the tool for something another client holds (the schema lock, a
// table's locks): tries that come back after growing, randomised pauses, a record when the
// wait begins and one every so often after, and an end once patience runs out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/backoff.hpp"

namespace kelstats::db {

class Wait {
  public:
    using Clock = std::chrono::steady_clock;

    Wait(std::chrono::seconds give_up, std::chrono::milliseconds report_every,
         std::chrono::milliseconds first_pause, std::chrono::milliseconds longest_pause)
        : give_up_(give_up), report_every_(report_every), pauses_(first_pause, longest_pause) {}

    // What to say after a try that failed.
    enum class Say { Begun, Still, Nothing, GivenUp };
    Say failed_try();

    // Until the next try: never past the next record or the end.
    void pause();

    bool waited() const { return next_report_.has_value(); }
    // Until patience runs out.
    Clock::duration left() const { return started_ + give_up_ - Clock::now(); }
    std::uint64_t waited_seconds() const;
    Clock::duration elapsed() const { return Clock::now() - started_; }

  private:
    Clock::time_point started_ = Clock::now();
    std::chrono::seconds give_up_;
    std::chrono::milliseconds report_every_;
    core::Backoff pauses_;
    std::optional<Clock::time_point> next_report_;  // set once the wait has begun
};

}  // namespace kelstats::db
