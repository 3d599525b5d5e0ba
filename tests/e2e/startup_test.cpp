// kel-create-db as an operator meets it at start-up: help and version, usage errors, schema
// printing, configuration failures, the root check, the panel feature notice and the log line
// about a missing configuration file. Every run happens inside a Sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "e2e/sandbox.hpp"
#include "support/db_servers.hpp"
#include "support/schema_texts.hpp"
#include "support/temp_dir.hpp"

namespace kelstats::test {
namespace {

namespace fs = std::filesystem;
using core::DbKind;
using ::testing::HasSubstr;

using Args = std::vector<std::string>;

// Compared with the whole of standard output, so one extra line, even a log line, fails the test
// that uses it. The notice goes with exit status 0: an unsupported environment is not an error to
// the caller.
constexpr std::string_view kNotice =
    "Command is skipped as KEL feature is not supported in current environment\n"
    "Refer to the kel-create-db(8) manual page for more info\n";
// Expected as the whole of standard error with exit status 1. Unlike the other failures here it
// has no "Error:" line and no "Caused by:" part.
constexpr std::string_view kRefusal =
    "Permission denied: this operation requires root privileges\n";
// The report for a file holding "interval=abc". Other tests write that same file to prove the
// opposite: had the tool loaded it, this text and status 1 would replace the answer they expect.
constexpr std::string_view kBadInterval =
    "Error: Failed to load config\n\nCaused by:\n    Configuration error: Invalid interval: abc\n";

// Matches the line as a whole, without its line feed and without colour codes. Group 1 is the time
// down to the second; the six fraction digits and the Z stay outside it, so the group can be
// parsed with a plain date and time format.
const std::regex kConfigWarning(
    R"((\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})\.\d{6}Z  WARN Config file not found at )"
    R"(/etc/sysconfig/kelstats2, using defaults)");

// Builds the exact text --print-sql has to print: two comment lines, an empty line, the schema and
// one closing line feed. The header spells the back end its own way ("Postgresql" where the
// configuration says "postgresql"), so callers pass that spelling separately from the kind.
std::string schema_output(DbKind kind, std::string_view header_name) {
    return fmt::format("-- kel-stats database schema\n-- Target database type: {}\n\n{}\n",
                       header_name, schema_text(kind));
}

// A text cut at its first line feed, which belongs to neither part.
struct FirstLine {
    std::string line;
    std::string rest;
};

// "a\nb\n" gives "a" and "b\n". Without a line feed the whole text is the line and the rest is
// empty, so "a" and "a\n" give the same result.
FirstLine split_first_line(const std::string& text) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string::npos) {
        return {text, ""};
    }
    return {text.substr(0, lf), text.substr(lf + 1)};
}

// Standard output with the warning about a missing configuration file taken off the front,
// where the run printed one; whether it did is checked by the logging tests.
std::string without_config_warning(const std::string& out) {
    // Only a first line that matches completely is dropped. Anything else, such as a coloured
    // warning or a second one, stays in the text and makes the caller's comparison fail.
    FirstLine split = split_first_line(out);
    return std::regex_match(split.line, kConfigWarning) ? split.rest : out;
}

// True when some line names `option` and ends with its help text.
bool has_option_line(const std::string& help, std::string_view option, std::string_view text) {
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        // Option and help text have to share a line; a description wrapped onto the next line
        // counts as missing.
        const std::size_t at = line.find(option);
        // The length test keeps the two from overlapping: the text may start only where the option
        // has ended. For "--help  Print help" the option is at 0, and 0 + 6 + 10 = 16 fits into
        // the 18 characters of the line.
        if (at != std::string::npos && line.ends_with(text) &&
            line.size() >= at + option.size() + text.size()) {
            return true;
        }
    }
    return false;
}

// GoogleTest builds a new fixture for each test, so no sandbox outlives its test. Runs inside one
// test do share it: a configuration or helper written for one case is still there for the next
// unless the loop replaces or removes it.
class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Has to come before the sandbox is built, which is why the sandbox is created here and
        // not together with the fixture.
        KELSTATS_REQUIRE_AVAILABLE(unless_root("needs root for private mount namespaces"));
        sandbox_.emplace();
    }

    // Valid only once SetUp has built the sandbox; the optional is dereferenced without a check.
    Sandbox& sandbox() { return *sandbox_; }
    // Shows that a run left no database or other file behind. The directory itself must exist,
    // since fs::is_empty throws for a missing path.
    bool var_kel_empty() const { return fs::is_empty(sandbox_->var_kel_dir()); }

    std::optional<Sandbox> sandbox_;
};

// --- The command line ----------------------------------------------------------------------
// The parser answers before the configuration is read, so these run with a broken file.

TEST_F(StartupTest, HelpShowsNameDescriptionAndEveryOption) {
    sandbox().write_config("interval=abc\n");
    const std::pair<std::string_view, std::string_view> options[] = {
        {"--help", "Print help"},
        {"--version", "Print version"},
        {"--recreate", "Drops and recreates database even if tables exist"},
        {"--print-sql", "Prints SQL and exits, without creating db"},
        {"--update-serverid-prompt", "Update existing server ID or create new one (interactive)"},
        {"--update-serverid-auto", "Update existing server ID with UUID (automatic)"},
        {"--validate", "Check the correctness of the database structure"},
        {"--create-missing-tables", "Create missing tables without dropping existing ones"},
    };
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        const RunResult r = sandbox().run({flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_THAT(r.out, HasSubstr("kel-create-db"));
        EXPECT_THAT(r.out, HasSubstr("Create or manage kelstats database"));
        for (const auto& [option, text] : options) {
            EXPECT_TRUE(has_option_line(r.out, option, text)) << option << " in:\n" << r.out;
        }
    }
}

TEST_F(StartupTest, VersionIsNameAndNumber) {
    sandbox().write_config("interval=abc\n");
    for (const char* flag : {"--version", "-V"}) {
        SCOPED_TRACE(flag);
        const RunResult r = sandbox().run({flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "kel-create-db 3.0.0\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(StartupTest, UsageErrorsExitTwoWithTheMessageOnStandardError) {
    sandbox().write_config("interval=abc\n");
    // The culprit is looked for as a part of the message, so the wording around it is free. The
    // cases cover unknown options, stray arguments with and without a valid option, a flag given
    // twice, and flags given a value, which is refused whether it is true or false.
    const struct {
        Args args;
        std::string_view culprit;
    } cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"-x"}, "-x"},
        {{"stray"}, "stray"},
        {{"--print-sql", "stray"}, "stray"},
        {{"--recreate", "--recreate"}, "recreate"},
        {{"--recreate=false"}, "recreate"},
        {{"--print-sql=true"}, "print-sql"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        const RunResult r = sandbox().run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr(c.culprit));
        EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    }
    // One check after the loop is enough, as all the cases ran in the same sandbox.
    EXPECT_TRUE(var_kel_empty());
}

// --- Schema printing -----------------------------------------------------------------------

TEST_F(StartupTest, PrintSqlWithoutConfigPrintsSqliteSchemaWithoutRoot) {
    sandbox().expect_warnings({kConfigNotFound});  // no configuration file is written
    const RunResult r = sandbox().run({"--print-sql"}, {.identity = Identity::Nobody});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(without_config_warning(r.out), schema_output(DbKind::Sqlite, "Sqlite"));
}

TEST_F(StartupTest, PrintSqlFollowsConfiguredBackEnd) {
    const struct {
        std::string_view config;
        DbKind kind;
        std::string_view header_name;
    } cases[] = {
        {"db_type=postgresql\n", DbKind::Postgresql, "Postgresql"},
        {"db_type=mysql\n", DbKind::Mysql, "Mysql"},
        {"db_type=sqlite\n", DbKind::Sqlite, "Sqlite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        sandbox().write_config(c.config);
        const RunResult r = sandbox().run({"--print-sql"}, {.identity = Identity::Nobody});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // Compared without taking a warning off the front: a configuration file exists here, so
        // the output must begin with the schema header.
        EXPECT_EQ(r.out, schema_output(c.kind, c.header_name));
    }
}

// --print-sql wins over every other mode, even for root: nothing is created, dropped or
// rewritten.
TEST_F(StartupTest, PrintSqlIgnoresOtherModesAndTouchesNothing) {
    sandbox().expect_warnings({kConfigNotFound});  // no configuration file is written
    // The order of the options is varied so that a rule such as "the last mode wins" would fail.
    const Args cases[] = {
        {"--print-sql", "--recreate"},
        {"--recreate", "--print-sql"},
        {"--print-sql", "--validate", "--create-missing-tables"},
        {"--update-serverid-auto", "--update-serverid-prompt", "--print-sql"},
    };
    for (const Args& args : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        // The input offers an answer to the interactive prompt. Should that mode run after all, it
        // would not stall for lack of an identifier, and what it wrote could show up in the
        // directories checked below.
        const RunResult r = sandbox().run(args, {.stdin_text = "new-server-id\n"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(without_config_warning(r.out), schema_output(DbKind::Sqlite, "Sqlite"));
        EXPECT_TRUE(var_kel_empty());
        EXPECT_TRUE(fs::is_empty(sandbox().sysconfig_dir()));
    }
}

// --- Configuration failures ----------------------------------------------------------------

TEST_F(StartupTest, BadConfigValueEndsTheRun) {
    sandbox().write_config("interval=abc\n");
    // Printing the schema needs the configured back end, so a bad file ends that mode as well as a
    // normal run, before a single line of schema is printed.
    for (const Args& args : {Args{}, Args{"--print-sql"}}) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        const RunResult r = sandbox().run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, kBadInterval);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(var_kel_empty());
}

// A value holding a NUL byte is quoted whole, and the report still ends its line; a path or
// an address holding one is refused rather than cut short at it.
TEST_F(StartupTest, ValuesWithANulByteAreReportedWholeAndNeverCutShort) {
    using namespace std::string_literals;
    // The s suffix keeps the full length of each literal; built from a plain literal, the strings
    // would end at the first NUL. The character after \0 must not be an octal digit, or it would
    // become part of the escape.
    const struct {
        std::string config;
        std::string err;
    } cases[] = {
        {"timeout=5\0\n"s,
         "Error: Failed to load config\n\nCaused by:\n    Configuration error: Invalid timeout: "
         "5\0\n"s},
        {"interval=\0abc\n"s,
         "Error: Failed to load config\n\nCaused by:\n    Configuration error: Invalid interval: "
         "\0abc\n"s},
        {"db_type=sqlite\nsqlite_db_path=/var/kel/a.db\0/../kelstats2.db\n"s,
         "Error: Failed to connect to database\n\nCaused by:\n    Database error: the SQLite "
         "database path holds a NUL byte\n"s},
        {"db_type=postgresql\nconnect_string=u:p@127.0.0.1:1/db\0x\n"s,
         "Error: Failed to connect to database\n\nCaused by:\n    Database error: the "
         "connection address holds a NUL byte\n"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::quoted(c.config));
        sandbox().write_config(c.config);
        const RunResult r = sandbox().run({});
        EXPECT_EQ(r.status, 1);
        // Both sides are std::string, so the comparison runs past the NUL and covers the bytes
        // after it.
        EXPECT_EQ(r.err, c.err) << core::quoted(r.err);
    }
    // Cut at its NUL, the SQLite path above would name a.db in this very directory, and a database
    // created there would be noticed here.
    EXPECT_TRUE(var_kel_empty());

    // An identifier with one is printed whole, on a line of its own, and logged escaped.
    sandbox().write_config("server_id=ab\0cd\n"s);
    // The configuration already has an identifier, so the automatic update keeps it and prints it,
    // with exit status 0.
    const RunResult r = sandbox().run({"--update-serverid-auto"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Here the backslash and the zero are two ordinary characters, the escaped form in the log;
    // the next check looks for the real NUL byte.
    EXPECT_THAT(r.out, HasSubstr("skipping auto-update server_id=\"ab\\0cd\"\n"s))
        << core::quoted(r.out);
    // The leading line feed makes sure the identifier starts a line instead of ending the log
    // record.
    EXPECT_THAT(r.out, HasSubstr("\nab\0cd\n"s)) << core::quoted(r.out);
}

TEST_F(StartupTest, UnreadableConfigWithoutTwinReportsTheRefusal) {
    sandbox().write_config("db_type=postgresql\n");
    // Leaves the file readable to its owner alone, and has to follow write_config because the file
    // must exist by then.
    fs::permissions(sandbox().config_path(), fs::perms::owner_read | fs::perms::owner_write);
    // The run without arguments also fixes the order of the checks: nobody would be refused for
    // not being root, yet the failure to read the configuration is reported first.
    for (const Args& args : {Args{"--print-sql"}, Args{}}) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        const RunResult r = sandbox().run(args, {.identity = Identity::Nobody});
        EXPECT_EQ(r.status, 1);
        // With two causes the report numbers them, while a single cause, as in kBadInterval,
        // stands without a number.
        EXPECT_EQ(r.err,
                  "Error: Failed to load config\n\nCaused by:\n"
                  "    0: IO error: Permission denied (os error 13)\n"
                  "    1: Permission denied (os error 13)\n");
        EXPECT_EQ(r.out, "");
    }
}

// The main file and its twin name different back ends, so the header shows which was read.
TEST_F(StartupTest, ReadOnlyTwinServesWhoCannotReadTheMainFile) {
    sandbox().write_config("db_type=postgresql\n");
    fs::permissions(sandbox().config_path(), fs::perms::owner_read | fs::perms::owner_write);
    write_file(sandbox().sysconfig_dir() / "kelstats2.readonly", "db_type=mysql\n");

    const RunResult nobody = sandbox().run({"--print-sql"}, {.identity = Identity::Nobody});
    EXPECT_EQ(nobody.status, 0);
    EXPECT_EQ(nobody.err, "");
    // Nothing is stripped before comparing, so falling back to the twin must not log a warning to
    // standard output.
    EXPECT_EQ(nobody.out, schema_output(DbKind::Mysql, "Mysql"));

    // With both files in place, root still gets the main one: the twin is a fallback and does not
    // override it.
    const RunResult root = sandbox().run({"--print-sql"});
    EXPECT_EQ(root.status, 0);
    EXPECT_EQ(root.err, "");
    EXPECT_EQ(root.out, schema_output(DbKind::Postgresql, "Postgresql"));
}

// --- The root check ------------------------------------------------------------------------

TEST_F(StartupTest, DatabaseModesRefuseAnythingButHostRoot) {
    sandbox().expect_warnings({kConfigNotFound});  // no configuration file is written
    // Being root in one respect is not enough: an effective user ID of root with another real one
    // is refused, and so is root inside a user namespace. The modes vary to show that checking the
    // database is refused just like changing it.
    const struct {
        Identity identity;
        std::string_view name;
        Args args;
    } cases[] = {
        {Identity::RealUidNonRoot, "effective root only", {}},
        {Identity::RealUidNonRoot, "effective root only", {"--validate"}},
        {Identity::UserNamespaceRoot, "root of a user namespace", {}},
        {Identity::UserNamespaceRoot, "root of a user namespace", {"--recreate"}},
        {Identity::Nobody, "nobody", {"--update-serverid-auto"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}: {}", c.name, fmt::join(c.args, " ")));
        const RunResult r = sandbox().run(c.args, {.identity = c.identity});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, kRefusal);
        // A warning about the missing file may precede the refusal, because the configuration is
        // loaded before the root check. Nothing else may be printed.
        EXPECT_EQ(without_config_warning(r.out), "");
        EXPECT_TRUE(var_kel_empty());
    }
}

// --- The panel feature check ---------------------------------------------------------------

// The check comes first: whatever else is wrong or asked for, only the notice is printed.
TEST_F(StartupTest, UnsupportedEnvironmentOnlyPrintsTheNotice) {
    // The first eight cases vary the helper: only the exact lower-case word true together with a
    // normal exit status of 0 means supported, so "True", extra words, an empty answer, exit
    // status 3 and death by a signal all count as no. The rest keep the helper unsupportive and
    // vary the command line, where even --help and the invalid --bogus give the notice and status
    // 0.
    const struct {
        std::optional<std::string_view> helper;  // nothing: no helper installed
        Args args;
        std::optional<std::string_view> config;
    } cases[] = {
        {std::nullopt, {}, std::nullopt},
        {"#!/bin/sh\necho false\n", {}, std::nullopt},
        {"#!/bin/sh\necho True\n", {}, std::nullopt},
        {"#!/bin/sh\necho 'true and more'\n", {}, std::nullopt},
        {"#!/bin/sh\necho\n", {}, std::nullopt},
        {"#!/bin/sh\nexit 3\n", {}, std::nullopt},
        {"#!/bin/sh\necho true\nexit 3\n", {}, std::nullopt},
        {"#!/bin/sh\necho true\nkill -9 $$\n", {}, std::nullopt},
        {std::nullopt, {"--help"}, std::nullopt},
        {"#!/bin/sh\necho false\n", {"--version"}, std::nullopt},
        {"#!/bin/sh\necho false\n", {"--bogus"}, std::nullopt},
        {"#!/bin/sh\necho false\n", {"--print-sql"}, "interval=abc\n"},
        {"#!/bin/sh\necho false\n", {"--recreate"}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The {:?} format escapes the line feeds of the script, which keeps the trace on one line.
        SCOPED_TRACE(fmt::format("helper {:?}, args {}", c.helper.value_or("missing"),
                                 fmt::join(c.args, " ")));
        // The sandbox is shared by the cases, so a case without a helper has to remove the script
        // the previous one installed.
        if (c.helper) {
            sandbox().set_helper(*c.helper);
        } else {
            sandbox().remove_helper();
        }
        if (c.config) {
            sandbox().write_config(*c.config);
        } else {
            // Takes away the broken file left by the --print-sql case. fs::remove just returns
            // false when there is no file, so the earlier cases pass through here without trouble.
            fs::remove(sandbox().config_path());
        }
        const RunResult r = sandbox().run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kNotice);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(var_kel_empty());
    }
}

TEST_F(StartupTest, HelperAnswersThatMeanSupported) {
    // White space around the word is ignored, whether spaces, tabs, carriage returns or line
    // feeds, and the closing line feed may be absent. The last helper prints nothing unless it
    // gets exactly the two arguments it expects.
    const std::string_view helpers[] = {
        "#!/bin/sh\necho true\n",
        "#!/bin/sh\nprintf true\n",
        "#!/bin/sh\nprintf ' \\t true \\r\\n\\n'\n",
        // Answers only the question the tool is meant to ask.
        "#!/bin/sh\n[ $# -eq 2 ] && [ \"$1\" = panel-feature ] && [ \"$2\" = KEL ] && echo true\n",
    };
    for (const std::string_view helper : helpers) {
        SCOPED_TRACE(helper);
        sandbox().set_helper(helper);
        // --version needs neither configuration nor database, so its output depends on the
        // helper's answer alone.
        const RunResult r = sandbox().run({"--version"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "kel-create-db 3.0.0\n");
        EXPECT_EQ(r.err, "");
    }
}

// --- Logging -------------------------------------------------------------------------------

// The time zone given to the tool is far from UTC, so a local time stamp shows as a wrong one.
TEST_F(StartupTest, MissingConfigIsLoggedAsUtcWarning) {
    sandbox().expect_warnings({kConfigNotFound});  // no configuration file is written
    // POSIX counts zones west of Greenwich as positive, so -05:45 is a clock 5 hours 45 minutes
    // ahead of UTC. A local stamp would be off by 20700 seconds.
    const RunResult r = sandbox().run({"--print-sql"}, {.env = {"TZ=<+0545>-05:45"}});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const FirstLine split = split_first_line(r.out);
    std::smatch m;
    // An assertion that stops the test, since the code below reads group 1. The match holds
    // iterators into split.line, so split has to live as long as m is used.
    ASSERT_TRUE(std::regex_match(split.line, m, kConfigWarning)) << split.line;
    EXPECT_EQ(split.rest, schema_output(DbKind::Sqlite, "Sqlite"));

    std::tm tm{};
    std::istringstream(m[1].str()) >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
    // timegm takes the fields as UTC; mktime would apply the time zone of the test process and
    // shift the result.
    const std::time_t stamp = ::timegm(&tm);
    const std::time_t now = std::time(nullptr);
    // Two minutes leave room for a slow run and are still far below the 20700 seconds a local
    // stamp would be off.
    EXPECT_LE(std::abs(now - stamp), 120) << split.line;
}

TEST_F(StartupTest, LogFilterComesFromKelstatsLog) {
    sandbox().expect_warnings({kConfigNotFound});  // no configuration file is written
    // The warning answers to the target kelstats_core::config, and a filter on its parent
    // kelstats_core reaches it too. A more specific entry beats the general level, so
    // "error,kelstats_core::config=warn" shows it, while a filter on kelstats_db leaves it alone.
    const struct {
        std::optional<std::string_view> value;  // nothing: the variable is not set
        bool warning_shown;
    } cases[] = {
        {std::nullopt, true},
        {"warn", true},
        {"error", false},
        {"off", false},
        {"kelstats_core::config=error", false},
        {"kelstats_core=off", false},
        {"kelstats_db=error", true},
        {"error,kelstats_core::config=warn", true},
        // Text that does not parse is ignored whole: the default "info" applies.
        {"verbose", true},
        {"kelstats_core::config=loud", true},
        {"error,nonsense", true},
        {"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? fmt::format("KELSTATS_LOG={:?}", *c.value) : "unset");
        RunOptions opts;
        // Tests whether a value is present, not whether it is empty: the "" case sets the variable
        // to nothing, which differs from leaving it unset.
        if (c.value) {
            opts.env.push_back(fmt::format("KELSTATS_LOG={}", *c.value));
        }
        const RunResult r = sandbox().run({"--print-sql"}, opts);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const std::string schema = schema_output(DbKind::Sqlite, "Sqlite");
        if (c.warning_shown) {
            const FirstLine split = split_first_line(r.out);
            // Only the first 200 characters go into the failure message, which would otherwise
            // carry the whole schema.
            EXPECT_TRUE(std::regex_match(split.line, kConfigWarning)) << r.out.substr(0, 200);
            EXPECT_EQ(split.rest, schema);
        } else {
            EXPECT_EQ(r.out, schema);
        }
    }
}

TEST_F(StartupTest, LogLineIsColouredUnlessNoColorIsSet) {
    sandbox().expect_warnings({kConfigNotFound});  // no configuration file is written
    const std::regex ansi("\x1b\\[[0-9;]*m");
    // An empty NO_COLOR counts as not set, so the last case expects colour although the variable
    // is in the environment.
    const struct {
        std::string_view name;
        RunOptions opts;
        bool coloured;
    } cases[] = {
        {"NO_COLOR=1", {}, false},
        {"NO_COLOR unset", {.no_color = false}, true},
        {"NO_COLOR empty", {.env = {"NO_COLOR="}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = sandbox().run({"--print-sql"}, c.opts);
        EXPECT_EQ(r.status, 0);
        const FirstLine split = split_first_line(r.out);
        EXPECT_EQ(split.line.find('\x1b') != std::string::npos, c.coloured) << split.line;
        // With the colour codes removed the line must be the plain warning, so colour may not
        // change its text or spacing.
        EXPECT_TRUE(std::regex_match(std::regex_replace(split.line, ansi, ""), kConfigWarning))
            << split.line;
        // The rest is compared with its codes left in, so no colour may spill over into the
        // schema.
        EXPECT_EQ(split.rest, schema_output(DbKind::Sqlite, "Sqlite"));
    }
}

}  // namespace
}  // namespace kelstats::test
