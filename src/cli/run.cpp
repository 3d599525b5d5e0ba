#include "cli/run.hpp"

#include <chrono>
#include <cstdio>
#include <string_view>
#include <vector>

#include "cli/log_target.hpp"
#include "cli/maintenance.hpp"
#include "cli/options.hpp"
#include "cli/output.hpp"
#include "cli/plan.hpp"
#include "cli/privilege.hpp"
#include "cli/run_outcome.hpp"
#include "cli/server_id.hpp"
#include "core/config_load.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "db/engine/engine.hpp"
#include "db/lock/schema_lock.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/pending_work.hpp"
#include "db/migrations/print_schema.hpp"
#include "db/migrations/runner.hpp"
#include "plugins/panq/feature.hpp"

namespace kelstats::cli {

namespace {

// The writing steps of a run that holds the schema lock, in their order.
tl::expected<void, CliError> make_changes(db::Engine& engine, const Cli& cli,
                                          const core::Config& config,
                                          db::migrations::UpgradeConfig& upgrade_config,
                                          db::RunRecord& record) {
    if (cli.recreate) {
        core::log::warn(LOG_TARGET, "Recreating database tables...");
        if (auto dropped = drop_all_tables(engine, &record); !dropped) {
            return tl::unexpected(CliError("Failed to drop tables", std::move(dropped.error())));
        }
    }

    if (auto migrated = db::migrations::run_migrations(
            engine, upgrade_config, db::migrations::HISTORY_GOV_BATCH_SIZE, {}, &record);
        !migrated) {
        return tl::unexpected(CliError("Failed to reconcile schema", migrated.error()));
    }

    if (cli.create_missing_tables) {
        if (auto created = db::migrations::create_missing_tables(engine, &record); !created) {
            return tl::unexpected(CliError("Failed to create missing tables", created.error()));
        }
    }

    // One identifier flow at most; asked for both, the operator gets the one that asks.
    if (cli.update_serverid_prompt || cli.update_serverid_auto) {
        TRY_ASSIGN(const bool moved, cli.update_serverid_prompt
                                         ? update_server_id_interactive(engine, config)
                                         : update_server_id_automatic(engine, config));
        if (moved) {
            record.step("move_server_id", "");
        }
    }
    return {};
}

// The first look, made again on a new connection when the server or a proxy in front of it
// closed this one meanwhile (a switchover, a proxy whose server has just gone): a look changes
// nothing, and the run waits for a connection as long as it does at its start.
tl::expected<bool, core::Error> first_look(std::shared_ptr<db::Engine>& engine,
                                           const core::Config& config,
                                           const db::WorkLeft& work_left) {
    const auto deadline = std::chrono::steady_clock::now() + db::CONNECT_BUDGET;
    while (true) {
        auto work = work_left(*engine);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (work || work.error().failure() != core::DbFailure::ConnectionLost ||
            left <= std::chrono::milliseconds::zero()) {
            return work;
        }
        core::log::info(LOG_TARGET, "The connection to the database was lost; connecting again",
                        {core::log::value("reason", work.error().text())});
        const std::vector<std::string>& sockets = engine->socket_candidates();
        const std::vector<std::string_view> candidates(sockets.begin(), sockets.end());
        TRY_ASSIGN(engine, db::Engine::connect(config, candidates, left));
    }
}

// Where the panel says the feature is missing, the tool only prints a notice: false then.
tl::expected<bool, CliError> feature_supported() {
    const auto supported = plugins::panq::panel_feature_supported();
    if (!supported) {
        return tl::unexpected(CliError::plain(supported.error()));
    }
    if (!*supported) {
        const std::string_view notice = plugins::panq::FEATURE_MISSING_NOTICE;
        std::fwrite(notice.data(), 1, notice.size(), stdout);
        std::fflush(stdout);
    }
    return *supported;
}

tl::expected<int, CliError> validate(db::Engine& engine, db::RunRecord& record) {
    core::log::info(LOG_TARGET, "Validating database structure...");
    if (auto valid = validate_database(engine, &record); !valid) {
        return tl::unexpected(CliError("Database validation failed", std::move(valid.error())));
    }
    core::log::info(LOG_TARGET, "Database structure is valid.");
    return 0;
}

// The database under the schema lock when the run has work to do; without it when it finds
// none, so that such a run takes no lock and changes nothing.
tl::expected<db::LockedEngine, CliError> lock_for_work(
    std::shared_ptr<db::Engine> engine, const Cli& cli, const core::Config& config,
    db::migrations::UpgradeConfig& upgrade_config, db::RunRecord& record) {
    const bool always_writes =
        cli.recreate || cli.update_serverid_prompt ||
        (cli.update_serverid_auto && config.server_id == PLACEHOLDER_SERVER_ID);
    const auto work_left = [&](db::Engine& e) -> tl::expected<bool, core::Error> {
        if (always_writes) {
            return true;
        }
        return db::migrations::work_pending(e, upgrade_config, cli.create_missing_tables, &record);
    };
    auto work = first_look(engine, config, work_left);
    if (!work) {
        return tl::unexpected(CliError("Failed to reconcile schema", work.error()));
    }
    auto taken = *work ? db::take_schema_lock(std::move(engine), config, {}, work_left)
                       : db::LockedEngine{std::move(engine), std::nullopt};
    if (!taken) {
        return tl::unexpected(CliError("Failed to take the schema lock", taken.error()));
    }
    return std::move(*taken);
}

// The run's steps once it knows whether it has work: under the lock when it has.
tl::expected<void, CliError> work(db::LockedEngine& locked, const Cli& cli,
                                  const core::Config& config,
                                  db::migrations::UpgradeConfig& upgrade_config,
                                  db::RunRecord& record) {
    db::Engine& db = *locked.engine;
    if (!locked.lock) {
        // Nothing to change: the steps' records as a run that looked through them says them.
        // The runner, which would warn of a revision it does not know, does not run.
        if (record.revision() && !db::migrations::revision_known(*record.revision())) {
            db::migrations::warn_unknown_revision(*record.revision());
        }
        if (cli.create_missing_tables) {
            db::migrations::report_no_missing_tables();
        }
        if (cli.update_serverid_auto) {
            TRY(update_server_id_automatic(db, config));
        }
    } else {
        TRY(make_changes(db, cli, config, upgrade_config, record));
    }

    TRY(warn_about_missing_tables(db));

    if (locked.lock) {
        if (auto released = locked.lock->release(); !released) {
            return tl::unexpected(CliError("Failed to release the schema lock", released.error()));
        }
    }
    return {};
}

// Everything from here on may write, and other runs on this database wait for one that does.
tl::expected<int, CliError> set_up(std::shared_ptr<db::Engine> engine, const Cli& cli,
                                   const core::Config& config, RunOutcome& outcome) {
    db::migrations::UpgradeConfig upgrade_config;
    TRY_ASSIGN(db::LockedEngine locked,
               lock_for_work(std::move(engine), cli, config, upgrade_config, outcome.record()));
    outcome.schema_lock_waited(locked.waited);
    auto done = work(locked, cli, config, upgrade_config, outcome.record());
    outcome.read_revision_after(*locked.engine);
    TRY(done);
    core::log::info(LOG_TARGET, "Database setup complete.");
    return 0;
}

// From the configuration on: the steps whose end the outcome record tells.
tl::expected<int, CliError> run_steps(const Cli& cli,
                                      const tl::expected<core::Config, core::Error>& config,
                                      RunOutcome& outcome) {
    if (!config) {
        return tl::unexpected(CliError("Failed to load config", config.error()));
    }
    if (!is_host_root()) {
        return tl::unexpected(
            CliError::plain("Permission denied: this operation requires root privileges"));
    }
    if (cli.plan) {
        return plan_mode(cli, *config);
    }

    auto connected = db::Engine::connect(*config);
    if (!connected) {
        return tl::unexpected(CliError("Failed to connect to database", connected.error()));
    }
    std::shared_ptr<db::Engine> engine = std::move(*connected);

    if (cli.validate) {
        auto validated = validate(*engine, outcome.record());
        outcome.read_revision_after(*engine);
        return validated;
    }
    return set_up(std::move(engine), cli, *config, outcome);
}

}  // namespace

tl::expected<int, CliError> run_cli(int argc, const char* const* argv) {
    const auto started = RunOutcome::Clock::now();
    // Before anything else, even help.
    TRY_ASSIGN(const bool supported, feature_supported());
    if (!supported) {
        return 0;
    }

    core::log::install_from_env();

    const auto cli = parse_options(argc, argv);
    if (!cli) {
        write_text(cli.error().to_stderr ? stderr : stdout, cli.error().output);
        return cli.error().status;
    }

    const auto config = core::load_config();
    // The schema on standard output is all that --print-sql writes there.
    if (cli->print_sql) {
        if (!config) {
            return tl::unexpected(CliError("Failed to load config", config.error()));
        }
        db::migrations::print_schema(*config);
        return 0;
    }

    RunOutcome outcome(*cli, started);
    auto result = run_steps(*cli, config, outcome);
    outcome.write(result);
    return result;
}

int exit_status(const tl::expected<int, CliError>& result) {
    if (result) {
        return *result;
    }
    // Buffered standard output goes first, so that where both streams share a terminal the report
    // follows what was printed before it.
    std::fflush(stdout);
    write_text(stderr, result.error().report());
    return 1;
}

}  // namespace kelstats::cli
