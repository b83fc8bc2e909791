#!/usr/bin/env bash
# Makes the Debian package from a build folder and checks it:
#   - its control fields, and that it depends on the package of every shared library the binary
#     and its export library load, and on no build-only package;
#   - its files, their modes and owners, the binary's run path;
#   - lintian: no error and no warning;
#   - the starter configuration: the unpacked binary starts on it and stops on SIGTERM;
#   - as root, where mount namespaces are allowed: an install with dpkg into an overlay of this
#     machine's root (which vanishes afterwards; nothing is installed here), the unit checked by
#     systemd-analyze, the service started as its user in its state folder, a reinstall over an
#     edited configuration, a removal and a purge.
# Usage: package_check.sh <build folder>
set -euo pipefail

if [ "${1:-}" = "--in-overlay" ]; then
  in_overlay=1
  work="$2"
  deb="$3"
else
  in_overlay=0
  build="$(cd "$1" && pwd)"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
fi

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# run_until_serving <log> <command...>: starts the service, waits (30 s at most) until it
# announces its address, stops it with SIGTERM and fails unless it exits with status 0.
run_until_serving() {
  local log="$1" fifo line status=0 pid drain
  shift
  fifo="$(mktemp -u)"
  mkfifo "$fifo"
  NO_COLOR=1 "$@" >"$fifo" 2>&1 &
  pid=$!
  exec 3<"$fifo"
  rm -f "$fifo"
  while IFS= read -r -t 30 line <&3; do
    echo "$line" >>"$log"
    [[ "$line" == *"Visit App at"* ]] && break
  done
  [[ "${line:-}" == *"Visit App at"* ]] || { cat "$log"; fail "the service did not start: $*"; }
  cat <&3 >>"$log" &
  drain=$!
  kill -TERM "$pid"
  wait "$pid" || status=$?
  wait "$drain" || true
  exec 3<&-
  [ "$status" -eq 0 ] || { cat "$log"; fail "the service exited with status $status: $*"; }
  grep -q "Application shut down gracefully." "$log" || { cat "$log"; fail "no orderly shutdown"; }
}


# The package's life inside an overlay of this machine's root, run by the script itself in a
# mount namespace of its own: every change lands in the overlay's upper folder.
overlay_install() {
  local root="$work/overlay/root"
  mkdir -p "$work/overlay/upper" "$work/overlay/work" "$root"
  if ! mount -t overlay overlay \
    -o "lowerdir=/,upperdir=$work/overlay/upper,workdir=$work/overlay/work" "$root"; then
    echo "== overlay install skipped: an overlay of / cannot be mounted here"
    return 0
  fi
  mount --rbind /dev "$root/dev"
  mount --rbind /proc "$root/proc"
  # No service manager runs in there, whatever this machine has.
  mount -t tmpfs tmpfs "$root/run"
  mount -t tmpfs tmpfs "$root/tmp"
  cp "$deb" "$root/tmp/quorvane.deb"
  in_root() { chroot "$root" "$@"; }
  # stat_is <path> <owner:group mode>, the names as the overlay knows them.
  stat_is() {
    local got
    got="$(in_root stat -c '%U:%G %a' "$1")"
    [ "$got" = "$2" ] || fail "$1 is $got, expected $2"
  }
  local state=/var/lib/quorvane config=/var/lib/quorvane/quorvane-config.json

  in_root dpkg -i /tmp/quorvane.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
  local user
  user="$(in_root getent passwd quorvane)" || fail "postinst made no quorvane user"
  IFS=: read -r _ _ uid _ _ home shell <<<"$user"
  [ "$uid" -lt 1000 ] && [ "$home" = "$state" ] && [ "$shell" = /usr/sbin/nologin ] ||
    fail "unexpected quorvane user: $user"
  stat_is "$state" "quorvane:quorvane 750"
  stat_is "$config" "quorvane:quorvane 600"
  cmp -s "$root$config" "$root/usr/share/quorvane/quorvane-config.json" ||
    fail "the starter configuration differs from the shipped one"
  [ ! -e "$root/etc/systemd/system/multi-user.target.wants/quorvane.service" ] ||
    fail "the unit was enabled"
  # The unit as systemd reads it, with its command and manual page installed.
  if in_root sh -c 'command -v systemd-analyze' >/dev/null; then
    in_root systemd-analyze verify quorvane.service || fail "systemd-analyze verify"
  fi

  # The administrator's edit (a free port, so nothing here is disturbed), then the service as
  # its user in its state folder, as the unit runs it.
  sed -i 's/"http_port": 3055/"http_port": 0/' "$root$config"
  run_until_serving "$work/installed.log" chroot "$root" setpriv --reuid=quorvane \
    --regid=quorvane --init-groups sh -c "cd $state && exec /usr/bin/quorvane"
  [ "$(in_root stat -c %U:%G "$state/quorvane-database.db")" = quorvane:quorvane ] ||
    fail "the database does not belong to quorvane"

  # An upgrade (here: the same version again) keeps the edited configuration.
  in_root dpkg -i /tmp/quorvane.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "reinstall"; }
  grep -q '"http_port": 0' "$root$config" || fail "the reinstall replaced the configuration"

  in_root dpkg -r quorvane >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
  [ ! -e "$root/usr/bin/quorvane" ] && [ ! -e "$root/lib/systemd/system/quorvane.service" ] ||
    fail "dpkg -r left the package's files"
  [ -e "$root$config" ] && [ -e "$root$state/quorvane-database.db" ] ||
    fail "dpkg -r removed the configuration or the database"
  in_root dpkg -P quorvane >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -P"; }
  [ ! -e "$root$state" ] || fail "dpkg -P left $state"
  echo "== overlay install: installed, unit verified, served as quorvane, reinstalled, removed, purged: ok"
}

if [ "$in_overlay" = 1 ]; then
  overlay_install
  exit 0
fi

# ---- The package --------------------------------------------------------------------------------
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/out/quorvane_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single package"
deb="${debs[0]}"
echo "== $(basename "$deb")"

# ---- Control fields -----------------------------------------------------------------------------
echo "== dpkg-deb --info"
dpkg-deb --info "$deb"
field() { dpkg-deb --field "$deb" "$1"; }
version="$(sed -n 's/^project(quorvane VERSION \([0-9.]*\) .*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")"
[ "$(field Package)" = quorvane ] || fail "Package: $(field Package)"
[[ "$(field Version)" == "$version-"* ]] || fail "Version $(field Version) is not $version-<revision>"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture"
for name in Maintainer Section Priority Description; do
  [ -n "$(field "$name")" ] || fail "no $name field"
done
depends="$(field Depends)"
# Whether Depends names the package (with or without a version).
has_dependency() { tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -qxF "$1"; }
has_dependency adduser || fail "Depends lacks adduser: $depends"
! grep -Eq -- '-dev( |,|$)|libgtest|libgmock|libbenchmark|nodejs|npm' <<<"$depends" ||
  fail "Depends names a build-only package: $depends"

# ---- Files --------------------------------------------------------------------------------------
echo "== dpkg-deb --contents"
dpkg-deb --contents "$deb"
files="$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)"
expected="$(sort <<'EOF'
-rw-r--r-- root/root ./lib/systemd/system/quorvane.service
-rw-r--r-- root/root ./usr/lib/quorvane/libqv_export.so
-rw-r--r-- root/root ./usr/share/doc/quorvane/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/quorvane/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/quorvane/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/quorvane
-rw-r--r-- root/root ./usr/share/man/man1/quorvane.1.gz
-rw-r--r-- root/root ./usr/share/quorvane/quorvane-config.json
-rwxr-xr-x root/root ./usr/bin/quorvane
EOF
)"
[ "$files" = "$expected" ] || fail "files differ:$(diff <(echo "$expected") <(echo "$files"))"
bad_dirs="$(dpkg-deb --contents "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')"
[ -z "$bad_dirs" ] || fail "directories with other modes or owners: $bad_dirs"
for script in postinst prerm postrm; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - "./$script" | grep -q '^-rwxr-xr-x root/root' ||
    fail "$script is missing or not executable"
done

# Every library the binaries load comes from a package the package depends on.
root="$work/root"
dpkg-deb -x "$deb" "$root"
binary="$root/usr/bin/quorvane"
[ "$(readelf -d "$binary" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')" = '$ORIGIN/../lib/quorvane' ] ||
  fail "run path: $(readelf -d "$binary" | grep -E 'RPATH|RUNPATH')"
loaded="$(ldd "$binary" | awk '$1 == "libqv_export.so" {print $3}')"
[ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$root/usr/lib/quorvane/libqv_export.so")" ] ||
  fail "the unpacked binary does not load its own export library: $(ldd "$binary")"
needed="$(readelf -d "$binary" "$root/usr/lib/quorvane/libqv_export.so" |
  sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -v '^libqv_export\.so$' | sort -u)"
for library in $needed; do
  owner="$(dpkg -S "*/$library" 2>/dev/null | grep -E '(/usr)?/lib/(x86_64-linux-gnu/)?[^/]+$' |
    grep -v -e '^lib32' -e '^libx32' | head -n 1 | cut -d: -f1)"
  [ -n "$owner" ] || fail "no package holds $library"
  has_dependency "$owner" || fail "Depends lacks $owner (for $library): $depends"
done
echo "== every loaded library's package is a dependency: $(echo $needed | wc -w) libraries"

# ---- lintian ------------------------------------------------------------------------------------
echo "== lintian"
lintian -I --fail-on error,warning "$deb" 2>&1 | tee "$work/lintian.log" ||
  fail "lintian found errors or warnings"
[ -s "$work/lintian.log" ] || echo "(no tags)"

# ---- The starter configuration --------------------------------------------------------------------
mkdir "$work/run"
sed 's/"http_port": 3055/"http_port": 0/' "$root/usr/share/quorvane/quorvane-config.json" \
  >"$work/run/quorvane-config.json"
(cd "$work/run" && run_until_serving "$work/starter.log" "$binary")
echo "== the starter configuration starts the service: ok"

# ---- Install, run, reinstall, remove, purge in an overlay ---------------------------------------
if [ "$(id -u)" -ne 0 ]; then
  echo "== overlay install skipped: needs root"
elif ! unshare --mount --propagation private true 2>/dev/null; then
  echo "== overlay install skipped: mount namespaces are not allowed here"
else
  unshare --mount --propagation private bash "$0" --in-overlay "$work" "$deb"
fi
echo "package check: ok"
