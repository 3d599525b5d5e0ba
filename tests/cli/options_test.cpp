/*
 * Passes argument lists to parse_options() and checks which side of the result comes back: the
 * filled Cli, or a ParseExit with status, text and output stream. Usage errors, help and version
 * all arrive as a ParseExit, so the tests tell them apart by status and text.
 */
#include "cli/options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelstats::cli {
namespace {

tl::expected<Cli, ParseExit> parse(std::vector<const char*> args) {
    // The first entry of an argument vector is the program name, so it is put in front of the
    // options under test. It is spelled with underscores, while the outputs expected below say
    // "kel-create-db": the printed name does not come from here.
    args.insert(args.begin(), "kel_create_db");
    return parse_options(static_cast<int>(args.size()), args.data());
}

TEST(Options, EachFlagSetsItsField) {
    struct Case {
        const char* flag;
        // A pointer to member lets each row name the field that its flag should set.
        bool Cli::*field;
    };
    const Case cases[] = {
        {"--recreate", &Cli::recreate},
        {"--print-sql", &Cli::print_sql},
        {"--update-serverid-prompt", &Cli::update_serverid_prompt},
        {"--update-serverid-auto", &Cli::update_serverid_auto},
        {"--validate", &Cli::validate},
        {"--create-missing-tables", &Cli::create_missing_tables},
    };
    for (const Case& c : cases) {
        const auto cli = parse({c.flag});
        ASSERT_TRUE(cli) << c.flag;
        // Starting from the defaults and comparing the whole struct also catches a flag that
        // changes a second field.
        Cli expected;
        expected.*c.field = true;
        EXPECT_EQ(*cli, expected) << c.flag;
    }
    EXPECT_EQ(parse({}), Cli{});
    // The flags exclude neither each other nor a different order: even the two --update-serverid
    // ones are accepted together.
    const auto all = parse({"--validate", "--recreate", "--print-sql", "--update-serverid-auto",
                            "--update-serverid-prompt", "--create-missing-tables"});
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (Cli{true, true, true, true, true, true}));
}

TEST(Options, UsageErrorsExitWithStatusTwoOnStandardError) {
    // The cases are an unknown flag, a stray positional argument, a repeated flag, a value given
    // to a flag that takes none, in both spellings, and an unknown short option.
    const std::vector<std::vector<const char*>> cases = {
        {"--bogus"},          {"stray"},           {"--recreate", "--recreate"},
        {"--validate=false"}, {"--validate=true"}, {"-r"},
    };
    for (const auto& args : cases) {
        const auto cli = parse(args);
        ASSERT_FALSE(cli) << args[0];
        EXPECT_EQ(cli.error().status, 2) << args[0];
        EXPECT_TRUE(cli.error().to_stderr);
        EXPECT_NE(cli.error().output.find("Usage: kel-create-db [OPTIONS]"), std::string::npos);
    }
    // The message must also name the argument that was refused, not just show the usage.
    EXPECT_NE(parse({"--bogus"}).error().output.find("--bogus"), std::string::npos);
}

TEST(Options, HelpAndVersionGoToStandardOutput) {
    // A request for the version ends parsing without a Cli, so it comes back on the error side
    // although its status is 0.
    const auto version = parse({"--version"});
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().status, 0);
    EXPECT_FALSE(version.error().to_stderr);
    EXPECT_EQ(version.error().output, "kel-create-db 3.0.0\n");
    EXPECT_EQ(parse({"-V"}).error().output, "kel-create-db 3.0.0\n");

    const auto help = parse({"-h"});
    ASSERT_FALSE(help);
    EXPECT_EQ(help.error().status, 0);
    // Only fragments are searched for, so the order and alignment of the help may change, but the
    // wording of each description may not.
    for (const char* text : {"kel-create-db", "Create or manage kelstats database", "Print help",
                             "Print version", "Drops and recreates database even if tables exist",
                             "Prints SQL and exits, without creating db",
                             "Update existing server ID or create new one (interactive)",
                             "Update existing server ID with UUID (automatic)",
                             "Check the correctness of the database structure",
                             "Create missing tables without dropping existing ones"}) {
        EXPECT_NE(help.error().output.find(text), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace kelstats::cli
