/*
 * Loads the client libraries at run time, each on the first call of its load function, and keeps
 * their function pointers in one table per library. The outcome is settled once per process: later
 * calls return the same table or the same error text. The plain accessors load nothing, so a
 * successful load must come first.
 */
#include "db/drivers/client_libraries.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

namespace kelstats::db {

namespace {

template <typename Table>
struct Loaded {
    std::once_flag once;
    Table table;
    std::string error;
    bool ok = false;
};

// Opens `soname` and fills `table` through `fill`, which resolves each function by name.
template <typename Table, typename Fill>
void load(Loaded<Table>& loaded, const char* soname, Fill fill) {
    // RTLD_NOW reports unresolved functions here rather than at a later call. The handle is not
    // closed, since the table points into the library.
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        loaded.error = fmt::format("cannot load {}: {}", soname, why ? why : "unknown error");
        return;
    }
    std::string missing;
    const auto resolve = [&](const char* name) -> void* {
        void* symbol = ::dlsym(handle, name);
        // Only the first missing name is kept for the error; the rest are still resolved, so a
        // failed table may be partly filled.
        if (symbol == nullptr && missing.empty()) {
            missing = name;
        }
        return symbol;
    };
    fill(loaded.table, resolve);
    if (!missing.empty()) {
        loaded.error = fmt::format("{} lacks the function {}", soname, missing);
        return;  // the handle stays open; nothing of it is used
    }
    loaded.ok = true;
}

Loaded<LibPq>& pq_state() {
    // A function-local static keeps its address, so pointers handed out stay valid.
    static Loaded<LibPq> state;
    return state;
}

Loaded<LibMariadb>& mariadb_state() {
    static Loaded<LibMariadb> state;
    return state;
}

// Expects `table` and `resolve` in scope; the member's name doubles as the symbol's.
#define KELSTATS_RESOLVE(name) table.name = reinterpret_cast<decltype(table.name)>(resolve(#name));

}  // namespace

tl::expected<const LibPq*, std::string> load_libpq() {
    Loaded<LibPq>& state = pq_state();
    // Threads arriving together wait here until the load ends. A failed load returns normally, so
    // it counts as done and is not tried again.
    std::call_once(state.once, [&] {
        load(state, "libpq.so.5",
             [](LibPq& table, const auto& resolve) { KELSTATS_LIBPQ_FUNCTIONS(KELSTATS_RESOLVE) });
    });
    if (!state.ok) {
        return tl::unexpected(state.error);
    }
    return &state.table;
}

tl::expected<const LibMariadb*, std::string> load_libmariadb() {
    Loaded<LibMariadb>& state = mariadb_state();
    std::call_once(state.once, [&] {
        load(state, "libmariadb.so.3", [](LibMariadb& table, const auto& resolve) {
            KELSTATS_LIBMARIADB_FUNCTIONS(KELSTATS_RESOLVE)
        });
    });
    if (!state.ok) {
        return tl::unexpected(state.error);
    }
    return &state.table;
}

const LibPq& libpq() {
    return pq_state().table;
}
const LibMariadb& libmariadb() {
    return mariadb_state().table;
}

}  // namespace kelstats::db
