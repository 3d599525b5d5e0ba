#include "db/lock/galera_lease.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>
#include <array>
#include <climits>

#include "core/log.hpp"
#include "core/text.hpp"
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

// Certification refused the write because another node's write to the row came first.
bool lost_certification(const core::Error& error) {
    return error.text().find("1213 (") != std::string::npos;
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

GaleraLease::GaleraLease(const core::Config& config, LeaseTiming timing)
    : config_(config), timing_(timing), holder_name_(lease_holder_name()) {}

GaleraLease::~GaleraLease() {
    stop_renewing();
}

std::string GaleraLease::describe() const {
    return fmt::format("the lease row 'schema' of {} ({} s)", LEASE_TABLE, timing_.lease.count());
}

tl::expected<void, core::Error> GaleraLease::open() {
    auto connected = Engine::connect(config_);
    if (!connected) {
        return tl::unexpected(std::move(connected.error()));
    }
    if (auto made = (*connected)->execute(kCreate); !made) {
        return tl::unexpected(std::move(made.error()));
    }
    engine_ = std::move(*connected);
    return {};
}

tl::expected<std::string, core::Error> GaleraLease::current_holder() {
    auto row =
        engine_->fetch_optional_text("SELECT holder FROM kel_create_db_lock WHERE name = 'schema'");
    if (!row) {
        return tl::unexpected(std::move(row.error()));
    }
    return row->value_or("");
}

tl::expected<bool, core::Error> GaleraLease::try_take() {
    if (!engine_) {
        if (auto opened = open(); !opened) {
            return tl::unexpected(std::move(opened.error()));
        }
    }
    const SqlParam take[] = {SqlParam::Text(holder_name_), SqlParam::Int(timing_.lease.count())};
    if (auto written = engine_->execute_with_params(kTake, take); !written) {
        if (lost_certification(written.error())) {
            return false;
        }
        return tl::unexpected(std::move(written.error()));
    }
    auto holder = current_holder();
    if (!holder) {
        return tl::unexpected(std::move(holder.error()));
    }
    if (*holder != holder_name_) {
        return false;
    }
    log::debug(ENGINE_LOG_TARGET, "Schema lease taken", {log::value("holder", holder_name_)});
    stop_ = false;
    lost_ = false;
    renewer_ = std::thread([this] { renew_until_stopped(); });
    return true;
}

void GaleraLease::renew_until_stopped() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, timing_.renew_every, [this] { return stop_; })) {
        lock.unlock();
        const SqlParam renew[] = {SqlParam::Int(timing_.lease.count()),
                                  SqlParam::Text(holder_name_)};
        auto renewed = engine_->execute_with_params(kRenew, renew);
        tl::expected<std::string, core::Error> holder =
            renewed ? current_holder()
                    : tl::expected<std::string, core::Error>(
                          tl::unexpected(std::move(renewed.error())));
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
    if (!engine_) {
        return {};
    }
    stop_renewing();
    const bool lost = lost_;
    const SqlParam mine[] = {SqlParam::Text(holder_name_)};
    auto deleted = lost ? tl::expected<std::uint64_t, core::Error>(0)
                        : engine_->execute_with_params(kRelease, mine);
    // A waiter on another node writing the row at the same moment makes certification refuse
    // the delete, which is then rolled back whole: deleting the own row again is safe.
    for (int retry = 1; !deleted && lost_certification(deleted.error()) && retry <= 20; ++retry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * retry));
        deleted = engine_->execute_with_params(kRelease, mine);
    }
    engine_.reset();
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
