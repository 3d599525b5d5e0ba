// The PostgreSQL and MariaDB client libraries, loaded when a database of their kind is opened
// rather than when the tool starts: most servers use SQLite, and mapping libpq, Connector/C
// and what they pull in (TLS, Kerberos, LDAP) would cost every run several milliseconds.
#pragma once

#include <libpq-fe.h>
#include <mysql.h>

#include <string>

#include <tl/expected.hpp>

namespace kelstats::db {

// The functions the engine calls, each typed as the library's header declares it.
// clang-format off
#define KELSTATS_LIBPQ_FUNCTIONS(F) \
    F(PQbackendPID)                 \
    F(PQclear)                      \
    F(PQcmdTuples)                  \
    F(PQconnectdbParams)            \
    F(PQerrorMessage)               \
    F(PQexec)                       \
    F(PQexecParams)                 \
    F(PQfinish)                     \
    F(PQfname)                      \
    F(PQftype)                      \
    F(PQgetisnull)                  \
    F(PQgetlength)                  \
    F(PQgetvalue)                   \
    F(PQnfields)                    \
    F(PQntuples)                    \
    F(PQresultErrorField)           \
    F(PQresultStatus)               \
    F(PQsetNoticeProcessor)         \
    F(PQstatus)                     \
    F(PQputCopyData)                \
    F(PQputCopyEnd)                 \
    F(PQgetResult)                  \
    F(PQsendQuery)                  \
    F(PQsetSingleRowMode)           \
    F(PQgetCancel)                  \
    F(PQcancel)                     \
    F(PQfreeCancel)                 \
    F(PQserverVersion)              \
    F(PQtransactionStatus)          \
    F(PQparameterStatus)

#define KELSTATS_LIBMARIADB_FUNCTIONS(F) \
    F(mariadb_get_infov)                 \
    F(mysql_close)                       \
    F(mysql_commit)                      \
    F(mysql_errno)                       \
    F(mysql_error)                       \
    F(mysql_fetch_fields)                \
    F(mysql_fetch_lengths)               \
    F(mysql_fetch_row)                   \
    F(mysql_free_result)                 \
    F(mysql_get_ssl_cipher)              \
    F(mysql_init)                        \
    F(mysql_num_fields)                  \
    F(mysql_options)                     \
    F(mysql_real_connect)                \
    F(mysql_real_query)                  \
    F(mysql_rollback)                    \
    F(mysql_sqlstate)                    \
    F(mysql_store_result)                \
    F(mysql_ssl_set)                     \
    F(mysql_stmt_affected_rows)          \
    F(mysql_stmt_attr_set)               \
    F(mysql_stmt_bind_param)             \
    F(mysql_stmt_bind_result)            \
    F(mysql_stmt_close)                  \
    F(mysql_stmt_errno)                  \
    F(mysql_stmt_error)                  \
    F(mysql_stmt_execute)                \
    F(mysql_stmt_fetch)                  \
    F(mysql_stmt_fetch_column)           \
    F(mysql_stmt_free_result)            \
    F(mysql_stmt_init)                   \
    F(mysql_stmt_prepare)                \
    F(mysql_stmt_result_metadata)        \
    F(mysql_stmt_sqlstate)               \
    F(mysql_stmt_store_result)
// clang-format on

#define KELSTATS_FUNCTION_POINTER(name) decltype(&::name) name = nullptr;

struct LibPq {
    KELSTATS_LIBPQ_FUNCTIONS(KELSTATS_FUNCTION_POINTER)
};

struct LibMariadb {
    KELSTATS_LIBMARIADB_FUNCTIONS(KELSTATS_FUNCTION_POINTER)
};

#undef KELSTATS_FUNCTION_POINTER

// Loads the library on first use; its error text when it or one of its functions is missing.
[[nodiscard]] tl::expected<const LibPq*, std::string> load_libpq();
[[nodiscard]] tl::expected<const LibMariadb*, std::string> load_libmariadb();

// The loaded tables, for code that runs only after a successful load.
const LibPq& libpq();
const LibMariadb& libmariadb();

}  // namespace kelstats::db
