#include "db/sharing/replica_pace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/log.hpp"

namespace kelstats::db {

namespace {

namespace log = core::log;
using replicas::LOG_TARGET;

log::Field seconds(std::string_view name, ReplicaPace::Clock::duration d) {
    return log::decimal(name, std::chrono::duration<double>(d).count(), 1);
}

}  // namespace

ReplicaPace::ReplicaPace(Engine& engine)
    : ReplicaPace(engine, engine.backend().replicas(engine), Timing{}) {}

ReplicaPace::ReplicaPace(Engine& engine, std::vector<std::unique_ptr<replicas::Replicas>> found,
                         const Timing& timing)
    : engine_(engine), timing_(timing) {
    for (auto& replicas : found) {
        followed_.push_back(Followed{std::move(replicas), {}, {}, 0, {}});
    }
}

void ReplicaPace::transaction_ended() {
    if (followed_.empty()) {
        return;
    }
    note_written(Clock::now());

    const auto started = Clock::now();
    // A cluster that flow control has just paused is at its limit already: the copy waits
    // until every node it reads has applied all it wrote.
    const bool held = std::any_of(followed_.begin(), followed_.end(), [](const Followed& f) {
        return f.held > std::chrono::milliseconds(0) && f.readable > 0;
    });
    std::vector<Behind> behind = look(held, false);
    if (behind.empty()) {
        wait_out_flow_control();
        return;
    }
    wait_until_applied(std::move(behind), held, started);
    waited_ += Clock::now() - started;
}

void ReplicaPace::note_written(Clock::time_point now) {
    for (auto it = followed_.begin(); it != followed_.end();) {
        auto position = it->replicas->written(engine_);
        if (!position) {
            log::debug(LOG_TARGET,
                       "Where the server's log ends cannot be read; the copy no longer paces "
                       "itself by these replicas",
                       {log::display("reason", position.error().display())});
            it = followed_.erase(it);
            continue;
        }
        if (!position->empty()) {
            it->written.push_back({std::move(*position), now});
        }
        it->held = it->replicas->held_back(engine_);
        ++it;
    }
}

void ReplicaPace::wait_out_flow_control() {
    // With no node to read, a cluster that paused for as long gets as long to apply.
    std::chrono::milliseconds unseen{0};
    for (const Followed& f : followed_) {
        if (f.readable == 0) {
            unseen = std::max(unseen, std::min(f.held, timing_.bound));
        }
    }
    if (unseen > std::chrono::milliseconds(0)) {
        if (announced_.insert("flow control").second) {
            log::info(LOG_TARGET,
                      "The governor history copy waits while the cluster catches up after "
                      "its flow control paused it",
                      {seconds("paused_seconds", unseen)});
        }
        std::this_thread::sleep_for(unseen);
        waited_ += unseen;
    }
}

void ReplicaPace::wait_until_applied(std::vector<Behind> behind, bool held,
                                     Clock::time_point started) {
    // Most waits are for the rest of one transaction's apply: the first looks come soon.
    auto pause = timing_.first_check;
    while (!behind.empty()) {
        if (Clock::now() - started >= timing_.longest_wait) {
            give_up(behind);
            break;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, timing_.check);
        behind = look(held, true);
        // Said of a replica still behind after a while, not of one that only needed a moment
        // for the last transaction.
        if (Clock::now() - started < timing_.check) {
            continue;
        }
        for (const Behind& b : behind) {
            if (announced_.insert(b.name).second) {
                log::info(LOG_TARGET, "The governor history copy waits for a replica to catch up",
                          {log::display("replica", b.name), seconds("lag_seconds", b.lag)});
            }
        }
    }
}

std::vector<ReplicaPace::Behind> ReplicaPace::look(bool everything, bool waiting) {
    std::vector<Behind> behind;
    for (Followed& f : followed_) {
        const std::vector<replicas::Reading> readings = f.replicas->read(engine_);
        const auto now = Clock::now();
        f.readable = 0;
        std::size_t applied_by_all = f.written.size();
        for (const replicas::Reading& reading : readings) {
            if (given_up_.contains(reading.name)) {
                continue;
            }
            ++f.readable;
            // The copy's positions only grow: the first one not reached is the oldest.
            std::size_t applied = 0;
            while (applied < f.written.size() &&
                   reading.applied.reached(f.written[applied].position)) {
                ++applied;
            }
            applied_by_all = std::min(applied_by_all, applied);
            Seen& seen = f.seen[reading.name];
            if (applied > 0 && f.written[applied - 1].at > seen.applied_written_at) {
                // It began on the newest it applied once that was written and it had applied
                // the one before; between looks a check apart that is its apply time.
                const auto began = std::max(f.written[applied - 1].at, seen.advanced_at);
                if (waiting) {
                    seen.slow = now - began > timing_.bound;
                }
                seen.applied_written_at = f.written[applied - 1].at;
                seen.advanced_at = now;
            }
            const std::size_t unapplied = f.written.size() - applied;
            const bool last_too_old = unapplied == 1 && now - f.written.back().at > timing_.bound;
            if (unapplied >= (everything || seen.slow ? 1 : 2) || last_too_old) {
                behind.push_back({reading.name, now - f.written[applied].at});
            }
        }
        f.written.erase(f.written.begin(),
                        f.written.begin() + static_cast<std::ptrdiff_t>(applied_by_all));
    }
    return behind;
}

void ReplicaPace::give_up(const std::vector<Behind>& behind) {
    for (const Behind& b : behind) {
        if (given_up_.insert(b.name).second) {
            log::warn(
                LOG_TARGET,
                fmt::format(
                    "A replica has not caught up with the governor history copy "
                    "within {} s; the copy goes on without waiting for it",
                    std::chrono::duration_cast<std::chrono::seconds>(timing_.longest_wait).count()),
                {log::display("replica", b.name), seconds("lag_seconds", b.lag)});
        }
    }
}

}  // namespace kelstats::db
