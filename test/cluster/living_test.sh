#!/usr/bin/env bash
# living_test.sh WORK_DIR: starts two living clusters side by side (scripts/cluster up --full),
# seeds one with test/fixtures/seed-living and shows each controller acting: pods of a
# Deployment Running on the simulated nodes, a Job Complete, claims Bound, a dangling owner
# reference collected, a namespace deletion finishing. Then kills servers of both clusters
# and checks that `down` still leaves no process. Everything lives under WORK_DIR.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

work=$1
cluster=$repo/scripts/cluster
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd -P)
one=$work/one
two=$work/two
trap '"$cluster" down "$one" >/dev/null 2>&1; "$cluster" down "$two" >/dev/null 2>&1' EXIT

k() {
  local d=$1
  shift
  kubectl --kubeconfig "$d/admin.kubeconfig" --request-timeout=30s "$@"
}
nodesOf() { sed -n 's/^NODES="\(.*\)"$/\1/p' "$1/cluster.env"; }
# waitUntil SECONDS COMMAND...: COMMAND succeeds within SECONDS.
waitUntil() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.5
  done
}
gone() { ! k "$@" >/dev/null 2>&1; }
rss() { awk '/^VmRSS/ {printf "%d MB", $2 / 1024}' "/proc/$(cat "$1/$2.pid")/status" 2>/dev/null; }

for dir in "$one" "$two"; do
  start=$SECONDS
  check "living cluster ${dir##*/} starts" "$cluster" up "$dir" --full
  echo "living cluster ${dir##*/} ready in $((SECONDS - start)) s"
done
checkEq "the clusters simulate nodes of their own" 4 \
  "$( (nodesOf "$one" && nodesOf "$two") | xargs -n1 | sort -u | wc -l)"
checkEq "status names five servers running" 5 "$("$cluster" status "$one" | grep -c ': running')"
for dir in "$one" "$two"; do
  checkEq "${dir##*/}: both nodes Ready" "True True" \
    "$(k "$dir" get nodes -o jsonpath='{range .items[*]}{.status.conditions[?(@.type=="Ready")].status}{" "}{end}' | xargs)"
  checkEq "${dir##*/}: the default StorageClass" standard \
    "$(k "$dir" get storageclass -o jsonpath='{.items[?(@.metadata.annotations.storageclass\.kubernetes\.io/is-default-class=="true")].metadata.name}')"
done

start=$SECONDS
check "seed-living settles" "$repo/test/fixtures/seed-living" "$one/admin.kubeconfig"
echo "seed-living settled in $((SECONDS - start)) s"
((SECONDS - start <= 120)) && pass "seed-living settled within two minutes" || fail "seed-living took $((SECONDS - start)) s"
check "seed-living runs again on a seeded cluster" "$repo/test/fixtures/seed-living" "$one/admin.kubeconfig"

# What each controller did to the seeded application.
nodes=" $(nodesOf "$one") "
web_pods=$(k "$one" -n shop get pods -l app=web -o jsonpath='{range .items[*]}{.spec.nodeName} {.status.phase}{"\n"}{end}')
checkEq "Deployment: two pods" 2 "$(grep -c . <<<"$web_pods")"
while read -r node phase; do
  if [[ $nodes == *" $node "* ]] && [ "$phase" = Running ]; then
    pass "Deployment pod Running on the simulated node $node"
  else
    fail "Deployment pod on '$node' in phase '$phase' (nodes:$nodes)"
  fi
done <<<"$web_pods"
checkEq "Deployment: one ReplicaSet, owned by it" "$(k "$one" -n shop get deployment web -o jsonpath='{.metadata.uid}')" \
  "$(k "$one" -n shop get replicasets -o jsonpath='{.items[*].metadata.ownerReferences[0].uid}')"
checkEq "Job: Complete, its pod Succeeded" "True Succeeded" \
  "$(k "$one" -n shop get job migrate -o jsonpath='{.status.conditions[?(@.type=="Complete")].status}') $(k "$one" -n shop get pods -l job-name=migrate -o jsonpath='{.items[*].status.phase}')"
checkEq "CronJob: the Job made from it is owned by it" CronJob \
  "$(k "$one" -n shop get job report-manual -o jsonpath='{.metadata.ownerReferences[0].kind}')"
checkEq "StatefulSet: claims Bound" "Bound Bound" \
  "$(k "$one" -n shop get pvc data-db-0 data-db-1 -o jsonpath='{.items[*].status.phase}')"
checkEq "static claim Bound to its volume" "Bound shop-archive" \
  "$(k "$one" -n shop get pvc archive -o jsonpath='{.status.phase} {.spec.volumeName}')"
checkEq "DaemonSet: a pod on each node" 2 "$(k "$one" -n shop get daemonset agent -o jsonpath='{.status.numberReady}')"
checkEq "Service web: endpoints of both pods" 2 \
  "$(k "$one" -n shop get endpoints web -o jsonpath='{.subsets[*].addresses[*].ip}' 2>/dev/null | wc -w)"
checkFails "the webhook refuses Policies while its backend is down" 'guard-webhook|failed calling webhook' \
  k "$one" -n shop create -f - <<<'{"apiVersion":"guard.arkvale.io/v1","kind":"Policy","metadata":{"name":"p2"},"spec":{"rule":"x"}}'
checkEq "the operator's Secret stays beside its owner" s3ss10ns-only-in-the-seed \
  "$(k "$one" -n shop get secret sessions-credentials -o jsonpath='{.data.password}' | base64 -d)"

# The garbage collector deletes an object whose owner does not exist and an owned object
# with its owner; the namespace controller finishes a namespace's deletion.
for dir in "$one" "$two"; do
  name=${dir##*/}
  k "$dir" create namespace doomed >/dev/null
  k "$dir" -n doomed create configmap owner >/dev/null
  owner=$(k "$dir" -n doomed get configmap owner -o jsonpath='{.metadata.uid}')
  k "$dir" -n doomed create -f - >/dev/null <<JSON
{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"dangling","ownerReferences":[
  {"apiVersion":"v1","kind":"ConfigMap","name":"gone","uid":"11111111-2222-3333-4444-555555555555"}]}}
JSON
  k "$dir" -n doomed create -f - >/dev/null <<JSON
{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"owned","ownerReferences":[
  {"apiVersion":"v1","kind":"ConfigMap","name":"owner","uid":"$owner"}]}}
JSON
  waitUntil 60 gone "$dir" -n doomed get configmap dangling &&
    pass "$name: a dangling owner reference is collected" || fail "$name: configmap dangling still exists"
  check "$name: the owned object stays while its owner exists" k "$dir" -n doomed get configmap owned
  k "$dir" -n doomed delete configmap owner >/dev/null
  waitUntil 60 gone "$dir" -n doomed get configmap owned &&
    pass "$name: an owned object goes with its owner" || fail "$name: configmap owned outlived its owner"
  k "$dir" -n doomed create configmap leftover >/dev/null
  k "$dir" delete namespace doomed --wait=false >/dev/null
  waitUntil 90 gone "$dir" get namespace doomed &&
    pass "$name: a namespace deletion finishes" || fail "$name: namespace doomed still there"
done
check "two holds no object of one" gone "$two" -n shop get deployment web

# The memory of each server, for the record.
for server in etcd kube-apiserver kube-controller-manager kube-scheduler kwok; do
  echo "memory of $server: $(rss "$one" "$server")"
done

# down leaves no process, also after servers died.
check "kill kube-controller-manager of one" "$cluster" kill "$one" kube-controller-manager
checkFails "status reports it down" 'kube-controller-manager: not running' "$cluster" status "$one"
check "start it again" "$cluster" start "$one" kube-controller-manager
check "kill kwok of one" "$cluster" kill "$one" kwok
kill -KILL "$(cat "$two/kube-apiserver.pid")" 2>/dev/null
for dir in "$one" "$two"; do
  check "down ${dir##*/}" "$cluster" down "$dir"
  checkEq "down ${dir##*/} leaves no process" "" "$(serversOf "$dir")"
done

finish
