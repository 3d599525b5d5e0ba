// The schema lock on the three real back ends: a second run waits, says so, and gives up
// naming the lock; a run that dies without giving the lock back does not block the next.
#include "db/lock/schema_lock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "db/lock/sqlite_lock_file.hpp"
#include "support/db_servers.hpp"
#include "support/in_child.hpp"
#include "support/log_capture.hpp"

namespace kelstats::db {
namespace {

using core::DbKind;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The 1 s limit is the figure the refusal text quotes. A repeat every 300 ms fits three times into
// it (at 300, 600 and 900 ms), so one refused wait is enough to see the repeated message.
constexpr LockPatience kImpatient{1s, 300ms, 50ms};

// The failure is recorded with EXPECT because ASSERT returns from a void function only; callers
// get null instead and must test it before use.
std::shared_ptr<Engine> open(const test::TestDatabase& database) {
    auto engine = Engine::connect(database.config());
    EXPECT_TRUE(engine) << engine.error().display();
    return engine ? *engine : nullptr;
}

// Drops the lines below Info, so a debug line added to the lock code does not upset the tests that
// compare messages one by one. The order of logging is kept.
std::vector<std::string> info_and_above(const test::LogCapture& log) {
    std::vector<std::string> seen;
    for (const auto& r : log.records) {
        if (r.level >= core::log::Level::Info) {
            seen.push_back(r.message);
        }
    }
    return seen;
}

// Two engines on one database stand for two runs of the tool; each test runs once per back end.
class SchemaLockTest : public ::testing::TestWithParam<DbKind> {
  protected:
    void SetUp() override {
        KELSTATS_REQUIRE_SERVER(GetParam());
        database.emplace(GetParam());
        first = open(*database);
        second = open(*database);
        ASSERT_TRUE(first && second);
    }

    // Declared before the engines, so it is destroyed after the fixture has let go of them.
    std::optional<test::TestDatabase> database;
    std::shared_ptr<Engine> first, second;
};

TEST_P(SchemaLockTest, ASecondRunWaitsSaysSoAndGivesUpNamingTheLock) {
    test::LogCapture log;
    // The result stays in a variable because the lock has to be held until the explicit release
    // further down.
    auto held = take_schema_lock(first, database->config(), kImpatient);
    ASSERT_TRUE(held) << held.error().display();
    EXPECT_THAT(info_and_above(log), ::testing::IsEmpty()) << "a run alone says nothing new";

    const auto started = Clock::now();
    auto refused = take_schema_lock(second, database->config(), kImpatient);
    ASSERT_FALSE(refused);
    // Only a lower bound: the waiter must use up its whole patience, while a slow machine may take
    // longer.
    EXPECT_GE(Clock::now() - started, 1s);
    EXPECT_THAT(refused.error().display(),
                HasSubstr("gave up after 1 s waiting for another run of kel-create-db to release"));
    const std::vector<std::string> said = info_and_above(log);
    // Fatal, since said[0] is read next. Three means the first notice and two repeats, one fewer
    // than the timing allows, which leaves room for a late wake-up.
    ASSERT_GE(said.size(), 3u) << ::testing::PrintToString(said);
    EXPECT_EQ(said[0], "Waiting for another run of kel-create-db on this database to finish");
    for (std::size_t i = 1; i < said.size(); ++i) {
        EXPECT_EQ(said[i], "Still waiting for another run of kel-create-db");
    }

    // Another database on the same server is not held up.
    test::TestDatabase other(GetParam());
    // The first lock is still held here, so success shows that the lock belongs to one database
    // and not to the server.
    auto other_engine = open(other);
    ASSERT_TRUE(other_engine);
    auto elsewhere = take_schema_lock(other_engine, other.config(), kImpatient);
    EXPECT_TRUE(elsewhere) << elsewhere.error().display();

    ASSERT_TRUE(held->lock->release());
    // The capture still holds the messages of the refused attempt; without clearing, the check for
    // silence below would see them.
    log.records.clear();
    auto next = take_schema_lock(second, database->config(), kImpatient);
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_THAT(info_and_above(log), ::testing::IsEmpty());
}

TEST_P(SchemaLockTest, ARunThatDiesHoldingTheLockDoesNotBlockTheNext) {
    // The child opens its own connection, as one shared with the parent would outlive it. A
    // returned string is the reason for a failure and arrives as child.text; a child that got the
    // lock leaves it empty.
    const test::ChildOutcome child = test::in_child([&] {
        auto engine = Engine::connect(database->config());
        if (!engine) {
            return std::string("connect: ") + engine.error().display();
        }
        auto held = take_schema_lock(*engine, database->config(), kImpatient);
        if (!held) {
            return std::string("lock: ") + held.error().display();
        }
        // Ends as a killed run would: no destructor gives anything back.
        ::_exit(0);
        return std::string();
    });
    ASSERT_TRUE(WIFEXITED(child.status)) << child.status;
    ASSERT_EQ(child.text, "");
    // Up to 20 s, since a server may need a moment to notice that the dead client's session is
    // gone.
    auto taken = take_schema_lock(first, database->config(), {20s, 30s, 50ms});
    EXPECT_TRUE(taken) << taken.error().display();
}

// Between its looks a waiting run holds no connection of the server's, and once the work it
// waited for is done it stops waiting without taking the lock.
TEST_P(SchemaLockTest, AWaitingRunHoldsNoConnectionBetweenItsLooksAndEndsWhenTheWorkIsDone) {
    auto held = take_schema_lock(first, database->config(), kImpatient);
    ASSERT_TRUE(held) << held.error().display();
    test::LogCapture log;
    std::atomic<bool> done = false;
    std::atomic<int> looks = 0;
    // The repeat interval of 30 s is longer than the 20 s limit, so no repeated message can slip
    // into the exact list compared at the end.
    const LockPatience patient{20s, 30s, 50ms, {}, 300ms};
    std::optional<tl::expected<LockedEngine, core::Error>> waited;
    // Only the waiter holds its engine.
    std::thread waiter([&, engine = std::move(second)]() mutable {
        // The engine is moved on into the call, which is why the lambda is mutable; a copy left in
        // the thread would keep the connection open between looks.
        waited.emplace(
            take_schema_lock(std::move(engine), database->config(), patient, [&](Engine&) {
                // True means that there is still work to wait for.
                ++looks;
                return tl::expected<bool, core::Error>(!done);
            }));
    });

    // The sessions on the database besides the holder's and the sampler's.
    const std::string others =
        GetParam() == DbKind::Postgresql
            ? "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND pid "
              "<> pg_backend_pid()"
            : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND ID "
              "<> CONNECTION_ID()";
    // Starting values that the first sample replaces: fewest begins above any count expected here.
    int most = 0, fewest = 100;
    auto sampler = GetParam() == DbKind::Sqlite ? nullptr : open(*database);
    const auto until = Clock::now() + 2s;
    while (Clock::now() < until) {
        if (sampler) {
            auto n = sampler->fetch_i64(others);
            ASSERT_TRUE(n) << n.error().display();
            // The query leaves out only the sampler itself, so the holder is taken off here: a
            // count of 2 means the waiter is connected, 1 that it is not.
            most = std::max(most, static_cast<int>(*n) - 1);
            fewest = std::min(fewest, static_cast<int>(*n) - 1);
        }
        std::this_thread::sleep_for(10ms);
    }
    // Set before the join, or the waiter would go on until its patience ran out.
    done = true;
    waiter.join();

    ASSERT_TRUE(waited && *waited) << (waited ? waited->error().display() : "no result");
    EXPECT_FALSE((*waited)->lock) << "the work was done: no lock to take";
    // More than one look shows that it came back after giving up its connection.
    EXPECT_GE(looks.load(), 2);
    if (sampler) {
        EXPECT_EQ(fewest, 0) << "the waiter kept its connection between looks";
        EXPECT_LE(most, 1);
    }
    EXPECT_THAT(info_and_above(log),
                ::testing::ElementsAre(
                    "Waiting for another run of kel-create-db on this database to finish",
                    "The other run has finished; going on"));
}

// The kind's name becomes the test's suffix, so a failure names its back end.
INSTANTIATE_TEST_SUITE_P(Backends, SchemaLockTest, ::testing::ValuesIn(core::ALL_DB_KINDS),
                         [](const auto& info) {
                             return std::string(core::db_kind_name(info.param));
                         });

TEST(SqliteSchemaLock, LivesBesideTheDatabaseUnderANameSqliteNeverUses) {
    test::TestDatabase database(DbKind::Sqlite);
    auto engine = open(database);
    ASSERT_TRUE(engine);
    // No patience is passed, so this also covers the default argument.
    auto held = take_schema_lock(engine, database.config());
    ASSERT_TRUE(held) << held.error().display();
    const std::string file =
        database.config().sqlite_db_path + std::string(lock::SQLITE_LOCK_SUFFIX);
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
    // The collectors write the database itself while the tool holds its lock.
    EXPECT_NO_THROW(
        database.admin_query("CREATE TABLE collector_write (x INTEGER); "
                             "INSERT INTO collector_write VALUES (1);"));
}

}  // namespace
}  // namespace kelstats::db
