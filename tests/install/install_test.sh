#!/usr/bin/env bash
# A staged install (cmake --install with DESTDIR) holds every file in its
# place, its metadata passes the validators, every program answers --help and
# --version, and the installed game started from an empty folder finds its
# archive beside its own folder and keeps its scores under HOME.
# Usage: install_test.sh BUILD_DIR VERSION   (the game part needs DISPLAY)
set -uo pipefail

BUILD="$(cd "${1:?usage: install_test.sh BUILD_DIR VERSION}" && pwd)"
VERSION="${2:?usage: install_test.sh BUILD_DIR VERSION}"
SCRATCH="$(mktemp -d /tmp/vk-install.XXXXXX)"
STAGE="$SCRATCH/stage"
USR="$STAGE/usr"
GAME_PID=""
cleanup() {
    [ -n "$GAME_PID" ] && kill "$GAME_PID" 2>/dev/null
    rm -rf "$SCRATCH"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

if ! DESTDIR="$STAGE" cmake --install "$BUILD" --prefix /usr >"$SCRATCH/install.log" 2>&1; then
    cat "$SCRATCH/install.log" >&2
    echo "FAIL: cmake --install" >&2
    exit 1
fi

# --- every file in its place -------------------------------------------------
expected=(
    sbin/vortenhalsko-scored bin/vortenhalsko-sim bin/vortenhalsko-archive bin/vortenhalsko-model
    games/vortenhalsko
    share/vortenhalsko/vortenhalsko.dat
    share/vortenhalsko/web/fall.js share/vortenhalsko/web/falldata.js share/vortenhalsko/web/style.css
    share/vortenhalsko/web/three/three.module.min.js share/vortenhalsko/web/three/three.core.min.js
    share/vortenhalsko/web/three/LICENSE
    share/applications/org.vortenhalsko.Vortenhalsko.desktop
    share/metainfo/org.vortenhalsko.Vortenhalsko.metainfo.xml
    share/icons/hicolor/16x16/apps/vortenhalsko.png
    share/icons/hicolor/24x24/apps/vortenhalsko.png
    share/icons/hicolor/32x32/apps/vortenhalsko.png
    share/icons/hicolor/48x48/apps/vortenhalsko.png
    share/icons/hicolor/64x64/apps/vortenhalsko.png
    share/icons/hicolor/128x128/apps/vortenhalsko.png
    share/icons/hicolor/256x256/apps/vortenhalsko.png
    share/icons/hicolor/scalable/apps/vortenhalsko.svg
    share/man/man6/vortenhalsko.6.gz
    share/man/man8/vortenhalsko-scored.8.gz
    share/man/man1/vortenhalsko-sim.1.gz
    share/man/man1/vortenhalsko-archive.1.gz
    share/man/man1/vortenhalsko-model.1.gz
    share/doc/vortenhalsko/copyright
    share/doc/vortenhalsko/changelog.gz
    share/doc/vortenhalsko-data/copyright
    share/doc/vortenhalsko-data/changelog.gz
    share/doc/vortenhalsko-server/copyright
    share/doc/vortenhalsko-server/changelog.gz
    share/doc/vortenhalsko-tools/copyright
    share/doc/vortenhalsko-tools/changelog.gz
    lib/systemd/system/vortenhalsko-scored.service
    lib/systemd/system/vortenhalsko-scored@.service
    share/doc/vortenhalsko-server/examples/vortenhalsko.cfg
)
for f in "${expected[@]}"; do
    [ -e "$USR/$f" ] || fail "missing /usr/$f"
done
for f in games/vortenhalsko sbin/vortenhalsko-scored bin/vortenhalsko-sim bin/vortenhalsko-archive bin/vortenhalsko-model; do
    [ -x "$USR/$f" ] || fail "/usr/$f is not executable"
done
cmp -s "$USR/share/vortenhalsko/vortenhalsko.dat" "$BUILD/bin/vortenhalsko.dat" ||
    fail "installed archive differs from the built one"
# Nothing outside the prefix, and nothing the list above does not know of.
unexpected=$(cd "$STAGE" && find . ! -type d | sed 's|^\./usr/||' | sort | comm -23 - <(printf '%s\n' "${expected[@]}" | sort))
[ -z "$unexpected" ] || fail "unexpected installed files: $unexpected"
for size in 16 24 32 48 64 128 256; do
    dims=$(file -b "$USR/share/icons/hicolor/${size}x${size}/apps/vortenhalsko.png")
    [[ "$dims" == *"PNG image data, $size x $size"* ]] || fail "icon ${size}: $dims"
done
[ $failures -eq 0 ] && pass "staged install holds every file"

# --- metadata validators ------------------------------------------------------
desktop-file-validate "$USR/share/applications/org.vortenhalsko.Vortenhalsko.desktop" ||
    fail "desktop-file-validate"
appstreamcli validate --no-net "$USR/share/metainfo/org.vortenhalsko.Vortenhalsko.metainfo.xml" ||
    fail "appstreamcli validate"
grep -q "<release version=\"$VERSION\"" "$USR/share/metainfo/org.vortenhalsko.Vortenhalsko.metainfo.xml" ||
    fail "metainfo does not name release $VERSION"
exec_line=$(sed -n 's/^Exec=//p' "$USR/share/applications/org.vortenhalsko.Vortenhalsko.desktop")
[ "$exec_line" = /usr/games/vortenhalsko ] || fail "the desktop entry's command is $exec_line, not the installed game"
grep -qx 'StartupWMClass=org.vortenhalsko.Vortenhalsko' "$USR/share/applications/org.vortenhalsko.Vortenhalsko.desktop" ||
    fail "the desktop entry does not name the window's class"
head -c 200 "$USR/share/icons/hicolor/scalable/apps/vortenhalsko.svg" | grep -q '<svg' || fail "the scalable icon is no SVG"
for page in "$USR"/share/man/man*/*.gz; do
    warnings=$(man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
    zcat "$page" | grep -q "$VERSION" || fail "$(basename "$page") does not name version $VERSION"
done
# The unit names /usr paths; verify a copy that points into the stage.
unit="$USR/lib/systemd/system/vortenhalsko-scored.service"
grep -q '^ExecStart=/usr/sbin/vortenhalsko-scored .*--data /usr/share/vortenhalsko/vortenhalsko.dat' "$unit" ||
    fail "the unit does not run the installed service on the installed archive"
for key in DynamicUser=yes StateDirectory=vortenhalsko ProtectSystem=strict NoNewPrivileges=yes Restart=always \
    Type=notify WatchdogSec=30s StartLimitIntervalSec=0; do
    grep -qx "$key" "$unit" || fail "the unit lacks $key"
done
grep -q -- '--public-url ${VORTENHALSKO_PUBLIC_URL}' "$unit" || fail "the unit does not set --public-url"
template="$USR/lib/systemd/system/vortenhalsko-scored@.service"
for key in Type=notify StartLimitIntervalSec=0 Restart=always 'EnvironmentFile=/etc/vortenhalsko/scored-%i.conf' \
    'After=network-online.target postgresql.service'; do
    grep -qxF "$key" "$template" || fail "the template unit lacks $key"
done
grep -q -- '--db' "$template" && fail "the template unit names a database on the command line"
mkdir -p "$SCRATCH/unit"
sed "s|/usr/|$USR/|g" "$unit" >"$SCRATCH/unit/vortenhalsko-scored.service"
sed "s|/usr/|$USR/|g" "$template" >"$SCRATCH/unit/vortenhalsko-scored@.service"
MANPATH="$USR/share/man" systemd-analyze verify "$SCRATCH/unit/vortenhalsko-scored.service" ||
    fail "systemd-analyze verify"
(cd "$SCRATCH/unit" && MANPATH="$USR/share/man" systemd-analyze verify "vortenhalsko-scored@web1.service") ||
    fail "systemd-analyze verify of the template unit"
[ $failures -eq 0 ] && pass "validators"

# --- --help and --version -------------------------------------------------------
for program in games/vortenhalsko sbin/vortenhalsko-scored bin/vortenhalsko-sim bin/vortenhalsko-archive bin/vortenhalsko-model; do
    path=$USR/$program program=${program#*/}
    out=$(cd "$SCRATCH" && "$path" --version 2>&1); status=$?
    [ $status -eq 0 ] || fail "$program --version exits $status"
    [ "$(head -n1 <<<"$out")" = "$program (Vortenhalsko) $VERSION" ] || fail "$program --version: $(head -n1 <<<"$out")"
    out=$(cd "$SCRATCH" && "$path" --help 2>/dev/null); status=$?
    [ $status -eq 0 ] || fail "$program --help exits $status"
    grep -qi '^usage: ' <<<"$out" || fail "$program --help has no usage line"
    grep -q -- '--version' <<<"$out" || fail "$program --help does not list --version"
done
[ $failures -eq 0 ] && pass "--help and --version"

# --- the installed service's web pages -------------------------------------------
# Started from an empty folder, it finds the installed archive and web files
# and serves a fall page and the 3D library with its licence.
(cd "$SCRATCH" && exec "$USR/sbin/vortenhalsko-scored" --port 0 --db "$SCRATCH/web.db" --role web --quiet \
    2>"$SCRATCH/scored.txt") &
scored_pid=$!
port=""
for _ in $(seq 1 100); do
    port=$(sed -n 's/.*listening on [^ ]*:\([0-9]*\),.*/\1/p' "$SCRATCH/scored.txt")
    [ -n "$port" ] && break
    sleep 0.1
done
code=$("$USR/bin/vortenhalsko-sim" --archive "$USR/share/vortenhalsko/vortenhalsko.dat" | sed -n 's/^code=//p')
status_of() { python3 -c '
import sys, urllib.request, urllib.error
try:
    print(urllib.request.urlopen(sys.argv[1], timeout=30).status)
except urllib.error.HTTPError as e:
    print(e.code)
except OSError:
    print(0)' "http://127.0.0.1:$port$1"; }
for path in "/fall/$code" "/api/fall/$code/data" /web/fall.js /web/three/three.module.min.js /web/three/LICENSE; do
    [ "$(status_of "$path")" = 200 ] || fail "the installed service does not serve $path: $(cat "$SCRATCH/scored.txt")"
done
kill "$scored_pid" 2>/dev/null
wait "$scored_pid" 2>/dev/null
[ $failures -eq 0 ] && pass "the installed service serves the web pages"

# --- the installed game ---------------------------------------------------------
# Runs the staged game in folder $1 with the env(1) arguments that follow
# (options first, then assignments); waits (up to a minute, for a loaded
# machine) for its window, presses Escape; sets RUN_STATUS, RUN_WINDOW and
# RUN_ERR.
run_game() {
    local dir="$1"; shift
    (cd "$dir" && exec env "$@" SDL_AUDIODRIVER=dummy VORTENHALSKO_SCORE_LOCATION=http://127.0.0.1:9/none.txt \
        "$USR/games/vortenhalsko" 2>"$SCRATCH/err.txt") &
    GAME_PID=$!
    local window=""
    for _ in $(seq 1 600); do
        window=$(xdotool search --onlyvisible --pid "$GAME_PID" --name '^Vortenhalsko$' 2>/dev/null | head -n1)
        [ -n "$window" ] && break
        kill -0 "$GAME_PID" 2>/dev/null || break
        sleep 0.1
    done
    # SDL may replace the window while it sets the video mode, so look it up
    # again and press Escape once a second until the game has gone.
    if [ -n "$window" ]; then
        for _ in $(seq 1 30); do
            sleep 1
            kill -0 "$GAME_PID" 2>/dev/null || break
            xdotool search --onlyvisible --pid "$GAME_PID" --name '^Vortenhalsko$' key --window %1 Escape \
                >/dev/null 2>&1
        done
    fi
    kill -9 "$GAME_PID" 2>/dev/null
    wait "$GAME_PID"; RUN_STATUS=$?
    GAME_PID=""
    RUN_WINDOW="$window"
    RUN_ERR="$(cat "$SCRATCH/err.txt")"
}

if [ -z "${DISPLAY:-}" ] || ! command -v xdotool >/dev/null; then
    fail "the game checks need a display and xdotool (run under xvfb-run)"
else
    home="$SCRATCH/home" empty="$SCRATCH/empty"
    mkdir -p "$home" "$empty"
    run_game "$empty" -u XDG_DATA_HOME HOME="$home"
    [ -n "$RUN_WINDOW" ] || fail "the installed game opened no window: $RUN_ERR"
    [ "$RUN_STATUS" -eq 0 ] || fail "the installed game exited $RUN_STATUS: $RUN_ERR"
    [ -s "$home/.local/share/vortenhalsko/scores.dat" ] || fail "no scores.dat under HOME/.local/share/vortenhalsko"
    [ -z "$(ls -A "$empty")" ] || fail "the game wrote into its working folder: $(ls -A "$empty")"
    [ $failures -eq 0 ] && pass "installed game runs from an empty folder and keeps scores under HOME"

    # No home at all: it says so, plays, and writes no score file anywhere.
    run_game "$empty" -u HOME -u XDG_DATA_HOME
    [ -n "$RUN_WINDOW" ] && [ "$RUN_STATUS" -eq 0 ] || fail "without HOME the game did not run (window '$RUN_WINDOW', status $RUN_STATUS): $RUN_ERR"
    grep -q 'HOME' <<<"$RUN_ERR" || fail "without HOME the game did not say why scores are not kept: $RUN_ERR"
    [ -z "$(ls -A "$empty")" ] || fail "without HOME the game wrote into its working folder"
    [ -z "$(find "$STAGE" -name 'scores.dat*')" ] || fail "without HOME a score file appeared in the install"
    [ $failures -eq 0 ] && pass "without HOME the game runs and keeps no score file"

    # A data folder without the archive: the message names where it looked.
    mv "$USR/share/vortenhalsko/vortenhalsko.dat" "$SCRATCH/moved.dat"
    err=$(cd "$empty" && HOME="$home" "$USR/games/vortenhalsko" 2>&1 >/dev/null); status=$?
    mv "$SCRATCH/moved.dat" "$USR/share/vortenhalsko/vortenhalsko.dat"
    [ $status -eq 1 ] || fail "without an archive the game exits $status"
    grep -qx 'Cannot open data storage!' <<<"$err" || fail "without an archive: $err"
    grep -qF "$empty/vortenhalsko.dat" <<<"$err" || fail "the message does not name the working folder: $err"
    grep -qF "$USR/share/vortenhalsko/vortenhalsko.dat" <<<"$err" ||
        fail "the message does not name the data folder: $err"
    [ $failures -eq 0 ] && pass "a data folder without the archive is named"
fi

if [ $failures -ne 0 ]; then
    echo "$failures install check(s) failed" >&2
    exit 1
fi
echo "all install checks passed"
