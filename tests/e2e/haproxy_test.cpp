// The tool through HAProxy in front of the Galera cluster's three nodes, as fleets spread their
// clients over a cluster: herds whose runs land on every node end 0 however the nodes abort
// each other's statements for the schema changes they apply, and a node that has just died,
// which HAProxy still sends connections to, is waited out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <string>
#include <vector>

#include "e2e/concurrency_support.hpp"
#include "e2e/old_database.hpp"
#include "e2e/sandbox.hpp"
#include "support/cluster_servers.hpp"
#include "support/db_servers.hpp"
#include "support/ha_servers.hpp"

namespace kelstats::test {
namespace {

using core::DbKind;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr OldDatabase kOld{kRaceOldDatabase.rows, kRaceOldDatabase.users, true};

// The connection string of `db` with HAProxy's port in place of node 1's.
std::string config_text(const GaleraDatabase& db, int haproxy_port) {
    core::Config config = db.config_for_node(1);
    const std::string node = fmt::format(":{}/", test_clusters()->node(1).port);
    config.connect_string.replace(config.connect_string.find(node), node.size(),
                                  fmt::format(":{}/", haproxy_port));
    return fmt::format("db_type=mysql\nconnect_string={}\n", config.connect_string);
}

std::vector<HaproxyBackend> galera_nodes() {
    std::vector<HaproxyBackend> nodes;
    for (const GaleraNode& node : test_clusters()->galera) {
        nodes.push_back({.port = node.port});
    }
    return nodes;
}

class GaleraHaproxy : public ::testing::Test {
  protected:
    void SetUp() override {
        KELSTATS_REQUIRE_AVAILABLE(unless_root("needs root for private mount namespaces"));
        KELSTATS_REQUIRE_CLUSTERS();
    }
};

// Thirty runs at once through a round robin over the three nodes, on a new and on an old
// database: every schema change of one run is applied by every node while the others look, and
// the lease's table is made by whichever run comes first.
TEST_F(GaleraHaproxy, HerdsSpreadOverTheNodesAllEndWhole) {
    Haproxy haproxy(galera_nodes());
    for (const bool old : {false, true}) {
        RaceTally tally;
        for (int round = 0; round < 2; ++round) {
            GaleraDatabase db;
            if (old) {
                db.admin_query(1, old_database_sql(DbKind::Mysql, kOld));
            }
            std::vector<Sandbox> fleet(30);
            for (Sandbox& s : fleet) {
                if (old) {
                    s.expect_warnings({kUser0HasNoUid});
                }
                s.write_config(config_text(db, haproxy.port()));
            }
            const auto started = Clock::now();
            const std::vector<RunResult> runs = run_at_once(fleet);
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
            const int reader = round % db.nodes() + 1;
            check_race_round(
                DbKind::Mysql, round, old, runs, took, fleet.front(),
                [&](std::string_view sql) { return db.admin_query(reader, sql); }, tally);
        }
        tally.print("Galera through HAProxy", old);
    }
}

// HAProxy still believes a node up that has just died: the connections it sends there are
// closed during the handshake. The run waits, says so once, and works through the live nodes,
// its second connection (the old governor history's reader) included.
TEST_F(GaleraHaproxy, ANodeThatHasJustDiedIsWaitedOut) {
    std::vector<HaproxyBackend> backends = galera_nodes();
    backends.insert(backends.begin(), {.port = unused_loopback_port(), .checked = false});
    Haproxy haproxy(backends);
    GaleraDatabase db;
    db.admin_query(1, old_database_sql(DbKind::Mysql, kOld));
    Sandbox site;
    site.expect_warnings({kUser0HasNoUid});
    site.write_config(config_text(db, haproxy.port()));
    const RunResult upgraded = site.run({}, {.timeout = std::chrono::seconds(300)});
    ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
    EXPECT_THAT(upgraded.out,
                HasSubstr("INFO The connection to the database server was lost while connecting; "
                          "waiting reason=\"2013 (HY000): Lost connection to server at 'handshake: "
                          "reading initial communication packet'"));
    EXPECT_THAT(upgraded.out, HasSubstr("history_gov migration (15fed017ca0b) complete"));
    expect_whole_database(DbKind::Mysql, kOld,
                          [&](std::string_view sql) { return db.admin_query(2, sql); });
}

}  // namespace
}  // namespace kelstats::test
