// The back-end objects, one per kind; `backend_for` (db/backend.hpp) picks among them.
#pragma once

#include "db/backend.hpp"

namespace kelstats::db {

const Backend& sqlite_backend();
const Backend& mysql_backend();
const Backend& postgres_backend();

}  // namespace kelstats::db
