// Where the server's statements find the uid of an old row `o`: in a table of the pairs' uids
// filled before the first range (`UidTable`), or from a function of the tool's that looks each
// pair up as the statements meet it (`UidFunction`, on SQLite, which runs the tool's code in
// this process: no read of every old row beforehand, no table to join).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "db/migrations/history_gov/conversion.hpp"
#include "db/migrations/history_gov/range_plan.hpp"
#include "db/migrations/history_gov/unknown_users.hpp"

namespace kelstats::db::migrations::history_gov {

class UidSource {
  public:
    enum class Join { Inner, Left };
    virtual ~UidSource() = default;

    // The uid of the old row `o`, NULL for none.
    virtual std::string uid() const = 0;
    // What a statement over the old rows `o` joins to reach `uid()`; a left join finds a uid
    // only where `also` holds too.
    virtual std::string join(Join join, std::string_view also = {}) const = 0;
    // Tells, in the tool's order, the users without a uid whose first rows lie in the ranges
    // done so far, `upper` the last one's bound.
    virtual void tell_met(Users& users, std::optional<std::int64_t> upper) = 0;
    // The look-up that failed a statement, if one did: the conversion's error rather than the
    // statement's.
    virtual std::optional<Error> take_failure() { return std::nullopt; }
    // The copy is done with the source.
    [[nodiscard]] virtual tl::expected<void, Error> done() { return {}; }
};

class UidTable final : public UidSource {
  public:
    // When the users without a uid are told: as the tool's copy would meet them, range by
    // range, or all before the first range (in that order too).
    enum class Warnings { RangeByRange, AtOnce };

    explicit UidTable(Conversion& conversion) : conversion_(conversion) {}

    // Makes the table anew and fills it with every pair of the old table that has a uid,
    // looked up in the order the tool's copy meets them; gives the ranges and the progress its
    // total.
    [[nodiscard]] tl::expected<Ranges, Error> fill(Warnings warnings);

    std::string uid() const override { return "p.uid"; }
    std::string join(Join join, std::string_view also = {}) const override;
    void tell_met(Users& users, std::optional<std::int64_t> upper) override;
    [[nodiscard]] tl::expected<void, Error> done() override;

  private:
    Conversion& conversion_;
    PendingWarnings pending_;
};

// Drops the uid table, also one that a run stopped before this one left.
[[nodiscard]] tl::expected<void, Error> drop_uid_table(Engine& engine);

class UidFunction final : public UidSource {
  public:
    // Defines the function on the conversion's connection for as long as the object lives,
    // answering through the conversion's quiet look-ups.
    [[nodiscard]] static tl::expected<std::unique_ptr<UidFunction>, Error> define(
        Conversion& conversion);
    ~UidFunction() override;
    UidFunction(const UidFunction&) = delete;
    UidFunction& operator=(const UidFunction&) = delete;

    std::string uid() const override;
    std::string join(Join, std::string_view) const override { return ""; }
    // The pairs without a uid that statements met since the last call.
    void tell_met(Users& users, std::optional<std::int64_t> upper) override;
    std::optional<Error> take_failure() override;

  private:
    struct State;
    UidFunction(Engine& engine, std::shared_ptr<State> state);

    Engine& engine_;
    std::shared_ptr<State> state_;
};

// The uid source of the conversion's back end, with the ranges and the progress's total that
// the reads of its making give.
struct UidPlan {
    std::unique_ptr<UidSource> uids;
    Ranges ranges;
    // The users without a uid are told range by range, as the statements meet them; else all
    // of them before the first range.
    bool told_as_met = false;
};

// SQLite runs the tool's own function for the uids, which looks each pair up as the statements
// meet it; the other servers join a table of them, filled by one read of the pairs before.
// With `AtOnce`, a function tells the users range by range only where every time stamp is a
// whole number, and so every row lies in a range where it meets its user; otherwise they are
// looked up, and those without a uid told, before the first range.
[[nodiscard]] tl::expected<UidPlan, Error> choose_uids(Conversion& conversion,
                                                       UidTable::Warnings warnings);

}  // namespace kelstats::db::migrations::history_gov
