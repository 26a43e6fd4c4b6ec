# Shared by bench/backup and bench/scaling (sourced, not run): a private test cluster seeded
# with ConfigMaps, its listable types, the JSON size of their lists, and the measuring of
# one command under /usr/bin/time -v.
#
# The sourcing script sets `repo` (the source tree) and `work` (its scratch directory)
# before calling these functions. bench_cluster_up sets `cluster`, `kc`, `SERVER` and
# `token`; bench_list_types writes $work/types, $work/gvrs and $work/urls and sets `types`.

# bench_cluster_up: starts the cluster in $work/cluster; bench_cluster_down stops it.
bench_cluster_up() {
  cluster=$work/cluster
  "$repo/scripts/cluster" up "$cluster" >&2
  kc=$cluster/admin.kubeconfig
  # shellcheck source=/dev/null
  source "$cluster/cluster.env"
  token=$(awk '$1 == "token:" {print $2; exit}' "$kc")
}
bench_cluster_down() { "$repo/scripts/cluster" down "$work/cluster" >/dev/null 2>&1 || true; }

# bench_seed N: test/fixtures/seed-bulk up to N ConfigMaps (only what is missing is added).
bench_seed() { "$repo/test/fixtures/seed-bulk" "$kc" "$1" >&2; }

# bench_list_types: every listable type: its name for kubectl, and its API path for curl
# and the controller bench.
bench_list_types() {
  kubectl --kubeconfig "$kc" api-resources --verbs=list,watch,get -o name | sort >"$work/types"
  kubectl --kubeconfig "$kc" api-resources --verbs=list,watch,get --no-headers -o wide |
    awk '{ print $1, ($4 == "true" || $4 == "false") ? $3 : $2 }' >"$work/versions"
  : >"$work/gvrs"
  : >"$work/urls"
  local name resource group version
  while read -r name; do
    resource=${name%%.*}
    group=${name#"$resource"}
    group=${group#.}
    version=$(awk -v r="$resource" -v g="$group" '{
        v = $2; split(v, p, "/"); vg = (v ~ /\//) ? p[1] : ""
        if ($1 == r && vg == g) { print v; exit } }' "$work/versions")
    [ -n "$version" ] || { echo "bench: no version found for $name" >&2; return 1; }
    echo "$version/$resource" >>"$work/gvrs"
    if [ -z "$group" ]; then echo "$SERVER/api/$version/$resource"; else echo "$SERVER/apis/$version/$resource"; fi >>"$work/urls"
  done <"$work/types"
  types=$(wc -l <"$work/types")
  # curl configurations: $work/curl-plain fetches every list uncompressed and writes each
  # size, $work/curl-raw fetches them gzip-compressed as arkvale and kubectl ask for them.
  # The user agent is not curl's: the server indents its answers to curl.
  awk -v t="$token" '{
      printf "url = \"%s?resourceVersion=0\"\n", $0
      printf "header = \"Authorization: Bearer %s\"\nheader = \"Accept: application/json\"\n", t
      printf "user-agent = \"arkvale-bench\"\noutput = \"/dev/null\"\nwrite-out = \"%%{size_download}\\n\"\n" }' \
    "$work/urls" >"$work/curl-plain"
  sed 's/^output = /compressed\noutput = /' "$work/curl-plain" | grep -v '^write-out' >"$work/curl-raw"
}

# bench_json_bytes: the total size of the lists' JSON text, uncompressed, as the server sends
# it for resource version "0".
bench_json_bytes() { curl -sSk -K "$work/curl-plain" | awk '{ s += $1 } END { print s }'; }

# bench_measure RESULTS NAME COMMAND...: one run of COMMAND under /usr/bin/time -v; appends
# "NAME wall cpu peakKB load1" to RESULTS, load1 being the one-minute load average before
# the run. Output goes to $work/log.NAME; a failure ends the script.
bench_measure() {
  local results=$1 name=$2
  shift 2
  local out=$work/time.$name load
  load=$(cut -d' ' -f1 /proc/loadavg)
  /usr/bin/time -v -o "$out" "$@" >"$work/log.$name" 2>&1 || {
    echo "bench: $name failed:" >&2
    tail -5 "$work/log.$name" >&2
    exit 1
  }
  awk -v name="$name" -v load="$load" -F': ' '
    /User time/ { u = $2 } /System time/ { s = $2 } /Maximum resident/ { m = $2 }
    /Elapsed \(wall clock\)/ { n = split($2, p, ":"); w = 0; for (i = 1; i <= n; i++) w = w * 60 + p[i] }
    END { printf "%s %.3f %.3f %d %s\n", name, w, u + s, m, load }' "$out" >>"$results"
}

# bench_kubectl_way DIR: the backup by hand, `kubectl get TYPE -A -o yaml` into DIR/TYPE.yaml
# for every listable type.
bench_kubectl_way() {
  local t
  while read -r t; do kubectl --kubeconfig "$kc" get "$t" -A -o yaml >"$1/$t.yaml"; done <"$work/types"
}
