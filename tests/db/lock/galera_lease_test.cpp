// The cluster lease's rules, on the plain MariaDB test server (the rules need no cluster;
// the cluster tests show that certification keeps them across nodes).
#include "db/lock/galera_lease.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/db_servers.hpp"
#include "support/in_child.hpp"

namespace kelstats::db::lock {
namespace {

using core::DbKind;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Whether the lease was taken; an attempt that fails outright fails the test.
std::optional<bool> attempt(GaleraLease& lease) {
    auto taken = lease.try_take();
    if (!taken) {
        ADD_FAILURE() << taken.error().display();
        return std::nullopt;
    }
    return *taken;
}

class GaleraLeaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KELSTATS_REQUIRE_SERVER(DbKind::Mysql);
        database.emplace(DbKind::Mysql);
    }

    // A run's own connection, for its lease.
    Engine& connection() {
        auto engine = Engine::connect(database->config(), {});
        if (!engine) {
            throw std::runtime_error(engine.error().display());
        }
        return *engines.emplace_back(std::move(*engine));
    }

    std::string holder_in_row() const {
        return database->admin_query("SELECT holder FROM kel_create_db_lock WHERE name = 'schema'");
    }

    std::optional<test::TestDatabase> database;
    std::vector<std::shared_ptr<Engine>> engines;
};

TEST_F(GaleraLeaseTest, ExcludesOthersWhileRenewedAndIsFreeOnceGivenBack) {
    GaleraLease first(connection(), database->config(), {3s, 1s});
    GaleraLease second(connection(), database->config(), {3s, 1s});
    ASSERT_EQ(attempt(first), true);
    EXPECT_THAT(holder_in_row(), HasSubstr(":" + std::to_string(::getpid()) + ":"));
    EXPECT_EQ(attempt(second), false);

    // Past the lease's length, the holder's renewals keep it.
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(attempt(second), false);

    ASSERT_TRUE(first.release());
    EXPECT_EQ(holder_in_row(), "");
    EXPECT_EQ(attempt(second), true);
    EXPECT_TRUE(second.release());
}

TEST_F(GaleraLeaseTest, AKilledHolderIsTakenOverOnceItsLeaseRunsOut) {
    const test::ChildOutcome child = test::in_child([&] {
        auto engine = Engine::connect(database->config(), {});
        if (!engine) {
            return std::string("not connected");
        }
        GaleraLease lease(**engine, database->config(), {2s, 1s});
        auto taken = lease.try_take();
        if (!taken || !*taken) {
            return std::string("not taken");
        }
        ::_exit(0);  // as a killed run: no renewal, no release
        return std::string();
    });
    ASSERT_EQ(child.text, "");
    const auto died = std::chrono::steady_clock::now();

    GaleraLease next(connection(), database->config());
    bool taken = false;
    bool refused_at_first = false;
    for (int i = 0; i < 100 && !taken; ++i) {
        auto tried = next.try_take();
        ASSERT_TRUE(tried) << tried.error().display();
        taken = *tried;
        refused_at_first = refused_at_first || (i == 0 && !taken);
        if (!taken) {
            std::this_thread::sleep_for(200ms);
        }
    }
    EXPECT_TRUE(refused_at_first) << "the dead holder's lease was still running";
    ASSERT_TRUE(taken);
    EXPECT_LT(std::chrono::steady_clock::now() - died, 15s);
    EXPECT_TRUE(next.release());
}

TEST_F(GaleraLeaseTest, AHolderWhoseLeaseRanOutAndWasTakenIsToldSo) {
    // Renewing far less often than the lease lasts: the lease runs out under it.
    GaleraLease slow(connection(), database->config(), {2s, 60s});
    GaleraLease other(connection(), database->config(), {2s, 1s});
    ASSERT_EQ(attempt(slow), true);
    std::this_thread::sleep_for(3500ms);
    ASSERT_EQ(attempt(other), true);
    auto released = slow.release();
    ASSERT_FALSE(released);
    EXPECT_THAT(released.error().display(), HasSubstr("taken over by another run"));
    EXPECT_NE(holder_in_row(), "") << "the loser must not give back the winner's lease";
    EXPECT_TRUE(other.release());
}

TEST(LeaseHolderNode, IsTheNodeAHolderNameEndsWith) {
    const struct {
        std::string_view holder;
        std::optional<std::string> node;
    } cases[] = {
        {"web1:4242:00ff00ff00ff00ff node=5b9e0d2c-1f4a-11ef-8e3a-6b1d9c0f7a21",
         "5b9e0d2c-1f4a-11ef-8e3a-6b1d9c0f7a21"},
        {"web1:4242:00ff00ff00ff00ff", std::nullopt},  // a run of a release before nodes
        {"web1:4242:00ff00ff00ff00ff node=", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lease_holder_node(c.holder), c.node) << c.holder;
    }
}

}  // namespace
}  // namespace kelstats::db::lock
