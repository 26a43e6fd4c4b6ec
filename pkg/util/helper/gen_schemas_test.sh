#!/usr/bin/env bash
# Tests of gen-schemas.
#   gen_schemas_test.sh SCRATCH          saved documents give the expected bytes, whatever
#                                        the order of their members (no network)
#   gen_schemas_test.sh --cluster DIR    the checked-in schemas.json is what gen-schemas
#                                        makes of the documents of the test cluster in DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
gen=$here/gen-schemas

if [ "${1:-}" = --cluster ]; then
  out=$(mktemp)
  trap 'rm -f "$out"' EXIT
  "$gen" --kubeconfig "$2/admin.kubeconfig" -o "$out"
  if ! cmp "$out" "$here/schemas.json"; then
    echo "schemas.json differs from what the test cluster serves; regenerate it with" >&2
    echo "  $gen --kubeconfig KUBECONFIG -o $here/schemas.json" >&2
    exit 1
  fi
  echo "schemas.json matches the test cluster"
  exit 0
fi

scratch=$1
rm -rf "$scratch"
mkdir -p "$scratch/reordered"
expected=$here/testdata/expected-schemas.json

"$gen" --from-dir "$here/testdata/openapi" -o "$scratch/out.json"
cmp "$scratch/out.json" "$expected"

# The same documents with the members of every object in reverse order.
python3 - "$here/testdata/openapi" "$scratch/reordered" <<'PY'
import json, os, sys
def rev(v):
    if isinstance(v, dict):
        return {k: rev(v[k]) for k in reversed(list(v))}
    if isinstance(v, list):
        return [rev(x) for x in v]
    return v
src, dst = sys.argv[1], sys.argv[2]
for name in os.listdir(src):
    with open(os.path.join(src, name)) as f:
        doc = json.load(f)
    with open(os.path.join(dst, name), "w") as f:
        json.dump(rev(doc), f)
PY
"$gen" --from-dir "$scratch/reordered" -o "$scratch/out-reordered.json"
cmp "$scratch/out-reordered.json" "$expected"

# A document that lacks a kind is refused.
cp -r "$here/testdata/openapi" "$scratch/nojob"
python3 -c 'import json,sys; p=sys.argv[1]; d=json.load(open(p)); del d["components"]["schemas"]["batch.Job"]; json.dump(d, open(p, "w"))' \
  "$scratch/nojob/apis_batch_v1.json"
if "$gen" --from-dir "$scratch/nojob" -o "$scratch/nojob.json" 2>"$scratch/err"; then
  echo "gen-schemas accepted documents without a Job schema" >&2
  exit 1
fi
grep -q "expected one schema for batch/v1 Job" "$scratch/err"
test ! -e "$scratch/nojob.json"
echo ok
