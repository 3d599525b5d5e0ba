// On SQLite the server's inserts take each row's uid from a function of the tool's, which looks
// a (user name, server id) pair up the first time a statement meets it. SQLite runs it in the
// tool's own process, so the copy needs neither a read of every old row beforehand to find the
// pairs nor a uid table to join.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "db/engine.hpp"
#include "db/migrations/versions/history_gov_rows.hpp"
#include "db/migrations/versions/history_gov_server.hpp"

namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column {

class PairUids {
  public:
    // Defines `kPairUidFunction` on the engine's connection, answering through `copier`'s quiet
    // look-ups, for as long as the object lives. Only SQLite runs the tool's code: elsewhere
    // there is none to define, and nothing is given.
    static tl::expected<std::unique_ptr<PairUids>, Error> define(Engine& engine, Copier& copier);

    // Where the server's statements find the uids: from this function where it was defined.
    static UidSource source(const std::unique_ptr<PairUids>& defined) {
        return defined ? UidSource::Function : UidSource::Table;
    }
    ~PairUids();
    PairUids(const PairUids&) = delete;
    PairUids& operator=(const PairUids&) = delete;

    // The pairs without a uid that statements met since the last call, in the order a first
    // attempt meets them: by the time stamp of their first row met, then user name and server
    // id as SQLite orders the stored values (NULL, numbers, text byte by byte, blobs). A name
    // that is not a text is the tool's: a NULL or a blob reads as "NULL".
    std::vector<UnknownPair> take_unknown();
    // The look-up that failed a statement, if one did.
    std::optional<Error> take_failure();

  private:
    struct State;
    PairUids(Engine& engine, std::shared_ptr<State> state);

    Engine& engine_;
    std::shared_ptr<State> state_;
};

}  // namespace kelstats::db::migrations::versions::m_15fed017ca0b_add_uid_column
