/*
 * Opens further MySQL servers and runs SHOW statements through the MySQL connection beneath an
 * Engine. Both functions first ask the engine for that connection, refuse any other back end with
 * an error, and turn the driver's failures into core errors.
 */
#include "db/replicas/mysql_servers.hpp"

namespace kelstats::db::replicas {

tl::expected<std::shared_ptr<Engine>, core::Error> connect_to(const Engine& primary,
                                                              const std::string& host,
                                                              unsigned port,
                                                              std::chrono::seconds timeout) {
    const auto* mysql = primary.connection_as<MysqlConnection>();
    if (mysql == nullptr) {
        return tl::unexpected(
            core::Error::database("only a MySQL connection opens another server's"));
    }
    auto other = mysql->open_another(host, port, timeout);
    if (!other) {
        return tl::unexpected(Engine::failure(connect_error(std::move(other.error()))));
    }
    // The new engine takes over the connection just opened; the primary keeps its own.
    return Engine::adopt(std::move(*other), {});
}

tl::expected<std::vector<TextRow>, core::Error> show(Engine& engine, std::string_view statement) {
    auto* mysql = engine.connection_as<MysqlConnection>();
    if (mysql == nullptr) {
        return tl::unexpected(core::Error::database("only a MySQL server answers SHOW statements"));
    }
    // Rows pass through untouched; only a failure is converted, with the statement added to it.
    return mysql->show(statement).map_error(
        [&](DbError error) { return Engine::failure(statement, std::move(error)); });
}

}  // namespace kelstats::db::replicas
