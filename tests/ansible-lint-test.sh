#!/bin/sh
# SPDX-License-Identifier: MIT
# The Ansible collection passes pycodestyle and pylint as ansible-test's
# sanity tests pep8 and pylint run them on a collection: their options, the
# pycodestyle codes ansible-test ignores, its pylint configuration for
# collections and its pylint plugins, all read from the installed
# ansible-core. ansible-test itself would fetch its tools with pip; Debian
# packages them, so they run here offline.
#   tests/ansible-lint-test.sh SOURCE_FOLDER
# Exits 77 (skipped) when pycodestyle, pylint or ansible-test is missing.
set -u
source=$(cd "$1" && pwd) || exit 1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zelquist-ansible-lint-XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT INT TERM
# Out of the source tree: its ansible/ folder would shadow the ansible package.
cd "$scratch" || exit 1

# Debian's tools run on Debian's Python, which may not be the first python3.
python=
for candidate in /usr/bin/python3 python3; do
  if "$candidate" -c 'import pycodestyle, pylint, ansible_test' 2>/dev/null; then
    python=$candidate
    break
  fi
done
if [ -z "$python" ]; then
  echo "SKIP: pycodestyle, pylint or ansible-test is not installed (apt install pycodestyle pylint ansible-core)"
  exit 77
fi
sanity=$("$python" -c 'import os, ansible_test; print(os.path.dirname(ansible_test.__file__))')/_util/controller/sanity
for file in "$sanity/pep8/current-ignore.txt" "$sanity/pylint/config/collection.cfg" "$sanity/pylint/plugins"; do
  [ -e "$file" ] || { echo "SKIP: ansible-test's sanity settings are not where this ansible-core keeps them: $file"; exit 77; }
done

# ansible-test lints a collection from its place in an ansible_collections tree.
mkdir -p "$scratch/collections/ansible_collections/zelquist"
collection=$scratch/collections/ansible_collections/zelquist/firmware
mkdir "$collection"
# Without the byte-code caches: a test that imports the modules meanwhile
# writes them, and a file renamed during the copy would fail it.
tar -C "$source/ansible" --exclude=__pycache__ -cf - . | tar -C "$collection" -xf - ||
  { echo "FAIL: could not copy $source/ansible"; exit 1; }
cd "$collection" || exit 1
files=$(find . -name '*.py' -not -path '*/__pycache__/*' | sed 's|^\./||' | sort)
[ -n "$files" ] || { echo "FAIL: no Python files under $source/ansible"; exit 1; }
version=$(sed -n 's/^version: *//p' galaxy.yml)
failed=0

ignore=$(grep -v '^#' "$sanity/pep8/current-ignore.txt" | grep . | sort | paste -sd, -)
# shellcheck disable=SC2086 # one path a line, none with blanks
if ! "$python" -m pycodestyle --max-line-length 160 --config /dev/null --ignore "$ignore" $files; then
  echo "FAIL: pycodestyle (ansible-test's pep8 settings: --max-line-length 160 --ignore $ignore)"
  failed=1
fi

plugins=$(find "$sanity/pylint/plugins" -name '*.py' ! -name '__init__.py' -exec basename {} .py \; | sort | paste -sd, -)
# shellcheck disable=SC2086 # one path a line, none with blanks
if ! PYTHONPATH="$sanity/pylint/plugins:$scratch/collections" PYLINTHOME="$scratch/pylint" \
  ANSIBLE_TEST_MODULES_PATH="$collection/plugins/modules/" \
  ANSIBLE_TEST_MODULE_UTILS_PATH="$collection/plugins/module_utils/" \
  "$python" -m pylint --jobs 1 --reports n --score n --max-line-length 160 --max-complexity 20 \
  --rcfile "$sanity/pylint/config/collection.cfg" --load-plugins "$plugins,pylint.extensions.mccabe" \
  --collection-name zelquist.firmware --collection-version "$version" $files; then
  echo "FAIL: pylint (ansible-test's collection.cfg and plugins $plugins)"
  failed=1
fi

[ "$failed" = 0 ] && echo "ansible lint: $(echo "$files" | wc -l) files clean under ansible-test's pycodestyle and pylint settings"
exit "$failed"
