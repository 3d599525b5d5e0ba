// Many servers running the tool at once against one database whose server has few connection
// slots free: three runs for every slot, let go together, on a current, a new and an old
// database. A full server is waited for rather than fatal, a run waiting for another's lock
// gives its slot back between its looks, and a run with nothing to do takes no lock; so every
// run must succeed, and the database must end whole: complete, recorded once at the head,
// every governor row converted exactly once, nothing left set aside.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <map>
#include <optional>
#include <ostream>

#include "e2e/concurrency_support.hpp"
#include "support/cluster_servers.hpp"
#include "support/db_servers.hpp"
#include "support/temp_dir.hpp"

#ifndef KELSTATS_HERD_SLOTS
#error "KELSTATS_HERD_SLOTS must say how many connections the herd servers take"
#endif

namespace kelstats::test {
namespace {

using core::DbKind;
using Clock = std::chrono::steady_clock;

// The herd servers' connection limit, and three runs for each slot.
constexpr int kSlots = KELSTATS_HERD_SLOTS;
constexpr int kRuns = 3 * kSlots;
// A Galera node's limit for the herd: the least that MariaDB takes. To keep three runs to a
// slot the herd then goes through as many nodes as that allows (two of three); the others
// only replicate, and are read to see that they agree.
constexpr int kGaleraNodeSlots = 10;
constexpr int kGaleraRunNodes = kRuns / (3 * kGaleraNodeSlots);

enum class Target { Postgresql, Mysql, Sqlite, Galera };
enum class State { Current, New, Old };

std::string_view target_name(Target t) {
    switch (t) {
        case Target::Postgresql:
            return "Postgresql";
        case Target::Mysql:
            return "Mysql";
        case Target::Sqlite:
            return "Sqlite";
        case Target::Galera:
            return "Galera";
    }
    return "";
}

std::string_view state_name(State s) {
    switch (s) {
        case State::Current:
            return "current";
        case State::New:
            return "new";
        case State::Old:
            return "old";
    }
    return "";
}

// For gtest's messages.
void PrintTo(Target t, std::ostream* os) {
    *os << target_name(t);
}

DbKind kind_of(Target t) {
    switch (t) {
        case Target::Postgresql:
            return DbKind::Postgresql;
        case Target::Mysql:
        case Target::Galera:
            return DbKind::Mysql;
        case Target::Sqlite:
            return DbKind::Sqlite;
    }
    return DbKind::Sqlite;
}

// The Galera nodes' connection limit lowered for one test, and put back by the destructor.
// The cluster is shared: the herd runs alone (RUN_SERIAL), so no other test meets the lowered
// limit.
class GaleraConnectionLimit {
  public:
    GaleraConnectionLimit(int nodes, int per_node) {
        try {
            for (int n = 1; n <= nodes; ++n) {
                saved_.push_back(galera_query(n, "", "SELECT @@GLOBAL.max_connections;"));
                galera_query(n, "", fmt::format("SET GLOBAL max_connections = {};", per_node));
            }
        } catch (...) {
            restore();
            throw;
        }
    }
    GaleraConnectionLimit(const GaleraConnectionLimit&) = delete;
    GaleraConnectionLimit& operator=(const GaleraConnectionLimit&) = delete;
    ~GaleraConnectionLimit() { restore(); }

  private:
    void restore() {
        for (std::size_t i = 0; i < saved_.size(); ++i) {
            const int n = static_cast<int>(i) + 1;
            try {
                galera_query(n, "", fmt::format("SET GLOBAL max_connections = {};", saved_[i]));
            } catch (const std::exception& e) {
                ADD_FAILURE() << "cannot restore the connection limit of Galera node " << n << ": "
                              << e.what();
            }
        }
    }

    std::vector<std::string> saved_;  // as the server printed it, line feed and all
};

// The one database a herd shares, and how each run is pointed at it: a database on the herd
// server of the kind, a SQLite file that every sandbox sees as its own /var/kel/kelstats2.db,
// or a database on the Galera cluster with the runs spread over kGaleraRunNodes of its nodes.
class SharedDatabase {
  public:
    explicit SharedDatabase(Target target) : target_(target) {
        switch (target) {
            case Target::Postgresql:
            case Target::Mysql:
                server_.emplace(kind_of(target), herd_servers());
                break;
            case Target::Galera:
                galera_.emplace();
                limit_.emplace(galera_->nodes(), kGaleraNodeSlots);
                break;
            case Target::Sqlite:
                break;
        }
    }

    DbKind kind() const { return kind_of(target_); }

    void point(Sandbox& s, std::size_t run) const {
        switch (target_) {
            case Target::Postgresql:
            case Target::Mysql:
                s.write_config(config_text(server_->config()));
                break;
            case Target::Galera:
                s.write_config(
                    config_text(galera_->config_for_node(static_cast<int>(run) % run_nodes() + 1)));
                break;
            case Target::Sqlite:
                s.write_config("db_type=sqlite\n");
                s.bind(sqlite_dir_.path(), "/var/kel");
                break;
        }
    }

    // Read on Galera through the last node, which no run used, after it has applied all that
    // the cluster committed.
    std::string query(std::string_view sql) const {
        switch (target_) {
            case Target::Postgresql:
            case Target::Mysql:
                return server_->admin_query(sql);
            case Target::Galera:
                return galera_->admin_query(galera_->nodes(), sql);
            case Target::Sqlite:
                return sqlite_query(sqlite_dir_ / "kelstats2.db", sql);
        }
        return "";
    }

    // The connection slots of the server, or of the cluster's nodes that the runs use
    // together, as they say; nullopt for SQLite.
    std::optional<int> connection_slots() const {
        if (galera_) {
            int slots = 0;
            for (int n = 1; n <= run_nodes(); ++n) {
                slots += std::stoi(galera_->admin_query(n, "SELECT @@GLOBAL.max_connections;"));
            }
            return slots;
        }
        if (server_) {
            return std::stoi(query(kind() == DbKind::Postgresql
                                       ? "SHOW max_connections;"
                                       : "SELECT @@GLOBAL.max_connections;"));
        }
        return std::nullopt;
    }

    int galera_nodes() const { return galera_ ? galera_->nodes() : 0; }
    int run_nodes() const { return std::min(kGaleraRunNodes, galera_->nodes()); }
    std::string galera_query_on(int node, std::string_view sql) const {
        return galera_->admin_query(node, sql);
    }

  private:
    static std::string config_text(const core::Config& config) {
        return fmt::format("db_type={}\nconnect_string={}\n", db_type_text(config.db_type),
                           config.connect_string);
    }

    Target target_;
    TempDir sqlite_dir_;
    std::optional<TestDatabase> server_;
    std::optional<GaleraDatabase> galera_;
    std::optional<GaleraConnectionLimit> limit_;
};

bool says(const RunResult& r, std::string_view text) {
    return r.out.find(text) != std::string::npos;
}

// The last line of a failed run's error report: the innermost cause.
std::string innermost_cause(const RunResult& r) {
    const std::string text = r.err.empty() ? r.out : r.err;
    std::string last;
    for (const std::string& line : split_lines(text)) {
        if (const std::size_t start = line.find_first_not_of(' '); start != std::string::npos) {
            last = line.substr(start);
        }
    }
    return last.empty() ? fmt::format("(status {}, nothing printed)", r.status) : last;
}

// For the record: how many runs failed, and with what, and how many waited for another.
void print_herd(std::string_view where, std::optional<int> slots,
                const std::vector<RunResult>& runs, std::chrono::milliseconds took) {
    std::map<std::string, int> causes;
    int failed = 0;
    int waited = 0;
    for (const RunResult& r : runs) {
        if (r.status != 0) {
            ++failed;
            ++causes[fmt::format("status {}: {}", r.status, innermost_cause(r))];
        }
        waited += says(r, "Waiting for another run of kel-create-db") ? 1 : 0;
    }
    fmt::print("{}: {} runs{} in {} ms; {} failed, {} waited for another\n", where, runs.size(),
               slots ? fmt::format(" against {} connection slots", *slots) : "", took.count(),
               failed, waited);
    for (const auto& [cause, count] : causes) {
        fmt::print("  {} x {}\n", count, cause);
    }
}

class Herd : public ::testing::TestWithParam<Target> {
  protected:
    void SetUp() override {
        KELSTATS_REQUIRE_AVAILABLE(unless_root("needs root for private mount namespaces"));
        switch (GetParam()) {
            case Target::Postgresql:
            case Target::Mysql:
                KELSTATS_REQUIRE_HERD_SERVER(kind_of(GetParam()));
                break;
            case Target::Galera:
                KELSTATS_REQUIRE_CLUSTERS();
                break;
            case Target::Sqlite:
                break;
        }
    }

    void herd(State state) {
        const Target target = GetParam();
        const DbKind kind = kind_of(target);
        const bool old = state == State::Old;
        SharedDatabase database(target);
        // Against a roomy server the herd would show nothing.
        const std::optional<int> slots = database.connection_slots();
        if (slots) {
            ASSERT_GE(kRuns, 3 * *slots) << "the server has more slots than the herd is sized for";
        }
        std::vector<Sandbox> fleet(kRuns);
        for (std::size_t i = 0; i < fleet.size(); ++i) {
            database.point(fleet[i], i);
        }
        if (old) {
            database.query(old_database_sql(
                kind, {kRaceOldDatabase.rows, kRaceOldDatabase.users, target == Target::Galera}));
            for (Sandbox& s : fleet) {
                s.expect_warnings({kUser0HasNoUid});
            }
        }
        if (state == State::Current) {
            const RunResult built = fleet.front().run({});
            ASSERT_EQ(built.status, 0) << built.out << built.err;
        }

        const auto started = Clock::now();
        const std::vector<RunResult> runs = run_at_once(fleet);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        print_herd(fmt::format("{} {} database", target_name(target), state_name(state)), slots,
                   runs, took);

        RaceTally tally;
        check_race_round(
            kind, 0, old, runs, took, fleet.front(),
            [&](std::string_view sql) { return database.query(sql); }, tally);
        if (state == State::Current) {
            // Nothing to do: no run took the lock, so none waited for it.
            EXPECT_EQ(tally.waited, 0) << "runs on a current database waited for another";
        }
        for (int node = 1; node < database.galera_nodes(); ++node) {
            EXPECT_EQ(database.galera_query_on(node, "SELECT version_num FROM alembic_version;"),
                      database.query("SELECT version_num FROM alembic_version;"))
                << "node " << node;
            if (old) {
                EXPECT_EQ(
                    database.galera_query_on(
                        node, "SELECT COUNT(*), COUNT(DISTINCT ts) FROM kel_stats2_history_gov;"),
                    fmt::format("{0}\t{0}\n", kRaceOldDatabase.copyable()))
                    << "node " << node;
            }
        }
    }
};

TEST_P(Herd, OnACurrentDatabaseEveryRunSucceedsAndNoneWaitsForALock) {
    herd(State::Current);
}

TEST_P(Herd, OnANewDatabaseEveryRunSucceedsAndItIsBuiltOnce) {
    herd(State::New);
}

TEST_P(Herd, OnAnOldDatabaseEveryRunSucceedsAndEveryGovernorRowIsConvertedOnce) {
    herd(State::Old);
}

// The Galera cases need the cluster fixture rather than the herd servers; tests/CMakeLists.txt
// tells them apart by the instantiation's name.
INSTANTIATE_TEST_SUITE_P(Servers, Herd,
                         ::testing::Values(Target::Postgresql, Target::Mysql, Target::Sqlite),
                         [](const auto& info) { return std::string(target_name(info.param)); });
INSTANTIATE_TEST_SUITE_P(Cluster, Herd, ::testing::Values(Target::Galera),
                         [](const auto& info) { return std::string(target_name(info.param)); });

}  // namespace
}  // namespace kelstats::test
