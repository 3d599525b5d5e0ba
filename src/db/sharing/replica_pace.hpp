// The pace of a long copy on a server with replicas. A replica applies what the primary wrote,
// after it; a copy that writes as fast as the primary takes it leaves a replica that applies
// more slowly ever further behind (stale reports, what a failover would lose, and on a Galera
// cluster the flow control that stops every writer). So after each of the copy's transactions
// the tool notes where the primary's log ends and when, and reads how far each replica has
// come.
//
// The copy runs at most one transaction ahead of each replica: before the next, every replica
// has applied all but the last. A replica as fast as the primary applies one transaction while
// the copy writes the next and is not waited for, once its first apply has been timed. One
// that applies slower is waited for, and while waiting the tool sees how long it takes the
// replica to apply one transaction;
// where that is longer than `bound`, one transaction ahead would leave it two of them behind,
// so the copy waits until it has applied all. A replica is then at most about two of its
// apply times behind, or one where that is longer than `bound`, however large the table. A
// replica that does not catch up within `longest_wait` is named in a warning and no longer
// waited for.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/engine/engine.hpp"
#include "db/replicas/replicas.hpp"

namespace kelstats::db {

class ReplicaPace {
  public:
    using Clock = std::chrono::steady_clock;

    struct Timing {
        // The longest a replica's apply of one of the copy's transactions may take for the copy
        // to run one ahead of it: it then stays under two of them, a few seconds, behind.
        std::chrono::milliseconds bound{1500};
        // How often a waiting copy looks again: first after `first_check`, then twice as long
        // each time up to `check`. The pause ends about that soon after the replica has caught
        // up, and apply times are seen that closely.
        std::chrono::milliseconds first_check{10};
        std::chrono::milliseconds check{100};
        // A replica that has not caught up after this is behind for reasons of its own (stopped,
        // delayed on purpose, far behind before the run): many times what a replica that keeps
        // within `bound` needs to apply what the copy waits for.
        std::chrono::milliseconds longest_wait{30000};
    };

    // Follows the replicas that `engine`'s server has and this connection can see.
    explicit ReplicaPace(Engine& engine);
    ReplicaPace(Engine& engine, std::vector<std::unique_ptr<replicas::Replicas>> replicas,
                const Timing& timing);

    // Called after each of the copy's transactions has committed.
    void transaction_ended();

    // How long the copy has waited for replicas so far.
    Clock::duration waited() const { return waited_; }

  private:
    struct Written {
        replicas::LogPosition position;
        Clock::time_point at;
    };
    // What the tool has seen of one replica.
    struct Seen {
        Clock::time_point applied_written_at{};  // when the newest it applied was written
        Clock::time_point advanced_at{};         // when it was seen to have applied that
        // Its last apply time seen was longer than `bound`; so taken until one is seen, as
        // the first transaction ahead of a slow replica would already leave it two behind.
        bool slow = true;
    };
    struct Followed {
        std::unique_ptr<replicas::Replicas> replicas;
        std::deque<Written> written;  // the copy's positions not yet applied everywhere
        std::chrono::milliseconds held{0};
        std::size_t readable = 0;  // replicas read at the last look and still waited for
        std::map<std::string, Seen> seen;
    };
    struct Behind {
        std::string name;
        Clock::duration lag;
    };

    // Reads every replica: those too far behind what the copy wrote (with `everything`, behind
    // it at all), with how long since the oldest of it they have not applied; forgets what all
    // have applied. `waiting`: looks come at most `check` apart, close enough to time applies by.
    std::vector<Behind> look(bool everything, bool waiting);
    void give_up(const std::vector<Behind>& behind);
    // Takes where each server's log ends after the transaction that ended `now`, and whether
    // flow control holds its cluster back; stops following those whose log cannot be read.
    void note_written(Clock::time_point now);
    // No replica to read: a cluster that flow control paused gets as long to apply.
    void wait_out_flow_control();
    // Waits, looking again and again from `started` on, until no replica is `behind` or the
    // longest wait is over; says which it waits for once it has waited a while.
    void wait_until_applied(std::vector<Behind> behind, bool held, Clock::time_point started);

    Engine& engine_;
    std::vector<Followed> followed_;
    Timing timing_;
    std::set<std::string> announced_;  // said to be waited for
    std::set<std::string> given_up_;   // no longer waited for
    Clock::duration waited_{0};
};

}  // namespace kelstats::db
