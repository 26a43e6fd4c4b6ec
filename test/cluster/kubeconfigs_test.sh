#!/usr/bin/env bash
# kubeconfigs_test.sh DIR: the four kubeconfigs of the running cluster in DIR authenticate
# as their users and are authorized as described in scripts/cluster.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

dir=$(cd "$1" && pwd -P)
cd /  # relative paths in a kubeconfig resolve against its own directory, not the cwd
k() { local name=$1; shift; kubectl --kubeconfig "$dir/$name.kubeconfig" --request-timeout=30s "$@"; }

# kubeconfig   user                in system:masters
users=(
  "admin       arkvale-admin       yes"
  "cert        arkvale-cert-admin  yes"
  "exec        arkvale-exec        yes"
  "restricted  arkvale-restricted  no"
)
for row in "${users[@]}"; do
  read -r name user masters <<<"$row"
  checkEq "$name: authenticates as $user" "$user" \
    "$(k "$name" auth whoami -o jsonpath='{.status.userInfo.username}' 2>&1)"
  groups=$(k "$name" auth whoami -o jsonpath='{.status.userInfo.groups}' 2>&1)
  if [[ $groups == *'"system:masters"'* ]]; then got=yes; else got=no; fi
  checkEq "$name: member of system:masters: $masters ($groups)" "$masters" "$got"
  check "$name: reads discovery" k "$name" api-resources --api-group=apps
  check "$name: lists configmaps" k "$name" get configmaps -A
  check "$name: gets a namespace" k "$name" get namespace default
  if [ "$masters" = yes ]; then
    check "$name: lists secrets" k "$name" get secrets -A
    check "$name: creates a configmap" k "$name" -n default create configmap "kubeconfig-test-$name" --from-literal=k=v
    check "$name: deletes a configmap" k "$name" -n default delete configmap "kubeconfig-test-$name"
  fi
done

# The restricted user may get, list and watch configmaps and namespaces, nothing else.
checkEq "restricted: may watch configmaps" yes "$(k restricted auth can-i watch configmaps -A 2>/dev/null)"
checkEq "restricted: may watch namespaces" yes "$(k restricted auth can-i watch namespaces 2>/dev/null)"
denied=(
  "get secrets -A"
  "get secrets -n default"
  "get pods -A"
  "get deployments.apps -A"
  "get clusterroles"
  "create configmap restricted-test -n default --from-literal=k=v"
  "delete namespace default"
  "label namespace default touched=yes"
)
for cmd in "${denied[@]}"; do
  # shellcheck disable=SC2086  # the table rows are word lists
  checkFails "restricted: '$cmd' is forbidden" '(Forbidden|forbidden)' k restricted $cmd
done

# cert.kubeconfig names its certificate, key and CA by paths relative to DIR.
for field in certificate-authority client-certificate client-key; do
  value=$(sed -n "s/^ *$field: //p" "$dir/cert.kubeconfig")
  if [ -n "$value" ] && [ "${value#/}" = "$value" ] && [ -f "$dir/$value" ]; then
    pass "cert.kubeconfig: $field is the relative path $value"
  else
    fail "cert.kubeconfig: $field is '$value', not a relative path to a file in $dir"
  fi
done

# The exec user's token is not in its kubeconfig: it comes from the plugin only.
if grep -q 'token' <(sed 's/exec\.token//' "$dir/exec.kubeconfig"); then
  fail "exec.kubeconfig holds a token"
else
  pass "exec.kubeconfig holds no token"
fi

# The server reports the Kubernetes version pinned in go.mod, not an unstamped build.
pinned=$(awk '$1 == "k8s.io/kubernetes" {print $2}' "$repo/test/cluster/go.mod")
checkEq "server version is the pinned $pinned" "$pinned" \
  "$(k admin version -o json 2>/dev/null | sed -n 's/.*"gitVersion": "\([^"]*\)".*/\1/p' | tail -1)"

finish
