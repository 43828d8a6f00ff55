#!/usr/bin/env bash
# The shared object's dynamic interface: exactly the exported names, the
# platform's names left for the platform libraries, and no C++ runtime.
set -euo pipefail
lib=$1 want=$2
fail=0

have=$(nm -D --defined-only "$lib" | awk '$2 != "A" {sub(/@.*/, "", $3); print $3}' | sort)
if ! diff <(sort "$want") <(echo "$have"); then
  echo "exported names differ from $want (< expected, > found)"; fail=1
fi

undef=$(nm -D --undefined-only "$lib" | awk '{sub(/@.*/, "", $2); print $2}')
for name in mts_my_addr_get mts_send mts_rr_token_get mts_recv mts_errno_get mts_payload_get \
            mts_payload_size_get mts_opc_get mts_is_response mts_drop orlo_syslog \
            bvinfo_fetch_by_name bvinfo_swid_get cmi_req_resp; do
  grep -qx "$name" <<<"$undef" || { echo "$name is not left undefined"; fail=1; }
done

needed=$(readelf -d "$lib" | awk '/NEEDED/ {gsub(/[][]/, "", $5); print $5}')
for so in libmts.so.1 libbvinfo.so.1 liborlo.so.1 libcmi.so.1; do
  grep -qx "$so" <<<"$needed" || { echo "$so is not NEEDED"; fail=1; }
done
if grep -q 'libstdc++' <<<"$needed"; then echo "libstdc++ is NEEDED"; fail=1; fi
readelf -d "$lib" | grep -q 'SONAME.*\[libbootvar.so.1\]' || { echo "SONAME is not libbootvar.so.1"; fail=1; }

[[ $fail == 0 ]] && echo "interface of $(basename "$lib") is as expected"
exit $fail
