// The command line: seven long flags, help and version.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "cli/version.hpp"

namespace kelstats::cli {

inline constexpr std::string_view COMMAND_NAME = "kel-create-db";
inline constexpr std::string_view DESCRIPTION = "Create or manage kelstats database";

struct Cli {
    bool recreate = false;
    bool print_sql = false;
    bool update_serverid_prompt = false;
    bool update_serverid_auto = false;
    bool validate = false;
    bool create_missing_tables = false;
    bool plan = false;

    bool operator==(const Cli&) const = default;
};

// What parsing ended with when it did not yield options: the text to show, where, and the
// exit status (0 for help and version, 2 for a usage error).
struct ParseExit {
    int status;
    std::string output;
    bool to_stderr;
};

[[nodiscard]] tl::expected<Cli, ParseExit> parse_options(int argc, const char* const* argv);

}  // namespace kelstats::cli
