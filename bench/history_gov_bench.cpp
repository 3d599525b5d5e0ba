// How fast the governor history moves from user names to uids (revision 15fed017ca0b) on each
// back end, next to the back end's own INSERT ... SELECT of the same rows into a table of the
// same shape. Builds an old-shape table of N rows per size, copies it natively, converts it
// with the revision's upgrade on a fresh connection, checks that every row arrived intact and
// prints one line per back end and size.
//
//   history_gov_bench [--backends sqlite,mysql,postgresql] [--repeat N] [ROWS ...]
//                                                                   (default 1000000, once)
//
// With --repeat, every size and back end is measured N times, the sizes taking turns, and a
// summary gives the medians: a machine whose speed drifts by a tenth to a half from minute to
// minute otherwise decides the comparison. With several sizes it also gives how each time grows.
//
// The servers are the throwaway ones that tests/servers/start-test-servers describes in its
// env file (bench/run starts and stops them); SQLite works on a file in a temporary directory.
#include <fmt/format.h>
#include <pwd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "cpu_time.hpp"
#include "db/engine/engine.hpp"
#include "db/migrations/catalogue.hpp"
#include "db/migrations/introspection.hpp"
#include "db/migrations/revisions.hpp"
#include "db/migrations/runner.hpp"
#include "failure.hpp"
#include "old_history_gov.hpp"
#include "peak_rss.hpp"
#include "support/db_servers.hpp"

namespace {

using kelstats::core::DbKind;
using kelstats::db::Engine;
namespace migrations = kelstats::db::migrations;
namespace log = kelstats::core::log;

constexpr std::string_view kTable = "kel_stats2_history_gov";
constexpr std::string_view kOldTable = "kel_stats2_history_gov_48efb1674139";
constexpr std::string_view kNativeTable = "native_copy";
using kelstats::bench::kServerId;
using kelstats::bench::kUsers;
using kelstats::bench::user_name;
constexpr std::uint64_t kDefaultRows = 1000000;
constexpr std::string_view kNewColumns =
    "ts, uid, server_id, sum_cpu, sum_write, sum_read, limit_cpu_on_period_end, "
    "limit_read_on_period_end, limit_write_on_period_end, cause_of_restrict";

using kelstats::bench::check;
using kelstats::bench::execute;
using kelstats::bench::Failure;

std::string native_copy_sql() {
    return fmt::format(
        "INSERT INTO {native} ({columns}) "
        "SELECT g.ts, u.uid, g.server_id, g.sum_cpu, g.sum_write, g.sum_read, "
        "g.limit_cpu_on_period_end, g.limit_read_on_period_end, g.limit_write_on_period_end, "
        "g.cause_of_restrict FROM {old} g JOIN kel_stats2_user u "
        "ON u.user_name = g.username AND u.server_id = g.server_id",
        fmt::arg("native", kNativeTable), fmt::arg("columns", kNewColumns),
        fmt::arg("old", kTable));
}

// The native copy's own index on the look-up columns: kel_stats2_user has none, and without
// it MariaDB (and SQLite without statistics) joins every history row through the two-valued
// server_id index, which measures the join plan rather than the copy. Built inside the timing
// and dropped again before the conversion, which then sees the catalogue's tables only.
constexpr std::string_view kLookupIndex = "ix_native_user_lookup";

std::string create_lookup_index_sql() {
    return fmt::format("CREATE INDEX {} ON kel_stats2_user (user_name, server_id)", kLookupIndex);
}

std::string drop_lookup_index_sql(DbKind kind) {
    return kind == DbKind::Mysql ? fmt::format("DROP INDEX {} ON kel_stats2_user", kLookupIndex)
                                 : fmt::format("DROP INDEX {}", kLookupIndex);
}

std::int64_t count_rows(Engine& engine, std::string_view table) {
    return check(engine.fetch_i64(fmt::format("SELECT COUNT(*) FROM {}", table)),
                 fmt::format("counting the rows of {}", table));
}

// The old table with its index, as the interrupted conversion set it aside too.
void create_old_table(Engine& engine, DbKind kind) {
    execute(engine, migrations::create_table_sql(kelstats::bench::OLD_HISTORY_GOV, kind),
            "creating the old table");
    for (const auto& index : kelstats::bench::OLD_HISTORY_GOV.indexes) {
        execute(engine, migrations::create_index_sql(kelstats::bench::OLD_HISTORY_GOV, index),
                "creating the old table's index");
    }
}

// A history table in service has been vacuumed and analysed by autovacuum long before the
// upgrade. The freshly filled one is given that outside the timing, as the field's would have
// it: without statistics the conversion gathers them itself, inside its time, and an
// autovacuum that starts on the fresh rows holds up the conversion's rename until the server
// cancels it, a second later.
void gather_statistics(Engine& engine, DbKind kind) {
    if (kind == DbKind::Postgresql) {
        execute(engine, fmt::format("VACUUM (ANALYZE) {}", kTable), "vacuuming the old table");
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void progress(DbKind kind, std::uint64_t rows, std::string_view what) {
    std::fprintf(stderr, "[%s %llu] %.*s\n", kelstats::test::db_type_text(kind).c_str(),
                 static_cast<unsigned long long>(rows), static_cast<int>(what.size()), what.data());
}

struct Result {
    double tool_seconds;
    double native_seconds;
    std::optional<std::uint64_t> rss_before_kib;
    std::optional<std::uint64_t> peak_kib;
    double count_seconds;   // counting the old rows, as the progress records' total does
    double resume_seconds;  // finishing the same conversion interrupted half-way
    std::optional<std::uint64_t> resume_peak_kib;
    // CPU seconds of the tool and of the server (where it runs apart) during the conversion
    // and during the native copy; wall time beyond them was spent waiting, mostly for the disk.
    // The system part also holds what the kernel spends growing its page cache for the new
    // rows, which on some virtual machines costs more per gigabyte beyond the first few.
    kelstats::bench::CpuSeconds tool_cpu;
    kelstats::bench::CpuSeconds native_cpu;
};

// CPU time spent so far by this process and by the back end's server, when it has one.
struct CpuMark {
    kelstats::bench::CpuSeconds self;
    std::optional<kelstats::bench::CpuSeconds> server;
};

CpuMark cpu_mark(DbKind kind) {
    CpuMark mark{kelstats::bench::self_cpu_seconds(), std::nullopt};
    const kelstats::test::TestServers* servers = kelstats::test::test_servers();
    if (servers != nullptr && kind != DbKind::Sqlite) {
        mark.server = kelstats::bench::tree_cpu_seconds(
            kind == DbKind::Postgresql ? servers->pg_pid : servers->mysql_pid);
    }
    return mark;
}

// The CPU seconds since `start`, the server's included where both readings have it.
kelstats::bench::CpuSeconds cpu_since(const CpuMark& start, DbKind kind) {
    const CpuMark now = cpu_mark(kind);
    kelstats::bench::CpuSeconds seconds = now.self - start.self;
    if (start.server && now.server) {
        seconds = seconds + (*now.server - *start.server);
    }
    return seconds;
}

// "user+system" CPU seconds.
std::string cpu_text(const kelstats::bench::CpuSeconds& cpu) {
    return fmt::format("{:.2f}+{:.2f}", cpu.user, cpu.system);
}

// The conversion's log records: the warnings, kept to explain a short copy, and when each
// page ended (its progress record, or the final one), to show where the time goes.
struct LogCapture {
    std::vector<std::string> warnings;
    std::vector<std::chrono::steady_clock::time_point> page_ends;
};

// How long each page took, from `start` to its progress record (the last to the final one).
std::string page_seconds(std::chrono::steady_clock::time_point start, const LogCapture& capture) {
    std::string pages = "page seconds:";
    for (const auto end : capture.page_ends) {
        pages += fmt::format(" {:.2f}", std::chrono::duration<double>(end - start).count());
        start = end;
    }
    return pages;
}

// Empties a PostgreSQL database before TestDatabase drops it: an autovacuum worker still busy
// with the fresh rows is a session the test role may not end, so DROP DATABASE ... WITH (FORCE)
// would fail. Dropping the tables cancels the worker; its session is then waited out.
class EmptiedOnExit {
  public:
    explicit EmptiedOnExit(const kelstats::core::Config& config) : config_(config) {}
    EmptiedOnExit(const EmptiedOnExit&) = delete;
    EmptiedOnExit& operator=(const EmptiedOnExit&) = delete;
    ~EmptiedOnExit() {
        if (config_.db_type != DbKind::Postgresql) {
            return;
        }
        auto engine = Engine::connect(config_, {});
        if (!engine) {
            return;
        }
        for (std::string_view table :
             {kTable, kOldTable, kNativeTable, std::string_view("kel_stats2_user")}) {
            (void)(*engine)->execute(fmt::format("DROP TABLE IF EXISTS {}", table));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            auto others = (*engine)->fetch_i64(
                "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                "pid <> pg_backend_pid()");
            if (!others || *others == 0) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

  private:
    const kelstats::core::Config& config_;
};

Result run_one(DbKind kind, std::uint64_t rows, bool peak_resettable, LogCapture& capture) {
    if (auto why = kelstats::test::servers_unavailable(kind)) {
        throw Failure(*why);
    }
    kelstats::test::TestDatabase db(kind);
    const EmptiedOnExit emptied(db.config());
    // No socket candidates: a refused login must never fall through to the host's own server.
    const std::span<const std::string_view> no_sockets;
    const auto n = static_cast<std::int64_t>(rows);

    Result result{};
    {
        auto setup = check(Engine::connect(db.config(), no_sockets), "connecting");
        progress(kind, rows, "filling");
        create_old_table(*setup, kind);
        check(migrations::ensure_table(*setup, migrations::table_def("kel_stats2_user")),
              "creating kel_stats2_user");
        execute(*setup, kelstats::bench::users_sql(), "filling kel_stats2_user");
        execute(*setup, kelstats::bench::old_history_gov_fill_sql(kind, rows),
                "filling the old table");
        if (const auto filled = count_rows(*setup, kTable); filled != n) {
            throw Failure(fmt::format("the old table holds {} rows, not {}", filled, rows));
        }
        gather_statistics(*setup, kind);

        migrations::TableDef native = migrations::table_def(kTable);
        native.name = kNativeTable;
        execute(*setup, migrations::create_table_sql(native, kind), "creating native_copy");
        for (const auto& index : native.indexes) {
            execute(*setup, migrations::create_index_sql(native, index),
                    "creating native_copy's index");
        }
        if (kind == DbKind::Sqlite) {
            // SQLite's conversion creates the new table with its composite index, which the
            // copy then fills, rather than build it afterwards in one long transaction.
            execute(
                *setup,
                fmt::format("CREATE INDEX ix_{0}_server_ts ON {0} (server_id, ts)", kNativeTable),
                "creating native_copy's composite index");
        }
        progress(kind, rows, "native copy");
        const CpuMark native_cpu = cpu_mark(kind);
        const auto native_start = std::chrono::steady_clock::now();
        execute(*setup, create_lookup_index_sql(), "creating the look-up index");
        execute(*setup, native_copy_sql(), "the native copy");
        result.native_seconds = seconds_since(native_start);
        result.native_cpu = cpu_since(native_cpu, kind);
        execute(*setup, drop_lookup_index_sql(kind), "dropping the look-up index");
        if (const auto copied = count_rows(*setup, kNativeTable); copied != n) {
            throw Failure(fmt::format("the native copy holds {} rows, not {}", copied, rows));
        }
    }

    auto engine = check(Engine::connect(db.config(), no_sockets), "connecting for the conversion");
    capture.warnings.clear();
    capture.page_ends.clear();
    if (peak_resettable && !kelstats::bench::reset_peak_rss()) {
        throw Failure("resetting VmHWM through /proc/self/clear_refs failed");
    }
    result.rss_before_kib = kelstats::bench::status_kib("VmRSS");
    const auto count_start = std::chrono::steady_clock::now();
    check(engine->fetch_i64(fmt::format("SELECT COUNT(*) FROM {}", kTable)), "counting the rows");
    result.count_seconds = seconds_since(count_start);
    progress(kind, rows, "conversion");
    const CpuMark tool_cpu = cpu_mark(kind);
    const auto tool_start = std::chrono::steady_clock::now();
    check(migrations::versions::m_15fed017ca0b_add_uid_column::upgrade(
              *engine, {kServerId, migrations::HISTORY_GOV_BATCH_SIZE}),
          "the conversion");
    result.tool_seconds = seconds_since(tool_start);
    result.tool_cpu = cpu_since(tool_cpu, kind);
    result.peak_kib = kelstats::bench::status_kib("VmHWM");

    progress(kind, rows, page_seconds(tool_start, capture));
    progress(kind, rows, "checking");
    if (!capture.warnings.empty()) {
        throw Failure(fmt::format("the conversion warned {} time(s), first: {}",
                                  capture.warnings.size(), capture.warnings.front()));
    }
    if (const auto converted = count_rows(*engine, kTable); converted != n) {
        throw Failure(fmt::format("the converted table holds {} rows, not {}", converted, rows));
    }
    if (check(migrations::table_exists(*engine, kOldTable), "looking for the old table")) {
        throw Failure(fmt::format("{} is still there after the conversion", kOldTable));
    }
    // Same count and a unique key on both sides: no row of one missing from the other means
    // the two copies hold the same rows, values included.
    const auto differing = check(
        engine->fetch_i64(fmt::format(
            "SELECT COUNT(*) FROM (SELECT {columns} FROM {native} EXCEPT SELECT {columns} FROM "
            "{table}) d",
            fmt::arg("columns", kNewColumns), fmt::arg("native", kNativeTable),
            fmt::arg("table", kTable))),
        "comparing the conversion with the native copy");
    if (differing != 0) {
        throw Failure(fmt::format("{} converted rows differ from the native copy", differing));
    }

    // The same rows as a conversion interrupted half-way leaves them: all of them set aside,
    // the first half by time stamp already in the new table. The next run finishes it.
    progress(kind, rows, "resume: setting up");
    execute(*engine, fmt::format("DROP TABLE {}", kTable), "dropping the converted table");
    create_old_table(*engine, kind);
    execute(*engine, kelstats::bench::old_history_gov_fill_sql(kind, rows),
            "filling the old table again");
    gather_statistics(*engine, kind);
    execute(*engine, fmt::format("ALTER TABLE {} RENAME TO {}", kTable, kOldTable),
            "setting the old table aside");
    check(migrations::ensure_table(*engine, migrations::table_def(kTable)),
          "creating the new table");
    const auto half =
        check(engine->fetch_i64(fmt::format("SELECT {} FROM {} ORDER BY ts LIMIT 1 OFFSET {}",
                                            kind == DbKind::Postgresql ? "ts::bigint" : "ts",
                                            kNativeTable, rows / 2)),
              "finding the half-way time stamp");
    execute(*engine,
            fmt::format("INSERT INTO {table} ({columns}) SELECT {columns} FROM {native} WHERE ts "
                        "< {half}",
                        fmt::arg("table", kTable), fmt::arg("columns", kNewColumns),
                        fmt::arg("native", kNativeTable), fmt::arg("half", half)),
            "converting the first half");
    if (kind == DbKind::Sqlite) {
        // The tables dropped and filled again above left their pages scattered through the
        // file, where the first conversion read and wrote a file grown in order; an interrupted
        // conversion in the field finds its tables as that one left them.
        execute(*engine, "VACUUM", "compacting the database file");
    }
    capture.warnings.clear();
    capture.page_ends.clear();
    if (peak_resettable && !kelstats::bench::reset_peak_rss()) {
        throw Failure("resetting VmHWM through /proc/self/clear_refs failed");
    }
    progress(kind, rows, "resume");
    const auto resume_start = std::chrono::steady_clock::now();
    check(migrations::versions::m_15fed017ca0b_add_uid_column::upgrade(
              *engine, {kServerId, migrations::HISTORY_GOV_BATCH_SIZE}),
          "the resumed conversion");
    result.resume_seconds = seconds_since(resume_start);
    progress(kind, rows, "resume " + page_seconds(resume_start, capture));
    result.resume_peak_kib = kelstats::bench::status_kib("VmHWM");
    if (!capture.warnings.empty()) {
        throw Failure(fmt::format("the resumed conversion warned {} time(s), first: {}",
                                  capture.warnings.size(), capture.warnings.front()));
    }
    if (const auto converted = count_rows(*engine, kTable); converted != n) {
        throw Failure(fmt::format("the resumed conversion left {} rows, not {}", converted, rows));
    }
    if (check(migrations::table_exists(*engine, kOldTable), "looking for the old table")) {
        throw Failure(fmt::format("{} is still there after the resumed conversion", kOldTable));
    }
    const auto differing_resumed = check(
        engine->fetch_i64(fmt::format(
            "SELECT COUNT(*) FROM (SELECT {columns} FROM {native} EXCEPT SELECT {columns} FROM "
            "{table}) d",
            fmt::arg("columns", kNewColumns), fmt::arg("native", kNativeTable),
            fmt::arg("table", kTable))),
        "comparing the resumed conversion with the native copy");
    if (differing_resumed != 0) {
        throw Failure(
            fmt::format("{} resumed rows differ from the native copy", differing_resumed));
    }
    return result;
}

std::string rate(std::uint64_t rows, double seconds) {
    return seconds > 0 ? fmt::format("{:.0f}", static_cast<double>(rows) / seconds) : "-";
}

std::string mib(std::optional<std::uint64_t> kib) {
    return kib ? fmt::format("{:.1f}", static_cast<double>(*kib) / 1024.0) : "-";
}

std::optional<std::uint64_t> parse_rows(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0) {
        return std::nullopt;
    }
    return value;
}

std::optional<DbKind> parse_kind(std::string_view text) {
    if (text == "sqlite") {
        return DbKind::Sqlite;
    }
    if (text == "mysql" || text == "mariadb") {
        return DbKind::Mysql;
    }
    if (text == "postgresql" || text == "postgres") {
        return DbKind::Postgresql;
    }
    return std::nullopt;
}

// Splits on commas and blanks, dropping empty pieces.
std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t cut = text.find_first_of(", ");
        if (cut != 0) {
            out.push_back(text.substr(0, cut));
        }
        text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
    }
    return out;
}

// Every measured run, by back end and size.
using Runs = std::map<std::pair<DbKind, std::uint64_t>, std::vector<Result>>;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

template <typename Field>
double median_of(const std::vector<Result>& results, Field field) {
    std::vector<double> values;
    for (const Result& r : results) {
        values.push_back(field(r));
    }
    return median(values);
}

// The median user and the median system seconds of one of the runs' CPU readings.
kelstats::bench::CpuSeconds median_cpu(const std::vector<Result>& results,
                                       kelstats::bench::CpuSeconds Result::*field) {
    return {median_of(results, [&](const Result& r) { return (r.*field).user; }),
            median_of(results, [&](const Result& r) { return (r.*field).system; })};
}

// The medians of each back end and size, then how each back end's times grow with the size,
// against its smallest size.
void print_summary(const Runs& runs, const std::vector<DbKind>& kinds) {
    std::printf(
        "\nmedians; tool/native and resume/first: the median of each run's ratio of rates (higher "
        "is better for the tool); cpu: user+system seconds\n"
        "%-10s %10s %4s %9s %15s %9s %11s %12s %8s %13s %13s\n",
        "backend", "rows", "runs", "tool s", "tool s min-max", "native s", "tool/native",
        "resume/first", "peak MiB", "tool cpu", "native cpu");
    for (const auto& [key, results] : runs) {
        double least = results.front().tool_seconds, most = least;
        std::uint64_t peak = 0;
        for (const Result& r : results) {
            least = std::min(least, r.tool_seconds);
            most = std::max(most, r.tool_seconds);
            peak = std::max({peak, r.peak_kib.value_or(0), r.resume_peak_kib.value_or(0)});
        }
        const double tool = median_of(results, [](const Result& r) { return r.tool_seconds; });
        const double native = median_of(results, [](const Result& r) { return r.native_seconds; });
        const kelstats::bench::CpuSeconds tool_cpu = median_cpu(results, &Result::tool_cpu);
        const kelstats::bench::CpuSeconds native_cpu = median_cpu(results, &Result::native_cpu);
        // Each run's own ratio, as its two times were measured minutes apart on one machine.
        const double tool_native =
            median_of(results, [](const Result& r) { return r.native_seconds / r.tool_seconds; });
        const double resume_first =
            median_of(results, [](const Result& r) { return r.tool_seconds / r.resume_seconds; });
        std::printf("%-10s %10llu %4zu %9.2f %7.2f-%-7.2f %9.2f %11.2f %12.2f %8s %13s %13s\n",
                    kelstats::test::db_type_text(key.first).c_str(),
                    static_cast<unsigned long long>(key.second), results.size(), tool, least, most,
                    native, tool_native, resume_first, mib(peak).c_str(),
                    cpu_text(tool_cpu).c_str(), cpu_text(native_cpu).c_str());
    }
    std::printf("\ngrowth: median time at each size over the median at the smallest\n");
    for (const DbKind kind : kinds) {
        const std::vector<Result>* base = nullptr;
        std::uint64_t base_rows = 0;
        for (const auto& [key, results] : runs) {
            if (key.first != kind) {
                continue;
            }
            if (base == nullptr) {
                base = &results;
                base_rows = key.second;
                continue;
            }
            const auto growth = [&](double (*field)(const Result&)) {
                return median_of(results, field) / median_of(*base, field);
            };
            std::printf(
                "%-10s %10llu over %llu (%.1fx the rows): tool %.2fx, native %.2fx, resume "
                "%.2fx; cpu user, system: tool %.2fx, %.2fx, native %.2fx, %.2fx\n",
                kelstats::test::db_type_text(kind).c_str(),
                static_cast<unsigned long long>(key.second),
                static_cast<unsigned long long>(base_rows),
                static_cast<double>(key.second) / static_cast<double>(base_rows),
                growth([](const Result& r) { return r.tool_seconds; }),
                growth([](const Result& r) { return r.native_seconds; }),
                growth([](const Result& r) { return r.resume_seconds; }),
                growth([](const Result& r) { return r.tool_cpu.user; }),
                growth([](const Result& r) { return r.tool_cpu.system; }),
                growth([](const Result& r) { return r.native_cpu.user; }),
                growth([](const Result& r) { return r.native_cpu.system; }));
        }
    }
    std::fflush(stdout);
}

int usage(std::string_view problem) {
    std::fprintf(stderr,
                 "history_gov_bench: %.*s\nusage: history_gov_bench [--backends "
                 "sqlite,mysql,postgresql] [--repeat N] [ROWS ...]\n",
                 static_cast<int>(problem.size()), problem.data());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<DbKind> kinds = {DbKind::Sqlite, DbKind::Mysql, DbKind::Postgresql};
    std::vector<std::uint64_t> sizes;
    int repeat = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--repeat") {
            const auto n = i + 1 < argc ? parse_rows(argv[++i]) : std::nullopt;
            if (!n || *n > 100) {
                return usage("--repeat needs a number of runs from 1 to 100");
            }
            repeat = static_cast<int>(*n);
            continue;
        }
        if (arg == "--backends" || arg.starts_with("--backends=")) {
            std::string_view list;
            if (arg == "--backends") {
                if (++i == argc) {
                    return usage("--backends needs a list");
                }
                list = argv[i];
            } else {
                list = arg.substr(std::string_view("--backends=").size());
            }
            kinds.clear();
            for (std::string_view name : pieces(list)) {
                const auto kind = parse_kind(name);
                if (!kind) {
                    return usage(fmt::format("unknown back end \"{}\"", name));
                }
                kinds.push_back(*kind);
            }
            if (kinds.empty()) {
                return usage("--backends names no back end");
            }
            continue;
        }
        for (std::string_view piece : pieces(arg)) {
            const auto rows = parse_rows(piece);
            if (!rows) {
                return usage(fmt::format("\"{}\" is not a positive row count", piece));
            }
            sizes.push_back(*rows);
        }
    }
    if (sizes.empty()) {
        sizes.push_back(kDefaultRows);
    }

    // The user names must reach kel_stats2_user: one the system knows would get its system uid
    // on this server and no longer match the native copy.
    for (int k = 0; k < kUsers; ++k) {
        if (::getpwnam(user_name(k).c_str()) != nullptr) {
            std::fprintf(stderr, "history_gov_bench: the system knows the user %s\n",
                         user_name(k).c_str());
            return 1;
        }
    }

    LogCapture capture;
    log::set_sink([&capture](log::Level level, std::string_view target, std::string_view message,
                             const std::vector<log::Field>& fields) {
        if (level == log::Level::Info &&
            target == migrations::versions::m_15fed017ca0b_add_uid_column::LOG_TARGET) {
            capture.page_ends.push_back(std::chrono::steady_clock::now());
        }
        if (level < log::Level::Warn) {
            return;
        }
        std::string line = fmt::format("{} {}", target, message);
        for (const log::Field& field : fields) {
            line += fmt::format(" {}={}", field.name, field.value);
        }
        capture.warnings.push_back(std::move(line));
    });

    const bool resettable = kelstats::bench::reset_peak_rss();
    std::printf("peak RSS: VmHWM of /proc/self/status, %s\n",
                resettable ? "reset through /proc/self/clear_refs before each conversion"
                           : "not resettable here, so the peak since the process started");
    std::printf("page size %zu rows, %d users on 2 server ids\n",
                migrations::HISTORY_GOV_BATCH_SIZE, kUsers);
    std::printf(
        "tool/native: the tool's rate over the native copy's (native seconds over tool "
        "seconds);\nRSS: VmRSS as the conversion "
        "starts;\npeak: VmHWM as it ends; resume: the same conversion finished after an "
        "interruption half-way\n(every old row set aside, half of them already converted), "
        "rows/s over all old rows;\ncount s: what a COUNT(*) of the old rows costs, which the "
        "tool's path spends for its progress\nrecords (the server's path counts them as it "
        "resolves the users, at no further read);\ncpu: user+system CPU seconds of the tool and "
        "the server (where it runs apart)\n\n");
    std::printf("%-10s %10s %13s %13s %11s %9s %9s %8s %8s %13s %12s %8s %13s %13s\n", "backend",
                "rows", "tool rows/s", "native rows/s", "tool/native", "tool s", "native s",
                "RSS MiB", "peak MiB", "resume rows/s", "resume peak", "count s", "tool cpu",
                "native cpu");
    std::fflush(stdout);

    int status = 0;
    Runs runs;
    for (int round = 0; round < repeat; ++round) {
        for (const std::uint64_t rows : sizes) {
            for (const DbKind kind : kinds) {
                try {
                    const Result r = run_one(kind, rows, resettable, capture);
                    std::printf(
                        "%-10s %10llu %13s %13s %11.2f %9.2f %9.2f %8s %8s %13s %12s %8.2f "
                        "%13s %13s\n",
                        kelstats::test::db_type_text(kind).c_str(),
                        static_cast<unsigned long long>(rows), rate(rows, r.tool_seconds).c_str(),
                        rate(rows, r.native_seconds).c_str(), r.native_seconds / r.tool_seconds,
                        r.tool_seconds, r.native_seconds, mib(r.rss_before_kib).c_str(),
                        mib(r.peak_kib).c_str(), rate(rows, r.resume_seconds).c_str(),
                        mib(r.resume_peak_kib).c_str(), r.count_seconds,
                        cpu_text(r.tool_cpu).c_str(), cpu_text(r.native_cpu).c_str());
                    std::fflush(stdout);
                    runs[{kind, rows}].push_back(r);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "history_gov_bench: %s, %llu rows: FAILED: %s\n",
                                 kelstats::test::db_type_text(kind).c_str(),
                                 static_cast<unsigned long long>(rows), e.what());
                    status = 1;
                }
            }
        }
    }
    if (repeat > 1 || sizes.size() > 1) {
        print_summary(runs, kinds);
    }
    return status;
}
