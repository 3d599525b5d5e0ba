#include "cli/run.hpp"

#include <cstdio>

#include "cli/options.hpp"
#include "cli/privilege.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "db/engine.hpp"
#include "db/migrations/catalogue.hpp"
#include "plugins/panq/helper.hpp"

namespace kelstats::cli {

tl::expected<int, CliError> run_cli(int argc, const char* const* argv) {
    // Before anything else, even help: where the panel says the feature is missing, the tool
    // only prints a notice.
    plugins::panq::check_panel_feature();

    core::log::install_from_env();

    const auto cli = parse_options(argc, argv);
    if (!cli) {
        std::fputs(cli.error().output.c_str(), cli.error().to_stderr ? stderr : stdout);
        return cli.error().status;
    }

    const auto config = core::load_config();
    if (!config) {
        return tl::unexpected(CliError("Failed to load config", config.error()));
    }

    if (cli->print_sql) {
        db::migrations::print_schema(*config);
        return 0;
    }

    if (!is_host_root()) {
        std::fputs("Permission denied: this operation requires root privileges\n", stderr);
        return 1;
    }

    const auto engine = db::Engine::connect(*config);
    if (!engine) {
        return tl::unexpected(CliError("Failed to connect to database", engine.error()));
    }

    return tl::unexpected(
        CliError("Schema work is not available in this build: the database was opened, but "
                 "nothing was created or changed"));
}

}  // namespace kelstats::cli
