#include <cstdio>

#include "cli/run.hpp"

int main(int argc, char** argv) {
    const auto result = kelstats::cli::run_cli(argc, argv);
    if (!result) {
        std::fflush(stdout);
        std::fputs(result.error().report().c_str(), stderr);
        return 1;
    }
    return *result;
}
