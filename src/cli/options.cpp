#include "cli/options.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace kelstats::cli {

tl::expected<Cli, ParseExit> parse_options(int argc, const char* const* argv) {
    Cli cli;
    CLI::App app{std::string(DESCRIPTION), std::string(COMMAND_NAME)};
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", fmt::format("{} {}", COMMAND_NAME, VERSION),
                         "Print version");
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

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return tl::unexpected(ParseExit{0, app.help(), false});
    } catch (const CLI::CallForVersion& e) {
        return tl::unexpected(ParseExit{0, std::string(e.what()) + "\n", false});
    } catch (const CLI::ParseError& e) {
        return tl::unexpected(ParseExit{
            2,
            fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.\n",
                        e.what(), COMMAND_NAME),
            true});
    }
    return cli;
}

}  // namespace kelstats::cli
