// The row cap on query text. Input: the maximum in decimal on the first line (other bytes
// there are ignored, and a long number wraps), then the SQL text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sql/row_limit.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace kelstats;

std::optional<std::uint64_t> read_count(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (c < '0' || c > '9' || value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// The query as the cap reads it: trimmed, then without its trailing semicolons.
std::string_view normalised(std::string_view sql) {
    sql = fuzz::trim(sql);
    while (sql.ends_with(';')) {
        sql.remove_suffix(1);
    }
    return fuzz::trim_end(sql);
}

// A text's last " limit " clause: the number after it and the " offset ..." tail.
struct LimitClause {
    bool found = false;
    std::string_view before;  // up to the clause, trailing white space trimmed
    std::optional<std::uint64_t> count;
    std::string_view offset_tail;
};

LimitClause last_limit(std::string_view text) {
    LimitClause c;
    const std::size_t at = fuzz::ascii_lower(text).rfind(" limit ");
    if (at == std::string_view::npos) {
        return c;
    }
    c.found = true;
    c.before = fuzz::trim_end(text.substr(0, at));
    const std::string_view after = text.substr(at + 7);
    const std::size_t offset = fuzz::ascii_lower(after).find(" offset ");
    c.count = read_count(fuzz::trim(after.substr(0, offset)));
    c.offset_tail = offset == std::string_view::npos ? std::string_view{} : after.substr(offset);
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t lf = input.find('\n');
    if (lf == std::string_view::npos) {
        return 0;
    }
    std::uint64_t max = 0;
    for (char c : input.substr(0, lf)) {
        if (c >= '0' && c <= '9') {
            max = max * 10 + static_cast<std::uint64_t>(c - '0');
        }
    }
    const std::string_view sql = input.substr(lf + 1);

    const std::string out = db::apply_row_limit(sql, max);
    const std::string_view query = normalised(sql);
    const LimitClause in = last_limit(query);
    if (!in.found) {
        fuzz::check(out == std::string(query) + " LIMIT " + std::to_string(max),
                    "a query without LIMIT gets LIMIT <max> appended");
    } else if (!in.count) {
        fuzz::check(out == query, "a LIMIT that is not a plain number is left alone");
    } else {
        const LimitClause got = last_limit(out);
        fuzz::check(got.count.has_value(), "the output's LIMIT is a plain number");
        fuzz::check(*got.count == std::min(*in.count, max),
                    "the LIMIT is lowered to max, never raised");
        fuzz::check(got.offset_tail == in.offset_tail, "the OFFSET clause is kept verbatim");
        fuzz::check(got.before == in.before, "the query before the LIMIT is kept");
    }

    // Only two outputs are not final: an empty query's " LIMIT <max>", which a second pass
    // trims into a query of its own, and a text still ending in a semicolon that white space
    // kept from the first pass's stripping.
    if (!query.empty() && !out.ends_with(';')) {
        fuzz::check(db::apply_row_limit(out, max) == out, "a second pass changes nothing");
    }
    return 0;
}
