#include "db/sharing/writer_turns.hpp"

#include <thread>

namespace kelstats::db {

void WriterTurns::transaction_ended() {
    if (!takes_turns_ || Clock::now() - since_ < timing_.share) {
        return;
    }
    // SQLite's data version moves whenever another connection commits: while it does, other
    // writers are still coming in, and one more interval lets the next of them in too. A failure
    // to read it only ends the stand aside early.
    const auto version = [&] { return engine_.fetch_i64("PRAGMA data_version"); };
    auto before = version();
    for (auto aside = timing_.aside;; aside += timing_.aside) {
        std::this_thread::sleep_for(timing_.aside);
        auto after = version();
        if (!before || !after || *after == *before || aside >= timing_.longest_aside) {
            break;
        }
        before = after;
    }
    since_ = Clock::now();
}

}  // namespace kelstats::db
