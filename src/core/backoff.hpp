// The pauses of a run that waits for something another client holds: each about twice the one
// before, up to a ceiling, and spread at random around that, so that runs and steps waiting
// for the same thing do not come back in step with each other.
#pragma once

#include <algorithm>
#include <chrono>
#include <random>

namespace kelstats::core {

class Backoff {
  public:
    Backoff(std::chrono::milliseconds first, std::chrono::milliseconds longest)
        : next_(first), longest_(std::max(first, longest)), random_(std::random_device{}()) {}

    // The next pause: between half and one and a half times the current one.
    std::chrono::milliseconds next() {
        std::uniform_real_distribution<double> spread(0.5, 1.5);
        const auto pause = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
            static_cast<double>(next_.count()) * spread(random_)));
        next_ = std::min(next_ * 2, longest_);
        return pause;
    }

  private:
    std::chrono::milliseconds next_;
    std::chrono::milliseconds longest_;
    std::minstd_rand random_;
};

}  // namespace kelstats::core
