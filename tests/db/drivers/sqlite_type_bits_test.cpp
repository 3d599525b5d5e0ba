#include "db/drivers/sqlite_type_bits.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kelstats::db {
namespace {

using namespace storage_class;

struct Db {
    Db() {
        EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
        EXPECT_EQ(register_type_bits(raw), SQLITE_OK);
    }
    ~Db() { sqlite3_close(raw); }
    // The single value `sql` yields, as text; the error text when it fails.
    std::string value(const std::string& sql) const {
        sqlite3_stmt* stmt = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            out = sqlite3_errmsg(raw);
        } else if (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(stmt, 0);
            out = text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
        } else {
            out = sqlite3_errmsg(raw);
        }
        sqlite3_finalize(stmt);
        return out;
    }
    sqlite3* raw = nullptr;
};

// Every storage class against allowed sets, in the first and in the last of twelve places,
// so that a value's bits cannot reach a neighbour's.
TEST(SqliteTypeBits, TellsEachValuesStorageClass) {
    const Db db;
    const struct {
        const char* value;
        unsigned allowed;
        bool passes;
    } cases[] = {
        {"1", kInteger, true},
        {"1.5", kInteger, false},
        {"'1'", kInteger, false},
        {"x'01'", kInteger, false},
        {"NULL", kInteger, false},
        {"NULL", kInteger | kNull, true},
        {"1.5", kInteger | kReal, true},
        {"'9'", kInteger | kReal | kNull, false},
        {"'a'", kText, true},
        {"x'01'", kText, false},
        {"x'01'", kBlob, true},
        {"9223372036854775807", kReal, false},
    };
    for (const auto& c : cases) {
        for (const std::size_t place : {std::size_t{0}, std::size_t{11}}) {
            std::vector<TypedColumn> columns(12, TypedColumn{"'filler'", kText});
            columns[place] = {c.value, c.allowed};
            EXPECT_EQ(db.value("SELECT " + types_allowed_sql(columns)), c.passes ? "1" : "0")
                << c.value << " allowed " << c.allowed << " in place " << place;
        }
    }
    // A neighbour of the wrong class fails the row however its own bits would read.
    std::vector<TypedColumn> columns = {{"1", kInteger}, {"2.5", kInteger}};
    EXPECT_EQ(db.value("SELECT " + types_allowed_sql(columns)), "0");
}

TEST(SqliteTypeBits, RefusesMoreValuesThanItsBitsHold) {
    const Db db;
    EXPECT_EQ(db.value("SELECT kelstats_type_bits(1,2,3,4,5,6,7,8,9,10,11,12,13)"),
              "kelstats_type_bits takes at most 12 values");
}

}  // namespace
}  // namespace kelstats::db
