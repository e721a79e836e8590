#!/bin/sh
# An install under a scratch prefix, then the uninstall target's script: every
# file installed is gone, and no folder of the project's own is left.
#   uninstall_check.sh BUILD_DIR SOURCE_DIR
build=$1 source=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0
check() {  # check WHAT COMMAND...
  what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
manifest=$root/manifest.txt
# The build's own manifest, of an install a user made from it, is put back.
[ -f "$build/install_manifest.txt" ] && cp "$build/install_manifest.txt" "$root/users"
cmake --install "$build" --prefix "$root/dest" >/dev/null || exit 1
cp "$build/install_manifest.txt" "$manifest"
if [ -f "$root/users" ]; then cp "$root/users" "$build/install_manifest.txt"
else rm -f "$build/install_manifest.txt"; fi
installed=$(find "$root/dest" ! -type d | wc -l)
check "the install put files in place ($installed)" [ "$installed" -gt 5 ]
check "... all of them in its manifest" [ "$(grep -c "^$root/dest/" "$manifest")" -eq "$installed" ]
# A compiled module, as a first import leaves one beside the package's own.
package=$(dirname "$(grep -m 1 '/brellum/__init__.py$' "$manifest")")
if [ -n "$package" ] && [ "$package" != . ]; then
  mkdir -p "$package/__pycache__" && touch "$package/__pycache__/cluster.cpython-311.pyc"
fi
cmake -DMANIFEST="$manifest" -P "$source/cmake/Uninstall.cmake" >/dev/null
check "the uninstall leaves no file" [ -z "$(find "$root/dest" ! -type d)" ]
check "... nor a folder of the project's names" \
  [ -z "$(find "$root/dest" -type d \( -name '*brellum*' -o -name '*splitlayers*' \))" ]
said=$(cmake -DMANIFEST="$root/none" -P "$source/cmake/Uninstall.cmake" 2>&1)
check "without a manifest it fails" [ $? -ne 0 ]
check "... saying why" sh -c "printf '%s' \"\$1\" | grep -q 'no install manifest'" - "$said"
[ "$failures" -eq 0 ]
