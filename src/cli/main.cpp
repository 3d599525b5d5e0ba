/*
 * Runs the command line and turns its result into the exit status.
 */
#include "cli/run.hpp"

int main(int argc, char** argv) {
    return kelstats::cli::exit_status(kelstats::cli::run_cli(argc, argv));
}
