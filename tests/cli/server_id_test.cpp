// The identifier flows against a real SQLite database and real files; the end-to-end tests
// cover the server back ends.
#include "cli/server_id.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <cstdlib>

#include "cli/run.hpp"
#include "core/fd.hpp"
#include "db/migrations/runner.hpp"
#include "support/temp_dir.hpp"

namespace kelstats::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Fixture with a migrated SQLite database, a configuration file and a current identifier that all
// start at "localhost". The second server, "other", is there to show that a change touches just
// the current one. Member order matters: files is built from dir, and engine is released before
// dir is destroyed.
class ServerIdFlow : public ::testing::Test {
  protected:
    void SetUp() override {
        core::Config config;
        config.sqlite_db_path = (dir / "kelstats2.db").string();
        auto opened = db::Engine::connect(config);
        ASSERT_TRUE(opened);
        engine = *opened;
        ASSERT_TRUE(db::migrations::run_migrations(*engine, dir / "missing-config"));
        test::write_file(files.config, "a=1\nserver_id=localhost\n");
        // Both tables carry the identifier, so a move has to change the user rows along with the
        // server row.
        for (const char* id : {"localhost", "other"}) {
            exec(std::string("INSERT INTO kel_stats2_servers (server_id) VALUES ('") + id + "')");
            exec(std::string(
                     "INSERT INTO kel_stats2_user (uid, server_id, user_name) VALUES (1, '") +
                 id + "', 'u')");
        }
        current.server_id = "localhost";
    }

    // A failed ASSERT returns from this helper alone; the calling test goes on with the failure
    // recorded.
    void exec(const std::string& sql) { ASSERT_TRUE(engine->execute(sql)) << sql; }

    // The identifiers stored in the servers table, sorted.
    std::vector<std::string> stored() {
        auto rows =
            engine->fetch_rows("SELECT server_id FROM kel_stats2_servers ORDER BY server_id");
        std::vector<std::string> ids;
        for (const auto& row : rows.value()) {
            // With one column selected, the first pair of a row holds the identifier as its second
            // member.
            ids.push_back(row.front().second);
        }
        return ids;
    }

    std::string output() {
        // Switching a stdio stream from writing to reading needs a reposition. The rewind also
        // makes a repeated call return the whole text again.
        std::fflush(out);
        std::rewind(out);
        std::string text;
        // c is an int so that EOF stays distinct from a 0xFF byte.
        for (int c; (c = std::fgetc(out)) != EOF;) {
            text.push_back(static_cast<char>(c));
        }
        return text;
    }

    // A pipe holding `text`, then closed, as standard input.
    core::Fd input(std::string_view text) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        // The write happens before anything reads, so the text must fit in the pipe's buffer; the
        // longest used here is 257 bytes.
        EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fds[1]);
        // The returned Fd owns the read end, so callers must keep it alive while a flow reads from
        // its get().
        return core::Fd(fds[0]);
    }

    test::TempDir dir;
    IdentityFiles files{dir / "kelstats2", dir / "kelstats2.lock", "/dev/urandom"};
    std::shared_ptr<db::Engine> engine;
    core::Config current;
    std::FILE* out = std::tmpfile();
};

TEST_F(ServerIdFlow, GeneratedIdentifiersLookLikeTheStartOfAUuid) {
    const std::string a = generate_server_id(files).value();
    // Eight digits, a hyphen and one digit make 10 characters, the length that later tests cut out
    // of the output.
    EXPECT_THAT(a, MatchesRegex("[0-9a-f]{8}-[0-9a-f]"));
    // Nine hexadecimal digits allow about 68.7 billion values, so two draws matching by chance is
    // not a practical concern.
    EXPECT_NE(a, generate_server_id(files));
}

TEST_F(ServerIdFlow, NoRandomnessStopsTheProcess) {
    // An empty file opens normally but ends before giving a byte, and that short read is reported
    // as an input/output error.
    test::write_file(dir / "empty", "");
    IdentityFiles broken = files;
    broken.urandom = dir / "empty";
    // As the binary ends a run that yields this error.
    const auto run = [&] { return generate_server_id(broken).map([](auto&&) { return 0; }); };
    // EXPECT_EXIT runs the statement in a child process and matches the pattern against its
    // standard error, so the exit does not end the test run.
    EXPECT_EXIT(std::exit(exit_status(run())), ::testing::ExitedWithCode(1),
                "^Failed to read /dev/urandom: ");

    // Both flows stop before anything is asked, printed or changed.
    core::Fd in = input("typed\n");
    auto automatic = update_server_id_automatic(*engine, current, broken, out);
    auto interactive = update_server_id_interactive(*engine, current, broken, in.get(), out);
    // The typed line was available to the interactive flow, so the unchanged state checked below
    // shows that the random source is read before the answer is used.
    for (const auto* r : {&automatic, &interactive}) {
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().report(),
                  "Failed to read /dev/urandom: Input/output error (os error 5)\n");
    }
    EXPECT_EQ(output(), "");
    EXPECT_EQ(stored(), (std::vector<std::string>{"localhost", "other"}));
    EXPECT_EQ(test::read_file(files.config), "a=1\nserver_id=localhost\n");
}

TEST_F(ServerIdFlow, AutomaticReplacesOnlyThePlaceholder) {
    ASSERT_TRUE(update_server_id_automatic(*engine, current, files, out));
    const std::string printed = output();
    ASSERT_THAT(printed, MatchesRegex("[0-9a-f]{8}-[0-9a-f]\n"));
    // Takes the 10 characters of the identifier and leaves out the line feed.
    const std::string id = printed.substr(0, 10);
    EXPECT_EQ(stored(), (std::vector<std::string>{id, "other"}));
    EXPECT_EQ(test::read_file(files.config), "a=1\nserver_id=" + id + "\n");

    // "other" is not the placeholder, so this run prints the current identifier and leaves the
    // file with the one from the first run.
    current.server_id = "other";
    std::FILE* second = std::tmpfile();
    ASSERT_TRUE(update_server_id_automatic(*engine, current, files, second));
    // output() reads the member stream, so the second stream is swapped in to be examined by
    // itself.
    std::swap(out, second);
    EXPECT_EQ(output(), "other\n");
    EXPECT_EQ(test::read_file(files.config), "a=1\nserver_id=" + id + "\n");
}

TEST_F(ServerIdFlow, InteractiveAppliesWhatIsTyped) {
    // The answer is the first line with its outer blanks removed: "  srv 7  " becomes "srv 7",
    // inner space kept. The second line has no effect.
    core::Fd in = input("  srv 7  \nignored\n");
    ASSERT_TRUE(update_server_id_interactive(*engine, current, files, in.get(), out));
    EXPECT_THAT(output(), MatchesRegex("Enter new server ID \\['[0-9a-f]{8}-[0-9a-f]'\\]: "));
    EXPECT_EQ(stored(), (std::vector<std::string>{"other", "srv 7"}));
    EXPECT_EQ(test::read_file(files.config), "a=1\nserver_id=srv 7\n");
}

TEST_F(ServerIdFlow, InteractiveEndOfInputTakesTheSuggestion) {
    // The pipe is at its end at once, which differs from a typed line and selects the suggested
    // identifier.
    core::Fd in = input("");
    ASSERT_TRUE(update_server_id_interactive(*engine, current, files, in.get(), out));
    const std::string prompt = output();
    // Skipping the two characters of the opening bracket and quote leaves the suggestion at the
    // start of the cut.
    const std::string suggestion = prompt.substr(prompt.find("['") + 2, 10);
    EXPECT_EQ(stored(), (std::vector<std::string>{suggestion, "other"}));
}

TEST_F(ServerIdFlow, InteractiveRefusals) {
    struct Case {
        std::string typed;
        std::string report;
    };
    const Case cases[] = {
        {"localhost\n", "Error: Server ID cannot be 'localhost'\n"},
        {std::string(256, 'x') + "\n", "Error: Server ID length should be less than 255\n"},
        {"\xFF\n", "Error: stream did not contain valid UTF-8\n"},
    };
    // A refusal changes nothing, so the cases can share one database and file, and a single check
    // after the loop covers them all.
    for (const Case& c : cases) {
        core::Fd in = input(c.typed);
        auto r = update_server_id_interactive(*engine, current, files, in.get(), out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().report(), c.report);
    }
    EXPECT_EQ(stored(), (std::vector<std::string>{"localhost", "other"}));
    EXPECT_EQ(test::read_file(files.config), "a=1\nserver_id=localhost\n");

    // 255 characters are accepted where 256 were refused above. The text has no line feed, so end
    // of input also completes a typed answer.
    core::Fd exact = input(std::string(255, 'x'));
    EXPECT_TRUE(update_server_id_interactive(*engine, current, files, exact.get(), out));
}

TEST_F(ServerIdFlow, FileFailurePutsTheDatabaseBack) {
    // The database is updated before the file, so a missing file makes the second step fail when
    // there is already a change to take back.
    std::filesystem::remove(files.config);
    auto r = set_server_id(*engine, "localhost", "new-id", files);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().report(),
              "Error: Failed to write server_id to config file\n\nCaused by:\n"
              "    0: Failed to read config file " +
                  files.config.string() + "\n    1: No such file or directory (os error 2)\n");
    EXPECT_EQ(stored(), (std::vector<std::string>{"localhost", "other"}));
}

TEST_F(ServerIdFlow, RollbackThatFailsTooSaysWhereEachStands) {
    // The database accepts the move but refuses the move back.
    exec(
        "CREATE TRIGGER no_return BEFORE UPDATE ON kel_stats2_servers WHEN NEW.server_id = "
        "'localhost' BEGIN SELECT RAISE(ABORT, 'no way back'); END");
    std::filesystem::remove(files.config);
    // The move to "new-id" passes the trigger, whose condition matches just 'localhost'. The file
    // step then fails, and the update back to 'localhost' is the one aborted.
    auto r = set_server_id(*engine, "localhost", "new-id", files);
    ASSERT_FALSE(r);
    // The failed rollback leads the report and the file error that set it off becomes the cause,
    // so neither is lost.
    EXPECT_EQ(
        r.error().report(),
        "Error: DB rollback to server_id 'localhost' also failed: Database error: no way back\n"
        "\nCaused by:\n    0: Failed to write server_id to config file\n"
        "    1: Failed to read config file " +
            files.config.string() + "\n    2: No such file or directory (os error 2)\n");
    // The new identifier stays in the database, which is why the report has to tell the operator
    // about the mismatch.
    EXPECT_EQ(stored(), (std::vector<std::string>{"new-id", "other"}));
}

TEST_F(ServerIdFlow, DatabaseFailureLeavesTheFileAlone) {
    exec("DROP TABLE kel_stats2_user");
    core::Fd holder(::open(files.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // flock locks belong to the open file description, so this one also blocks a second open of
    // the lock file within the same process.
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);  // the file step would wait if it were reached
    auto r = set_server_id(*engine, "localhost", "new-id", files);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().report(),
                HasSubstr("Error: Failed to update server ID\n\nCaused by:\n    "
                          "Database error: no such table: kel_stats2_user"));
    // The servers row still has its old identifier although the failure came from the user table,
    // so no half-made move remains.
    EXPECT_EQ(stored(), (std::vector<std::string>{"localhost", "other"}));
    EXPECT_EQ(test::read_file(files.config), "a=1\nserver_id=localhost\n");
}

}  // namespace
}  // namespace kelstats::cli
