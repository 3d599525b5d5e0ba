/*
 * Sorts result columns by type into signed integers, doubles and text, and reads rows through
 * buffers bound to match. bind() has to come before fetch(), which fills the buffers with one row;
 * text() and put() then read that row until the next fetch() overwrites it. They choose the buffer
 * by the same type checks as bind(), so a change to one of these checks affects binding and
 * reading together.
 */
#include "db/drivers/mysql_result_buffers.hpp"

#include <algorithm>
#include <charconv>

#include "core/text.hpp"
#include "db/drivers/client_libraries.hpp"
#include "db/sql/value_text.hpp"

namespace kelstats::db {

namespace {

// Only reached once the library has been loaded.
const LibMariadb& lib() {
    return libmariadb();
}

constexpr unsigned kBinaryCharset = 63;

}  // namespace

bool is_signed_integer(const MYSQL_FIELD& f) {
    switch (f.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
            // Unsigned columns are left out because their values may not fit a signed 64-bit
            // integer: BIGINT UNSIGNED goes up to 18446744073709551615, about twice the signed
            // maximum.
            return (f.flags & UNSIGNED_FLAG) == 0;
        default:
            return false;
    }
}

bool is_floating(const MYSQL_FIELD& f) {
    return f.type == MYSQL_TYPE_FLOAT || f.type == MYSQL_TYPE_DOUBLE;
}

bool is_decimal(const MYSQL_FIELD& f) {
    return f.type == MYSQL_TYPE_NEWDECIMAL || f.type == MYSQL_TYPE_DECIMAL;
}

bool is_character_text(const MYSQL_FIELD& f) {
    switch (f.type) {
        case MYSQL_TYPE_STRING:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_ENUM:
        case MYSQL_TYPE_SET:
        case MYSQL_TYPE_JSON:
            // The protocol uses the same type codes for text and for bytes, TEXT and BLOB for
            // example, so the character set is what separates them.
            return f.charsetnr != kBinaryCharset;
        default:
            return false;
    }
}

void FreeResult::operator()(MYSQL_RES* result) const {
    lib().mysql_free_result(result);
}

bool ResultBuffers::bind(MYSQL_STMT* stmt, MYSQL_FIELD* result_fields, unsigned count,
                         bool stored) {
    // Borrowed from the caller's metadata, which must outlive these buffers because text() and
    // put() look at the column types again.
    fields = result_fields;
    // All vectors reach their final size before the loop takes addresses into them; resizing one
    // later would leave the binds pointing at freed memory.
    binds.assign(count, MYSQL_BIND{});
    integers.assign(count, 0);
    doubles.assign(count, 0);
    texts.assign(count, std::string());
    lengths.assign(count, 0);
    nulls.assign(count, 0);
    errors.assign(count, 0);
    // A stored column whose longest value has 20 bytes gets a 21-byte text buffer; a streamed one
    // starts at 63 + 1 = 64 bytes.
    for (unsigned i = 0; i < count; ++i) {
        MYSQL_BIND& b = binds[i];
        b.is_null = &nulls[i];
        b.length = &lengths[i];
        b.error = &errors[i];
        if (is_signed_integer(fields[i])) {
            // The library widens the smaller integer types into this one, so a single buffer type
            // serves TINYINT to BIGINT.
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &integers[i];
        } else if (is_floating(fields[i])) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &doubles[i];
        } else {
            // +1 keeps room for the library's terminator.
            texts[i].resize((stored ? std::max<unsigned long>(fields[i].max_length, 1) : 63) + 1);
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = texts[i].data();
            b.buffer_length = texts[i].size();
        }
    }
    return lib().mysql_stmt_bind_result(stmt, binds.data()) == 0;
}

int ResultBuffers::fetch(MYSQL_STMT* stmt) {
    const int rc = lib().mysql_stmt_fetch(stmt);
    // Truncation means the row has arrived but some value was cut, so it is repaired below and
    // reported as a normal row.
    if (rc != MYSQL_DATA_TRUNCATED) {
        return rc;
    }
    bool grown = false;
    for (std::size_t i = 0; i < binds.size(); ++i) {
        if (!errors[i] || binds[i].buffer_type != MYSQL_TYPE_STRING) {
            continue;
        }
        // A 200-byte value in a 64-byte buffer sets lengths[i] to 200, so the buffer grows to 201.
        // Growing may move the string's memory, hence the new pointer and size in the bind before
        // the column is read again from offset 0.
        texts[i].resize(lengths[i] + 1);
        binds[i].buffer = texts[i].data();
        binds[i].buffer_length = texts[i].size();
        if (lib().mysql_stmt_fetch_column(stmt, &binds[i], static_cast<unsigned>(i), 0) != 0) {
            return 1;
        }
        grown = true;
    }
    // Later rows are fetched into the grown buffers.
    if (grown && lib().mysql_stmt_bind_result(stmt, binds.data()) != 0) {
        return 1;
    }
    return 0;
}

void ResultBuffers::text(unsigned i, std::string& out) const {
    const MYSQL_FIELD& f = fields[i];
    if (nulls[i]) {
        out.assign(NULL_TEXT);
    } else if (is_signed_integer(f)) {
        // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot
        // run out of room.
        char buffer[24];
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, integers[i]);
        out.assign(buffer, end);
    } else if (is_floating(f)) {
        out = float_text(doubles[i]);
    } else if (is_decimal(f) || is_character_text(f)) {
        // The buffer is longer than the value, so the length reported for this row decides how
        // much is copied, capped at the buffer's size.
        out.assign(texts[i].data(), std::min<std::size_t>(lengths[i], texts[i].size()));
        if (!core::is_valid_utf8(out)) {
            out.assign(NULL_TEXT);
        }
    } else {
        // Any other type, such as a date, an unsigned integer or bytes, reads "NULL" even when a
        // value is present; a query that needs one has to convert it to text or a signed integer
        // in SQL.
        out.assign(NULL_TEXT);
    }
}

std::string ResultBuffers::text(unsigned i) const {
    std::string out;
    text(i, out);
    return out;
}

void ResultBuffers::put(unsigned i, RowChunk& chunk, std::size_t row, std::string& scratch) const {
    if (!nulls[i] && is_signed_integer(fields[i])) {
        chunk.set_integer(row, i, integers[i]);
    } else if (!nulls[i] && is_floating(fields[i])) {
        chunk.set_real(row, i, doubles[i]);
    } else {
        // A NULL in a number column also comes this way and is put into the chunk as the text
        // "NULL".
        text(i, scratch);
        chunk.set_text(row, i, scratch);
    }
}

}  // namespace kelstats::db
