// The other nodes of a Galera cluster. Each certifies a writeset at once but applies it when it
// can; a node that falls far enough behind makes the whole cluster wait for it (flow control),
// the service's writers included. The copy follows each node it can reach by the sequence
// number of the last writeset it committed, and sees on its own node how long flow control has
// paused the cluster.
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "db/engine/engine.hpp"
#include "db/replicas/mysql_servers.hpp"
#include "db/replicas/replicas.hpp"

namespace kelstats::db::replicas {

namespace {

namespace log = core::log;

constexpr std::chrono::seconds kReachTimeout{2};

// One status value of a node; nothing when it has none.
std::optional<std::string> status(Engine& node, std::string_view name) {
    auto rows = node.fetch_rows(fmt::format("SHOW STATUS LIKE '{}'", name));
    if (!rows || rows->size() != 1 || rows->front().size() != 2) {
        return std::nullopt;
    }
    return rows->front()[1].second;
}

std::optional<std::uint64_t> status_number(Engine& node, std::string_view name) {
    const auto text = status(node, name);
    return text ? core::parse_integer<std::uint64_t>(*text) : std::nullopt;
}

struct Node {
    std::string name;
    std::shared_ptr<Engine> engine;
};

class GaleraNodes final : public Replicas {
  public:
    GaleraNodes(std::vector<Node> nodes, std::optional<std::uint64_t> paused)
        : nodes_(std::move(nodes)), paused_ns_(paused) {}

    [[nodiscard]] tl::expected<LogPosition, Error> written(Engine& primary) override {
        const auto committed = status_number(primary, "wsrep_last_committed");
        if (!committed) {
            return tl::unexpected(Error::database("the node reports no last committed writeset"));
        }
        return LogPosition::single(*committed);
    }

    std::vector<Reading> read(Engine& /*primary*/) override {
        std::vector<Reading> readings;
        for (auto it = nodes_.begin(); it != nodes_.end();) {
            const auto committed = status_number(*it->engine, "wsrep_last_committed");
            if (!committed) {
                log::debug(
                    LOG_TARGET,
                    "A cluster node cannot be read any more; the copy no longer waits for it",
                    {log::display("node", it->name)});
                it = nodes_.erase(it);
                continue;
            }
            readings.push_back({it->name, LogPosition::single(*committed)});
            ++it;
        }
        return readings;
    }

    std::chrono::milliseconds held_back(Engine& primary) override {
        const auto paused = status_number(primary, "wsrep_flow_control_paused_ns");
        if (!paused || !paused_ns_ || *paused < *paused_ns_) {
            paused_ns_ = paused;
            return std::chrono::milliseconds(0);
        }
        const auto since = std::chrono::nanoseconds(*paused - *paused_ns_);
        paused_ns_ = paused;
        return std::chrono::duration_cast<std::chrono::milliseconds>(since);
    }

  private:
    std::vector<Node> nodes_;
    std::optional<std::uint64_t> paused_ns_;
};

// "host:port" items separated by commas; an IPv6 address is in brackets.
std::vector<std::pair<std::string, unsigned>> addresses(std::string_view list) {
    std::vector<std::pair<std::string, unsigned>> found;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        const std::size_t colon = item.rfind(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string_view host = item.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
        const auto port = core::parse_integer<unsigned>(item.substr(colon + 1));
        if (!host.empty() && port && *port > 0) {
            found.emplace_back(std::string(host), *port);
        }
    }
    return found;
}

}  // namespace

std::unique_ptr<Replicas> galera_nodes(Engine& primary) {
    if (!primary.backend().cluster_node(primary)) {
        return nullptr;
    }
    const auto own = status(primary, "wsrep_gcomm_uuid");
    const auto listed = status(primary, "wsrep_incoming_addresses");
    std::vector<Node> nodes;
    for (const auto& [host, port] : addresses(listed.value_or(""))) {
        const std::string name = fmt::format("{}:{}", host, port);
        auto engine = connect_to(primary, host, port, kReachTimeout);
        if (!engine) {
            log::debug(
                LOG_TARGET, "A cluster node cannot be reached; the copy does not wait for it",
                {log::display("node", name), log::display("reason", engine.error().display())});
            continue;
        }
        // Read as the node is, not after it has caught up with the cluster.
        if (auto r = (*engine)->execute("SET SESSION wsrep_sync_wait = 0"); !r) {
            continue;
        }
        if (const auto uuid = status(**engine, "wsrep_gcomm_uuid"); !uuid || uuid == own) {
            continue;
        }
        log::debug(LOG_TARGET, "The copy keeps a cluster node within its lag bound",
                   {log::display("node", name)});
        nodes.push_back({name, std::move(*engine)});
    }
    if (nodes.empty()) {
        log::debug(LOG_TARGET,
                   "No other cluster node can be reached; the copy paces itself by the flow "
                   "control its own node sees");
    }
    return std::make_unique<GaleraNodes>(std::move(nodes),
                                         status_number(primary, "wsrep_flow_control_paused_ns"));
}

}  // namespace kelstats::db::replicas
