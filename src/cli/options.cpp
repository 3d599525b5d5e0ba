/*
 * Turns the argument vector into a Cli of plain booleans, or into a ParseExit that holds the text,
 * stream and status for the caller to act on; nothing is printed here. CLI11 does the parsing, but
 * a scan of the raw arguments runs first to refuse values attached to registered long flags.
 */
#include "cli/options.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace kelstats::cli {

namespace {

// Status 2 keeps a usage mistake apart from a failed run (1) and from a plan that found work (3).
ParseExit usage_error(std::string_view message) {
    return ParseExit{
        2,
        fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.\n",
                    message, COMMAND_NAME),
        true};
}

}  // namespace

tl::expected<Cli, ParseExit> parse_options(int argc, const char* const* argv) {
    Cli cli;
    CLI::App app{std::string(DESCRIPTION), std::string(COMMAND_NAME)};
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", fmt::format("{} {}", COMMAND_NAME, VERSION),
                         "Print version");
    // Binds by reference: the parse writes straight into `cli`, which must outlive it. The Throw
    // policy makes a repeated flag an error.
    const auto flag = [&](const char* name, bool& field, const char* help) {
        app.add_flag(name, field, help)
            ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
            ->disable_flag_override();
    };
    flag("--recreate", cli.recreate, "Drops and recreates database even if tables exist");
    flag("--print-sql", cli.print_sql, "Prints SQL and exits, without creating db");
    flag("--update-serverid-prompt", cli.update_serverid_prompt,
         "Update existing server ID or create new one (interactive)");
    flag("--update-serverid-auto", cli.update_serverid_auto,
         "Update existing server ID with UUID (automatic)");
    flag("--validate", cli.validate, "Check the correctness of the database structure");
    flag("--create-missing-tables", cli.create_missing_tables,
         "Create missing tables without dropping existing ones");
    flag("--plan", cli.plan,
         "Show what a run would change, without changing or locking anything "
         "(exit status 3 when there is work)");

    // The parser would take "--recreate=true" as the bare flag; none of these flags takes a
    // value, so any value is a mistake worth reporting.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // After a bare "--" the remaining arguments are no longer options, so they are left to the
        // parser.
        if (arg == "--") {
            break;
        }
        // For "--plan=yes", eq is 6 and the name "--plan" is registered, so it is refused here. An
        // unregistered name passes through for the parser to report. The lookup must be the
        // non-throwing one, since this loop stands outside the try block.
        const std::size_t eq = arg.find('=');
        if (arg.starts_with("--") && eq != std::string_view::npos &&
            app.get_option_no_throw(std::string(arg.substr(0, eq))) != nullptr) {
            return tl::unexpected(
                usage_error(fmt::format("{} takes no value: {}", arg.substr(0, eq), arg)));
        }
    }

    // Help and version requests arrive as exceptions derived from ParseError, so their handlers
    // must come before the general one; otherwise both would end as usage errors.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return tl::unexpected(ParseExit{0, app.help(), false});
    } catch (const CLI::CallForVersion& e) {
        return tl::unexpected(ParseExit{0, std::string(e.what()) + "\n", false});
    } catch (const CLI::ParseError& e) {
        return tl::unexpected(usage_error(e.what()));
    }
    return cli;
}

}  // namespace kelstats::cli
