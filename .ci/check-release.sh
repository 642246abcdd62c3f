#!/usr/bin/env bash
# Checks that a release tag may be published: the tag is v<version> for the
# project's version, as a configured build reports it (build/check-release,
# configured here without tests), and CHANGELOG.md has a dated section for
# that version, "## [<version>] - YYYY-MM-DD".
#
# usage: .ci/check-release.sh TAG     (from anywhere)
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# = 1 ] || { echo "usage: .ci/check-release.sh TAG" >&2; exit 2; }
tag=$1

build=build/check-release
mkdir -p build
cmake -S . -B "$build" -DBUILD_TESTING=OFF >"$build.log" 2>&1 ||
    { cat "$build.log" >&2; echo "cannot configure the project to learn its version" >&2; exit 1; }
version=$(cat "$build/version.txt")
if [ "$tag" != "v$version" ]; then
    echo "the tag $tag does not name the project's version, $version (tag v$version)" >&2
    exit 1
fi
pattern="^## \\[${version//./\\.}\\] - [0-9]{4}-[0-9]{2}-[0-9]{2}\$"
if ! grep -Eq "$pattern" CHANGELOG.md; then
    echo "CHANGELOG.md has no dated section for $version: move its Unreleased changes under" \
        "\"## [$version] - YYYY-MM-DD\" (the release's date) before tagging" >&2
    exit 1
fi
echo "$tag: version $version, dated in CHANGELOG.md"
