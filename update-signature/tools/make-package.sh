#!/usr/bin/env bash
# Builds an update package: a tar archive holding exactly "manifest.json" ({"version",
# "platform"}) and the executable "vesk-sync".
#
#   update-signature/tools/make-package.sh VERSION path/to/vesk-sync OUTPUT.tar
#
# PLATFORM in the environment names another platform (for packages a test must refuse).
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 VERSION EXECUTABLE OUTPUT.tar" >&2
  exit 2
fi
version=$1 executable=$2 out=$3
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
printf '{"version":"%s","platform":"%s"}\n' "$version" "${PLATFORM:-linux-x86_64}" >"$stage/manifest.json"
install -m 0755 "$executable" "$stage/vesk-sync"
tar --format=ustar --owner=0 --group=0 --numeric-owner -C "$stage" -cf "$out" manifest.json vesk-sync
