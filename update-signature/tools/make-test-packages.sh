#!/usr/bin/env bash
# Makes the signed update packages the updater's tests install: two packages (0.12.0 and an
# older 0.11.3) whose executable is a small stand-in script, their ML-DSA-65 signatures, and the
# public half of a throwaway test key whose secret half is deleted at the end. The minisign
# signatures are made by the tests themselves.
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
node "$here/keygen-mldsa.mjs" "$work/test.key" >"$out/test-mldsa65.pub"
for version in 0.12.0 0.11.3; do
  printf '#!/bin/sh\necho "Vesk Sync %s stand-in"\n' "$version" >"$work/vesk-sync"
  "$here/make-package.sh" "$version" "$work/vesk-sync" "$out/vesk-sync-$version.tar"
  node "$here/sign-mldsa.mjs" "$work/test.key" "$out/vesk-sync-$version.tar" >"$out/vesk-sync-$version.tar.pqsig"
done
