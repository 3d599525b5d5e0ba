// The open connection of whichever back end the configuration names: one alternative per
// DbKind, each a class that satisfies the Connection contract and names its own kind.
#pragma once

#include <type_traits>
#include <variant>

#include "db/drivers/connection.hpp"
#include "db/drivers/mysql_connection.hpp"
#include "db/drivers/postgres_connection.hpp"
#include "db/drivers/sqlite_connection.hpp"

namespace kelstats::db {

using AnyConnection = std::variant<SqliteConnection, MysqlConnection, PostgresConnection>;

namespace detail {

template <typename Variant>
struct OneAlternativePerKind;

// Only classes that satisfy the contract match, and each kind must be spoken by exactly one.
template <Connection... Cs>
struct OneAlternativePerKind<std::variant<Cs...>> {
    static consteval bool holds() {
        for (DbKind kind : core::ALL_DB_KINDS) {
            if (((Cs::KIND == kind ? 1 : 0) + ...) != 1) {
                return false;
            }
        }
        return sizeof...(Cs) == core::ALL_DB_KINDS.size();
    }
};

}  // namespace detail

static_assert(detail::OneAlternativePerKind<AnyConnection>::holds(),
              "every DbKind needs exactly one connection class in AnyConnection");

inline DbKind kind_of(const AnyConnection& connection) {
    return std::visit([](const auto& c) { return std::remove_cvref_t<decltype(c)>::KIND; },
                      connection);
}

}  // namespace kelstats::db
