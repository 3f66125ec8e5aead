#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh) and checks what it installs without installing
# it: unpacks it into a temporary folder, compares its file list with the one expected, runs the
# unpacked programs, validates the desktop entry and the AppStream metadata, and renders the manual
# pages with groff's warnings on.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/package.sh
deb=$(ls build/package/vellumin_*_amd64.deb)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
fail() { echo "check-package: $*" >&2; exit 1; }

expected="usr/bin/vellumin
usr/bin/vellumin-cli
usr/lib/udev/rules.d/60-vellumin.rules
usr/share/applications/vellumin.desktop
usr/share/bash-completion/completions/vellumin-cli
usr/share/doc/vellumin/README.md
usr/share/doc/vellumin/changelog.gz
usr/share/doc/vellumin/copyright
usr/share/fish/vendor_completions.d/vellumin-cli.fish
usr/share/icons/hicolor/16x16/apps/vellumin.png
usr/share/icons/hicolor/32x32/apps/vellumin.png
usr/share/icons/hicolor/scalable/apps/vellumin.svg
usr/share/man/man1/vellumin-cli.1.gz
usr/share/man/man1/vellumin.1.gz
usr/share/metainfo/org.vellumin.Vellumin.metainfo.xml
usr/share/zsh/vendor-completions/_vellumin-cli"
actual=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  fail "the package's files differ from the list above (< expected, > packed)"
fi

cmp -s "$root/usr/lib/udev/rules.d/60-vellumin.rules" packaging/udev/60-vellumin.rules ||
  fail "the packed udev rule is not packaging/udev/60-vellumin.rules"

# The programs run from the unpacked tree on the system's own libraries. The window must answer
# --version and --help with no display at all.
bin=$root/usr/bin
version=$("$bin/vellumin-cli" --version) || fail "vellumin-cli --version failed"
case "$version" in "Vellumin 1.4"*) ;; *) fail "vellumin-cli --version printed: $version" ;; esac
[ "$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$bin/vellumin" --version)" = "$version" ] ||
  fail "vellumin --version without a display differs from vellumin-cli's"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$bin/vellumin" --help >/dev/null ||
  fail "vellumin --help without a display failed"
info=$("$bin/vellumin-cli" --emulate info) || fail "vellumin-cli --emulate info failed"
grep -q '^JEDEC ID: 20 20 12' <<<"$info" || fail "vellumin-cli --emulate info printed: $info"

desktop-file-validate "$root/usr/share/applications/vellumin.desktop"
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml

for page in "$root"/usr/share/man/man1/*.1.gz; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done
echo "check-package: $(basename "$deb") holds what it should"
