// `kelstats_type_bits(v1, ..., vn)`: a SQL function on the tool's SQLite connections that tells
// the storage class of up to twelve values in one call. A row's types decide on SQLite how its
// values convert, and one call costs a fraction of the typeof() comparisons it replaces.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelstats::db {

inline constexpr std::string_view kTypeBitsFunction = "kelstats_type_bits";
inline constexpr int kTypeBitsMaxArgs = 12;

// One bit per storage class, as SQLite numbers them (SQLITE_INTEGER .. SQLITE_NULL).
namespace storage_class {
inline constexpr unsigned kInteger = 1u << (SQLITE_INTEGER - 1);
inline constexpr unsigned kReal = 1u << (SQLITE_FLOAT - 1);
inline constexpr unsigned kText = 1u << (SQLITE_TEXT - 1);
inline constexpr unsigned kBlob = 1u << (SQLITE_BLOB - 1);
inline constexpr unsigned kNull = 1u << (SQLITE_NULL - 1);
}  // namespace storage_class

// Makes the function known on `db`: SQLITE_OK or SQLite's error code.
int register_type_bits(sqlite3* db);

// A column and the storage classes it may hold.
struct TypedColumn {
    std::string expression;
    unsigned allowed;  // storage_class bits
};

// SQL that is true when every column (at most `kTypeBitsMaxArgs`) holds one of its allowed
// storage classes.
std::string types_allowed_sql(std::span<const TypedColumn> columns);

}  // namespace kelstats::db
