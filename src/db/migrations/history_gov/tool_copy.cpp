/*
 * Copies old rows a page at a time: the dialect reads them in reading order, convert_rows turns
 * each page into values, the store takes these, and only then does the progress count the page.
 */
#include "db/migrations/history_gov/tool_copy.hpp"

#include "core/try.hpp"
#include "db/migrations/history_gov/row_conversion.hpp"
#include "db/migrations/history_gov/tables.hpp"

namespace kelstats::db::migrations::history_gov {

tl::expected<void, Error> copy_pages(Conversion& conversion, std::string_view where,
                                     std::uint64_t offset, const PageStore& store) {
    const std::size_t page_size = conversion.context.page_size;
    const UidOf uid_of = [&](std::string_view username, std::string_view server_id) {
        return conversion.users.uid_of(username, server_id);
    };
    std::vector<SqlParam> values;
    return conversion.dialect.read_in_reading_order(
        conversion.engine, conversion.old_table, kSelectColumns, kSelectColumns, where, offset,
        page_size, [&](const RowChunk& page) -> tl::expected<void, Error> {
            // The same vector serves each page, so what the last one left, or a store that took
            // the values moved out, must be cleared before convert_rows fills it.
            values.clear();
            TRY_ASSIGN(const ConvertedRows converted, convert_rows(page, uid_of, values));
            TRY(store(values));
            conversion.transaction_ended();
            // Reached only once the store has succeeded, so a page that fails adds nothing to the
            // counts.
            conversion.progress.add(converted.converted, converted.skipped);
            if (page.rows == page_size) {
                conversion.progress.report();
            }
            return {};
        });
}

PageStore into_new_table(Engine& engine) {
    return [&engine](std::vector<SqlParam>& values) {
        return engine.insert_rows(kTable, kInsertColumns, values);
    };
}

}  // namespace kelstats::db::migrations::history_gov
