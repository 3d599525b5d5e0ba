// A function of the tool's own that the SQL of a SQLite connection can call. SQLite runs it in
// this process, once per row it is called on, so it can answer from the tool's own memory
// where a join would need a table filled first.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kelstats::db {

// One argument as the statement hands it over; `text` stays valid for the call only.
struct SqlArg {
    enum class Kind : std::uint8_t { Null, Integer, Real, Text, Blob } kind = Kind::Null;
    std::int64_t integer = 0;  // Integer
    double real = 0;           // Real
    std::string_view text;     // Text and Blob: the stored bytes
};

// The function's answer: a whole number or NULL; a failure fails the statement with its text.
using SqlFunctionResult = tl::expected<std::optional<std::int64_t>, std::string>;
using SqlFunction = std::function<SqlFunctionResult(std::span<const SqlArg>)>;

}  // namespace kelstats::db
