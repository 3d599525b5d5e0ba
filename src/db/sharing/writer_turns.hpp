// Turns for the other writers of an SQLite database while the tool writes much of it in many
// transactions. SQLite keeps no queue of writers: a program that finds the database locked
// sleeps and tries again, at intervals that grow to 100 ms (the busy handler the service's
// programs use, with a 5 s timeout), so a writer that commits and begins its next transaction
// at once keeps the others out for as long as it goes on, and they fail. So the tool counts how
// long it has held the database since it last stood aside, and once that reaches its share it
// stands aside for a little longer than that interval, and longer while other writers are
// still coming in, so that every writer that waited meanwhile gets its turn. The other back
// ends lock rows, not the database; there it never stands aside.
#pragma once

#include <chrono>

#include "db/engine/engine.hpp"

namespace kelstats::db {

class WriterTurns {
  public:
    using Clock = std::chrono::steady_clock;

    struct Timing {
        // A writer that finds the database held waits at most about this, plus the transaction
        // that crosses it and the time aside.
        std::chrono::milliseconds share{1200};
        // Longer than SQLite's longest interval between a waiting writer's attempts.
        std::chrono::milliseconds aside{110};
        // The longest the tool stands aside at once, however many writers come in.
        std::chrono::milliseconds longest_aside{550};
    };

    explicit WriterTurns(Engine& engine) : WriterTurns(engine, Timing{}) {}
    WriterTurns(Engine& engine, const Timing& timing)
        : engine_(engine),
          takes_turns_(engine.backend().takes_turns_with_writers()),
          timing_(timing) {}

    // Called after each of the work's transactions has ended.
    void transaction_ended();

  private:
    Engine& engine_;
    bool takes_turns_;
    Timing timing_;
    Clock::time_point since_ = Clock::now();
};

}  // namespace kelstats::db
