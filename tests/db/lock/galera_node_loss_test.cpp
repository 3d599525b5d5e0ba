// The cluster lease when the holder's node leaves the cluster: a run through another node
// takes it over as soon as the cluster has dropped that node, not once the lease runs out; the
// holder can change nothing meanwhile, and once its node is back it learns that it lost the
// lease. The node is cut off from the others for real (gmcast.isolate), so this runs alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "db/engine/engine.hpp"
#include "db/lock/galera_lease.hpp"
#include "support/cluster_servers.hpp"

namespace kelstats::db::lock {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<Engine> connect(const core::Config& config) {
    auto engine = Engine::connect(config, {});
    if (!engine) {
        throw std::runtime_error(engine.error().display());
    }
    return *engine;
}

std::string status(Engine& node, std::string_view name) {
    auto rows = node.fetch_rows(fmt::format("SHOW STATUS LIKE '{}'", name));
    return rows && !rows->empty() && rows->front().size() == 2 ? rows->front()[1].second : "";
}

// Cuts node 1 off from the cluster for the test, and brings it back however the test ends.
class Isolated {
  public:
    explicit Isolated(std::shared_ptr<Engine> node) : node_(std::move(node)) { set(1); }
    ~Isolated() { end(); }
    void end() {
        if (!ended_) {
            ended_ = true;
            set(0);
            // Back in the primary component and synced, for the tests after this one.
            const auto until = Clock::now() + 120s;
            while (Clock::now() < until &&
                   (status(*node_, "wsrep_cluster_status") != "Primary" ||
                    status(*node_, "wsrep_local_state_comment") != "Synced")) {
                std::this_thread::sleep_for(200ms);
            }
        }
    }

  private:
    void set(int isolate) {
        auto r = node_->execute(
            fmt::format("SET GLOBAL wsrep_provider_options = 'gmcast.isolate = {}'", isolate));
        EXPECT_TRUE(r) << r.error().display();
    }
    std::shared_ptr<Engine> node_;
    bool ended_ = false;
};

TEST(GaleraNodeLoss, ALeaseWhoseHoldersNodeLeftTheClusterIsTakenOverAtOnce) {
    KELSTATS_REQUIRE_CLUSTERS();
    test::GaleraDatabase db;
    const LeaseTiming lease{120s, 15s};
    auto node1 = connect(db.config_for_node(1));
    auto node2 = connect(db.config_for_node(2));
    GaleraLease holder(*node1, db.config_for_node(1), lease);
    GaleraLease waiter(*node2, db.config_for_node(2), lease);
    auto held = holder.try_take();
    ASSERT_TRUE(held && *held) << (held ? "not taken" : held.error().display());
    EXPECT_THAT(db.admin_query(2, "SELECT holder FROM kel_create_db_lock;"),
                HasSubstr(" node=" + status(*node1, "wsrep_gcomm_uuid")));
    auto refused = waiter.try_take();
    ASSERT_TRUE(refused) << refused.error().display();
    EXPECT_FALSE(*refused) << "the holder's node is still in the cluster";

    Isolated cut_off(connect(db.config_for_node(1)));
    const auto isolated = Clock::now();
    bool taken = false;
    while (!taken && Clock::now() - isolated < 90s) {
        auto tried = waiter.try_take();
        ASSERT_TRUE(tried) << tried.error().display();
        taken = *tried;
        if (!taken) {
            std::this_thread::sleep_for(500ms);
        }
    }
    ASSERT_TRUE(taken);
    // Well before the lease's end: as soon as the cluster dropped the node (its suspect
    // timeout, 15 s on the test cluster).
    EXPECT_LT(Clock::now() - isolated, lease.lease - 30s);
    // Cut off, the holder's node refuses its statements once it has seen that it is alone (it
    // may see so a moment after the others).
    const auto noticed_by = Clock::now() + 60s;
    while (status(*node1, "wsrep_cluster_status") == "Primary" && Clock::now() < noticed_by) {
        std::this_thread::sleep_for(200ms);
    }
    auto write = node1->execute("UPDATE kel_create_db_lock SET expires_at = expires_at + 1");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().code(), "1047");

    cut_off.end();
    auto released = holder.release();
    ASSERT_FALSE(released);
    EXPECT_THAT(released.error().display(), HasSubstr("taken over by another run"));
    EXPECT_TRUE(waiter.release());
}

}  // namespace
}  // namespace kelstats::db::lock
