// MariaDB's replicas, which read the primary's binary log and never tell it how far they have
// applied it: found the way the online schema tools find them (the replicas registered with the
// primary, else the process list's binary log readers), reached with the run's own
// credentials, and asked for the GTID each has applied last.
#include <fmt/format.h>

#include <set>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "db/engine/engine.hpp"
#include "db/replicas/mysql_servers.hpp"
#include "db/replicas/replicas.hpp"

namespace kelstats::db::replicas {

namespace {

namespace log = core::log;

// A replica that does not answer at once is one the copy need not wait for.
constexpr std::chrono::seconds kReachTimeout{2};

struct Replica {
    std::string name;
    std::shared_ptr<Engine> engine;
};

class MysqlReplicas final : public Replicas {
  public:
    explicit MysqlReplicas(std::vector<Replica> replicas) : replicas_(std::move(replicas)) {}

    [[nodiscard]] tl::expected<LogPosition, Error> written(Engine& primary) override {
        // The session's own last transaction; none when the server logged nothing of it.
        TRY_ASSIGN(const std::optional<std::string> last,
                   primary.fetch_optional_text("SELECT @@last_gtid"));
        auto position = LogPosition::parse_gtid_list(last.value_or(""));
        if (!position) {
            return tl::unexpected(
                Error::database("the server's last GTID is no GTID: " + last.value_or("")));
        }
        return *position;
    }

    std::vector<Reading> read(Engine& /*primary*/) override {
        std::vector<Reading> readings;
        for (auto it = replicas_.begin(); it != replicas_.end();) {
            auto applied = it->engine->fetch_optional_text("SELECT @@gtid_slave_pos");
            auto position =
                applied ? LogPosition::parse_gtid_list(applied->value_or("")) : std::nullopt;
            if (!position) {
                log::debug(LOG_TARGET,
                           "A replica cannot be read any more; the copy no longer waits for it",
                           {log::display("replica", it->name),
                            log::display("reason", applied ? "no GTID position"
                                                           : applied.error().display())});
                it = replicas_.erase(it);
                continue;
            }
            readings.push_back({it->name, std::move(*position)});
            ++it;
        }
        return readings;
    }

  private:
    std::vector<Replica> replicas_;
};

// The replicas registered with the primary (REPLICATION MASTER ADMIN), else the hosts of the
// process list's binary log readers (PROCESS), taken to listen on the primary's port: host and
// port (0 for the primary's) of each.
std::vector<std::pair<std::string, unsigned>> registered_or_reading(Engine& primary) {
    std::vector<std::pair<std::string, unsigned>> found;
    if (auto hosts = show(primary, "SHOW SLAVE HOSTS"); hosts) {
        for (const TextRow& row : *hosts) {
            if (row.size() < 3) {
                continue;
            }
            const auto port = core::parse_integer<unsigned>(row[2].second);
            if (!row[1].second.empty() && port) {
                found.emplace_back(row[1].second, *port);
            }
        }
        if (!found.empty()) {
            return found;
        }
    } else {
        log::debug(LOG_TARGET, "The replicas registered with the server cannot be listed",
                   {log::display("reason", hosts.error().display())});
    }
    auto readers = primary.fetch_rows(
        "SELECT DISTINCT SUBSTRING_INDEX(HOST, ':', 1) FROM information_schema.PROCESSLIST "
        "WHERE COMMAND LIKE 'Binlog Dump%'");
    if (readers) {
        for (const TextRow& row : *readers) {
            if (!row.empty() && !row[0].second.empty() && row[0].second != "NULL") {
                found.emplace_back(row[0].second, 0);
            }
        }
    }
    return found;
}

}  // namespace

std::unique_ptr<Replicas> mysql_replicas(Engine& primary) {
    // MySQL numbers its transactions otherwise; only MariaDB's positions are followed.
    auto logging = primary.fetch_rows(
        "SELECT @@global.log_bin, CAST(@@global.server_id AS SIGNED), @@last_gtid");
    if (!logging || logging->size() != 1 || logging->front().size() != 3) {
        log::debug(LOG_TARGET,
                   "The server's replicas are not followed: it reports no GTID of its own",
                   {log::display("reason",
                                 logging ? std::string("no answer") : logging.error().display())});
        return nullptr;
    }
    if (logging->front()[0].second != "1") {
        log::debug(LOG_TARGET, "The server writes no binary log: it has no replicas to wait for");
        return nullptr;
    }
    const std::string primary_id = logging->front()[1].second;
    const auto found = registered_or_reading(primary);
    if (found.empty()) {
        log::debug(LOG_TARGET,
                   "No replica of the server can be seen; the copy does not wait for any (listing "
                   "them needs REPLICATION MASTER ADMIN or PROCESS)");
        return nullptr;
    }
    std::vector<Replica> replicas;
    std::set<std::string> seen;
    for (const auto& [host, port] : found) {
        auto engine = connect_to(primary, host, port, kReachTimeout);
        const std::string name = port == 0 ? host : fmt::format("{}:{}", host, port);
        if (!engine) {
            log::debug(
                LOG_TARGET, "A replica cannot be reached; the copy does not wait for it",
                {log::display("replica", name), log::display("reason", engine.error().display())});
            continue;
        }
        // A reader's host taken with the primary's port may be the primary itself, or a
        // replica already found.
        auto id = (*engine)->fetch_i64("SELECT CAST(@@global.server_id AS SIGNED)");
        if (!id || std::to_string(*id) == primary_id || !seen.insert(std::to_string(*id)).second) {
            continue;
        }
        log::debug(LOG_TARGET, "The copy keeps a replica within its lag bound",
                   {log::display("replica", name)});
        replicas.push_back({name, std::move(*engine)});
    }
    if (replicas.empty()) {
        return nullptr;
    }
    return std::make_unique<MysqlReplicas>(std::move(replicas));
}

}  // namespace kelstats::db::replicas
