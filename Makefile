# Front door of the build. `make` builds the release binary, `make test` builds with
# sanitizers and runs every test (what CI runs), `make check` only the sanitizer build and its
# tests (the loop while working), `make unit` only the tests that need no server (seconds),
# `make demo` runs the tool in a throwaway sandbox, `make bench`
# times the governor history conversion against throwaway servers, `make bench-fleet` a herd of
# runs at once on one database, `make bench-replicas` how far a conversion leaves replicas
# behind, `make bench-plan` how close the plan's estimate of the conversion comes to the
# conversion, `make install` and `make package` install it or build its .deb
# and .rpm (with their debug packages),
# `make package-test` installs the .deb into a fresh Debian 12 root and runs it there,
# `make fuzz` runs the fuzz targets.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
SOURCES = $(shell git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp')

# Where `make install` puts things; DESTDIR, if set, is prepended as usual.
PREFIX ?= /usr/local

# Seconds each fuzz target runs in `make fuzz` (`make test` gives each 10).
FUZZ_SECONDS ?= 60

# Row counts for `make bench`, separated by blanks or commas, the back ends to time, and how
# many times to measure each (the summary then gives medians).
BENCH_ROWS ?= 1000000
BENCH_BACKENDS ?= sqlite,mysql,postgresql
BENCH_REPEAT ?= 1
# `make bench-service`: the back ends (galera too, which starts the cluster), the governor
# history's or the indexed table's rows, and the situations (upgrade, held, index; all when
# empty).
SERVICE_BACKENDS ?= sqlite,mysql,postgresql
SERVICE_ROWS ?= 1000000
SERVICE_SITUATIONS ?=
# `make bench-fleet`: how many runs at once, the servers' connection limit, the back ends (galera
# too, which starts the cluster), the binary (the release build unless another is named), the
# seconds after which a run is killed, and the build directory of the benchmark itself (another
# than build/bench lets it run beside a benchmark there).
FLEET_RUNS ?= 300
FLEET_MAX_CONNECTIONS ?= 50
FLEET_BACKENDS ?= sqlite,mysql,postgresql
FLEET_BINARY ?= build/release/kel_create_db
FLEET_TIMEOUT ?= 600
FLEET_BUILD ?= build/bench
# `make bench-replicas`: the governor history's rows, the cases (mariadb-row, mariadb-mixed,
# pg-standby, galera; each runs unhindered and with its replica slowed, on the last core the
# benchmark may use), the binary (the release build unless another is named: an older one for a
# before and after), and the benchmark's build directory, as for bench-fleet.
REPLICA_ROWS ?= 1000000
REPLICA_CASES ?= mariadb-row,mariadb-mixed,pg-standby,galera
REPLICA_BINARY ?= build/release/kel_create_db
REPLICA_BUILD ?= build/bench
# `make bench-plan`: the governor history's rows (separated by blanks or commas), the back ends,
# how many busy loops run beside the plan and the run (a slower machine), the binary (the
# release build unless another is named), and the benchmark's build directory, as for
# bench-fleet.
PLAN_ROWS ?= 1000000 5000000
PLAN_BACKENDS ?= sqlite,mysql,postgresql
PLAN_BUSY ?= 0
# Non-empty: another client holds the governor history while each plan runs (the plans name it).
PLAN_HOLD ?=
PLAN_BINARY ?= build/release/kel_create_db
PLAN_BUILD ?= build/bench

.PHONY: all release check unit tsan tidy test fuzz demo bench bench-service bench-fleet bench-replicas bench-plan install \
	package package-test deps format format-check clean

all: release

deps:
	@scripts/install-deps

release: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKELSTATS_TESTS=OFF
	cmake --build build/release -j $(JOBS)

check: deps
	scripts/check-layers
	scripts/check-function-sizes
	cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKELSTATS_SANITIZE=ON
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS)

# The tests that need no server (the configuration, the texts, the SQL pieces, the options and
# the front end's flows): seconds, for the loop inside a module. No server is started.
unit: deps
	scripts/check-layers
	scripts/check-function-sizes
	cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKELSTATS_SANITIZE=ON
	cmake --build build/test -j $(JOBS) --target core_tests db_tests plugins_tests cli_tests
	cd build/test && ctest --output-on-failure -j $(JOBS) -L unit

# The threaded parts under ThreadSanitizer: the readers of a child process's output (the
# process runner and the control panel helper) and the Galera lease's renewal thread, against
# the test MariaDB, which ctest starts for them.
tsan: deps
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKELSTATS_TSAN=ON
	cmake --build build/tsan -j $(JOBS) --target core_tests plugins_tests engine_tests
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) \
		-R '^(Subprocess|Helper|GaleraLeaseTest)\.'

# clang-tidy on the C++ files that differ from TIDY_BASE (the last commit unless another is
# named), with the test build's compile commands.
TIDY_BASE ?= HEAD
tidy: deps
	cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKELSTATS_SANITIZE=ON
	scripts/tidy-changed build/test $(TIDY_BASE)

test: check
	$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=10
	$(MAKE) package
	scripts/check-packages build/release

# A package update running the tool on a whole fleet at once, against one database whose
# server has few connection slots: the herd's failures, wall time and connections.
bench-fleet: deps $(if $(filter build/release/kel_create_db,$(FLEET_BINARY)),release)
	cmake -S . -B $(FLEET_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKELSTATS_BENCH=ON \
		-DKELSTATS_TESTS=ON
	cmake --build $(FLEET_BUILD) -j $(JOBS) --target fleet_bench
	bench/run --max-connections "$(FLEET_MAX_CONNECTIONS)" $(FLEET_BUILD) fleet_bench \
		--binary "$(FLEET_BINARY)" --backends "$(FLEET_BACKENDS)" --runs "$(FLEET_RUNS)" \
		--timeout "$(FLEET_TIMEOUT)"

# The tool's conversion against primaries with replicas (private ones, and the Galera cluster),
# with a collector beside it: the replicas' lag during and after the run, the collector's waits,
# and on Galera the share of the run that flow control paused.
bench-replicas: deps $(if $(filter build/release/kel_create_db,$(REPLICA_BINARY)),release)
	cmake -S . -B $(REPLICA_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKELSTATS_BENCH=ON \
		-DKELSTATS_TESTS=ON
	cmake --build $(REPLICA_BUILD) -j $(JOBS) --target replica_bench
	bench/run $(REPLICA_BUILD) replica_bench --binary "$(REPLICA_BINARY)" --rows "$(REPLICA_ROWS)" \
		--cases "$(REPLICA_CASES)"

# The plan's estimate of the conversion's duration and its own time, against the real run of the
# same binary on the same old database.
bench-plan: deps $(if $(filter build/release/kel_create_db,$(PLAN_BINARY)),release)
	cmake -S . -B $(PLAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKELSTATS_BENCH=ON \
		-DKELSTATS_TESTS=ON
	cmake --build $(PLAN_BUILD) -j $(JOBS) --target plan_bench
	bench/run $(PLAN_BUILD) plan_bench --binary "$(PLAN_BINARY)" --backends "$(PLAN_BACKENDS)" \
		--busy "$(PLAN_BUSY)" $(if $(PLAN_HOLD),--hold) $(PLAN_ROWS)

install: release
	cmake --install build/release --prefix $(PREFIX)

# Old packages go first, so that the checks never pick up one of another version.
package: release
	cd build/release && rm -f *.deb *.ddeb *.rpm && cpack
	scripts/finish-dbgsym build/release

# Downloads a minimal Debian 12 from the archive into the build directory; about 2 minutes.
package-test: package
	scripts/package-install-test build/release

# The fuzz targets need clang and its libFuzzer; only the libraries they link are built.
fuzz: deps
	cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DKELSTATS_FUZZ=ON \
		-DKELSTATS_TESTS=OFF
	cmake --build build/fuzz -j $(JOBS) --target fuzzers
	tests/fuzz/run-fuzzers build/fuzz $(FUZZ_SECONDS)

demo: release
	scripts/demo build/release/kel_create_db

# The tests are configured only for their support library; just the benchmark is built.
bench: deps
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKELSTATS_BENCH=ON \
		-DKELSTATS_TESTS=ON
	cmake --build build/bench -j $(JOBS) --target history_gov_bench
	bench/run build/bench history_gov_bench --backends "$(BENCH_BACKENDS)" \
		--repeat "$(BENCH_REPEAT)" $(BENCH_ROWS)

# How long a collector of the service waits while the tool upgrades a database in service.
bench-service: deps
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKELSTATS_BENCH=ON \
		-DKELSTATS_TESTS=ON
	cmake --build build/bench -j $(JOBS) --target service_bench
	bench/run build/bench service_bench --backends "$(SERVICE_BACKENDS)" \
		--rows "$(SERVICE_ROWS)" $(SERVICE_SITUATIONS)

format: deps
	clang-format -i $(SOURCES)

format-check: deps
	clang-format --dry-run --Werror $(SOURCES)

clean:
	rm -rf build
