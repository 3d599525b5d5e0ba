// The output buffers of one MySQL result row, bound by each column's type: signed integers
// and doubles as numbers, everything else as text.
#pragma once

#include <mysql.h>

#include <memory>
#include <string>
#include <vector>

#include "db/sql/row_chunk.hpp"

namespace kelstats::db {

bool is_signed_integer(const MYSQL_FIELD& f);
bool is_floating(const MYSQL_FIELD& f);
bool is_decimal(const MYSQL_FIELD& f);
// Character text rather than bytes: text columns of any character set but binary.
bool is_character_text(const MYSQL_FIELD& f);

// Frees a result's metadata.
struct FreeResult {
    void operator()(MYSQL_RES* result) const;
};
using MetadataPtr = std::unique_ptr<MYSQL_RES, FreeResult>;

// Text buffers start at the longest value when the result is stored, or small when rows are
// streamed; a value that does not fit is fetched again into a buffer grown to its length.
struct ResultBuffers {
    MYSQL_FIELD* fields = nullptr;
    std::vector<MYSQL_BIND> binds;
    std::vector<long long> integers;
    std::vector<double> doubles;
    std::vector<std::string> texts;
    std::vector<unsigned long> lengths;
    std::vector<my_bool> nulls;
    std::vector<my_bool> errors;

    // Binds every column of `stmt`'s result.
    bool bind(MYSQL_STMT* stmt, MYSQL_FIELD* result_fields, unsigned count, bool stored);

    // Fetches the next row: 0 for a row, MYSQL_NO_DATA at the end, anything else an error.
    int fetch(MYSQL_STMT* stmt);

    // The value's text (see TextRow): NULL, bytes and text that is not UTF-8 read "NULL".
    void text(unsigned i, std::string& out) const;
    std::string text(unsigned i) const;

    // Puts the value into the chunk, numbers as numbers; `scratch` holds a text meanwhile.
    void put(unsigned i, RowChunk& chunk, std::size_t row, std::string& scratch) const;
};

}  // namespace kelstats::db
