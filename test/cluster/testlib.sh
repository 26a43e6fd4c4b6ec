# Assertions shared by the shell tests of the test cluster. Source it; each failed check
# prints a line and is counted, and `finish` exits non-zero if any failed.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# check DESCRIPTION COMMAND...: the command must succeed.
check() {
  local what=$1 out
  shift
  if out=$("$@" 2>&1); then pass "$what"; else fail "$what: $out"; fi
}

# checkFails DESCRIPTION PATTERN COMMAND...: the command must fail and print PATTERN.
checkFails() {
  local what=$1 pattern=$2 out
  shift 2
  if out=$("$@" 2>&1); then
    fail "$what: succeeded unexpectedly: $out"
  elif grep -qE -- "$pattern" <<<"$out"; then
    pass "$what"
  else
    fail "$what: expected /$pattern/ in: $out"
  fi
}

# checkEq DESCRIPTION EXPECTED ACTUAL
checkEq() {
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: expected '$2', got '$3'"; fi
}

# serversOf DIR: pids of live servers of a test cluster (etcd, kube-apiserver, and those of a
# living cluster) whose command line names DIR.
serversOf() {
  local f pid exe
  for f in /proc/[0-9]*/cmdline; do
    pid=${f#/proc/}; pid=${pid%/cmdline}
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    case ${exe##*/} in etcd | kube-apiserver | kube-controller-manager | kube-scheduler | kwok) ;; *) continue ;; esac
    tr '\0' ' ' <"$f" 2>/dev/null | grep -qF -- "$1/" && echo "$pid"
  done
  return 0
}

finish() {
  if ((failures)); then echo "$failures check(s) failed" >&2; exit 1; fi
  echo "all checks passed"
}
