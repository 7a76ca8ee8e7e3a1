#!/usr/bin/env bash
# The manual pages cannot drift from the programs: for every program, the
# options its manual's OPTIONS section names are exactly the options its
# --help lists; --help is printed from the very table getopt_long parses
# with, so it lists what the program accepts.
# Usage: manual_options.sh MAN_SOURCE_DIR PROGRAM_PATH...   (page NAME.N.in per program)
set -uo pipefail
MAN_DIR="${1:?usage: manual_options.sh MAN_SOURCE_DIR PROGRAM...}"
shift
failures=0

# Long and short options of a page's OPTIONS section, one a line.
manual_options() {
    sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$1" | sed 's/\\-/-/g' |
        grep -oE '(^|[^a-zA-Z0-9-])--?[a-zA-Z][a-zA-Z0-9-]*' | grep -oE -- '--?[a-zA-Z][a-zA-Z0-9-]*' |
        grep -vxE -- '-noshadows?' | sort -u
}
# The options of --help's table: lines that start with an option.
help_options() {
    "$1" --help | grep -E '^  (-[a-zA-Z], )?--|^      --' |
        grep -oE -- '^ +(-[a-zA-Z], )?--[a-z][a-z0-9-]*' | grep -oE -- '--?[a-zA-Z][a-zA-Z0-9-]*' | sort -u
}

for program in "$@"; do
    name=$(basename "$program")
    page=$(ls "$MAN_DIR/$name".[0-9].in 2>/dev/null | head -n1)
    if [ -z "$page" ]; then
        echo "FAIL: no manual page for $name in $MAN_DIR" >&2
        failures=$((failures + 1))
        continue
    fi
    in_manual=$(manual_options "$page")
    in_help=$(help_options "$program")
    if [ -z "$in_help" ]; then
        echo "FAIL: $name --help lists no options" >&2
        failures=$((failures + 1))
        continue
    fi
    before=$failures
    only_manual=$(comm -23 <(echo "$in_manual") <(echo "$in_help"))
    only_help=$(comm -13 <(echo "$in_manual") <(echo "$in_help"))
    if [ -n "$only_manual" ]; then
        echo "FAIL: $(basename "$page") names options $name does not take:" $only_manual >&2
        failures=$((failures + 1))
    fi
    if [ -n "$only_help" ]; then
        echo "FAIL: $(basename "$page") leaves out options of $name --help:" $only_help >&2
        failures=$((failures + 1))
    fi
    [ $failures -eq $before ] && echo "ok: $name: $(echo $in_help | wc -w) options, manual and --help agree"
done
exit $((failures != 0))
