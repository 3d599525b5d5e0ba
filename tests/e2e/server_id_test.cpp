// --update-serverid-auto and --update-serverid-prompt as an operator meets them, on each back
// end: what is printed and asked, the rows of the statistics tables and the configuration file
// afterwards, and what is left when the file cannot be rewritten. Every run happens inside a
// Sandbox; the database is read with the back end's own command-line client.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.hpp"
#include "e2e/sandbox.hpp"
#include "support/db_servers.hpp"
#include "support/temp_dir.hpp"

namespace kelstats::test {
namespace {

namespace fs = std::filesystem;
using core::DbKind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;
// Table name to the server_id of each of its rows, sorted.
using ServerIds = std::map<std::string, Lines>;

constexpr std::string_view kPlaceholder = "localhost";
// Rows recorded under some other server's identifier, which no flow may touch.
constexpr std::string_view kOtherId = "srv-other";

constexpr std::string_view kStatsTables[] = {
    "kel_stats2_history",  "kel_stats2_history_x60", "kel_stats2_history_gov",
    "kel_stats2_incident", "kel_stats2_servers",     "kel_stats2_user",
};
constexpr std::string_view kBurstingEvents = "kel_stats2_bursting_events";

constexpr std::string_view kComplete = "INFO Database setup complete.";
constexpr std::string_view kNotLocalhost = "Error: Server ID cannot be 'localhost'\n";
constexpr std::string_view kTooLong = "Error: Server ID length should be less than 255\n";

const std::regex kGeneratedId("[0-9a-f]{8}-[0-9a-f]");

// The identifier the automatic flow printed on a line of its own, or "" when there is none.
std::string printed_id(const Lines& entries) {
    for (const std::string& entry : entries) {
        if (entry.starts_with("?? ") && std::regex_match(entry.substr(3), kGeneratedId)) {
            return entry.substr(3);
        }
    }
    return "";
}

struct Prompted {
    std::optional<std::string> suggestion;  // nullopt when output does not start with a prompt
    std::string rest;                       // what was printed after the prompt
};

// The prompt has no line feed of its own, so whatever is logged next shares its line.
Prompted split_prompt(const std::string& out) {
    constexpr std::string_view head = "Enter new server ID ['";
    constexpr std::string_view tail = "']: ";
    if (!out.starts_with(head)) {
        return {std::nullopt, out};
    }
    const std::size_t end = out.find(tail, head.size());
    if (end == std::string::npos) {
        return {std::nullopt, out};
    }
    return {out.substr(head.size(), end - head.size()), out.substr(end + tail.size())};
}

std::string updated_record(std::string_view old_id, std::string_view new_id) {
    return fmt::format("INFO Server ID updated old=\"{}\" new=\"{}\"", old_id, new_id);
}

// What the six statistics tables hold once their rows of `from` have moved to `to`; the
// bursting events keep theirs.
ServerIds moved(ServerIds ids, std::string_view from, std::string_view to) {
    for (const std::string_view table : kStatsTables) {
        Lines& column = ids[std::string(table)];
        std::replace(column.begin(), column.end(), std::string(from), std::string(to));
        std::sort(column.begin(), column.end());
    }
    return ids;
}

std::string mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return fmt::format("(stat failed: {})", std::strerror(errno));
    }
    return fmt::format("{:04o}", st.st_mode & 07777);
}

// The configuration file as far as an operator or another program can tell.
struct FileState {
    std::string bytes;
    std::string mode;
    ino_t inode = 0;
    std::int64_t mtime_ns = 0;
};

FileState file_state(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw std::runtime_error("cannot stat " + path.string());
    }
    return {read_file(path), mode_of(path), st.st_ino,
            std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Neither replaced nor written to.
void expect_untouched(const FileState& after, const FileState& before) {
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.mtime_ns, before.mtime_ns);
}

Lines entries(const fs::path& dir) {
    Lines names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// One sandboxed installation with its own database of `kind`, built by a default run and
// holding rows of the current identifier and of another one in every table that has a
// server_id column.
class Installation {
  public:
    explicit Installation(DbKind kind) : kind_(kind) {
        if (kind != DbKind::Sqlite) {
            database_.emplace(kind);
        }
    }

    // `current` is the server_id written in the configuration file, nullopt for no line at
    // all (the rows then carry the default, "localhost").
    ::testing::AssertionResult prepare(std::optional<std::string> current) {
        current_line_ =
            current ? std::optional(fmt::format(" server_id =  {}", *current)) : std::nullopt;
        sandbox_.write_config(config_text(current_line_));
        fs::permissions(sandbox_.config_path(), fs::perms(0640));
        const RunResult built = sandbox_.run({});
        if (built.status != 0) {
            return ::testing::AssertionFailure()
                   << "default run exited " << built.status << ": " << built.err;
        }
        fill(current.value_or(std::string(kPlaceholder)), 2);
        fill(kOtherId, 1);
        return ::testing::AssertionSuccess();
    }

    // The configuration with `server_id_line` among lines that must survive any rewrite as
    // they are: comments (one of them a commented-out server_id), a section header, odd
    // spacing and a last line without a line feed.
    std::string config_text(const std::optional<std::string>& server_id_line) const {
        std::string text =
            "# Statistics service settings, shared by all of its programs\n"
            "[kelstats]\n";
        if (database_) {
            text += fmt::format("db_type = {}\nconnect_string={}\n", db_type_text(kind_),
                                database_->config().connect_string);
        } else {
            text += "db_type=sqlite\n";
        }
        text +=
            "  keep_history_days =   45  \n"
            "#server_id=commented-out\n"
            "\n";
        if (server_id_line) {
            text += *server_id_line + "\n";
        }
        text +=
            "interval\t=\t5\n"
            "; server_id = also-commented\n"
            "collect_usernames= yes";
        return text;
    }

    // The file as it should be once the identifier is `new_id`.
    std::string config_with(std::string_view new_id) const {
        const std::string line = fmt::format("server_id={}", new_id);
        return current_line_ ? config_text(line) : config_text(std::nullopt) + "\n" + line + "\n";
    }

    RunResult run(const Args& args, RunOptions opts = {}) const {
        return sandbox_.run(args, std::move(opts));
    }

    Sandbox& sandbox() { return sandbox_; }
    FileState config_state() const { return file_state(sandbox_.config_path()); }
    Lines sysconfig_entries() const { return entries(sandbox_.sysconfig_dir()); }

    // Runs `sql` through the back end's client, outside the tool.
    std::string query(std::string_view sql) const {
        if (database_) {
            return database_->admin_query(sql);
        }
        const std::string file = (sandbox_.var_kel_dir() / "kelstats2.db").string();
        // The tool may hold the write lock for a moment while this reads.
        const ProgramResult r = run_program(
            {"sqlite3", "-batch", "-bail", "-init", "/dev/null", "-list", "-separator", "\t", file},
            {"PATH=/usr/bin:/bin"}, fmt::format(".timeout 5000\n{}", sql));
        if (r.status != 0) {
            throw std::runtime_error(fmt::format("sqlite3 failed on \"{}\": {}", sql, r.err));
        }
        return r.out;
    }

    ServerIds server_ids() const {
        std::string sql;
        for (const std::string_view table : kStatsTables) {
            sql += fmt::format("SELECT '{0}', server_id FROM {0} UNION ALL ", table);
        }
        sql += fmt::format("SELECT '{0}', server_id FROM {0};", kBurstingEvents);
        ServerIds ids;
        for (const std::string& row : split_lines(query(sql))) {
            const std::size_t tab = row.find('\t');
            ids[row.substr(0, tab)].push_back(tab == std::string::npos ? "" : row.substr(tab + 1));
        }
        for (auto& [table, column] : ids) {
            std::sort(column.begin(), column.end());
        }
        return ids;
    }

  private:
    // `rows` rows of `id` in each table with a server_id column; one server record per id.
    void fill(std::string_view id, int rows) const {
        std::string sql = fmt::format(
            "INSERT INTO kel_stats2_servers (server_id, kel_version) VALUES ('{}', 3);\n", id);
        for (int i = 1; i <= rows; ++i) {
            const int t = 1700000000 + 60 * i;
            const int uid = 1000 + i;
            sql += fmt::format(
                "INSERT INTO kel_stats2_history (id, created, server_id, cpu) "
                "VALUES ({0}, {1}, '{2}', 5);\n"
                "INSERT INTO kel_stats2_history_x60 (id, created, server_id, cpu) "
                "VALUES ({0}, {1}, '{2}', 5.5);\n"
                "INSERT INTO kel_stats2_history_gov (ts, uid, server_id, sum_cpu) "
                "VALUES ({1}, {3}, '{2}', 1.5);\n"
                "INSERT INTO kel_stats2_incident (uid, server_id, incident_start_time) "
                "VALUES ({3}, '{2}', {1});\n"
                "INSERT INTO kel_stats2_user (uid, server_id, user_name) "
                "VALUES ({3}, '{2}', 'user{0}');\n"
                "INSERT INTO kel_stats2_bursting_events (server_id, kel_id, timestamp, "
                "event_type) VALUES ('{2}', {3}, {1}, 1);\n",
                i, t, id, uid);
        }
        query(sql);
    }

    DbKind kind_;
    Sandbox sandbox_;
    std::optional<TestDatabase> database_;
    std::optional<std::string> current_line_;
};

class ServerId : public ::testing::TestWithParam<DbKind> {
  protected:
    void SetUp() override {
        KELSTATS_REQUIRE_AVAILABLE(unless_root("needs root for private mount namespaces"));
        KELSTATS_REQUIRE_SERVER(GetParam());
    }
};

// --- --update-serverid-auto ----------------------------------------------------------------

TEST_P(ServerId, AutomaticReplacesThePlaceholderEverywhere) {
    for (const bool with_line : {true, false}) {
        SCOPED_TRACE(with_line ? "server_id=localhost" : "no server_id line");
        Installation inst(GetParam());
        ASSERT_TRUE(
            inst.prepare(with_line ? std::optional<std::string>(kPlaceholder) : std::nullopt));
        const ServerIds before = inst.server_ids();

        const RunResult r = inst.run({"--update-serverid-auto"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const Lines out = log_entries(r.out);
        const std::string id = printed_id(out);
        ASSERT_NE(id, "") << r.out;
        EXPECT_THAT(out, ElementsAre(fmt::format("INFO Server ID updated automatically "
                                                 "old=\"localhost\" new=\"{}\"",
                                                 id),
                                     "?? " + id, kComplete));

        EXPECT_EQ(inst.server_ids(), moved(before, kPlaceholder, id));
        EXPECT_EQ(read_file(inst.sandbox().config_path()), inst.config_with(id));
        EXPECT_EQ(mode_of(inst.sandbox().config_path()), "0640");
        // The lock file stays for the other programs; no temporary file is left behind.
        EXPECT_THAT(inst.sysconfig_entries(), ElementsAre("kelstats2", "kelstats2.lock"));
        EXPECT_EQ(mode_of(inst.sandbox().sysconfig_dir() / "kelstats2.lock"), "0600");
    }
}

TEST_P(ServerId, AutomaticKeepsARealIdentifier) {
    // The placeholder is matched exactly: in capitals it is somebody's real identifier.
    for (const std::string current : {"srv-1", "LOCALHOST"}) {
        SCOPED_TRACE(current);
        Installation inst(GetParam());
        ASSERT_TRUE(inst.prepare(current));
        const ServerIds before = inst.server_ids();
        const FileState file = inst.config_state();
        const Lines dir = inst.sysconfig_entries();

        const RunResult r = inst.run({"--update-serverid-auto"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_THAT(log_entries(r.out),
                    ElementsAre(fmt::format("INFO Server ID already set, skipping auto-update "
                                            "server_id=\"{}\"",
                                            current),
                                "?? " + current, kComplete));
        EXPECT_EQ(inst.server_ids(), before);
        expect_untouched(inst.config_state(), file);
        EXPECT_EQ(inst.sysconfig_entries(), dir);
    }
}

// --- --update-serverid-prompt --------------------------------------------------------------

TEST_P(ServerId, PromptAppliesTheTypedOrSuggestedIdentifier) {
    const std::string longest(255, 's');
    const struct {
        std::string_view name;
        std::string current;
        std::optional<std::string> input;
        std::optional<std::string> applied;  // nullopt: the suggestion in the prompt
        bool also_auto = false;
    } cases[] = {
        {"empty line", "localhost", "\n", std::nullopt},
        {"no input at all", "localhost", std::nullopt, std::nullopt},
        {"only white space", "localhost", " \t \n", std::nullopt},
        {"surrounded by spaces", "localhost", "  new-id  \n", "new-id"},
        {"placeholder with capitals", "localhost", "LocalHost\n", "LocalHost"},
        {"255 bytes", "localhost", longest + "\n", longest},
        {"from a real identifier", "srv-1", "srv-2\n", "srv-2"},
        // Asked for both flows, the operator gets only the one that asks.
        {"with the automatic flag too", "localhost", "both-1\n", "both-1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installation inst(GetParam());
        ASSERT_TRUE(inst.prepare(c.current));
        const ServerIds before = inst.server_ids();

        Args args = {"--update-serverid-prompt"};
        if (c.also_auto) {
            args.insert(args.begin(), "--update-serverid-auto");
        }
        const RunResult r = inst.run(args, {.stdin_text = c.input});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const Prompted p = split_prompt(r.out);
        ASSERT_TRUE(p.suggestion) << r.out;
        EXPECT_TRUE(std::regex_match(*p.suggestion, kGeneratedId)) << *p.suggestion;
        const std::string applied = c.applied.value_or(*p.suggestion);
        EXPECT_THAT(log_entries(p.rest),
                    ElementsAre(updated_record(c.current, applied), kComplete));

        EXPECT_EQ(inst.server_ids(), moved(before, c.current, applied));
        EXPECT_EQ(read_file(inst.sandbox().config_path()), inst.config_with(applied));
        EXPECT_EQ(mode_of(inst.sandbox().config_path()), "0640");
        EXPECT_THAT(inst.sysconfig_entries(), ElementsAre("kelstats2", "kelstats2.lock"));
    }
}

TEST_P(ServerId, PromptAnswersThatChangeNothing) {
    std::string three_byte_chars;
    for (int i = 0; i < 100; ++i) {
        three_byte_chars += "\xe2\x82\xac";  // the euro sign
    }
    const struct {
        std::string_view name;
        std::string current;
        std::string input;
        int status;
        std::string_view err;
        Lines log;
    } cases[] = {
        {"placeholder", "srv-1", "localhost\n", 1, kNotLocalhost, {}},
        {"placeholder among spaces", "srv-1", "  localhost \n", 1, kNotLocalhost, {}},
        // Refused as the placeholder even where it is already the current identifier.
        {"placeholder again", "localhost", "localhost\n", 1, kNotLocalhost, {}},
        {"256 bytes", "localhost", std::string(256, 's') + "\n", 1, kTooLong, {}},
        {"100 three-byte characters", "localhost", three_byte_chars + "\n", 1, kTooLong, {}},
        {"current identifier",
         "srv-1",
         "srv-1\n",
         0,
         "",
         {"INFO Server ID is already set to 'srv-1'", std::string(kComplete)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installation inst(GetParam());
        ASSERT_TRUE(inst.prepare(c.current));
        const ServerIds before = inst.server_ids();
        const FileState file = inst.config_state();
        const Lines dir = inst.sysconfig_entries();

        const RunResult r = inst.run({"--update-serverid-prompt"}, {.stdin_text = c.input});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        const Prompted p = split_prompt(r.out);
        ASSERT_TRUE(p.suggestion) << r.out;
        EXPECT_THAT(log_entries(p.rest), ElementsAreArray(c.log));

        EXPECT_EQ(inst.server_ids(), before);
        expect_untouched(inst.config_state(), file);
        EXPECT_EQ(inst.sysconfig_entries(), dir);
    }
}

// --- A configuration file that cannot be rewritten -----------------------------------------

TEST_P(ServerId, UnwritableConfigDirectoryPutsTheDatabaseBack) {
    Installation inst(GetParam());
    ASSERT_TRUE(inst.prepare(std::string(kPlaceholder)));
    const ServerIds before = inst.server_ids();
    const FileState file = inst.config_state();
    inst.sandbox().set_read_only("/etc/sysconfig", true);

    const RunResult r = inst.run({"--update-serverid-auto"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fmt::format("Error: Failed to write server_id to config file\n\n"
                                 "Caused by:\n"
                                 "    0: Failed to open lock file /etc/sysconfig/kelstats2.lock\n"
                                 "    1: {} (os error {})\n",
                                 std::strerror(EROFS), EROFS));
    // Nothing was changed, so no identifier is announced.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(inst.server_ids(), before);
    expect_untouched(inst.config_state(), file);
    EXPECT_THAT(inst.sysconfig_entries(), ElementsAre("kelstats2"));
}

INSTANTIATE_TEST_SUITE_P(BackEnds, ServerId, ::testing::ValuesIn(core::ALL_DB_KINDS),
                         [](const auto& info) {
                             return std::string(core::db_kind_name(info.param));
                         });

// The lock wait takes its full five seconds, so it runs on one back end only; the rollback
// itself is exercised on all three above.
TEST(ServerIdLock, LockHeldElsewhereMovesTheDatabaseAndBack) {
    KELSTATS_REQUIRE_AVAILABLE(unless_root("needs root for private mount namespaces"));
    Installation inst(DbKind::Sqlite);
    ASSERT_TRUE(inst.prepare(std::string(kPlaceholder)));
    const ServerIds before = inst.server_ids();
    const FileState file = inst.config_state();

    // The namespace sees the same file through its bind, so this lock is the one it waits on.
    const fs::path lock_path = inst.sandbox().sysconfig_dir() / "kelstats2.lock";
    const core::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(lock) << std::strerror(errno);
    ASSERT_EQ(::fchmod(lock.get(), 0644), 0);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0) << std::strerror(errno);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    std::future<RunResult> running =
        std::async(std::launch::async, [&inst] { return inst.run({"--update-serverid-auto"}); });
    // While the tool waits for the lock, the rows must already carry the new identifier.
    std::string seen;
    while (running.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        const ServerIds now = inst.server_ids();
        for (const std::string& id : now.at("kel_stats2_history")) {
            if (id != kPlaceholder && id != kOtherId) {
                seen = id;
            }
        }
    }
    const RunResult r = running.get();
    const auto elapsed = Clock::now() - start;

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: Failed to write server_id to config file\n\nCaused by:\n"
              "    Failed to acquire lock on /etc/sysconfig/kelstats2.lock within 5s: it is held "
              "by another process\n");
    EXPECT_EQ(r.out, "");
    EXPECT_GE(elapsed, std::chrono::milliseconds(4500));
    EXPECT_LT(elapsed, std::chrono::seconds(15));
    EXPECT_TRUE(std::regex_match(seen, kGeneratedId)) << "seen in the database: \"" << seen << "\"";

    EXPECT_EQ(inst.server_ids(), before);
    expect_untouched(inst.config_state(), file);
    EXPECT_THAT(inst.sysconfig_entries(), ElementsAre("kelstats2", "kelstats2.lock"));
    // A lock file found with wider bits is tightened even when the lock cannot be had.
    EXPECT_EQ(mode_of(lock_path), "0600");
}

}  // namespace
}  // namespace kelstats::test
