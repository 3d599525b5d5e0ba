# Front door of the build. `make` builds the release binary, `make test` builds with
# sanitizers and runs every test, `make demo` runs the tool in a throwaway sandbox, `make bench`
# times the governor history conversion against throwaway servers.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
SOURCES = $(shell git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp')

# Row counts for `make bench`, separated by blanks or commas, and the back ends to time.
BENCH_ROWS ?= 1000000
BENCH_BACKENDS ?= sqlite,mysql,postgresql

.PHONY: all release test demo bench deps format format-check clean

all: release

deps:
	@scripts/install-deps

release: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKELSTATS_TESTS=OFF
	cmake --build build/release -j $(JOBS)

test: deps
	cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKELSTATS_SANITIZE=ON
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS)

demo: release
	scripts/demo build/release/kel_create_db

# The tests are configured only for their support library; just the benchmark is built.
bench: deps
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKELSTATS_BENCH=ON \
		-DKELSTATS_TESTS=ON
	cmake --build build/bench -j $(JOBS) --target history_gov_bench
	bench/run build/bench --backends "$(BENCH_BACKENDS)" $(BENCH_ROWS)

format: deps
	clang-format -i $(SOURCES)

format-check: deps
	clang-format --dry-run --Werror $(SOURCES)

clean:
	rm -rf build
