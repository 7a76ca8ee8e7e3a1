#!/usr/bin/env bash
# Every program that reads the model refuses a hostile one with status 1 and
# a message naming the file and the element, before it builds any physics:
# modeltool check, vortenhalsko-sim --model, and the game given an archive
# that holds the file as data/veve.jm.
#
#   programs.sh MODELTOOL SIM GAME CFLTOOL SEEDS_DIR
set -uo pipefail

modeltool=$1 sim=$2 game=$3 cfltool=$4 seeds=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# expect_refusal NAME WANTED COMMAND...: status 1 and WANTED in standard error.
expect_refusal() {
    local name=$1 wanted=$2
    shift 2
    local status=0
    timeout 60 "$@" >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" -ne 1 ]; then
        fail "$name: status $status, wanted 1; stderr: $(head -c 400 "$work/err")"
    elif ! grep -qF -- "$wanted" "$work/err"; then
        fail "$name: stderr lacks \"$wanted\": $(head -c 400 "$work/err")"
    fi
}

# File name, then the element its message must name.
cases=(
    "joint-in-name.jm:Unexpected RevoluteJoint inside Name"
    "body-in-mass.jm:Unexpected Body inside Mass"
    "joint-in-component.jm:Unexpected SphericalJoint inside X"
    "joint-in-joint.jm:Unexpected RevoluteJoint inside RevoluteJoint"
    "bad-values.jm:cannot be used: "
)
sed 's|<Mass>16.500000</Mass>|<Mass>1e-320</Mass>|' "$seeds/veve.jm" >"$work/tiny-mass.jm"
sed 's|<ERP>[^<]*</ERP>|<ERP>nan</ERP>|' "$seeds/veve.jm" >"$work/erp-nan.jm"
sed '0,/<Body2>[^<]*<\/Body2>/s||<Body2>99</Body2>|' "$seeds/veve.jm" >"$work/missing-body.jm"
for extra in "tiny-mass.jm:body 1 (\"paa\"): Mass" "erp-nan.jm:ERP nan" "missing-body.jm:Body2 99 names no body"; do
    cases+=("$extra")
done

for entry in "${cases[@]}"; do
    file=${entry%%:*}
    wanted=${entry#*:}
    path="$seeds/$file"
    [ -f "$path" ] || path="$work/$file"
    expect_refusal "modeltool check $file" "Model file $path" "$modeltool" check "$path"
    expect_refusal "modeltool check $file" "$wanted" "$modeltool" check "$path"
    expect_refusal "vortenhalsko-sim --model $file" "$wanted" "$sim" --model "$path"

    mkdir -p "$work/game"
    rm -f "$work/game/vortenhalsko.dat"
    "$cfltool" create "$work/game/vortenhalsko.dat" "data/veve.jm=$path" >/dev/null ||
        fail "cfltool create for $file"
    (cd "$work/game" && expect_refusal "game with $file" "Model file data/veve.jm" env -u DISPLAY "$game")
    (cd "$work/game" && expect_refusal "game with $file" "$wanted" env -u DISPLAY "$game")
done

# The figure itself passes.
"$modeltool" check "$seeds/veve.jm" >/dev/null || fail "modeltool check veve.jm"

if [ "$failures" -ne 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "all programs refuse the hostile models"
