#!/usr/bin/env bash
# relative_links_test.sh SCRIPT SCRATCH: SCRIPT (cmake/sysroot/relative-links) on a small sysroot
# made in SCRATCH, whose absolute development links lead through links of their own: a merged /lib,
# an absolute link to a directory, a relative one, and a chain of absolute links. Each must end up
# relative, and resolve, as the host's kernel follows it, to the file inside the sysroot; the
# host's root has none of these paths, so a link resolved against it leads nowhere.
set -euo pipefail
script=$1
root=$2/sysroot
rm -rf "$root"
lib=$root/usr/lib/tarqen-test-triplet
mkdir -p "$lib/v2" "$lib/real"
ln -s usr/lib "$root/lib"
echo z >"$lib/libz.so.1"
echo demo >"$lib/v2/libdemo.so.1"
echo chain >"$lib/real/libchain.so.1"
ln -s /usr/lib/tarqen-test-triplet/v2 "$lib/current"
ln -s real "$lib/stable"
ln -s /usr/lib/tarqen-test-triplet/stable/libchain.so.1 "$lib/libchain-step.so"

ln -s /lib/tarqen-test-triplet/libz.so.1 "$lib/libz.so"
ln -s /usr/lib/tarqen-test-triplet/current/libdemo.so.1 "$lib/libdemo.so"
ln -s /lib/tarqen-test-triplet/libchain-step.so "$lib/libchain.so"
ln -s /usr/lib/tarqen-test-triplet/v2/../libz.so.1 "$lib/libdotdot.so"

"$script" "$root"

failed=0
expect() {
  local link=$1 file=$2 target resolved
  target=$(readlink "$lib/$link")
  resolved=$(realpath -e "$lib/$link" 2>/dev/null || echo "nothing (${target})")
  if [[ "$target" == /* ]] || [ "$resolved" != "$(realpath "$lib/$file")" ]; then
    echo "FAILED: $link -> $target resolves to $resolved, not the sysroot's $file"
    failed=1
  else
    echo "ok: $link -> $target"
  fi
}
expect libz.so libz.so.1
expect libdemo.so v2/libdemo.so.1
expect libchain.so real/libchain.so.1
expect libdotdot.so libz.so.1
# Links that were relative already are left as they were.
[ "$(readlink "$lib/stable")" = real ] || { echo "FAILED: a relative link was changed"; failed=1; }
exit "$failed"
