#!/usr/bin/env bash
# setup_test.sh: what scripts/setup --dry-run plans when Go or kubectl is missing, too old or
# already cached, and which Debian packages each part adds; a test cluster build with a Go too
# old names it. Each case runs with a PATH that holds every command of the caller's PATH
# but go, gofmt and kubectl (the case adds its own), and without curl, wget, apt-get, sudo and
# pip: a plan that tried to download or install something would fail.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../test/cluster/testlib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/arkvale-setup-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/path"
IFS=: read -ra dirs <<<"$PATH"
for d in "${dirs[@]}"; do
  for f in "$d"/*; do
    name=${f##*/}
    case "$name" in go | gofmt | kubectl | curl | wget | apt-get | sudo | pip | pip3) continue ;; esac
    [ -x "$f" ] && [ ! -d "$f" ] && [ ! -e "$work/path/$name" ] && ln -s "$f" "$work/path/$name"
  done
done

# fake DIR NAME OUTPUT [STATUS]: a command DIR/NAME that prints OUTPUT and exits with STATUS.
fake() {
  mkdir -p "$1"
  printf '#!/bin/sh\necho "%s"\nexit %s\n' "$3" "${4:-0}" >"$1/$2"
  chmod 755 "$1/$2"
}
fake "$work/old" go "go version go1.19.8 linux/amd64"
fake "$work/new" go "go version go1.24.3 linux/amd64"
fake "$work/new" kubectl "Client Version: v1.34.4"
fake "$work/broken" go "no" 1
fake "$work/alldpkg" dpkg-query "install ok installed"
fake "$work/venv/bin" aws "aws-cli/$(sed -n 's/^awscli_version=//p' "$repo/scripts/setup") Python/3"

# plan CACHE EXTRA_PATH ARGS...: the output of a dry run with the cache root CACHE and
# EXTRA_PATH before the PATH without go and kubectl; a non-zero status is part of it.
plan() {
  local cache=$1 extra=$2 out
  shift 2
  out=$(PATH="$extra:$work/path" XDG_CACHE_HOME=$cache ARKVALE_TOOLS_BIN=$work/bin ARKVALE_AWS_CLI_VENV=$work/venv \
    "$repo/scripts/setup" --dry-run "$@" 2>&1) || out+=$'\n'"status $?"
  echo "$out"
}

gomod=$repo/test/cluster/go.mod
go_need=$(sed -n 's/^go \([0-9.]*\)$/\1/p' "$gomod")
go_need=${go_need//./\\.}
toolchain="would install go1\.[0-9]+\.[0-9]+ from the Go module proxy \([^)]*module golang\.org/toolchain\)"
toolchain+=" into $work/c[0-9]/arkvale/go/go1\.[0-9.]+ and link it as $work/bin/go"
kubectl="no kubectl on the PATH: would build kubectl v1\.[0-9]+\.[0-9]+ from k8s\.io/kubernetes as $gomod pins it"
kubectl+=" \(minutes\) into $work/c[0-9]/arkvale/kubectl/v[^ ]+ and link it as $work/bin/kubectl"

# case  cache  extra PATH    expected lines (regular expressions, | separated; ! : must not match)
cases=(
  "neither        c1  /nonexistent   no go on the PATH: $toolchain|$kubectl"
  "old-go         c1  $work/old      go1\.19\.8 at $work/old/go is older than go$go_need, which $gomod needs: $toolchain|$kubectl"
  "go-not-running c1  $work/broken   $work/broken/go does not report its version: $toolchain"
  "both-present   c1  $work/new      !would [a-z]+ go|!kubectl on the PATH|!status"
  "nothing-to-do  c1  $work/alldpkg:$work/new  nothing to install \(go1\.24\.3 at $work/new/go, kubectl at $work/new/kubectl, .*\)"
)
for row in "${cases[@]}"; do
  read -r name cache extra expected <<<"$row"
  out=$(plan "$work/$cache" "$extra")
  IFS='|' read -ra patterns <<<"$expected"
  for pattern in "${patterns[@]}"; do
    if [ "${pattern#!}" != "$pattern" ]; then
      if grep -qE -- "${pattern#!}" <<<"$out"; then
        fail "$name: /${pattern#!}/ in the plan: $out"
      else
        pass "$name: no /${pattern#!}/"
      fi
    elif grep -qE -- "^setup: ${pattern}$" <<<"$out"; then
      pass "$name: /$pattern/"
    else
      fail "$name: expected /$pattern/ in the plan: $out"
    fi
  done
done

# A dry run changes nothing: no cache, no links.
checkEq "the dry runs left the cache empty" "" "$(ls "$work/c1" 2>&1 | grep -v 'No such file')"
checkEq "the dry runs made no links" "" "$(ls "$work/bin" 2>&1 | grep -v 'No such file')"

# Once the toolchain is unpacked and kubectl built in the cache (here: stand-ins where the plan
# said it would put them), they are linked, not fetched or built again.
out=$(plan "$work/c2" /nonexistent)
go_root=$(sed -n 's/.* into \(.*\) and link it as .*\/go$/\1/p' <<<"$out")
kubectl_dir=$(sed -n 's/.* into \(.*\) and link it as .*\/kubectl$/\1/p' <<<"$out")
if [ -n "$go_root" ] && [ -n "$kubectl_dir" ]; then
  fake "$go_root/bin" go "go version go1.24.13 linux/amd64"
  fake "$kubectl_dir" kubectl "Client Version: v1.34.4"
  out=$(plan "$work/c2" /nonexistent)
  for pattern in "no go on the PATH: would link go1\.[0-9.]+, already unpacked in $go_root, as $work/bin/go" \
    "no kubectl on the PATH: would link kubectl v[0-9.]+, already built in $kubectl_dir, as $work/bin/kubectl"; do
    if grep -qE -- "^setup: $pattern$" <<<"$out"; then pass "cached: /$pattern/"; else fail "cached: /$pattern/ in: $out"; fi
  done
else
  fail "the plan names no directory for the toolchain or kubectl: $out"
fi

# On a machine without any of the Debian packages (a dpkg-query that knows none), the plan
# names the base packages, clang 14 only with fuzz, Hyperscan and Google Benchmark only with
# bench, and never Go or kubectl, which Debian 12 does not have in a version that works.
fake "$work/nodpkg" dpkg-query "" 1
#  parts       packages planned                          packages not planned
package_cases=(
  "-           cmake,ninja-build,libgtest-dev,unzip      clang-14,libhyperscan-dev,libbenchmark-dev,golang-go,kubectl"
  "fuzz        cmake,clang-14,libclang-rt-14-dev         libhyperscan-dev,libbenchmark-dev,golang-go,kubectl"
  "bench       cmake,libhyperscan-dev,libbenchmark-dev   clang-14,golang-go,kubectl"
  "fuzz,bench  clang-14,libhyperscan-dev                 golang-go,kubectl"
)
for row in "${package_cases[@]}"; do
  read -r parts want unwanted <<<"$row"
  args=()
  [ "$parts" = - ] || IFS=, read -ra args <<<"$parts"
  line=$(plan "$work/c3" "$work/nodpkg:$work/new" "${args[@]}" | grep '^setup: would install the Debian packages ')
  IFS=, read -ra want <<<"$want"
  IFS=, read -ra unwanted <<<"$unwanted"
  for p in "${want[@]}"; do
    if [[ " $line " == *" $p "* ]]; then pass "parts $parts: $p planned"; else fail "parts $parts: no $p in '$line'"; fi
  done
  for p in "${unwanted[@]}"; do
    if [[ " $line " == *" $p "* ]]; then fail "parts $parts: $p in '$line'"; else pass "parts $parts: no $p"; fi
  done
done

# A build of the test cluster's servers with a Go too old for their module names it (the
# stand-in fails every command but "version"), in a cache of its own.
printf '#!/bin/sh\n[ "$1" = version ] && echo "go version go1.19.8 linux/amd64" && exit 0\nexit 1\n' >"$work/old/go"
checkFails "a cluster build with an old Go names it" \
  "go1\.19\.8 at $work/old/go is older than go$go_need, which test/cluster/go.mod needs; scripts/setup installs" \
  env PATH="$work/old:$work/path" ARKVALE_CLUSTER_BIN_CACHE="$work/cluster-bin" "$repo/scripts/cluster" build

checkFails "an unknown part is refused" "usage: scripts/setup" "$repo/scripts/setup" --dry-run everything
finish
