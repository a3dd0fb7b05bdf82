#!/usr/bin/env bash
# The installed suite as an operator puts it on a machine: `cmake --install`
# into a throw-away prefix, then the prefix moved elsewhere (its run paths
# are relative), the tree checked (what must be there, and no test binary,
# fixture or token simulator; every library each file needs found, the
# suite's own in the prefix), the display backend loaded from it, and the
# signing example run on it by examples/run-example.sh's "installed" case:
# the six controls registered from the prefix in a private registry, the
# page run with the installed page host on the demo token (the simulator's
# module linked into the prefix as the customer's token module would be),
# the controls unregistered, and no key of theirs left.
#
#   tools/install-test.sh BUILD_DIR LIBDIR BINDIR
#
# LIBDIR: the libraries' directory under the prefix (lib/keystead);
# BINDIR: the programs' (bin).
set -euo pipefail
[ $# -eq 3 ] || { sed -n '2,16p' "$0" >&2; exit 2; }
build=$1 libdir=$2 bindir=$3
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
# cmake --install rewrites the build tree's install_manifest.txt: an
# operator's own stays as it was.
manifest=$build/install_manifest.txt
[ ! -f "$manifest" ] || cp -p "$manifest" "$work/manifest"
restore() {
    if [ -f "$work/manifest" ]; then cp -p "$work/manifest" "$manifest"; else rm -f "$manifest"; fi
    rm -rf "$work"
}
trap restore EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

cmake --install "$build" --prefix "$work/staged" > "$work/install.log" ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }
mv "$work/staged" "$work/prefix"
prefix=$work/prefix
unset LD_LIBRARY_PATH

controls=(pickwell inkstone quillmark seedwell hushbox probewick)
expected=("$bindir/keystead-pagehost" "$bindir/keystead-regsvr")
for library in keystead-platform keystead-gtk wardlight sealbrook "${controls[@]}"; do
    expected+=("$libdir/lib$library.so")
done
# The drawing library that the platform opens beside itself, where the
# build has one.
[ ! -f "$build/lib/libkeystead-draw.so" ] || expected+=("$libdir/libkeystead-draw.so")
for file in "${expected[@]}"; do
    [ -f "$prefix/$file" ] || fail "$file is not installed"
done
# Whatever else is there is one of the suite's libraries, never a test
# binary, a fixture, the simulator or one of its module copies.
(cd "$prefix" && find . -type f -o -type l) | sed 's|^\./||' | sort > "$work/installed.txt"
cat "$work/installed.txt"
if grep -Eiv "^($bindir/keystead-(pagehost|regsvr)|$libdir/libkeystead-[a-z]+\.so|$libdir/lib(wardlight|sealbrook|$(IFS='|'; echo "${controls[*]}"))\.so)$" \
    "$work/installed.txt"; then
    fail "the files above are not deliverables"
fi
# Run paths relative to the files, none into the build tree.
for file in $(cat "$work/installed.txt"); do
    runpath=$(readelf -d "$prefix/$file" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
    [[ $runpath = *'$ORIGIN'* ]] || fail "$file has no run path relative to itself ($runpath)"
    [[ $runpath != *"$build"* ]] || fail "$file has a run path into the build tree ($runpath)"
    # Every library it needs is found, those of the suite in the prefix
    # (a library loaded on first use, such as the drawing one, included).
    ldd "$prefix/$file" > "$work/ldd.txt" 2>&1 || true
    ! grep -q "not found" "$work/ldd.txt" || { cat "$work/ldd.txt"; fail "$file: a library is missing"; }
    if grep -E "lib(keystead-[a-z]+|wardlight|sealbrook)\.so => " "$work/ldd.txt" | grep -vq "=> $prefix/"; then
        cat "$work/ldd.txt"
        fail "$file takes a library of the suite from outside the prefix"
    fi
done

# Both programs start from the moved prefix; the page host finds the
# display backend beside the platform library (without a display it says
# so, rather than that the backend cannot be loaded).
"$prefix/$bindir/keystead-pagehost" --version
"$prefix/$bindir/keystead-regsvr" --version
echo 'print("never run");' > "$work/page.js"
status=0
env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/$bindir/keystead-pagehost" --dialogs screen \
    "$work/page.js" > "$work/screen.out" 2> "$work/screen.err" || status=$?
cat "$work/screen.err"
[ "$status" = 4 ] && grep -q "no display to show the dialogs on" "$work/screen.err" ||
    fail "the installed page host did not load its display backend"

# The token's module under the name the page asks for, where the README
# tells an operator to put the customer's: a link in the libraries'
# directory, found through the page host's run path (the simulator's own
# directory is not searched: an empty one stands in its place).
ln -s "$build/lib/tokensim/dkck201.dll" "$prefix/$libdir/dkck201.dll"
mkdir "$work/no-modules"
more=""
for control in quillmark seedwell hushbox probewick; do
    more="$more${more:+:}$prefix/$libdir/lib$control.so"
done
KEYSTEAD_EXAMPLE_CONTROLS=$more "$top/examples/run-example.sh" installed \
    "$prefix/$bindir/keystead-pagehost" "$prefix/$bindir/keystead-regsvr" \
    "$prefix/$libdir/libpickwell.so" "$prefix/$libdir/libinkstone.so" "$work/no-modules"
