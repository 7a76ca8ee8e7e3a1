#!/usr/bin/env bash
# scripts/setup-web as ./scripts/play runs it (no npm): three is fetched from
# the registry, taken only when it is the tarball the lock pins, and unpacked
# where npm puts it; a second run fetches nothing; a wrong or missing tarball
# installs nothing and leaves an earlier install as it was.
#   setup-web-test.sh SETUP_WEB
set -uo pipefail
SETUP_WEB=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A registry in a folder, with one three tarball laid out as npm packs it.
make_tarball() { # OUT TEXT
    local src
    src=$(mktemp -d "$work/src.XXXXXX")
    mkdir -p "$src/package/build"
    printf '%s' "$2" >"$src/package/build/three.module.min.js"
    echo "MIT" >"$src/package/LICENSE"
    tar -C "$src" --sort=name --mtime=@0 --owner=0 --group=0 -cf - package | gzip -n >"$1"
}
registry="$work/registry"
mkdir -p "$registry/three/-"
make_tarball "$registry/three/-/three-9.9.9.tgz" "export const good = 1;"
# npm's integrity string, made here by Python's own hash and base64.
integrity=$(python3 -c 'import base64, hashlib, sys
print("sha512-" + base64.b64encode(hashlib.sha512(open(sys.argv[1], "rb").read()).digest()).decode())' \
    "$registry/three/-/three-9.9.9.tgz")

# A tree holding the script and a lock in npm's own layout.
make_tree() { # DIR VERSION
    mkdir -p "$1/scripts" "$1/server/web"
    cp "$SETUP_WEB" "$1/scripts/setup-web"
    cat >"$1/server/web/package-lock.json" <<EOF
{
  "name": "vortenhalsko-web",
  "lockfileVersion": 3,
  "requires": true,
  "packages": {
    "": {
      "dependencies": {
        "three": "$2"
      }
    },
    "node_modules/tethree": {
      "version": "1.0.0",
      "integrity": "sha512-AAAA"
    },
    "node_modules/three": {
      "version": "$2",
      "integrity": "$integrity",
      "license": "MIT"
    }
  }
}
EOF
}
run() { # DIR: runs the script as play does, output in DIR/out
    npm_config_registry="file://$registry/" "$1/scripts/setup-web" >"$1/out" 2>&1
}
installed() { cat "$1/server/web/node_modules/three/build/three.module.min.js" 2>/dev/null; }

# The pinned tarball: unpacked, marked, and not fetched again.
good="$work/good"
make_tree "$good" 9.9.9
run "$good" || fail "good tarball: status $?: $(cat "$good/out")"
[ "$(installed "$good")" = "export const good = 1;" ] || fail "good tarball: three not in node_modules"
[ -f "$good/server/web/node_modules/three/LICENSE" ] || fail "good tarball: no licence"
[ -s "$good/server/web/node_modules/.vk-installed" ] || fail "good tarball: no mark"
mv "$registry" "$registry.away"
run "$good" || fail "second run: status $?: $(cat "$good/out")"
[ -s "$good/out" ] && fail "second run did something: $(cat "$good/out")"
mv "$registry.away" "$registry"

# Another tarball under the pinned name: refused, nothing installed.
make_tarball "$registry/three/-/three-9.9.9.tgz" "export const planted = 1;"
bad="$work/bad"
make_tree "$bad" 9.9.9
run "$bad" && fail "a tarball that is not the pinned one was taken"
grep -q "is not the three 9.9.9 the lock pins" "$bad/out" || fail "no word of the wrong tarball: $(cat "$bad/out")"
[ -e "$bad/server/web/node_modules/three" ] && fail "the wrong tarball was unpacked"
[ -e "$bad/server/web/node_modules/.vk-installed" ] && fail "the wrong tarball was marked installed"
leftovers=$(find "$bad/server/web" -name '.three.*')
[ -z "$leftovers" ] || fail "left behind: $leftovers"

# A lock naming a version the registry lacks: the earlier install stays.
make_tree "$good" 9.9.10
run "$good" && fail "a missing tarball was reported as installed"
grep -q "could not fetch" "$good/out" || fail "no word of the missing tarball: $(cat "$good/out")"
[ "$(installed "$good")" = "export const good = 1;" ] || fail "a failed fetch touched the installed three"

# A lock without three's integrity: refused before anything is fetched.
sed -i '/"node_modules\/three"/,/}/{/integrity/d}' "$good/server/web/package-lock.json"
run "$good" && fail "a lock without an integrity was accepted"
grep -q "names no version and sha512 integrity" "$good/out" || fail "no word of the lock's gap: $(cat "$good/out")"

[ $failures -eq 0 ] && echo "setup-web checks passed"
exit $((failures > 0))
