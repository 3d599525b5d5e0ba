#include "cli/run.hpp"

#include <cstdio>

#include "cli/log_target.hpp"
#include "cli/maintenance.hpp"
#include "cli/options.hpp"
#include "cli/output.hpp"
#include "cli/privilege.hpp"
#include "cli/server_id.hpp"
#include "core/config_load.hpp"
#include "core/log.hpp"
#include "db/engine.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/print_schema.hpp"
#include "db/migrations/runner.hpp"
#include "db/schema_lock.hpp"
#include "plugins/panq/feature.hpp"

namespace kelstats::cli {

tl::expected<int, CliError> run_cli(int argc, const char* const* argv) {
    // Before anything else, even help: where the panel says the feature is missing, the tool
    // only prints a notice.
    const auto supported = plugins::panq::panel_feature_supported();
    if (!supported) {
        return tl::unexpected(CliError::plain(supported.error()));
    }
    if (!*supported) {
        const std::string_view notice = plugins::panq::FEATURE_MISSING_NOTICE;
        std::fwrite(notice.data(), 1, notice.size(), stdout);
        std::fflush(stdout);
        return 0;
    }

    core::log::install_from_env();

    const auto cli = parse_options(argc, argv);
    if (!cli) {
        write_text(cli.error().to_stderr ? stderr : stdout, cli.error().output);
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

    const auto connected = db::Engine::connect(*config);
    if (!connected) {
        return tl::unexpected(CliError("Failed to connect to database", connected.error()));
    }
    db::Engine& engine = **connected;

    if (cli->validate) {
        core::log::info(LOG_TARGET, "Validating database structure...");
        if (auto valid = validate_database(engine); !valid) {
            return tl::unexpected(CliError("Database validation failed", std::move(valid.error())));
        }
        core::log::info(LOG_TARGET, "Database structure is valid.");
        return 0;
    }

    // Everything from here on writes; other runs on this database wait for this one.
    auto schema_lock = db::take_schema_lock(engine, *config);
    if (!schema_lock) {
        return tl::unexpected(CliError("Failed to take the schema lock", schema_lock.error()));
    }

    if (cli->recreate) {
        core::log::warn(LOG_TARGET, "Recreating database tables...");
        if (auto dropped = drop_all_tables(engine); !dropped) {
            return tl::unexpected(CliError("Failed to drop tables", std::move(dropped.error())));
        }
    }

    if (auto migrated = db::migrations::run_migrations(engine); !migrated) {
        return tl::unexpected(CliError("Failed to reconcile schema", migrated.error()));
    }

    if (cli->create_missing_tables) {
        if (auto created = db::migrations::create_missing_tables(engine); !created) {
            return tl::unexpected(CliError("Failed to create missing tables", created.error()));
        }
    }

    // One identifier flow at most; asked for both, the operator gets the one that asks.
    if (cli->update_serverid_prompt) {
        if (auto updated = update_server_id_interactive(engine, *config); !updated) {
            return tl::unexpected(std::move(updated.error()));
        }
    } else if (cli->update_serverid_auto) {
        if (auto updated = update_server_id_automatic(engine, *config); !updated) {
            return tl::unexpected(std::move(updated.error()));
        }
    }

    if (auto checked = warn_about_missing_tables(engine); !checked) {
        return tl::unexpected(std::move(checked.error()));
    }

    if (auto released = schema_lock->release(); !released) {
        return tl::unexpected(CliError("Failed to release the schema lock", released.error()));
    }

    core::log::info(LOG_TARGET, "Database setup complete.");
    return 0;
}

int exit_status(const tl::expected<int, CliError>& result) {
    if (result) {
        return *result;
    }
    std::fflush(stdout);
    write_text(stderr, result.error().report());
    return 1;
}

}  // namespace kelstats::cli
