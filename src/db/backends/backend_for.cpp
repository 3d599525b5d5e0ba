/*
 * Turns a DbKind into a reference to that kind's back end; a value outside the three enumerators
 * yields SQLite's.
 */
#include "db/backends/backends.hpp"

namespace kelstats::db {

const Backend& backend_for(core::DbKind kind) {
    switch (kind) {
        case core::DbKind::Sqlite:
            return sqlite_backend();
        case core::DbKind::Mysql:
            return mysql_backend();
        case core::DbKind::Postgresql:
            return postgres_backend();
    }
    return sqlite_backend();
}

}  // namespace kelstats::db
