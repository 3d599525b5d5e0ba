#include "db/lock/galera_lease.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/try.hpp"
#include "db/log_targets.hpp"

namespace kelstats::db::lock {

namespace {

namespace log = core::log;

constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS kel_create_db_lock (\n"
    "    name VARCHAR(64) NOT NULL,\n"
    "    holder VARCHAR(255) NOT NULL,\n"
    "    expires_at BIGINT NOT NULL,\n"
    "    PRIMARY KEY (name)\n"
    ") ENGINE=InnoDB";

// Inserts the row, or takes it over when its lease has run out; otherwise leaves it as it is.
// The assignments run left to right, so the second sees whether the first changed the holder.
constexpr std::string_view kTake =
    "INSERT INTO kel_create_db_lock (name, holder, expires_at) "
    "VALUES ('schema', ?, UNIX_TIMESTAMP() + ?) "
    "ON DUPLICATE KEY UPDATE "
    "holder = IF(expires_at < UNIX_TIMESTAMP(), VALUES(holder), holder), "
    "expires_at = IF(holder = VALUES(holder), VALUES(expires_at), expires_at)";

constexpr std::string_view kRenew =
    "UPDATE kel_create_db_lock SET expires_at = UNIX_TIMESTAMP() + ? "
    "WHERE name = 'schema' AND holder = ?";

constexpr std::string_view kRelease =
    "DELETE FROM kel_create_db_lock WHERE name = 'schema' AND holder = ?";

// Takes over the lease of `holder` (the third parameter), whatever its end, if it still has it.
constexpr std::string_view kTakeFromLostNode =
    "UPDATE kel_create_db_lock SET holder = ?, expires_at = UNIX_TIMESTAMP() + ? "
    "WHERE name = 'schema' AND holder = ?";

// What ends a holder's name: the node it works through.
constexpr std::string_view kNodeMark = " node=";

// A renewal that cannot connect within this tries again at the next.
constexpr std::chrono::seconds kRenewalConnectBudget{10};

// The value of one of the node's wsrep status variables (a fixed name), empty when the server
// has none (not a cluster node).
[[nodiscard]] tl::expected<std::string, core::Error> node_status(Engine& engine,
                                                                 std::string_view name) {
    TRY_ASSIGN(const std::vector<TextRow> rows,
               engine.fetch_rows(fmt::format("SHOW STATUS LIKE '{}'", name)));
    for (const TextRow& row : rows) {
        if (row.size() == 2) {
            return row[1].second;
        }
    }
    return std::string();
}

// Whether the node that `holder` works through is no longer in the primary component that the
// engine's node belongs to. Only a node in that component can judge, and only by a list of the
// members that holds its own node too; when it cannot tell, the lease's end decides.
bool node_left_cluster(Engine& engine, std::string_view holder) {
    const std::optional<std::string> node = lease_holder_node(holder);
    if (!node) {
        return false;
    }
    auto status = node_status(engine, "wsrep_cluster_status");
    auto own = node_status(engine, "wsrep_gcomm_uuid");
    if (!status || !own || *status != "Primary" || own->empty()) {
        return false;
    }
    const SqlParam nodes[] = {SqlParam::Text(*own), SqlParam::Text(*node)};
    auto members = engine.fetch_first_row(
        "SELECT CAST(SUM(node_uuid = ?) AS SIGNED), CAST(SUM(node_uuid = ?) AS SIGNED) FROM "
        "mysql.wsrep_cluster_members",
        nodes);
    if (!members || !*members || (*members)->size() != 2) {
        log::debug(
            ENGINE_LOG_TARGET, "The cluster's members cannot be read",
            {log::display("error", members ? std::string("no row") : members.error().display())});
        return false;
    }
    return (**members)[0].second == "1" && (**members)[1].second == "0";
}

// Certification refused the write because another node's write to the row came first, or the
// node aborted the statement for a write-set or a schema change of the cluster's.
bool lost_certification(const core::Error& error) {
    return error.failure() == core::DbFailure::Aborted;
}

}  // namespace

std::string lease_holder_name() {
    std::array<char, HOST_NAME_MAX + 1> host{};
    if (::gethostname(host.data(), host.size() - 1) != 0) {
        host[0] = '\0';
    }
    std::array<unsigned char, 8> random{};
    std::size_t have = 0;
    while (have < random.size()) {
        const ssize_t n = ::getrandom(random.data() + have, random.size() - have, 0);
        if (n <= 0) {
            break;  // the pid and the time below still tell runs apart
        }
        have += static_cast<std::size_t>(n);
    }
    std::string name = fmt::format("{}:{}:", host.data(), ::getpid());
    for (const unsigned char b : random) {
        name += fmt::format("{:02x}", b);
    }
    if (have < random.size()) {
        name += fmt::format(":{}", std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return name.substr(0, 255);
}

std::optional<std::string> lease_holder_node(std::string_view holder) {
    const std::size_t at = holder.rfind(kNodeMark);
    if (at == std::string_view::npos || at + kNodeMark.size() == holder.size()) {
        return std::nullopt;
    }
    return std::string(holder.substr(at + kNodeMark.size()));
}

GaleraLease::GaleraLease(Engine& engine, const core::Config& config, LeaseTiming timing)
    : engine_(engine), config_(config), timing_(timing), holder_name_(lease_holder_name()) {}

GaleraLease::~GaleraLease() {
    stop_renewing();
}

std::string GaleraLease::describe() const {
    return fmt::format("the lease row 'schema' of {} ({} s)", LEASE_TABLE, timing_.lease.count());
}

tl::expected<void, core::Error> GaleraLease::prepare() {
    // Looked for first: a schema change on a cluster holds every node, and waiting runs look
    // again and again.
    TRY_ASSIGN(const std::int64_t exists,
               engine_.fetch_i64("SELECT COUNT(*) FROM information_schema.tables WHERE "
                                 "table_schema = DATABASE() AND "
                                 "table_name = 'kel_create_db_lock'"));
    if (exists == 0) {
        // Every run of a herd may come here at once, and a node aborts the statement for
        // another's schema change that it applies meanwhile: made again, as it changes nothing
        // once the table is there.
        auto made = engine_.execute(kCreate);
        for (int retry = 1; !made && lost_certification(made.error()) && retry <= 20; ++retry) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20 * retry));
            made = engine_.execute(kCreate);
        }
        if (!made) {
            return tl::unexpected(std::move(made.error()));
        }
    }
    TRY_ASSIGN(const std::string node, node_status(engine_, "wsrep_gcomm_uuid"));
    if (!node.empty()) {
        const std::string mark = std::string(kNodeMark) + node;
        holder_name_ = holder_name_.substr(0, 255 - std::min<std::size_t>(mark.size(), 255)) + mark;
    }
    prepared_ = true;
    return {};
}

tl::expected<std::string, core::Error> GaleraLease::current_holder(Engine& engine) {
    TRY_ASSIGN(
        const std::optional<std::string> row,
        engine.fetch_optional_text("SELECT holder FROM kel_create_db_lock WHERE name = 'schema'"));
    return row.value_or("");
}

tl::expected<std::optional<std::string>, core::Error> GaleraLease::held_by_other() {
    // No lease table: no run has ever held it. The table is not made here: a look writes
    // nothing.
    TRY_ASSIGN(const std::int64_t tables,
               engine_.fetch_i64(fmt::format(
                   "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                   "DATABASE() AND table_name = '{}'",
                   LEASE_TABLE)));
    if (tables == 0) {
        return std::nullopt;
    }
    return engine_.fetch_optional_text(
        "SELECT holder FROM kel_create_db_lock WHERE name = 'schema' AND expires_at >= "
        "UNIX_TIMESTAMP()");
}

tl::expected<bool, core::Error> GaleraLease::try_take() {
    if (!prepared_) {
        TRY(prepare());
    }
    // Read first: every write goes to every node of the cluster, and a fleet's waiting runs look
    // again and again while the lease is held.
    auto live = engine_.fetch_optional_text(
        "SELECT holder FROM kel_create_db_lock WHERE name = 'schema' AND expires_at >= "
        "UNIX_TIMESTAMP()");
    if (!live) {
        // A read aborted by a write-set of the cluster's: the next look reads again.
        if (lost_certification(live.error())) {
            return false;
        }
        return tl::unexpected(std::move(live.error()));
    }
    tl::expected<std::string, core::Error> holder = live->value_or("");
    if (!*live) {
        const SqlParam take[] = {SqlParam::Text(holder_name_),
                                 SqlParam::Int(timing_.lease.count())};
        if (auto written = engine_.execute_with_params(kTake, take); !written) {
            if (lost_certification(written.error())) {
                return false;
            }
            return tl::unexpected(std::move(written.error()));
        }
        holder = current_holder(engine_);
    } else if (**live != holder_name_ && node_left_cluster(engine_, **live)) {
        TRY(take_from_lost_node(**live));
        holder = current_holder(engine_);
    }
    if (!holder) {
        if (lost_certification(holder.error())) {
            return false;
        }
        return tl::unexpected(std::move(holder.error()));
    }
    if (*holder != holder_name_) {
        return false;
    }
    log::debug(ENGINE_LOG_TARGET, "Schema lease taken", {log::value("holder", holder_name_)});
    held_ = true;
    stop_ = false;
    lost_ = false;
    renewer_ = std::thread([this] { renew_until_stopped(); });
    return true;
}

tl::expected<void, core::Error> GaleraLease::take_from_lost_node(const std::string& holder) {
    log::info(ENGINE_LOG_TARGET,
              "The run holding the schema lease worked through a node that has left the "
              "cluster; taking the lease over",
              {log::value("holder", holder)});
    const SqlParam params[] = {SqlParam::Text(holder_name_), SqlParam::Int(timing_.lease.count()),
                               SqlParam::Text(holder)};
    auto written = engine_.execute_with_params(kTakeFromLostNode, params);
    if (!written && !lost_certification(written.error())) {
        return tl::unexpected(std::move(written.error()));
    }
    return {};
}

tl::expected<std::string, core::Error> GaleraLease::renew_once() {
    // A connection of its own for each renewal only: the run's own may be busy with a long
    // statement, and between renewals the lease holds no slot of the server's.
    std::vector<std::string_view> sockets(engine_.socket_candidates().begin(),
                                          engine_.socket_candidates().end());
    TRY_ASSIGN(const std::shared_ptr<Engine> connected,
               Engine::connect(config_, sockets, kRenewalConnectBudget));
    const SqlParam renew[] = {SqlParam::Int(timing_.lease.count()), SqlParam::Text(holder_name_)};
    TRY(connected->execute_with_params(kRenew, renew));
    return current_holder(*connected);
}

void GaleraLease::renew_until_stopped() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, timing_.renew_every, [this] { return stop_; })) {
        lock.unlock();
        auto holder = renew_once();
        lock.lock();
        if (!holder) {
            // The next renewal tries again; the lease lasts many renewals.
            log::debug(ENGINE_LOG_TARGET, "Schema lease renewal failed",
                       {log::display("error", holder.error().display())});
        } else if (*holder != holder_name_) {
            lost_ = true;
            log::warn(ENGINE_LOG_TARGET, "Another run of kel-create-db took over the schema lease",
                      {log::value("holder", *holder)});
            return;
        }
    }
}

void GaleraLease::stop_renewing() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (renewer_.joinable()) {
        renewer_.join();
    }
}

tl::expected<void, core::Error> GaleraLease::release() {
    if (!held_) {
        return {};
    }
    held_ = false;
    stop_renewing();
    const bool lost = lost_;
    const SqlParam mine[] = {SqlParam::Text(holder_name_)};
    auto deleted = lost ? tl::expected<std::uint64_t, core::Error>(0)
                        : engine_.execute_with_params(kRelease, mine);
    // A waiter on another node writing the row at the same moment makes certification refuse
    // the delete, which is then rolled back whole: deleting the own row again is safe.
    for (int retry = 1; !deleted && lost_certification(deleted.error()) && retry <= 20; ++retry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * retry));
        deleted = engine_.execute_with_params(kRelease, mine);
    }
    if (!deleted) {
        return tl::unexpected(std::move(deleted.error()));
    }
    if (*deleted != 1) {
        return tl::unexpected(core::Error::database(
            fmt::format("{} was taken over by another run while this run held it", describe())));
    }
    return {};
}

}  // namespace kelstats::db::lock
