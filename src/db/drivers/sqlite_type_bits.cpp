/*
 * Packs the storage classes of several SQL values into one integer, five bits to a value, and
 * writes the SQL condition that tests it. That condition calls the function by name, so the
 * connection must have it registered first.
 */
#include "db/drivers/sqlite_type_bits.hpp"

#include <fmt/format.h>

namespace kelstats::db {

namespace {

constexpr int kTypes = 5;  // bits per value

// Value i's storage class sets bit i * 5 + (class - 1).
void type_bits(sqlite3_context* context, int argc, sqlite3_value** argv) {
    // Registration with -1 lets SQL pass any number of arguments, so the limit is kept here:
    // twelve values take 60 bits, which stay clear of the sign bit.
    if (argc > kTypeBitsMaxArgs) {
        sqlite3_result_error(context, "kelstats_type_bits takes at most 12 values", -1);
        return;
    }
    std::uint64_t bits = 0;
    for (int i = 0; i < argc; ++i) {
        bits |= std::uint64_t{1} << (i * kTypes + sqlite3_value_type(argv[i]) - 1);
    }
    sqlite3_result_int64(context, static_cast<sqlite3_int64>(bits));
}

}  // namespace

int register_type_bits(sqlite3* db) {
    const std::string name(kTypeBitsFunction);
    return sqlite3_create_function_v2(db, name.c_str(), -1,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                      nullptr, type_bits, nullptr, nullptr, nullptr);
}

std::string types_allowed_sql(std::span<const TypedColumn> columns) {
    constexpr std::uint64_t all = (1u << kTypes) - 1;
    std::string args;
    std::uint64_t refused = 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        args += i == 0 ? "" : ", ";
        args += columns[i].expression;
        // Allowing integer gives 31 & ~1 = 30; a second column allowing text or null gives 11 << 5
        // = 352. The mask is 382, and a row (integer, text) yields 1 + 128 = 129, which shares no
        // bit with it.
        refused |= (all & ~std::uint64_t{columns[i].allowed}) << (i * kTypes);
    }
    return fmt::format("({}({}) & {}) = 0", kTypeBitsFunction, args, refused);
}

}  // namespace kelstats::db
