#!/usr/bin/env bash
# A fresh Debian 12 machine, as a newcomer has one: a minbase tree made by mmdebstrap from this
# machine's own apt sources (Debian's archive only) with git and ca-certificates, cached in
# $QELMAIL_CI_CACHE (default /var/cache/qelmail-ci) for the day. In a copy of it, as root in a
# chroot (private mount and PID namespaces, the host's network), the project is cloned and:
#   1. scripts/demo runs as the README says (it installs the build's packages, builds, sends
#      through a server on 127.0.0.1);
#   2. scripts/package builds the Debian packages there (dpkg-buildpackage checks Build-Depends);
# then in a second, untouched copy tests/fresh_install.sh installs those packages from the archive,
# uses them as the machine's sendmail and purges them. Needs root. The tree is the committed HEAD
# of this clone (what a newcomer would clone). Fails with one line saying which step failed and
# the end of that step's log; the logs are kept in $QELMAIL_CI_CACHE/logs/.
# Ends with "fresh machine: N passed, N failed".
#   tests/fresh_machine.sh [demo | test | install DIR]
#     demo: step 1 only; test: scripts/test in the tree instead (some 15 minutes, a check by hand);
#     install DIR: the last step alone, with the packages in DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
only=${1:-}
cache=${QELMAIL_CI_CACHE:-/var/cache/qelmail-ci}
say() { echo "fresh machine: $*"; }
passed=0
fail() {
  echo "fresh machine: FAILED: $*" >&2
  echo "fresh machine: $passed passed, 1 failed"
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "needs root (chroot and mount namespaces); run it as root"
for tool in mmdebstrap unshare chroot git; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/test installs mmdebstrap)"
done

# --- The apt sources: this machine's entries for Debian's archive --------------------------------
# Only files apt reads (sources.list, *.list, *.sources) whose every URI is a Debian archive
# (a path ending in /debian or /debian-security): the others name hosts this machine cannot reach.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$f" ] || continue
  uris=$(awk '/^[ \t]*#/ {next} /^deb / {for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) {print $i; break}}
              tolower($1) == "uris:" {for (i = 2; i <= NF; i++) print $i}' "$f")
  [ -n "$uris" ] || continue
  if ! echo "$uris" | grep -Ev '/debian(-security)?/?$' | grep -q .; then
    sources+=("$f")
  fi
done
[ ${#sources[@]} -gt 0 ] || fail "no apt source for Debian's archive in /etc/apt/sources.list*"

# --- The base tree, made once a day for these sources ---------------------------------------------
key=$( (date -u +%Y%m%d; cat "${sources[@]}") | sha256sum | cut -c1-16)
base=$cache/bookworm-minbase-$key.tar
mkdir -p "$cache/logs" "$cache/apt-archives/partial"
# One run at a time: the runs share the base tree and the cache of downloaded packages.
exec 9>"$cache/lock"
if ! flock -n 9; then
  say "waiting for another run to finish (it holds $cache/lock)"
  flock -w 1800 9 || fail "another run held $cache/lock for 30 minutes"
fi
if [ ! -s "$base" ]; then
  say "making a minbase tree with mmdebstrap from ${sources[*]}"
  # Yesterday's tree goes, and so do the packages the trees downloaded, so the cache stays small.
  rm -f "$cache"/bookworm-minbase-*.tar "$cache"/*.tmp.tar "$cache"/apt-archives/*.deb
  if ! timeout 600 mmdebstrap --variant=minbase --include=git,ca-certificates bookworm "$base.tmp.tar" "${sources[@]}" \
    </dev/null >"$cache/logs/mmdebstrap.log" 2>&1; then
    tail -n 20 "$cache/logs/mmdebstrap.log" >&2
    rm -f "$base.tmp.tar"
    fail "mmdebstrap could not make the tree (above; whole log: $cache/logs/mmdebstrap.log)"
  fi
  mv "$base.tmp.tar" "$base"
else
  say "reusing the minbase tree $base"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qelmail-fresh.XXXXXX")
cleanup() {
  # Every mount was made in a namespace that is gone by now; refuse to delete through one anyway.
  if grep -q " $work/" /proc/self/mounts; then
    echo "fresh machine: $work still has mounts; left in place" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

new_tree() { # new_tree DIR: a copy of the base tree
  mkdir -p "$1"
  tar -C "$1" -xf "$base"
}

# in_tree DIR LOG SECONDS SCRIPT: SCRIPT run by bash as root in the tree, in private mount and PID
# namespaces (every process of it ends with it), with /proc, /sys, /dev, the host's resolv.conf and
# the shared apt download cache; its output goes to LOG.
in_tree() {
  local root=$1 log=$2 secs=$3 script=$4
  timeout --kill-after=10 "$secs" unshare --mount --pid --fork --kill-child sh -c '
    set -e
    root=$1
    mount --make-rprivate /
    mount --bind "$root" "$root" # its / a mount point, as a machine has (unshare -m needs one)
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount --bind "$2" "$root/var/cache/apt/archives"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb QELMAIL_IN_FRESH_TREE=1 \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$3"
  ' sh "$root" "$cache/apt-archives" "$script" </dev/null >"$log" 2>&1
}

step() { # step NAME DIR SECONDS SCRIPT: in_tree, with its time and, on failure, the log's end
  local name=$1 log=$cache/logs/$(echo "$1" | tr -c 'a-z0-9\n' '-').log start=$SECONDS
  if ! in_tree "$2" "$log" "$3" "$4"; then
    tail -n 40 "$log" >&2
    fail "$name failed in a fresh Debian 12 tree ($((SECONDS - start)) s; the end of its log is above, the whole log in $log)"
  fi
  passed=$((passed + 1))
  say "$name passed ($((SECONDS - start)) s)"
}

finish() {
  say "$passed passed, 0 failed"
  exit 0
}

# The project cloned into a fresh tree; the packages it builds there land in $work/build/root/dist.
if [ "$only" = install ]; then
  ls "${2:-.}"/*.deb >/dev/null 2>&1 || fail "install needs a directory of .deb files"
  mkdir -p "$work/build/root/dist"
  cp "$2"/*.deb "$work/build/root/dist/"
else
  say "cloning $(git -C "$top" rev-parse --short HEAD) into a fresh tree"
  new_tree "$work/build"
  git clone -q "$top" "$work/build/usr/local/src/qelmail"
  if [ "$only" = test ]; then
    step "scripts/test" "$work/build" 3600 'cd /usr/local/src/qelmail && scripts/test'
    finish
  fi
  step "scripts/demo" "$work/build" 900 'cd /usr/local/src/qelmail && scripts/demo'
  [ "$only" = demo ] && finish
  step "scripts/package" "$work/build" 1200 'cd /usr/local/src/qelmail && scripts/package /root/dist'
fi

# A second fresh tree, which only ever sees the packages.
new_tree "$work/install"
mkdir "$work/install/root/dist"
cp "$work"/build/root/dist/*.deb "$work/install/root/dist/"
cp "$top/tests/fresh_install.sh" "$top/tests/smtp_server.py" "$work/install/root/"
rm -rf "$work/build"
step "installing, using and purging the packages" "$work/install" 600 'bash /root/fresh_install.sh'
finish
