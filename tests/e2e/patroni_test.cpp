// The tool through HAProxy in front of a Patroni cluster, as its health checks send clients to
// the leader: a planned switchover while a fleet's runs start, and the leader lost in the middle
// of a conversion. HAProxy goes on sending connections to the former leader for some seconds
// after it stepped down (until three of its checks have failed); the runs meet it stopping,
// stopped, and back as a standby, and must wait for the new leader rather than fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/concurrency_support.hpp"
#include "e2e/old_database.hpp"
#include "e2e/sandbox.hpp"
#include "support/db_servers.hpp"
#include "support/ha_servers.hpp"
#include "support/schema_queries.hpp"

namespace kelstats::test {
namespace {

using core::DbKind;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kProgress = "INFO history_gov migration (15fed017ca0b) progress";

std::string config_text(const core::Config& config) {
    return fmt::format("db_type=postgresql\nconnect_string={}\n", config.connect_string);
}

class Patroni : public ::testing::Test {
  protected:
    void SetUp() override {
        KELSTATS_REQUIRE_AVAILABLE(
            unless_root("needs root for private mount namespaces and the cluster's servers"));
    }
};

// Twenty runs on a current database let go as the switchover is asked for, then twenty on a new
// database let go the moment the leader's server has stopped: every run ends 0, and the new
// database is built whole, once.
TEST_F(Patroni, ASwitchoverWhileRunsStartEndsEveryRunWell) {
    PatroniCluster cluster;
    cluster.create_database("kt_current");
    cluster.create_database("kt_new");
    const auto fleet_for = [&](const std::string& database) {
        std::vector<Sandbox> fleet(20);
        for (Sandbox& s : fleet) {
            s.write_config(config_text(cluster.config(database)));
        }
        return fleet;
    };
    {
        Sandbox builder;
        builder.write_config(config_text(cluster.config("kt_current")));
        const RunResult built = builder.run({});
        ASSERT_EQ(built.status, 0) << built.out << built.err;
    }
    // What the runs said while they waited, each message once, for the record.
    std::set<std::string> said;
    const auto expect_all_well = [&](const std::vector<RunResult>& runs) {
        int waited = 0;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].status, 0) << "run " << i << ":\n" << runs[i].out << runs[i].err;
            EXPECT_THAT(runs[i].out, HasSubstr("Database setup complete."));
            bool waiting = false;
            for (const std::string& entry : log_entries(runs[i].out)) {
                if (const std::size_t at = entry.find("; waiting");
                    at != std::string::npos ||
                    entry.find("connecting again") != std::string::npos) {
                    waiting = true;
                    said.insert(entry.substr(0, entry.find(" reason=")));
                }
            }
            waited += waiting ? 1 : 0;
        }
        return waited;
    };

    // As the switchover is asked for.
    std::string leader = cluster.wait_for_leader(60s);
    std::string candidate =
        leader == cluster.node_names()[0] ? cluster.node_names()[1] : cluster.node_names()[0];
    const std::vector<Sandbox> current = fleet_for("kt_current");
    auto switched = std::async(std::launch::async, [&] { cluster.switchover(candidate); });
    const std::vector<RunResult> first = run_at_once(current);
    switched.get();
    const int first_waited = expect_all_well(first);

    // The moment the leader's server has stopped, while HAProxy still sends connections there.
    // The candidate is the node that has been a replica all along: the one that stepped down
    // may not have rejoined yet.
    const std::string stepped_down = leader;
    leader = cluster.wait_for_leader(60s, stepped_down);
    for (const std::string& node : cluster.node_names()) {
        if (node != leader && node != stepped_down) {
            candidate = node;
        }
    }
    const pid_t stepping_down = cluster.pg_pid(leader);
    const std::vector<Sandbox> fresh = fleet_for("kt_new");
    switched = std::async(std::launch::async, [&] { cluster.switchover(candidate); });
    const auto asked = Clock::now();
    while (cluster.pg_pid(leader) == stepping_down && Clock::now() - asked < 60s) {
        std::this_thread::sleep_for(20ms);
    }
    const std::vector<RunResult> second = run_at_once(fresh);
    switched.get();
    const int second_waited = expect_all_well(second);
    EXPECT_GT(second_waited, 0) << "no run met the switchover";
    fmt::print(
        "runs that waited for the switchover: {} of {} on a current database, {} of {} on "
        "a new one\n",
        first_waited, first.size(), second_waited, second.size());
    for (const std::string& message : said) {
        fmt::print("  {}\n", message);
    }
    const std::string database = "kt_new";
    expect_whole_database(DbKind::Postgresql, std::nullopt,
                          [&](std::string_view sql) { return cluster.admin_query(database, sql); });
}

// The leader crashes in the middle of the governor history conversion: the run that loses it
// fails, and the next one, through the same address once Patroni has a new leader, finishes the
// conversion with every row once and nothing left set aside.
TEST_F(Patroni, TheLeaderLostMidConversionTheNextRunFinishesIt) {
    constexpr OldDatabase kOld{300000, 5};
    PatroniCluster cluster;
    cluster.create_database("kt_old");
    cluster.admin_query("kt_old", old_database_sql(DbKind::Postgresql, kOld));
    Sandbox site;
    site.expect_warnings({kUser0HasNoUid});
    site.write_config(config_text(cluster.config("kt_old")));
    std::string killed;
    const RunResult lost =
        site.run({}, {.env = {"KELSTATS_LOG=info"},
                      .timeout = std::chrono::seconds(300),
                      .on_output = [&](std::string_view out) {
                          if (killed.empty() && out.find(kProgress) != std::string_view::npos) {
                              killed = cluster.kill_leader();
                          }
                      }});
    ASSERT_FALSE(killed.empty()) << "no progress record before the run ended:\n"
                                 << lost.out << lost.err;
    EXPECT_NE(lost.status, 0) << lost.out << lost.err;

    cluster.wait_for_leader(120s, killed);
    const RunResult again =
        site.run({}, {.env = {"KELSTATS_LOG=info"}, .timeout = std::chrono::seconds(300)});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_THAT(again.out, HasSubstr("history_gov migration (15fed017ca0b)"));
    expect_whole_database(DbKind::Postgresql, kOld,
                          [&](std::string_view sql) { return cluster.admin_query("kt_old", sql); });
    fmt::print("the run that lost the leader ({}) exited {}: {}", killed, lost.status, lost.err);
}

}  // namespace
}  // namespace kelstats::test
