#!/usr/bin/env bash
# readme_layout_test.sh: the README's layout table names every directory of the tree (a
# `dir/*` entry covers the directories below dir).
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../test/cluster/testlib.sh"

table=$(sed -n '/^## Layout$/,/^## /p' "$repo/README.md" | grep '^| `')
[ -n "$table" ] || fail "README.md has no layout table"
entries=$(grep -o '`[^`]*`' <<<"$(cut -d'|' -f2 <<<"$table")" | tr -d '`')
while IFS= read -r dir; do
  covered=false
  while IFS= read -r entry; do
    if [ "$entry" = "$dir" ] || { [ "${entry%/\*}" != "$entry" ] && [[ $dir == "${entry%/\*}"/* ]]; }; then
      covered=true
      break
    fi
  done <<<"$entries"
  if $covered; then pass "$dir"; else fail "the README's layout table does not name $dir"; fi
done < <(git -C "$repo" ls-files | xargs -n1 dirname | sort -u)
finish
