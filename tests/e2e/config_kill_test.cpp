// kel-create-db --update-serverid-auto killed with SIGKILL at random moments, many times
// over, as a power cut or the OOM killer would end it: the configuration file must always be
// either the old text or the complete new one, and the database must never be behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/fault_support.hpp"
#include "e2e/sandbox.hpp"
#include "support/db_servers.hpp"
#include "support/temp_dir.hpp"

namespace kelstats::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

// The parity of the iteration picks the kill window, so 200 gives 100 kills timed from the start
// and 100 timed from the identifier flow. The check on `killed` near the end is tied to this
// number as well.
constexpr int kIterations = 200;

// The server_id line sits between lines the rewrite must keep byte for byte.
constexpr std::string_view kHead = "# statistics\ndb_type=sqlite\n  keep_history_days = 45\n";
constexpr std::string_view kTail = "interval=5\ncollect_usernames=yes\n";
// Serves both as the text written before a run and as the text compared byte for byte after it, so
// a change to `kHead` or `kTail` reaches both sides.
const std::string kOldConfig = fmt::format("{}server_id=localhost\n{}", kHead, kTail);
// Eight lower-case hex digits, a dash and one more digit, ten characters in all, as in 0123abcd-e.
// It is used with regex_match, so nothing may stand before or after them.
const std::regex kGeneratedId("[0-9a-f]{8}-[0-9a-f]");

// DISTINCT over the six tables gives one row when they agree on the identifier. Two rows mean that
// some tables were moved and others not; the order is fixed so that a fault message lists them the
// same way each time.
constexpr std::string_view kServerIds =
    "SELECT DISTINCT server_id FROM (SELECT server_id FROM kel_stats2_history "
    "UNION ALL SELECT server_id FROM kel_stats2_history_x60 "
    "UNION ALL SELECT server_id FROM kel_stats2_history_gov "
    "UNION ALL SELECT server_id FROM kel_stats2_incident "
    "UNION ALL SELECT server_id FROM kel_stats2_servers "
    "UNION ALL SELECT server_id FROM kel_stats2_user) ORDER BY 1;";

// The identifier of a complete new file, or nothing when `text` is not one.
std::optional<std::string> new_id_in(std::string_view text) {
    // The 11 below is the ten characters of an identifier and its line feed. The old text fails on
    // size, since "localhost" and its line feed make 10; a file cut short inside the tail fails
    // `ends_with`. The size is compared before `text[head.size() + 10]` is read, which keeps that
    // index in range.
    const std::string head = fmt::format("{}server_id=", kHead);
    if (!text.starts_with(head) || !text.ends_with(kTail) ||
        text.size() != head.size() + 11 + kTail.size() || text[head.size() + 10] != '\n') {
        return std::nullopt;
    }
    std::string id(text.substr(head.size(), 10));
    // Length and line feed alone would let any ten characters through, so the shape of the
    // identifier is checked too.
    if (!std::regex_match(id, kGeneratedId)) {
        return std::nullopt;
    }
    return id;
}

// Names go into a set so that the caller can merge the findings of many iterations and still count
// a file that stays around once.
std::set<std::string> temporary_files(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".kelstats2.tmp")) {
            names.insert(name);
        }
    }
    return names;
}

// A last line without a line feed is kept: `lf` is then npos and substr stops at the end of the
// text. Empty text gives no lines, so a query without rows shows up as zero identifiers, which the
// kill loop reports as a fault.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t lf = text.find('\n', start);
        lines.push_back(text.substr(start, lf - start));
        start = lf == std::string::npos ? text.size() : lf + 1;
    }
    return lines;
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. A file that cannot
// be examined gives 0, which never equals the expected 0644, so a missing configuration file is
// reported as well.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Three undisturbed runs are timed first, then runs are killed at delays drawn from those times.
// After each kill the file, its mode, the identifiers in the database and the temporary files are
// inspected, and a last run goes to its end. Each run must start from the old file and the
// pristine database, or its result could not be told from that of an earlier one.
TEST(ConfigKill, KilledAnywhereTheFileIsOldOrCompleteAndTheDatabaseNeverBehind) {
    KELSTATS_REQUIRE_AVAILABLE(unless_root("needs root for private mount namespaces"));
    Sandbox sandbox;
    sandbox.write_config(kOldConfig);
    const fs::path config = sandbox.config_path();
    const fs::path db = sandbox.var_kel_dir() / "kelstats2.db";
    // This run creates the tables that the rows below go into.
    ASSERT_EQ(sandbox.run({}).status, 0);
    // One row under the old identifier in each table that `kServerIds` reads, so that a move that
    // skips a table leaves "localhost" visible beside the new identifier.
    sqlite_query(db,
                 "INSERT INTO kel_stats2_history (id, created, server_id) "
                 "VALUES (1, 1700000000, 'localhost');"
                 "INSERT INTO kel_stats2_history_x60 (id, created, server_id) "
                 "VALUES (1, 1700000000, 'localhost');"
                 "INSERT INTO kel_stats2_history_gov (ts, uid, server_id) "
                 "VALUES (1700000000, 1001, 'localhost');"
                 "INSERT INTO kel_stats2_incident (uid, server_id, incident_start_time) "
                 "VALUES (1001, 'localhost', 1700000000);"
                 "INSERT INTO kel_stats2_servers (server_id) VALUES ('localhost');"
                 "INSERT INTO kel_stats2_user (uid, server_id, user_name) "
                 "VALUES (1001, 'localhost', 'alice');");
    TempDir keep;
    const fs::path pristine = keep / "kelstats2.db";
    fs::copy_file(db, pristine);
    // The journal goes before the database is copied back: SQLite would take one left by a killed
    // run for the journal of the fresh copy and roll it back into that. Removing a journal that
    // does not exist is no error.
    const auto restore = [&] {
        sandbox.write_config(kOldConfig);
        fs::remove(fs::path(db.string() + "-journal"));
        fs::copy_file(pristine, db, fs::copy_options::overwrite_existing);
    };

    // The schema work ends with a debug record; the identifier flow, and in it the rewrite,
    // follows it at once. How long a whole run takes, and how long after that record it ends:
    const std::vector<std::string> debug_log = {"KELSTATS_LOG=info,kelstats_db::migrations=debug"};
    // Marks the start of the flow in two places: the timing runs note when it appears, and half
    // the kills count their delay from it. If the wording of the record changes, the ASSERT on
    // `flow_start` ends the test before any kill.
    constexpr std::string_view kFlowStarts = "DEBUG Composite indexes ensured";
    std::vector<std::chrono::microseconds> wholes;
    std::vector<std::chrono::microseconds> flows;
    for (int i = 0; i < 3; ++i) {
        const Clock::time_point start = Clock::now();
        std::optional<Clock::time_point> flow_start;
        const RunResult r =
            sandbox.run({"--update-serverid-auto"},
                        {.env = debug_log, .on_output = [&](std::string_view out) {
                             // Later output may contain the record again; the first sighting is
                             // the one that counts, or the flow would be measured too short.
                             if (!flow_start && out.find(kFlowStarts) != std::string_view::npos) {
                                 flow_start = Clock::now();
                             }
                         }});
        const Clock::time_point end = Clock::now();
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(flow_start) << r.out;
        wholes.push_back(std::chrono::duration_cast<std::chrono::microseconds>(end - start));
        flows.push_back(std::chrono::duration_cast<std::chrono::microseconds>(end - *flow_start));
        restore();
    }
    std::sort(wholes.begin(), wholes.end());
    std::sort(flows.begin(), flows.end());
    // The middle of three sorted times, so one slow run does not stretch the range: 40, 45 and 90
    // ms give 45 ms.
    const std::chrono::microseconds whole = wholes[1];
    const std::chrono::microseconds flow = flows[1];

    // Half the kills anywhere in the run, half in the identifier flow, where the file changes.
    const std::uint64_t seed = std::random_device{}();
    // Shown with any failure below. The seed fixes the random sequence, but the delays also depend
    // on the times just measured, so the same seed need not give the same delays.
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937_64 random(seed);
    // The range reaches a tenth past the median, so that the very end of a run is hit too: a
    // median of 50000 us gives delays from 0 to 55000 us. Some runs therefore finish before their
    // kill, which the loop accepts.
    std::uniform_int_distribution<std::int64_t> anywhere(0, (whole + whole / 10).count());
    std::uniform_int_distribution<std::int64_t> in_flow(0, (flow + flow / 10).count());

    int killed = 0, finished = 0, old_file = 0, new_file = 0, database_ahead = 0;
    std::set<std::string> left_behind;
    // Faults are collected instead of asserted, so that several show up together with their
    // iteration and delay; the loop stops once there are five.
    std::vector<std::string> faults;
    for (int i = 0; i < kIterations && faults.size() < 5; ++i) {
        const bool from_flow = i % 2 == 1;
        const std::chrono::microseconds delay(from_flow ? in_flow(random) : anywhere(random));
        const RunResult r = sandbox.run(
            {"--update-serverid-auto"},
            {.env = debug_log,
             .kill_after = delay,
             .kill_after_output = from_flow ? std::string(kFlowStarts) : std::string()});
        const std::string text = read_file(config);
        const std::optional<std::string> id = new_id_in(text);
        // Opening the database with the client also rolls back a transaction that the kill cut
        // off, so these identifiers are the committed state.
        const std::vector<std::string> ids = lines_of(sqlite_query(db, kServerIds));
        const std::string where = fmt::format("iteration {}, killed {} us after the {}", i,
                                              delay.count(), from_flow ? "flow began" : "start");

        // A run ended by the signal reports 128 + 9 = 137. Status 0 means it was done before the
        // delay ran out; anything else is a failure of the run itself.
        if (r.status == 128 + SIGKILL) {
            ++killed;
        } else if (r.status == 0) {
            ++finished;
        } else {
            faults.push_back(fmt::format("{}: exit {}, stderr {}", where, r.status, r.err));
        }
        if (text == kOldConfig) {
            ++old_file;
        } else if (id) {
            ++new_file;
        } else {
            faults.push_back(
                fmt::format("{}: configuration file is neither old nor new: \"{}\"", where, text));
        }
        if (mode_of(config) != 0644) {
            faults.push_back(fmt::format("{}: mode {:o}", where, mode_of(config)));
        }
        // One transaction moves the rows, before the file is touched.
        if (ids.size() != 1) {
            faults.push_back(fmt::format("{}: rows under {} identifiers: {}", where, ids.size(),
                                         fmt::join(ids, ", ")));
        } else if (id && ids[0] != *id) {
            // The file already names a new identifier that the rows do not carry: the database is
            // behind the file, the state that must not occur.
            faults.push_back(fmt::format("{}: file says {}, database {}", where, *id, ids[0]));
        } else if (!id && ids[0] != "localhost") {
            // The kill fell between the commit and the replacement of the file. This is allowed
            // and counted, provided the rows carry a generated identifier and not some other text.
            EXPECT_TRUE(std::regex_match(ids[0], kGeneratedId)) << where;
            ++database_ahead;
        }
        for (const std::string& name : temporary_files(sandbox.sysconfig_dir())) {
            left_behind.insert(name);
        }
        // When neither the file nor the rows moved, the next run can start from what is there; the
        // query above has already dealt with an unfinished transaction.
        if (text != kOldConfig || ids != std::vector<std::string>{"localhost"}) {
            restore();
        }
    }
    EXPECT_THAT(faults, IsEmpty());
    // Without this, kills that all came too early would pass while the replaced file was never
    // looked at.
    EXPECT_GT(new_file, 0) << "no kill came late enough";
    // At least 101 runs must really have been killed. With delays spread evenly up to 110 % of a
    // run, about ten in eleven are expected to be, so a lower count means the measured times no
    // longer fit the runs.
    EXPECT_GT(killed, kIterations / 2);
    fmt::print(
        "whole run {} us, identifier flow {} us; {} iterations: {} killed, {} ran to the end; "
        "file old {}, new {}; database moved but file old {}; temporary files left by killed "
        "runs {}\n",
        whole.count(), flow.count(), kIterations, killed, finished, old_file, new_file,
        database_ahead, left_behind.size());

    // A run to the end leaves no temporary file: neither its own nor, since it holds the lock,
    // those of killed runs.
    restore();
    const RunResult done = sandbox.run({"--update-serverid-auto"});
    EXPECT_EQ(done.status, 0) << done.err;
    const std::optional<std::string> id = new_id_in(read_file(config));
    // An ASSERT, because the identifier is dereferenced in the lines after it.
    ASSERT_TRUE(id) << read_file(config);
    EXPECT_EQ(lines_of(sqlite_query(db, kServerIds)), std::vector<std::string>{*id});
    EXPECT_THAT(lines_of(done.out), Contains(*id));
    const std::set<std::string> after = temporary_files(sandbox.sysconfig_dir());
    EXPECT_THAT(after, IsEmpty()) << fmt::format("left by killed runs: {}",
                                                 fmt::join(left_behind, ", "));
}

}  // namespace
}  // namespace kelstats::test
