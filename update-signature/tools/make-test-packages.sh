#!/usr/bin/env bash
# Makes the signed update packages the updater's tests install: three packages (0.12.0, an
# older 0.11.3 and 0.11.5, the version just after the project's) whose executable is a small
# stand-in script, a large 0.12.0 (its download comes in many chunks), a 0.12.0 for another
# platform, a 0.12.0 whose executable's header claims 8 GiB, and their ML-DSA-65 signatures. They are signed with the test key pairs kept in the
# output folder (made here when missing): "test-mldsa65.key"/".pub" and "test-minisign.key"/
# ".pub", whose public halves are the test build's built-in update keys and whose secret halves
# sign the packages that tests build. The minisign signatures of these packages are made by the
# tests themselves.
#
#   update-signature/tools/make-test-packages.sh app/tests/update_packages
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 OUTPUT_FOLDER" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ ! -e "$out/test-mldsa65.key" ]; then
  node "$here/keygen-mldsa.mjs" "$out/test-mldsa65.key" >"$out/test-mldsa65.pub"
fi
if [ ! -e "$out/test-minisign.key" ]; then
  minisign -G -W -p "$out/test-minisign.pub" -s "$out/test-minisign.key" >/dev/null
fi
for version in 0.12.0 0.11.3 0.11.5; do
  printf '#!/bin/sh\necho "Vesk Sync %s stand-in"\n' "$version" >"$work/vesk-sync"
  "$here/make-package.sh" "$version" "$work/vesk-sync" "$out/vesk-sync-$version.tar"
  node "$here/sign-mldsa.mjs" "$out/test-mldsa65.key" "$out/vesk-sync-$version.tar" >"$out/vesk-sync-$version.tar.pqsig"
done
printf '#!/bin/sh\necho "Vesk Sync 0.12.0 stand-in"\n' >"$work/vesk-sync"
head -c 393216 /dev/zero | tr '\0' '#' | fold -w 63 | sed 's/^/#/' >>"$work/vesk-sync"
"$here/make-package.sh" 0.12.0 "$work/vesk-sync" "$out/vesk-sync-0.12.0-large.tar"
printf '#!/bin/sh\necho "Vesk Sync 0.12.0 for macOS"\n' >"$work/vesk-sync"
PLATFORM=darwin-aarch64 "$here/make-package.sh" 0.12.0 "$work/vesk-sync" "$out/vesk-sync-0.12.0-darwin.tar"
printf '#!/bin/sh\necho "Vesk Sync 0.12.0 stand-in"\n' >"$work/vesk-sync"
"$here/make-package.sh" 0.12.0 "$work/vesk-sync" "$out/vesk-sync-0.12.0-lying.tar"
node "$here/lie-about-size.mjs" "$out/vesk-sync-0.12.0-lying.tar" vesk-sync 8589934592
for name in 0.12.0-large 0.12.0-darwin 0.12.0-lying; do
  node "$here/sign-mldsa.mjs" "$out/test-mldsa65.key" "$out/vesk-sync-$name.tar" >"$out/vesk-sync-$name.tar.pqsig"
done
