// One way of holding the schema lock on one kind of database. The waiting, the messages and
// the patience are the same for all of them (db/lock/schema_lock.hpp); a mechanism only tries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/error.hpp"

namespace kelstats::db::lock {

// A fixed 64-bit hash of a name (FNV-1a), for lock keys that every release must agree on.
constexpr std::uint64_t name_hash(std::string_view name) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3u;
    }
    return hash;
}

class LockMechanism {
  public:
    LockMechanism() = default;
    LockMechanism(const LockMechanism&) = delete;
    LockMechanism& operator=(const LockMechanism&) = delete;
    virtual ~LockMechanism() = default;

    // What the lock is, for the operator: enough to find it on the server or the disk.
    virtual std::string describe() const = 0;
    // Takes the lock if nobody holds it, without waiting: true when it is now ours.
    [[nodiscard]] virtual tl::expected<bool, core::Error> try_take() = 0;
    // Who else holds the lock now, as far as the server or the kernel tells it (nothing when
    // it is free), asked without taking it, waiting for it or writing anything.
    [[nodiscard]] virtual tl::expected<std::optional<std::string>, core::Error> held_by_other() = 0;
    // Gives the lock back. An error means it was no longer ours to give (or could not be
    // given back); the server still frees it when the connection ends.
    [[nodiscard]] virtual tl::expected<void, core::Error> release() = 0;
};

}  // namespace kelstats::db::lock
