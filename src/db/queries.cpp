// Moving the stored statistics from one server identifier to another.
#include <fmt/format.h>

#include "db/engine.hpp"

namespace kelstats::db {

tl::expected<std::uint64_t, Error> Engine::update_server_id(std::string_view old_id,
                                                            std::string_view new_id) {
    // The bursting events keep the identifier they were recorded under.
    static constexpr std::string_view kTables[] = {
        "kel_stats2_history",  "kel_stats2_history_x60", "kel_stats2_history_gov",
        "kel_stats2_incident", "kel_stats2_servers",     "kel_stats2_user",
    };
    std::vector<ParamStatement> statements;
    for (std::string_view table : kTables) {
        statements.push_back(ParamStatement{
            fmt::format("UPDATE {} SET server_id = {} WHERE server_id = {}", table, placeholder(1),
                        placeholder(2)),
            {SqlParam::Text(std::string(new_id)), SqlParam::Text(std::string(old_id))}});
    }
    return execute_in_transaction(statements);
}

}  // namespace kelstats::db
