// A transaction on one back-end connection: begun when made, rolled back when it goes out of
// scope uncommitted, so that no early return leaves the connection inside a transaction. A kind
// the back end needs no transaction for makes an empty guard, whose commit does nothing.
#pragma once

#include <utility>

#include <tl/expected.hpp>

#include "core/try.hpp"
#include "db/drivers/connection.hpp"

namespace kelstats::db {

template <typename C>
class Transaction {
  public:
    [[nodiscard]] static DbResult<Transaction> begin(
        C& connection, TransactionKind kind = TransactionKind::Plain) {
        TRY_ASSIGN(const bool begun, connection.begin(kind));
        return Transaction(begun ? &connection : nullptr);
    }

    Transaction(Transaction&& other) noexcept
        : connection_(std::exchange(other.connection_, nullptr)) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction() { rollback(); }

    // A commit that fails is rolled back, so the connection is free either way.
    [[nodiscard]] DbResult<void> commit() {
        C* connection = std::exchange(connection_, nullptr);
        if (connection == nullptr) {
            return {};
        }
        auto committed = connection->commit();
        if (!committed) {
            (void)connection->rollback();
        }
        return committed;
    }

    // Ends the transaction now. The error of the statement that brought the caller here is
    // what matters; a rollback that fails leaves the transaction to end with the connection.
    void rollback() {
        if (C* connection = std::exchange(connection_, nullptr)) {
            (void)connection->rollback();
        }
    }

  private:
    explicit Transaction(C* connection) : connection_(connection) {}

    C* connection_;
};

}  // namespace kelstats::db
