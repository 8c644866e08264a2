#!/usr/bin/env bash
# Signs an update package with both update keys and prints the two texts of the release
# description for it: "signature" (base64 of the whole minisign signature file) and
# "pqSignature" (base64 of the ML-DSA-65 signature).
#
#   update-signature/tools/sign-package.sh PACKAGE.tar MLDSA_SECRET_KEY MINISIGN_SECRET_KEY
#
# The minisign secret key must be unencrypted or you are asked for its password. Needs node and
# `npm ci` in this folder, and Debian's minisign.
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 PACKAGE MLDSA_SECRET_KEY MINISIGN_SECRET_KEY" >&2
  exit 2
fi
package=$1 mldsa_key=$2 minisign_key=$3
here=$(cd "$(dirname "$0")" && pwd)
sigfile=$(mktemp)
trap 'rm -f "$sigfile"' EXIT
minisign -S -s "$minisign_key" -m "$package" -x "$sigfile" \
  -t "vesk-sync $(basename "$package")" >/dev/null
printf 'signature: %s\n' "$(base64 -w0 "$sigfile")"
printf 'pqSignature: %s' "$(node "$here/sign-mldsa.mjs" "$mldsa_key" "$package")"
echo
