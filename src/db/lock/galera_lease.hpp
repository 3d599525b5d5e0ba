// MariaDB Galera: GET_LOCK is refused in a cluster, and row locks are not seen across nodes,
// so the lock is a lease: the row 'schema' of kel_create_db_lock names its holder (with the
// cluster node it works through) and when the lease ends. Taking it is one statement that
// inserts the row, or takes it over when the lease has run out; certification lets only one of
// two such writes to the same key commit, whichever nodes they came through, and the loser sees
// the winner's name. The lease is taken and given back on the run's own connection; the holder
// renews it from a thread of its own, which connects only for each renewal, long before it
// runs out. A killed run stops renewing, and the next run takes over once the lease has run
// out, or at once when the holder's node has left the cluster's primary component: a node
// outside it refuses every statement of its clients, so the holder can change nothing more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/config.hpp"
#include "db/engine/engine.hpp"
#include "db/lock/lock_mechanism.hpp"

namespace kelstats::db::lock {

inline constexpr std::string_view LEASE_TABLE = "kel_create_db_lock";

struct LeaseTiming {
    // Long enough that a busy cluster (a long statement, flow control) never lets a live
    // holder's lease run out between renewals; short enough that a killed run delays the
    // next one by minutes, not hours.
    std::chrono::seconds lease{120};
    std::chrono::seconds renew_every{15};
};

// The holder's name: host, process and a random part, so that no two runs share one.
std::string lease_holder_name();

// The node a holder's name says it works through (its name ends " node=" and the node's
// group communication UUID), or nothing for a name without one.
std::optional<std::string> lease_holder_node(std::string_view holder);

class GaleraLease final : public LockMechanism {
  public:
    // `engine` is the run's connection and must outlive the lease.
    GaleraLease(Engine& engine, const core::Config& config, LeaseTiming timing = {});
    ~GaleraLease() override;

    std::string describe() const override;
    [[nodiscard]] tl::expected<bool, core::Error> try_take() override;
    [[nodiscard]] tl::expected<void, core::Error> release() override;
    [[nodiscard]] tl::expected<std::optional<std::string>, core::Error> held_by_other() override;

  private:
    // Makes the table when it is missing, and names this run with its node.
    [[nodiscard]] tl::expected<void, core::Error> prepare();
    // Who holds the lease now, by the row (empty when there is none).
    [[nodiscard]] static tl::expected<std::string, core::Error> current_holder(Engine& engine);
    // Takes over a lease whose holder's node has left the primary component.
    [[nodiscard]] tl::expected<void, core::Error> take_from_lost_node(const std::string& holder);
    void renew_until_stopped();
    [[nodiscard]] tl::expected<std::string, core::Error> renew_once();
    void stop_renewing();

    Engine& engine_;
    core::Config config_;
    LeaseTiming timing_;
    std::string holder_name_;
    bool prepared_ = false;
    bool held_ = false;
    std::thread renewer_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool lost_ = false;  // a renewal found another holder in the row
};

}  // namespace kelstats::db::lock
