// Servers with replicas, each started by the test or benchmark that needs them and stopped with
// it (by the scripts' watchers, should the program die): a MariaDB that writes a binary log and
// a PostgreSQL (start-test-servers --binlog), a MariaDB replica of the one (start-mysql-replica)
// and asynchronous standbys of the other (start-pg-standby --async); and how far behind a
// replica is, measured from outside the tool: where the primary's log ended when, against where
// the replica has got.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "support/db_servers.hpp"
#include "support/temp_dir.hpp"

namespace kelstats::test {

enum class BinlogFormat { Row, Mixed };

// "ROW" or "MIXED", as binlog_format is written.
std::string_view binlog_format_name(BinlogFormat format);

// A PostgreSQL and a MariaDB of their own whose MariaDB writes a binary log in `format`.
class PrimaryServers {
  public:
    explicit PrimaryServers(BinlogFormat format = BinlogFormat::Row);
    PrimaryServers(const PrimaryServers&) = delete;
    PrimaryServers& operator=(const PrimaryServers&) = delete;
    ~PrimaryServers();

    const TestServers& servers() const { return servers_; }
    const std::string& env_file() const { return env_file_; }
    BinlogFormat binlog_format() const { return format_; }

    // "user:password@127.0.0.1:port/database" with the test role, as connect_string takes it.
    std::string connect_string(core::DbKind kind, const std::string& database) const;
    // Runs `sql` through the back end's own client as the test role, in `database` (none when
    // empty; "postgres" on PostgreSQL); as client_query.
    std::string query(core::DbKind kind, const std::string& database, std::string_view sql) const;

  private:
    TempDir dir_;
    BinlogFormat format_;
    std::string env_file_;
    TestServers servers_;
};

// A replica of a PrimaryServers' MariaDB, read-only, with the primary's test role and its
// password. `grant_monitor` lets that role see the primary's replicas and its threads
// (REPLICATION MASTER ADMIN, PROCESS), which it otherwise lacks there and on the replica.
class MariadbReplica {
  public:
    struct Options {
        bool grant_monitor = false;
    };

    explicit MariadbReplica(const PrimaryServers& primary) : MariadbReplica(primary, Options{}) {}
    MariadbReplica(const PrimaryServers& primary, const Options& options);
    MariadbReplica(const MariadbReplica&) = delete;
    MariadbReplica& operator=(const MariadbReplica&) = delete;
    ~MariadbReplica();

    int port() const { return servers_.mysql_port; }
    // mariadbd itself, whose threads apply what the primary logs.
    pid_t pid() const { return servers_.mysql_pid; }
    // The primary's, with the replica as the MariaDB.
    const TestServers& servers() const { return servers_; }

    std::string query(const std::string& database, std::string_view sql) const;

  private:
    TempDir dir_;
    std::string env_file_;
    TestServers servers_;
};

// A standby of a PrimaryServers' PostgreSQL that the primary never waits for, replaying each
// commit `apply_delay` after the primary made it. `grant_monitor` grants the test role
// pg_monitor, with which it sees the standbys' positions in pg_stat_replication.
class PgStandby {
  public:
    struct Options {
        std::chrono::seconds apply_delay{0};
        bool grant_monitor = false;
    };

    explicit PgStandby(const PrimaryServers& primary) : PgStandby(primary, Options{}) {}
    PgStandby(const PrimaryServers& primary, const Options& options);
    PgStandby(const PgStandby&) = delete;
    PgStandby& operator=(const PgStandby&) = delete;
    ~PgStandby();

    int port() const { return servers_.pg_port; }
    // The postmaster.
    pid_t pid() const { return servers_.pg_pid; }
    // Its children that replication goes through, as they are now: the startup process, which
    // replays the WAL, and the WAL receiver; 0 when none runs.
    pid_t startup_pid() const;
    pid_t walreceiver_pid() const;
    // The primary's, with the standby as the PostgreSQL.
    const TestServers& servers() const { return servers_; }

    std::string query(const std::string& database, std::string_view sql) const;

  private:
    TempDir dir_;
    std::string env_file_;
    TestServers servers_;
};

// Where a server has got in what its primary wrote: sequence numbers that only grow, one per
// stream. A MariaDB GTID position has one per replication domain; a PostgreSQL WAL position
// and a Galera seqno are stream 0.
using LogPosition = std::map<std::uint32_t, std::uint64_t>;

// True when `replica` is at least as far as `primary` in every stream of `primary`.
bool has_reached(const LogPosition& replica, const LogPosition& primary);

// "0-1-12,1-2-7" (domain-server-sequence for each domain; empty for none); nullopt when it is
// none.
std::optional<LogPosition> parse_gtid_position(std::string_view text);
// "16/B374D848"; nullopt when it is none.
std::optional<std::uint64_t> parse_lsn(std::string_view text);

// Reads where one server has got, through a session of its own that it opens at once (throwing
// std::runtime_error when it cannot) and keeps between reads.
class PositionSource {
  public:
    virtual ~PositionSource() = default;
    // Throws std::runtime_error when the server does not answer; the next read connects anew.
    virtual LogPosition read() = 0;
};

enum class StandbyProgress { Received, Replayed };

// Each as `server`'s test role: a MariaDB primary's @@gtid_binlog_pos, a replica's
// @@gtid_slave_pos; a PostgreSQL primary's end of WAL, a standby's received or replayed WAL
// (pg_last_wal_receive_lsn, pg_last_wal_replay_lsn); a Galera node's wsrep_last_committed.
std::unique_ptr<PositionSource> mariadb_primary_position(const TestServers& server);
std::unique_ptr<PositionSource> mariadb_replica_position(const TestServers& server);
std::unique_ptr<PositionSource> postgres_primary_position(const TestServers& server);
std::unique_ptr<PositionSource> postgres_standby_position(const TestServers& server,
                                                          StandbyProgress progress);
std::unique_ptr<PositionSource> galera_position(const TestServers& node);

// How far behind its primary a replica is, sampled every `period` (each side in a thread of its
// own, so that a replica that does not answer delays none of the primary's samples) until
// stopped. The lag at a replica's sample is how long ago the primary first had a position that
// the replica had not reached; zero when it had reached all the primary had. Each figure may be
// short by a period, the time between two of the primary's samples, and lag that began before
// the first sample counts from it.
class LagSampler {
  public:
    using Clock = std::chrono::steady_clock;
    using Seconds = std::chrono::duration<double>;

    struct Sample {
        Clock::time_point at;  // when the answer came
        LogPosition position;
        Seconds lag{0};  // the replica's; zero for the primary's
    };

    LagSampler(std::unique_ptr<PositionSource> primary, std::unique_ptr<PositionSource> replica,
               std::chrono::milliseconds period = std::chrono::milliseconds(50));
    LagSampler(const LagSampler&) = delete;
    LagSampler& operator=(const LagSampler&) = delete;
    ~LagSampler();

    // The lag at the first of the replica's samples taken at `at` or after, waiting up to
    // `timeout` for it; nullopt when none came.
    std::optional<Seconds> lag_at(Clock::time_point at,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The lag now: at the next sample.
    std::optional<Seconds> lag_now(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return lag_at(Clock::now(), timeout);
    }
    // The largest lag of the replica's samples taken from `from` to `to` (zero when none was).
    Seconds worst(Clock::time_point from, Clock::time_point to) const;
    // How long after `at` the replica had all that the primary had then (its first sample at
    // `at` or after), waiting up to `timeout`; nullopt when it had not by then.
    std::optional<Seconds> caught_up_after(
        Clock::time_point at, std::chrono::milliseconds timeout = std::chrono::seconds(60));

    std::vector<Sample> primary_samples() const;
    std::vector<Sample> replica_samples() const;
    // The reads that failed on each side, with the first one's reason; empty when none did.
    std::string failures() const;

    // Ends the sampling; the figures stay.
    void stop();

  private:
    void sample(PositionSource& source, bool replica, std::chrono::milliseconds period);

    std::unique_ptr<PositionSource> primary_source_;
    std::unique_ptr<PositionSource> replica_source_;
    mutable std::mutex mutex_;
    std::condition_variable sampled_;
    std::atomic<bool> stopping_{false};
    std::vector<Sample> primary_;
    std::vector<Sample> replica_;
    std::size_t first_unreached_ = 0;  // of primary_, by the replica's latest sample
    std::size_t failed_[2] = {0, 0};   // primary, replica
    std::string first_failure_[2];
    std::thread primary_thread_;
    std::thread replica_thread_;
};

}  // namespace kelstats::test
