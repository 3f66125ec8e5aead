#!/usr/bin/env bash
# Builds the Debian package build/package/vellumin_<version>_amd64.deb: the programs built with
# Debian's own compiler and hardening flags, installed under /usr, packed by CPack and checked by
# lintian (which must report no error).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir=build/package
# The manual pages carry the date of the last commit, not of the build, so that rebuilding the
# same commit gives the same package contents; sources from `git archive` know it too.
SOURCE_DATE_EPOCH=$(bash scripts/source-date.sh .)
export SOURCE_DATE_EPOCH
# All of Debian's hardening, as a package built with hardening=+all has it.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
# Those flags are the whole optimisation and debug choice, as in a Debian build ("None"). They are
# passed on every run, so that a build folder configured before picks up a change of them.
cmake -S . -B "$dir" -G Ninja -DVELLUMIN_WERROR=ON -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
rm -f "$dir"/vellumin_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/vellumin_*_amd64.deb)
echo "== $deb"
lintian --fail-on error "$deb"
