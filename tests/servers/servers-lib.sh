# shellcheck shell=bash
# Shared by start-test-servers, stop-test-servers and restart-test-server (sourced, not run).

# The process ids whose parent is $1, read from /proc so that no procps is needed.
children_of() {
    local stat line rest ppid
    for stat in /proc/[0-9]*/stat; do
        read -r line <"$stat" 2>/dev/null || continue
        # "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        rest=${line##*) }
        read -r _ ppid _ <<<"$rest"
        [[ $ppid == "$1" ]] && echo "${line%% *}"
    done
    return 0
}

# True while $1 runs and its command line mentions $2, so that a recycled pid is never
# mistaken for one of ours. A zombie has an empty command line and counts as gone.
process_is() {
    local pid=$1 marker=$2 cmdline
    [[ $pid =~ ^[0-9]+$ ]] || return 1
    cmdline=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || return 1
    [[ $cmdline == *"$marker"* ]]
}

# Waits up to $3 tenths of a second for $1 to be gone.
wait_gone() {
    local pid=$1 marker=$2 tenths=$3 i
    for ((i = 0; i < tenths; i++)); do
        process_is "$pid" "$marker" || return 0
        sleep 0.1
    done
    ! process_is "$pid" "$marker"
}

# SIGTERM, a bounded wait, then SIGKILL for the process and whatever it forked (PostgreSQL's
# backends would otherwise linger until they notice their postmaster is gone).
stop_process() {
    local pid=$1 marker=$2 children
    process_is "$pid" "$marker" || return 0
    children=$(children_of "$pid")
    kill -TERM "$pid" 2>/dev/null || true
    wait_gone "$pid" "$marker" 150 && return 0
    echo "stopping $pid ($marker) with SIGKILL" >&2
    # shellcheck disable=SC2086
    kill -KILL "$pid" $children 2>/dev/null || true
    wait_gone "$pid" "$marker" 50 || echo "process $pid ($marker) survived SIGKILL" >&2
    return 0
}

# Removes a temporary root made by start-test-servers, and nothing else.
remove_root() {
    [[ -n $1 && $1 =~ ^/tmp/kelstats-servers\.[A-Za-z0-9]+$ ]] || return 0
    rm -rf -- "$1"
}

# The MariaDB options of a test server whose directory is $1, into the array MARIADB_OPTS.
# Host names are never resolved: 'localhost' accounts then match only the socket, and
# 127.0.0.1 only TCP, which the socket-only account relies on.
mariadb_options() {
    MARIADB_OPTS=(
        --skip-name-resolve --skip-log-bin --tmpdir="$1/tmp"
        --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci
        --innodb-buffer-pool-size=64M --innodb-log-file-size=16M --innodb-log-buffer-size=4M
        --innodb-flush-log-at-trx-commit=2 --innodb-doublewrite=0 --innodb-use-native-aio=0
        --key-buffer-size=4M --max-connections=60 --performance-schema=0
    )
}

# Starts mariadbd in the background on the test server directory $1 (data, run/mysql.sock,
# mariadbd.pid, error.log, tmp) and port $2; $! is its pid, or that of setsid. Needs
# mariadb_options "$1" first.
launch_mariadbd() {
    # Its own session, so that a terminal's Ctrl-C reaches ctest and not the server.
    setsid mariadbd --no-defaults --user=mysql --datadir="$1/data" --socket="$1/run/mysql.sock" \
        --pid-file="$1/mariadbd.pid" --port="$2" --bind-address=127.0.0.1 \
        --log-error="$1/error.log" "${MARIADB_OPTS[@]}" </dev/null >/dev/null 2>&1 &
}
