/*
 * Pins the exact text of CliError::report(): a headline, then the chain of causes from the
 * outermost to the innermost. The errors are built by wrapping one in another, and the layout
 * depends on how many causes result. The expected strings include indentation and the final
 * newline, so a change in spacing fails here too.
 */
#include "cli/cli_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kelstats::cli {
namespace {

using core::Error;

TEST(CliErrorReport, ShapesByNumberOfCauses) {
    struct Case {
        CliError error;
        std::string report;
    };
    // Without a cause the report is one line. A single cause is indented by four spaces and has no
    // number; from two causes on they are numbered from 0. A continuation line starts under the
    // first letter of its cause: after 4 spaces for a lone cause, after 7 where "1: " stands in
    // front.
    const Case cases[] = {
        {CliError("Table 'kel_stats2_user' does not exist"),
         "Error: Table 'kel_stats2_user' does not exist\n"},
        {CliError("Failed to connect to database", Error::database("unable to open database file")),
         "Error: Failed to connect to database\n"
         "\n"
         "Caused by:\n"
         "    Database error: unable to open database file\n"},
        {CliError("Failed to drop tables",
                  CliError("Failed to drop table 'kel_stats2_history'", Error::database("locked"))),
         "Error: Failed to drop tables\n"
         "\n"
         "Caused by:\n"
         "    0: Failed to drop table 'kel_stats2_history'\n"
         "    1: Database error: locked\n"},
        // An I/O failure shows the operating-system error as one more link.
        {CliError("Failed to load config", Error::io(core::os_error(EACCES))),
         "Error: Failed to load config\n"
         "\n"
         "Caused by:\n"
         "    0: IO error: Permission denied (os error 13)\n"
         "    1: Permission denied (os error 13)\n"},
        {CliError("Failed to read config file /etc/sysconfig/kelstats2", core::os_error(ENOENT)),
         "Error: Failed to read config file /etc/sysconfig/kelstats2\n"
         "\n"
         "Caused by:\n"
         "    No such file or directory (os error 2)\n"},
        // Further lines of a cause line up with its first line.
        {CliError("outer", Error::database("first line\nsecond line")),
         "Error: outer\n\nCaused by:\n    Database error: first line\n    second line\n"},
        {CliError("outer", CliError("middle", Error::database("a\nb"))),
         "Error: outer\n\nCaused by:\n    0: middle\n    1: Database error: a\n       b\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.report(), c.report);
    }
}

TEST(CliErrorReport, NumbersAreRightAlignedInFiveColumns) {
    CliError error("m0", Error::database("db"));
    // Each turn wraps the error so far, so m11 ends up as the headline. The causes then run from
    // m10 as number 0 over m1 as 9 and m0 as 10 to the database error as 11.
    for (int i = 1; i <= 11; ++i) {
        error = CliError("m" + std::to_string(i), std::move(error));
    }
    const std::string report = error.report();
    // The number is padded to five columns: four spaces before 9, three before 10. The newline at
    // the start of the searched text makes sure that no further space precedes them.
    EXPECT_NE(report.find("\n    9: m1\n   10: m0\n   11: Database error: db\n"), std::string::npos)
        << report;
}

// A plain error reads as its own words; wrapped, it is an ordinary cause.
TEST(CliErrorReport, PlainErrorIsItsTextAlone) {
    // A plain error prints without the "Error: " prefix and gets no prefix as a cause either,
    // which the second check shows.
    const CliError plain = CliError::plain("kel-create-db: cannot start a reader thread: busy");
    EXPECT_EQ(plain.report(), "kel-create-db: cannot start a reader thread: busy\n");
    EXPECT_EQ(
        CliError("outer", plain).report(),
        "Error: outer\n\nCaused by:\n    kel-create-db: cannot start a reader thread: busy\n");
}

}  // namespace
}  // namespace kelstats::cli
