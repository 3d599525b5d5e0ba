// Passing a failure on: TRY(expr) returns the failure of a result from the enclosing
// function, TRY_ASSIGN(declaration, expr) does the same or moves the value into the
// declaration. Nothing else is hidden: no exception, no jump but that early return, and the
// failure is passed on as it is (a caller that adds context writes its own `if`).
//
//     TRY(engine.execute(sql));
//     TRY_ASSIGN(const std::int64_t rows, engine.fetch_i64(count_sql));
#pragma once

#include <utility>

#include <tl/expected.hpp>

#define KELSTATS_TRY_CONCAT_INNER(a_, b_) a_##b_
#define KELSTATS_TRY_CONCAT(a_, b_) KELSTATS_TRY_CONCAT_INNER(a_, b_)
#define KELSTATS_TRY_RESULT KELSTATS_TRY_CONCAT(try_result_, __LINE__)

#define TRY(expression_)                                           \
    do {                                                           \
        auto try_result_ = (expression_);                          \
        if (!try_result_) {                                        \
            return tl::unexpected(std::move(try_result_).error()); \
        }                                                          \
    } while (false)

#define TRY_ASSIGN(declaration_, expression_)                          \
    auto KELSTATS_TRY_RESULT = (expression_);                          \
    if (!KELSTATS_TRY_RESULT) {                                        \
        return tl::unexpected(std::move(KELSTATS_TRY_RESULT).error()); \
    }                                                                  \
    declaration_ = std::move(*KELSTATS_TRY_RESULT)
