// MariaDB Galera: GET_LOCK is refused in a cluster, and row locks are not seen across nodes,
// so the lock is a lease: the row 'schema' of kel_create_db_lock names its holder and when
// the lease ends. Taking it is one statement that inserts the row, or takes it over when the
// lease has run out; certification lets only one of two such writes to the same key commit,
// whichever nodes they came through, and the loser sees the winner's name. The holder renews
// the lease from a thread of its own, on a connection of its own, long before it runs out;
// a killed run stops renewing, and the next run takes over once the lease has run out. A
// holder cut off from the cluster cannot commit anything either, so a lease that runs out
// while it lives has also stopped its writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/config.hpp"
#include "db/engine.hpp"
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

class GaleraLease final : public LockMechanism {
  public:
    GaleraLease(const core::Config& config, LeaseTiming timing = {});
    ~GaleraLease() override;

    std::string describe() const override;
    tl::expected<bool, core::Error> try_take() override;
    tl::expected<void, core::Error> release() override;

  private:
    tl::expected<void, core::Error> open();
    // Who holds the lease now, by the row (empty when there is none).
    tl::expected<std::string, core::Error> current_holder();
    void renew_until_stopped();
    void stop_renewing();

    core::Config config_;
    LeaseTiming timing_;
    std::string holder_name_;
    std::shared_ptr<Engine> engine_;
    std::thread renewer_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool lost_ = false;  // a renewal found another holder in the row
};

}  // namespace kelstats::db::lock
