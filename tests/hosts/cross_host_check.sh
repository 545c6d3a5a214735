#!/usr/bin/env bash
# Operations between hosts of scripts/hosts (network namespaces on one machine), end to end:
#
#   cross_host_check.sh BUILD CASE
#
#   example    examples/two_hosts between hosts 1 and 2 by IP address, every byte checked
#   perf       tavrin-perf between two hosts by IP address, notified writes, --verify
#   perftest   Debian's ib_write_bw -c DC and ib_send_lat -c DC between two hosts
#   partition  an nftables drop between hosts 1 and 2: host 1's writes to host 2 end in retry
#              exhaustion while its writes to host 3 go on; once lifted, the next write lands
#   dead       a host whose processes are killed: writes to it end in retry exhaustion
#   library    the same partition under the library (tavrin-perf): a node's writes to the cut-off
#              host fail with IBV_WC_RETRY_EXC_ERR, another node's writes to host 3 complete
#              meanwhile, and once it is lifted a new run towards host 2 succeeds
#   library-dead  a host whose processes are killed under the library (tavrin-perf): the run
#              towards it fails within the configured timeouts saying why, a run towards
#              host 3 completes meanwhile, and a new server on the host serves a new run
#   soak       eight hosts, every host writing notified to every other from several threads
#
# Each run makes hosts of its own (a prefix of its own) and removes them. Where hosts cannot be
# made (not root, no namespaces) the case fails with the reason: it never skips.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
case_name=$2
hosts=$top/scripts/hosts
export TAVRIN_HOSTS_PREFIX=fn$(( $$ % 100000 ))x
work=$(mktemp -d /tmp/cross-host.XXXXXX)
pids=()

fail() { echo "FAIL ($case_name): $*" >&2; exit 1; }
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  "$hosts" down >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

up() { "$hosts" up "$1" --build "$build" || fail "scripts/hosts could not make $1 hosts (see above)"; }
on() { local i=$1; shift; "$hosts" exec "$i" "$@"; }
addr() { "$hosts" addr "$1"; }

# Waits up to $2 seconds for a line matching $3 in file $1.
wait_line() {
  local deadline=$((SECONDS + $2))
  until grep -qE "$3" "$1" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

# Waits up to $2 seconds for process $1 (a child) to end: its exit status in $status, or 124
# if it still runs by then.
wait_for() {
  local deadline=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || { status=124; return; }
    sleep 0.05
  done
  status=0
  wait "$1" || status=$?
}

# Starts sf_peer target on host $1, its stdin held open; output in $work/target$1.
start_target() {
  local i=$1
  mkfifo "$work/in$i"
  on "$i" "$build/tests/softfabric/sf_peer" target mlx5_0 65536 <"$work/in$i" >"$work/target$i" 2>&1 &
  pids+=($!)
  sleep 1000 >"$work/in$i" &
  pids+=($!)
  wait_line "$work/target$i" 20 '^ready ' || fail "the target on host $i did not start: $(cat "$work/target$i")"
}

# The sf_peer writer arguments for the target of host $1: dctn gid lid rkey addr len.
target_args() { sed -n 's/^ready //p' "$work/target$1" | head -n1; }

# Starts sf_peer writer on host $1 towards host $2's target (its pid in $writer); output in
# $work/writer$1-$2.
start_writer() {
  local from=$1 to=$2 out=$work/writer$1-$2
  # shellcheck disable=SC2046
  on "$from" "$build/tests/softfabric/sf_peer" writer mlx5_0 $(target_args "$to") >"$out" 2>&1 &
  writer=$!
  pids+=($writer)
}

# Host 1 drops everything to and from every address of host $1 (IPv4, IPv6, link-local).
cut_off() {
  local v6 ll
  v6=$("$hosts" addr "$1" --6)
  ll=$(on "$1" ip -6 -o addr show dev eth0 scope link | awk '{print $4}' | cut -d/ -f1)
  on 1 nft -f - <<EOF
table inet cut {
  chain out { type filter hook output priority 0; ip daddr $(addr "$1") drop; ip6 daddr { $v6, $ll } drop; }
  chain in { type filter hook input priority 0; ip saddr $(addr "$1") drop; ip6 saddr { $v6, $ll } drop; }
}
EOF
}
heal() { on 1 nft delete table inet cut; }

case "$case_name" in
  example)
    up 2
    on 2 "$build/examples/two_hosts" --receive "$(addr 2)" >"$work/rx" 2>&1 &
    rx=$!
    pids+=($rx)
    on 1 "$build/examples/two_hosts" --write "$(addr 1)" "$(addr 2)" || { cat "$work/rx"; fail "the writer failed"; }
    wait "$rx" || { cat "$work/rx"; fail "the receiver failed"; }
    ;;
  perf)
    up 2
    on 2 "$build/bin/tavrin-perf" server -d "$(addr 2)" -p 18700 >"$work/server" 2>&1 &
    pids+=($!)
    sleep 0.5
    on 1 "$build/bin/tavrin-perf" client "$(addr 2)" -p 18700 -d "$(addr 1)" -s 64,65536,1m -n 200 -w 20 --verify \
      >"$work/client" 2>&1 || { cat "$work/client" "$work/server"; fail "tavrin-perf failed between hosts"; }
    cat "$work/client"
    ;;
  perftest)
    command -v ib_write_bw >/dev/null && command -v ib_send_lat >/dev/null || fail "perftest is not installed"
    up 2
    # GID 3: the RoCE v2 entry of the host's IPv4 address (link-local v1, v2, then IPv4 v1, v2).
    for tool in "ib_write_bw -s 1048576 -n 200" "ib_send_lat -s 64 -n 1000"; do
      # shellcheck disable=SC2086
      on 2 $tool -c DC -d mlx5_0 -x 3 -F -p 18710 >"$work/pt-server" 2>&1 &
      server=$!
      pids+=($server)
      sleep 0.5
      # shellcheck disable=SC2086
      on 1 $tool -c DC -d mlx5_0 -x 3 -F -p 18710 "$(addr 2)" >"$work/pt-client" 2>&1 ||
        { cat "$work/pt-client" "$work/pt-server"; fail "$tool failed between hosts"; }
      wait "$server" || { cat "$work/pt-server"; fail "$tool's server failed"; }
      grep -E '^ *[0-9]+ +[0-9]+ ' "$work/pt-client" || fail "$tool printed no result"
    done
    ;;
  partition)
    command -v nft >/dev/null || fail "nftables is not installed"
    up 3
    start_target 2
    start_target 3
    start_writer 1 2; w2=$writer
    start_writer 1 3; w3=$writer
    wait_line "$work/writer1-2" 20 started || fail "host 1 cannot write to host 2"
    wait_line "$work/writer1-3" 20 started || fail "host 1 cannot write to host 3"
    cut_off 2
    # The writer's initiator has retry count 0 and timeout 14: 67 ms without an answer ends
    # its write in retry exhaustion, and the writer then exits with status 4.
    start=$SECONDS
    status=0
    wait "$w2" || status=$?
    [ "$status" -eq 4 ] || fail "the write to the cut-off host ended with status $status, not a completion error"
    [ $((SECONDS - start)) -lt 10 ] || fail "the cut-off host was noticed only after $((SECONDS - start)) s"
    kill -0 "$w3" 2>/dev/null || fail "writes to host 3 stopped during the partition: $(cat "$work/writer1-3")"
    heal
    start_writer 1 2; w2=$writer
    wait_line "$work/writer1-2" 20 started || fail "after the partition the next write did not land: $(cat "$work/writer1-2")"
    kill -0 "$w3" 2>/dev/null || fail "writes to host 3 stopped"
    ;;
  library)
    command -v nft >/dev/null || fail "nftables is not installed"
    up 3
    perf=$build/bin/tavrin-perf
    serve() { # host, port
      on "$1" "$perf" server -d "$(addr "$1")" -p "$2" >"$work/server$1-$2" 2>&1 &
      server=$!
      pids+=($server)
    }
    serve 2 18720
    serve 3 18720
    sleep 0.5
    # A long run towards host 2, which the partition cuts.
    on 1 "$perf" client "$(addr 2)" -p 18720 -d "$(addr 1)" -s 4096 -R -D 30 >"$work/client2" 2>&1 &
    c2=$!
    pids+=($c2)
    sleep 1
    cut_off 2
    start=$SECONDS
    on 1 "$perf" client "$(addr 3)" -p 18720 -d "$(addr 1)" -s 4096 -R -n 2000 >"$work/client3" 2>&1 ||
      fail "writes to host 3 failed during the partition: $(cat "$work/client3")"
    status=0
    wait "$c2" || status=$?
    [ "$status" -eq 1 ] || fail "the run towards the cut-off host ended with status $status: $(cat "$work/client2")"
    [ $((SECONDS - start)) -lt 25 ] || fail "the cut-off host was noticed only after $((SECONDS - start)) s"
    grep -q IBV_WC_RETRY_EXC_ERR "$work/client2" || fail "the failed run does not say why: $(cat "$work/client2")"
    heal
    serve 2 18721
    sleep 0.5
    on 1 "$perf" client "$(addr 2)" -p 18721 -d "$(addr 1)" -s 4096 -R -n 100 >"$work/client2" 2>&1 ||
      fail "after the partition a run towards host 2 failed: $(cat "$work/client2")"
    ;;
  library-dead)
    up 3
    perf=$build/bin/tavrin-perf
    serve() { # host, port
      on "$1" "$perf" server -d "$(addr "$1")" -p "$2" >"$work/server$1-$2" 2>&1 &
      server=$!
      pids+=("$server")
      wait_line "$work/server$1-$2" 30 'listening on port' ||
        fail "the server on host $1 did not start: $(cat "$work/server$1-$2")"
    }
    # Waits until the server of host $1 port $2 has its $3rd client.
    connected() { wait_line "$work/server$1-$2" 60 "client $(($3 - 1)) .*connected"; }
    serve 2 18730; s2=$server
    serve 3 18730
    # Runs far longer than the case, so only the host's death ends the run towards it.
    on 1 "$perf" client "$(addr 2)" -p 18730 -d "$(addr 1)" -s 4096 -R -D 120 >"$work/client2" 2>&1 &
    c2=$!
    pids+=("$c2")
    connected 2 18730 1 || fail "host 1 could not start a run towards host 2: $(cat "$work/client2")"
    # Started once the other runs, so that its 15 s span host 2's death.
    on 1 "$perf" client "$(addr 3)" -p 18730 -d "$(addr 1)" -s 4096 -R -D 15 >"$work/client3" 2>&1 &
    c3=$!
    pids+=("$c3")
    connected 3 18730 1 || fail "host 1 could not start a run towards host 3: $(cat "$work/client3")"
    # A server says nothing once a client is in; a second lets both rounds start writing.
    # Host 2 dying before its round began would still have to end its run saying why.
    sleep 1
    kill -0 "$c2" 2>/dev/null || fail "the run towards host 2 ended before host 2 died: $(cat "$work/client2")"
    kill -0 "$c3" 2>/dev/null || fail "the run towards host 3 ended before host 2 died: $(cat "$work/client3")"
    # Every process of host 2 but the holder of its namespaces, which is the host itself.
    holder=$(cat "/run/tavrin-hosts/$TAVRIN_HOSTS_PREFIX/h2.pid")
    killed=0
    for p in $(ip netns pids "${TAVRIN_HOSTS_PREFIX}2"); do
      [ "$p" = "$holder" ] && continue
      kill -KILL "$p" 2>/dev/null && killed=$((killed + 1))
    done
    [ $killed -gt 0 ] || fail "no process of host 2 was found to kill"
    start=$SECONDS
    # The write completion timeout and the wait for a failed round's result, each 5 s, and
    # a wide margin for a busy machine.
    wait_for "$c2" 30
    took=$((SECONDS - start))
    [ "$status" -ne 124 ] || fail "the dead host was not noticed in $took s: $(cat "$work/client2")"
    [ "$status" -eq 1 ] || fail "the run towards the dead host ended with status $status: $(cat "$work/client2")"
    grep -qE 'IBV_WC_RETRY_EXC_ERR|the server went away' "$work/client2" ||
      fail "the failed run does not say why: $(cat "$work/client2")"
    wait "$s2" 2>/dev/null || true
    wait_for "$c3" 60
    [ "$status" -eq 0 ] || fail "the run towards host 3 ended with status $status while host 2 died: $(cat "$work/client3")"
    grep -qE '^client +4096 ' "$work/client3" || fail "the run towards host 3 printed no result: $(cat "$work/client3")"
    serve 2 18731
    on 1 "$perf" client "$(addr 2)" -p 18731 -d "$(addr 1)" -s 4096 -R -n 100 >"$work/client2-new" 2>&1 ||
      fail "after its death a run towards host 2's new server failed: $(cat "$work/client2-new")"
    echo "the run towards the dead host ended after $took s: $(grep -E 'IBV_WC|went away' "$work/client2")"
    ;;
  dead)
    up 2
    start_target 2
    start_writer 1 2; w=$writer
    wait_line "$work/writer1-2" 20 started || fail "host 1 cannot write to host 2"
    for p in $(ip netns pids "${TAVRIN_HOSTS_PREFIX}2"); do
      [ "$(cat /proc/"$p"/comm 2>/dev/null)" = sf_peer ] && kill -KILL "$p"
    done
    status=0
    wait "$w" || status=$?
    [ "$status" -eq 4 ] || fail "the write to the dead host ended with status $status, not a completion error"
    ;;
  soak)
    up 8
    soak=$build/tests/hosts/host_soak
    mkdir -m 0777 "$work/soak"
    for i in $(seq 8); do
      # Three threads, eight messages to every other host: a few seconds on two cores.
      on "$i" "$soak" "$work/soak" "$i" 8 "$(addr "$i")" 3 8 >"$work/soak$i" 2>&1 &
      pids+=($!)
    done
    failed=0
    for i in $(seq 8); do
      wait "${pids[$((i - 1))]}" || { failed=1; echo "== host $i"; cat "$work/soak$i"; }
    done
    [ $failed -eq 0 ] || fail "the soak failed on some host"
    cat "$work/soak1"
    ;;
  *)
    fail "unknown case"
    ;;
esac
echo "ok ($case_name)"
