# shellcheck shell=bash
# Shared by the scripts that start, stop and restart the test servers (sourced, not run).

# The process ids whose parent is $1, read from /proc so that no procps is needed.
children_of() {
    local stat line rest ppid
    for stat in /proc/[0-9]*/stat; do
        # A process may end between the listing and the read.
        { read -r line <"$stat"; } 2>/dev/null || continue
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

# Waits up to $3 seconds, by the clock, for $1 to be gone.
wait_gone() {
    local pid=$1 marker=$2 deadline=$((SECONDS + $3))
    while process_is "$pid" "$marker"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
    return 0
}

# True while $1, a child of this shell, runs. From its fork until its exec its command line is
# still this shell's, which process_is does not recognise; and the pid of a child that has not
# been waited for cannot have been given to another process.
child_runs() {
    local line rest state ppid
    { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
    rest=${line##*) }
    read -r state ppid _ <<<"$rest"
    [[ $ppid == "$$" && $state != Z ]]
}

# Runs the probe "${@:4}" until it succeeds, for at most $1 seconds by the clock; gives up
# sooner once process $2 (marker $3, or a child of this shell) is gone, unless $2 is empty.
# Counting probes instead gave up too early on a loaded machine, where every probe and sleep
# takes longer than asked, so each probe must bound its own time (timeout(1), connect
# timeouts).
wait_until() {
    local deadline=$((SECONDS + $1)) pid=$2 marker=$3
    shift 3
    while :; do
        "$@" && return 0
        [[ -z $pid ]] || process_is "$pid" "$marker" || child_runs "$pid" || return 1
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
}

# SIGTERM, a bounded wait, then SIGKILL for the process and whatever it forked (PostgreSQL's
# backends would otherwise linger until they notice their postmaster is gone).
stop_process() {
    local pid=$1 marker=$2 children
    process_is "$pid" "$marker" || return 0
    children=$(children_of "$pid")
    kill -TERM "$pid" 2>/dev/null || true
    wait_gone "$pid" "$marker" 15 && return 0
    echo "stopping $pid ($marker) with SIGKILL" >&2
    # shellcheck disable=SC2086
    kill -KILL "$pid" $children 2>/dev/null || true
    wait_gone "$pid" "$marker" 5 || echo "process $pid ($marker) survived SIGKILL" >&2
    return 0
}

# How long a server may take to come up, by the clock. A loaded 2-core machine (the sanitizer
# test run itself) has needed far more than an idle one.
# shellcheck disable=SC2034 # used by the scripts that source this
readonly START_SECONDS=180

# Letters and digits only, so that they need no quoting in SQL, URLs or the env file.
new_password() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }

port_in_use() {
    if command -v ss >/dev/null; then
        [[ -n $(ss -Htan "sport = :$1") ]]
    else
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
    fi
}

# A free port other than the arguments, below the kernel's ephemeral range (32768 and up), so
# that outgoing connections do not take it between the check and the bind; a failed bind is
# retried by the callers.
pick_port() {
    local port i taken=" $* "
    for ((i = 0; i < 100; i++)); do
        port=$((20000 + RANDOM % 12000))
        [[ $taken == *" $port "* ]] && continue
        port_in_use "$port" || {
            echo "$port"
            return 0
        }
    done
    echo "no free port found between 20000 and 32000" >&2
    return 1
}

bind_failed() { grep -sqiE 'address already in use|could not bind|could not create any TCP/IP sockets' "$@"; }

# Removes a temporary root made by one of the start scripts here, and nothing else.
remove_root() {
    [[ -n $1 && $1 =~ ^/tmp/kelstats-(servers|clusters|pgpool|patroni|haproxy)\.[A-Za-z0-9]+$ ]] ||
        return 0
    rm -rf -- "$1"
}

# The MariaDB options of a test server whose directory is $1 and whose connection limit is $2
# (60 when not given), into the array MARIADB_OPTS.
# Host names are never resolved: 'localhost' accounts then match only the socket, and
# 127.0.0.1 only TCP, which the socket-only account relies on.
mariadb_options() {
    MARIADB_OPTS=(
        --skip-name-resolve --skip-log-bin --tmpdir="$1/tmp"
        --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci
        --innodb-buffer-pool-size=64M --innodb-log-file-size=16M --innodb-log-buffer-size=4M
        --innodb-flush-log-at-trx-commit=2 --innodb-doublewrite=0 --innodb-use-native-aio=0
        --key-buffer-size=4M --max-connections=${2:-60} --performance-schema=0
    )
}

# What a MariaDB that replicas follow adds to MARIADB_OPTS (after mariadb_options): a binary log
# in the format $1 (ROW or MIXED) in its data directory, written as server id
# MARIADB_SERVER_ID. Each replica takes its own port as its server id, which no other server
# of this machine has while it runs. GTIDs need not come in order (gtid_strict_mode off), as
# on a primary that has been written to behind its replicas' backs.
# shellcheck disable=SC2034 # used by the scripts that source this
readonly MARIADB_SERVER_ID=1
mariadb_binlog_options() {
    # --log-bin after mariadb_options' --skip-log-bin, and so the one that counts.
    MARIADB_OPTS+=(
        --log-bin=mariadb-bin --server-id="$MARIADB_SERVER_ID" --binlog-format="$1"
        --gtid-strict-mode=0
    )
}

# What a replica that start-mysql-replica starts on port $1 adds to MARIADB_OPTS (after
# mariadb_options): its port as its server id, the address its primary lists it under (SHOW
# SLAVE HOSTS), and no writes but its replication's. The net timeouts stay at their defaults,
# so that a replica stopped for a while (a test's SIGSTOP) finds its connection still there.
mariadb_replica_options() {
    MARIADB_OPTS+=(
        --server-id="$1" --report-host=127.0.0.1 --report-port="$1" --read-only=ON
        --gtid-strict-mode=0 --relay-log=relay-bin --relay-log-index=relay-bin.index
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

# Starts HAProxy on config $1 in the foreground of a session of its own, its output into $2; $!
# is its pid.
launch_haproxy() {
    setsid haproxy -db -f "$1" </dev/null >"$2" 2>&1 &
}

# "name status" of each server behind the HAProxy whose stats socket is $1 (status UP, DOWN,
# "UP 1/2" while it rises...), read from its CSV statistics.
haproxy_servers() {
    timeout -k 2 10 socat -t 5 - "UNIX-CONNECT:$1" <<<'show stat' |
        awk -F, '$1 !~ /^#/ && $2 != "" && $2 != "FRONTEND" && $2 != "BACKEND" { print $2, $18 }'
}
