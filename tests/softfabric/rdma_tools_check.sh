#!/usr/bin/env bash
# rdma-core's example tools on the fabric: each loads, and those that need a queue-pair type
# or an address-resolution service the fabric does not offer (RC/UC/UD, the RDMA connection
# manager) fail with an error message and a non-zero exit, never with a signal. ibv_devices
# and ibv_devinfo succeed and show the fields of a RoCE v2 port.
#   rdma_tools_check.sh FABRIC_DIR        (exit 77: the tools are not installed)
set -uo pipefail
fabric=$1
export LD_LIBRARY_PATH="$fabric"
command -v ibv_rc_pingpong >/dev/null && command -v rping >/dev/null || {
  echo "ibverbs-utils or rdmacm-utils not installed"; exit 77; }
fail=0
expect_clean_failure() { # command...
  local out rc
  out=$(timeout 20 "$@" 2>&1 </dev/null)
  rc=$?
  # 124-127: timeout or not runnable; 128+N: killed by signal N.
  if [ "$rc" -eq 0 ] || { [ "$rc" -ge 124 ] && [ "$rc" -le 192 ]; }; then
    echo "FAIL: '$*' exited $rc (want a clean failure)"; echo "$out" | tail -n 5; fail=1
  else
    echo "ok: '$*' failed cleanly (rc $rc): $(echo "$out" | head -n 1)"
  fi
}
expect_clean_failure ibv_rc_pingpong -d mlx5_0 -g 1
expect_clean_failure ibv_uc_pingpong -d mlx5_0 -g 1
expect_clean_failure ibv_ud_pingpong -d mlx5_0 -g 1
expect_clean_failure ibv_srq_pingpong -d mlx5_0 -g 1
expect_clean_failure rping -s -a 127.0.0.1 -C 1
expect_clean_failure rping -c -a 127.0.0.1 -C 1
expect_clean_failure ucmatose
expect_clean_failure udaddy
expect_clean_failure rdma_server
expect_clean_failure rdma_client

devices=$(timeout 20 ibv_devices) || { echo "FAIL: ibv_devices"; fail=1; }
for d in mlx5_0 mlx5_1; do
  echo "$devices" | grep -q "$d" || { echo "FAIL: ibv_devices does not list $d"; fail=1; }
done
info=$(timeout 20 ibv_devinfo -v -d mlx5_0) || { echo "FAIL: ibv_devinfo -v"; fail=1; }
for field in 'fw_ver:[[:space:]]+[0-9]' 'board_id:[[:space:]]+[A-Z]' 'hw_ver:' 'phys_port_cnt:[[:space:]]+1' \
             'max_ah:[[:space:]]+[1-9]' 'hca_core_clock:[[:space:]]+[1-9]' 'port_cap_flags:[[:space:]]+0x04' \
             'link_layer:[[:space:]]+Ethernet' 'GID\[ *1\]:.*192\.0\.2\.1, RoCE v2'; do
  echo "$info" | grep -Eq "$field" || { echo "FAIL: ibv_devinfo -v lacks /$field/"; fail=1; }
done
[ "$fail" -eq 0 ] && echo "all tools behaved"
exit $fail
