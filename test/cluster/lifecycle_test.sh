#!/usr/bin/env bash
# lifecycle_test.sh SHARED_DIR WORK_DIR: starts a second cluster beside the shared one in
# SHARED_DIR, seeds it, stops it, and checks what `up` and `down` do on failure and on
# directories that hold no cluster. Everything it creates lives under WORK_DIR.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

shared=$(cd "$1" && pwd -P)
work=$2
cluster=$repo/scripts/cluster
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd -P)
second=$work/second
failed=$work/failed
trap '"$cluster" down "$second" >/dev/null 2>&1; "$cluster" down "$failed" >/dev/null 2>&1' EXIT

k() { local d=$1; shift; kubectl --kubeconfig "$d/admin.kubeconfig" --request-timeout=30s "$@"; }
serverOf() { sed -n 's/^SERVER=//p' "$1/cluster.env"; }

# A second cluster beside the shared one.
start=$SECONDS
check "second cluster starts beside the shared one" "$cluster" up "$second"
echo "second cluster started in $((SECONDS - start)) s"
[ "$(serverOf "$second")" != "$(serverOf "$shared")" ] &&
  pass "the clusters listen on different ports" || fail "both clusters use $(serverOf "$shared")"
check "shared cluster is ready" k "$shared" get --raw /readyz
check "second cluster is ready" k "$second" get --raw /readyz
check "an object created in the second cluster" k "$second" -n default create configmap only-in-second
checkFails "is absent from the shared one" 'NotFound|not found' k "$shared" -n default get configmap only-in-second
checkFails "up on a running cluster refuses" 'already running' "$cluster" up "$second"
check "and the cluster keeps running" k "$second" -n default get configmap only-in-second

# seed fills a fresh cluster and can run again.
check "seed succeeds" "$repo/test/fixtures/seed" "$second/admin.kubeconfig"
check "seed succeeds again on a seeded cluster" "$repo/test/fixtures/seed" "$second/admin.kubeconfig"
uid=$(k "$second" -n demo-web get deployment web -o jsonpath='{.metadata.uid}')
# description                          expected                 kubectl arguments
expectations=(
  "seeded namespaces|demo-data demo-ops demo-web|get namespaces -l team -o jsonpath={.items[*].metadata.name}"
  "ReplicaSets owned by Deployment web|$uid $uid|-n demo-web get replicasets -o jsonpath={.items[*].metadata.ownerReferences[0].uid}"
  "workloads|deployment.apps/web deployment.apps/worker pod/debug|-n demo-web get deployments,pods -o name"
  "data workloads|statefulset.apps/db job.batch/migrate|-n demo-data get statefulsets,jobs -o name"
  "ops workloads|daemonset.apps/node-agent cronjob.batch/cleanup|-n demo-ops get daemonsets,cronjobs -o name"
  "StatefulSet claim template class|fast|-n demo-data get statefulset db -o jsonpath={.spec.volumeClaimTemplates[0].spec.storageClassName}"
  "headless Service|None|-n demo-data get service db -o jsonpath={.spec.clusterIP}"
  "Service types|ClusterIP NodePort|-n demo-web get services -o jsonpath={.items[*].spec.type}"
  "PersistentVolume reclaim policies|Delete Retain|get pv -o jsonpath={.items[*].spec.persistentVolumeReclaimPolicy}"
  "PersistentVolumeClaim classes|fast standard fast|-n demo-data get pvc -o jsonpath={.items[*].spec.storageClassName}"
  "StorageClass|example.com/fast-disk|get storageclass fast -o jsonpath={.provisioner}"
  "ConfigMap value null stays a string|null|-n demo-web get configmap web-config -o jsonpath={.data.nothing}"
  "ConfigMap value 0755 stays a string|0755|-n demo-web get configmap web-config -o jsonpath={.data.octal}"
  "Secret types|kubernetes.io/dockerconfigjson Opaque|-n demo-web get secrets -o jsonpath={.items[*].type}"
  "namespaced custom resources|demo-data demo-ops|get widgets -A -o jsonpath={.items[*].metadata.namespace}"
  "cluster-scoped custom resource|eu-west|get regions -o jsonpath={.items[*].metadata.name}"
  "RBAC objects|web-config-reader|-n demo-web get rolebindings -o jsonpath={.items[*].metadata.name}"
)
for row in "${expectations[@]}"; do
  IFS='|' read -r what expected args <<<"$row"
  # shellcheck disable=SC2086  # the table's argument column is a word list
  checkEq "seed: $what" "$expected" "$(k "$second" $args 2>&1 | xargs)"
done
checkEq "seed: multi-line ConfigMap value" 6 \
  "$(k "$second" -n demo-web get configmap web-config -o jsonpath='{.data.nginx\.conf}' | wc -l)"
checkEq "seed: NodePort assigned" 1 \
  "$(k "$second" -n demo-web get service web-public -o jsonpath='{.spec.ports[0].nodePort}' | grep -cE '^3[0-9]{4}$')"

# seed-bulk: N ConfigMaps over ten namespaces.
check "seed-bulk 250" "$repo/test/fixtures/seed-bulk" "$second/admin.kubeconfig" 250
checkEq "seed-bulk: ConfigMaps created" 250 "$(k "$second" get configmaps -A -l fixture=bulk -o name | wc -l)"
checkEq "seed-bulk: 25 in each namespace" "10 25" \
  "$(for i in 0 1 2 3 4 5 6 7 8 9; do k "$second" -n "bulk-$i" get configmaps -l fixture=bulk -o name | wc -l; done | sort | uniq -c | awk '{print $1, $2}')"
size=$(k "$second" -n bulk-7 get configmap cm-000007 -o jsonpath='{.data.payload}' | wc -c)
((size >= 1800 && size <= 2300)) && pass "seed-bulk: payload is about 2 KB ($size bytes)" ||
  fail "seed-bulk: payload has $size bytes"

# One server stopped (or killed) and started again: the cluster keeps its data and ports.
for how in stop kill; do
  for server in kube-apiserver etcd; do
    check "$how $server" "$cluster" "$how" "$second" "$server"
    checkFails "status reports $server down after $how" "$server: not running" "$cluster" status "$second"
    checkFails "requests fail while $server is down" '.' k "$second" --request-timeout=3s -n bulk-7 get configmap cm-000007
    check "start $server again" "$cluster" start "$second" "$server"
    check "both servers run after $server started again" "$cluster" status "$second"
    checkEq "data kept over a $how of $server" configmap/cm-000007 \
      "$(k "$second" -n bulk-7 get configmap cm-000007 -o name 2>&1)"
  done
done
checkFails "start refuses a running server" 'already running' "$cluster" start "$second" etcd
check "stop kube-apiserver for new flags" "$cluster" stop "$second" kube-apiserver
ARKVALE_APISERVER_EXTRA_ARGS='--min-request-timeout=7' check "start it with other extra flags" \
  "$cluster" start "$second" kube-apiserver
checkEq "the restarted server has them" 1 \
  "$(tr '\0' '\n' <"/proc/$(cat "$second/kube-apiserver.pid")/cmdline" | grep -cx -- --min-request-timeout=7)"
checkFails "stop refuses an unknown server" 'unknown server' "$cluster" stop "$second" kubelet

# down stops both servers and removes the directory.
pids=$(serversOf "$second" | xargs)
checkEq "second cluster runs two servers" 2 "$(wc -w <<<"$pids")"
check "down succeeds" "$cluster" down "$second"
checkEq "down leaves no server process" "" "$(serversOf "$second")"
for pid in $pids; do [ -d "/proc/$pid" ] && [ "$(awk '{print $3}' "/proc/$pid/stat")" != Z ] && fail "pid $pid still alive"; done
[ -e "$second" ] && fail "down left $second" || pass "down removed the directory"
check "down on a missing directory succeeds" "$cluster" down "$second"
check "shared cluster unaffected" k "$shared" get --raw /readyz

# A start that fails stops what it started and keeps the logs.
ARKVALE_CLUSTER_START_TIMEOUT=2 checkFails "up fails when the servers are not ready in time" 'did not start|not ready' \
  "$cluster" up "$failed"
checkEq "failed up leaves no server process" "" "$(serversOf "$failed")"
[ -f "$failed/etcd.log" ] && pass "failed up keeps the logs" || fail "no etcd.log in $failed"
check "down cleans a failed cluster directory" "$cluster" down "$failed"

# Directories that hold no cluster are never used or removed.
foreign=$work/foreign
mkdir -p "$foreign"
echo keep >"$foreign/file"
checkFails "up refuses a foreign non-empty directory" 'not empty' "$cluster" up "$foreign"
checkFails "down refuses a foreign directory" 'holds no test cluster' "$cluster" down "$foreign"
checkEq "the foreign directory is untouched" keep "$(cat "$foreign/file" 2>&1)"

finish
