/*
 * Builds one UPDATE per table and hands them over as one batch, so that a failure cannot leave a
 * server's rows split between two identifiers.
 */
#include "db/migrations/server_ids.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace kelstats::db::migrations {

tl::expected<std::uint64_t, core::Error> move_server_id(Engine& engine,
                                                        std::span<const std::string_view> tables,
                                                        std::string_view old_id,
                                                        std::string_view new_id) {
    std::vector<ParamStatement> statements;
    for (std::string_view table : tables) {
        // A table name cannot be a bound parameter, so it enters the text unescaped; the values
        // follow the placeholders, new identifier first.
        statements.push_back(ParamStatement{
            fmt::format("UPDATE {} SET server_id = {} WHERE server_id = {}", table,
                        engine.placeholder(1), engine.placeholder(2)),
            {SqlParam::Text(std::string(new_id)), SqlParam::Text(std::string(old_id))}});
    }
    return engine.execute_in_transaction(statements);
}

}  // namespace kelstats::db::migrations
