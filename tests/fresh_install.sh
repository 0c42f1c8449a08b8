#!/usr/bin/env bash
# Runs as root inside a fresh Debian 12 tree (tests/fresh_machine.sh puts it there with the
# packages in /root/dist and tests/smtp_server.py): the four packages installed with apt-get, every
# dependency from the archive; bsd-mailx installed afterwards pulls no other mail transport agent;
# `man qelmail` works; with /etc/qelmail/config pointing at a test server on 127.0.0.1, mail(1)'s
# mail to root (an alias) and a cron job's output reach it; the packages purged leave no file of
# theirs behind; the example of libqelsmtpmail-dev builds both ways and sends. Each failure is one
# line naming what went wrong.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
cd /root
ours=(qelmail libqelsmtpmail1 libqelsmtpmail-dev qelmail-mta)
say() { echo "== $*"; }
fail() { echo "fresh install: FAILED: $*" >&2; exit 1; }
apt_quiet() { apt-get -y -q -o Dpkg::Use-Pty=0 "$@" >/root/apt.log 2>&1 || { cat /root/apt.log >&2; return 1; }; }

# Every path but the kernel's, apt's and dpkg's own state, logs, caches and this test's files.
snapshot() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /root \
    -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/log \) -prune -o -print | sort
}

apt-get update -qq
snapshot >/root/before
installed_before=$(dpkg-query -W -f='${Package}\n' | sort)

say "apt-get install ./dist/*.deb"
apt_quiet install ./dist/*.deb || fail "apt-get could not install the packages with their dependencies (above)"
for p in "${ours[@]}"; do
  dpkg-query -W -f='${Status}' "$p" | grep -q "install ok installed" || fail "$p is not installed"
done
grep -E '^(Inst|Setting up) ' /root/apt.log | sed 's/^/   /' | head -n 40

say "man qelmail, man qelmail-config"
apt_quiet install --no-install-recommends man-db || fail "man-db did not install"
for page in qelmail qelmail-config; do
  MANPAGER=cat man "$page" 2>&1 | grep -q "^NAME" || fail "man $page shows no page"
done

say "bsd-mailx after qelmail-mta pulls no other mail transport agent"
apt_quiet install bsd-mailx || fail "bsd-mailx did not install (above)"
mtas=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Provides}\n' | awk '/^ii/ && /mail-transport-agent/ {print $2}')
[ "$mtas" = qelmail-mta ] || fail "the mail transport agents installed are: $(echo $mtas) (only qelmail-mta expected)"

say "a test server on 127.0.0.1; mail(1) and cron through /etc/qelmail/config"
apt_quiet install --no-install-recommends python3-aiosmtpd cron || fail "the test's server and cron did not install"
python3 /root/smtp_server.py --port 0 --ready-file /root/port --record /root/received --tls none \
  --max-seconds 400 </dev/null >/root/server.log 2>&1 &
server=$!
for _ in $(seq 100); do [ -s /root/port ] && break; sleep 0.1; done
[ -s /root/port ] || { cat /root/server.log >&2; fail "the test server did not start"; }
cat >/etc/qelmail/config <<END
[default]
host = 127.0.0.1
port = $(cat /root/port)
tls = none
from = %U@example.com
aliases = /etc/aliases
END
echo 'root: ops@example.org' >/etc/aliases

# await_mail N WHAT SECONDS: waits until the server holds N mails, the last to ops@example.org.
await_mail() {
  local i
  for i in $(seq $(($3 * 2))); do
    [ "$(ls /root/received/*.json 2>/dev/null | wc -l)" -ge "$1" ] && break
    kill -0 "$server" 2>/dev/null || fail "the test server stopped (log: $(tail -n 3 /root/server.log))"
    sleep 0.5
  done
  local last
  last=$(ls -t /root/received/*.json 2>/dev/null | head -n 1)
  [ -n "$last" ] && [ "$(ls /root/received/*.json | wc -l)" -ge "$1" ] || fail "$2 did not reach the server within $3 s"
  grep -q '"ops@example.org"' "$last" || fail "$2 reached the server for another recipient: $(cat "$last")"
  echo "   $2: $(tr -d '\n' <"$last" | tr -s ' ')"
}
echo hi | mail -s test root || fail "mail -s test root exited $?"
await_mail 1 "mail -s test root" 30
grep -q '^Subject: test' /root/received/*.eml || fail "the mail to root arrived without its subject"

echo '* * * * * root echo cron job output 7f3a' >/etc/cron.d/fresh-install-test
/usr/sbin/cron -f -L 15 </dev/null >/root/cron.log 2>&1 &
cron=$!
await_mail 2 "a cron job's output" 130
grep -q 'cron job output 7f3a' /root/received/*.eml || fail "the cron mail arrived without the job's output"
kill "$cron"
wait "$cron" 2>/dev/null || true

say "the example of libqelsmtpmail-dev built with its CMake package and with pkg-config, sending"
apt_quiet install --no-install-recommends g++ cmake make || fail "the compiler and cmake did not install"
cp -r /usr/share/doc/libqelsmtpmail-dev/examples /root/example
gunzip -f /root/example/*.gz 2>/dev/null || true
{ cmake -S /root/example -B /root/example/build && cmake --build /root/example/build --target send_mail; } \
  >/root/example.log 2>&1 || { cat /root/example.log >&2; fail "examples/ does not build with find_package(qelmail)"; }
c++ -std=c++17 /root/example/send_mail.cpp $(pkg-config --cflags --libs qelsmtpmail) -o /root/send_mail-pc \
  >>/root/example.log 2>&1 || { cat /root/example.log >&2; fail "send_mail.cpp does not build with pkg-config qelsmtpmail"; }
n=2
for program in /root/example/build/send_mail /root/send_mail-pc; do
  "$program" 127.0.0.1 "$(cat /root/port)" app@example.com ops@example.org </dev/null ||
    fail "$program did not send through the installed libqelsmtpmail.so.1"
  n=$((n + 1))
  await_mail "$n" "$program" 30
done
ldd /root/send_mail-pc | grep -Eq "libqelsmtpmail.so.1 => (/usr)?/lib/$(gcc -print-multiarch)/libqelsmtpmail.so.1 " || fail "send_mail-pc does not use the installed shared library"
kill "$server"
wait "$server" 2>/dev/null || true
rm -f /etc/cron.d/fresh-install-test /etc/aliases

say "apt-get purge of the four leaves no file of theirs"
files=$(for p in "${ours[@]}"; do cat /var/lib/dpkg/info/"$p".list /var/lib/dpkg/info/"$p":*.list 2>/dev/null || true; done | sort -u)
apt_quiet purge "${ours[@]}" bsd-mailx || fail "apt-get purge failed (above)"
for p in "${ours[@]}"; do
  dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q . && fail "$p is still known to dpkg after the purge"
done
left=()
while IFS= read -r path; do
  [ "$path" = /. ] && continue
  [ -e "$path" ] || [ -L "$path" ] || continue
  # A directory another package (or the base system) still owns is not theirs.
  [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1 && continue
  left+=("$path")
done <<<"$files"
[ ${#left[@]} -eq 0 ] || fail "left behind after the purge: ${left[*]}"
# Nor anything their maintainer scripts or their programs made (the queue, a log, a cache): no new
# path bears their names or the mail transport agent's.
strays=$(comm -13 /root/before <(snapshot) | grep -Ei 'qel|sendmail|mailq|newaliases' || true)
[ -z "$strays" ] || fail "new files with their names after the purge: $(echo $strays)"
installed_after=$(dpkg-query -W -f='${Package}\n' | sort)
say "purged clean; packages the test added and kept: $(comm -13 <(echo "$installed_before") <(echo "$installed_after") | tr '\n' ' ')"
