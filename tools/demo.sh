#!/usr/bin/env bash
# The main job: the road of one signing request as a bank's page runs it,
# through the page host, on a demo token made on the spot (SoftHSM2 behind
# the token simulator, with a "Rainbow" slot so that the dkck201.dll module
# family finds it) and with the controls registered in a private registry.
# Pickwell chooses the signer's certificate on the token; Inkstone checks the
# page's address, finds the token, takes the PIN from the answers file and
# signs the data under SHA-256; openssl then confirms the signature.
#
# Usage: tools/demo.sh                          the signing example
#        tools/demo.sh --screen                 the same in real windows: you
#                                               type the demo PIN 246810
#        tools/demo.sh SCRIPT... ANSWERS [URL]  a page of your own: its scripts
#                                               run in order in one page
#
# URL is told from a script by its "://". KEYSTEAD_BUILD_DIR names the build
# tree (default: build); KEYSTEAD_DEMO_PREBUILT=1 takes its tools as they are
# built, without the package check, configuration and build (the tests do).
set -euo pipefail
usage() {
    sed -n '10,14p' "$0" >&2
    exit 2
}
# A wrong command line is refused before anything is installed or built.
page=()
if [ $# -eq 1 ]; then
    [ "$1" = --screen ] || usage
elif [ $# -ge 2 ]; then
    page=("$@")
    url=https://ebank.keystead-bank.example/transfer.html
    if [[ ${page[-1]} = *://* ]]; then
        url=${page[-1]}
        unset 'page[-1]'
    fi
    [ ${#page[@]} -ge 2 ] || usage
    for argument in "${page[@]}"; do
        [[ $argument != -* && $argument != *://* ]] || usage
    done
fi
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KEYSTEAD_BUILD_DIR:-$top/build}

# The controls that page scripts may create beyond Pickwell and Inkstone,
# when they are part of the tree.
optional=()
for control in hushbox probewick seedwell quillmark; do
    [ -f "$top/$control/CMakeLists.txt" ] && optional+=("$control")
done
if [ "${KEYSTEAD_DEMO_PREBUILT:-}" != 1 ]; then
    "$top/tools/install-deps.sh"
    generator=(-G Ninja)
    [ -f "$build/CMakeCache.txt" ] && generator=()
    cmake -S "$top" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
    cmake --build "$build" -j "$(nproc)" --target keystead-pagehost keystead-regsvr pickwell \
        inkstone tokensim keystead-gtk "${optional[@]}" > /dev/null
fi

library() { find "$build/lib" -name "$1" -print -quit; }
tools=("$build/bin/keystead-pagehost" "$build/bin/keystead-regsvr" "$(library libpickwell.so)"
       "$(library libinkstone.so)" "$build/lib/tokensim")
more=""
for control in "${optional[@]}"; do
    more="$more${more:+:}$(library "lib$control.so")"
done
export KEYSTEAD_EXAMPLE_CONTROLS=$more
if [ $# -eq 0 ]; then
    exec "$top/examples/run-example.sh" sign "${tools[@]}"
fi
if [ "$1" = --screen ]; then
    exec "$top/examples/run-example.sh" sign-by-hand "${tools[@]}"
fi
exec "$top/examples/run-example.sh" page "${tools[@]}" "${page[@]}" "$url"
