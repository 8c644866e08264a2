#!/usr/bin/env bash
# The Debian package of a build folder, checked as a user meets it: the desktop entry and the
# AppStream metainfo pass their validators, the package holds the program, the entry, the icons
# and the metainfo, and unpacked into a throwaway root the program answers --version.
#   package_check.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
id=com.veskapp.vesk.sync
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The install as the package makes it.
cmake --install "$build" --prefix "$work/root/usr" > /dev/null
desktop-file-validate "$work/root/usr/share/applications/$id.desktop"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/$id.metainfo.xml"

# The package itself; gzip rather than xz keeps a sanitized program's packing quick.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip > "$work/cpack.log" ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/pkg/*.deb)
echo "package: $(basename "$deb")"
files=$(dpkg-deb -c "$deb" | awk '{print $6}')
want=(./usr/bin/vesk-sync "./usr/share/applications/$id.desktop" "./usr/share/metainfo/$id.metainfo.xml")
for size in 16 24 32 48 64 128 256; do
  want+=("./usr/share/icons/hicolor/${size}x${size}/apps/$id.png")
done
missing=0
for f in "${want[@]}"; do
  if ! grep -qxF "$f" <<< "$files"; then
    echo "the package lacks $f"
    missing=1
  fi
done
[ "$missing" = 0 ] || { echo "$files"; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libnotify4; do
  grep -q "$lib" <<< "$depends" || { echo "shlibdeps left out $lib"; exit 1; }
done
grep -qw ca-certificates <<< "$depends" || { echo "the package doesn't depend on ca-certificates"; exit 1; }
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || { echo "the package's version isn't $version"; exit 1; }

# Unpacked where nothing else is installed, it starts and answers.
dpkg -x "$deb" "$work/x"
answer=$(env -u DISPLAY -u WAYLAND_DISPLAY VESK_SYNC_STATE="$work/state" "$work/x/usr/bin/vesk-sync" --version)
[ "$answer" = "Vesk Sync $version" ] || { echo "--version answered: $answer"; exit 1; }
echo "ok: $answer"
