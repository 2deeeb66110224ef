#!/bin/sh
# The commands the README and the docs/ pages show still name real things:
# every `cmake --build ... --target T` a target of this build, every program
# under build/<dir>/ a file this build made, every tools/ or tests/ path a
# file of the source tree. Every page of docs/ is linked from the README.
# The worked examples themselves run in their own tests.
# usage: doc_commands.sh SOURCE_DIR BINARY_DIR
src=$1 bin=$2
[ -d "$src" ] && [ -f "$bin/build.ninja" ] || {
    echo "usage: $0 SOURCE_DIR BINARY_DIR (a Ninja build)" >&2
    exit 2
}
fail=0
bad() {
    echo "$1: $2" >&2
    fail=1
}

for page in "$src/README.md" "$src"/docs/*.md; do
    name=${page#"$src"/}
    # The lines of the ```sh blocks, continuation lines joined.
    awk '/^```sh$/ { on = 1; next } /^```/ { on = 0 } on' "$page" >/tmp/doc_cmds.$$
    while read -r line; do
        case $line in
        *"cmake --build"*"--target"*)
            # the names up to the end of the command
            for t in ${line#*--target}; do
                case $t in '&&' | '||' | ';' | '|' | -*) break ;; esac
                t=${t%";"}
                case $line in
                *"build/fuzz"*)
                    # the fuzz build is another configuration: its targets are
                    # the sources of tests/fuzz
                    [ -f "$src/tests/fuzz/$t.cpp" ] || bad "$name" "no fuzz target '$t'"
                    ;;
                *) grep -q "^build $t: phony" "$bin/build.ninja" || bad "$name" "no build target '$t'" ;;
                esac
            done
            ;;
        esac
        for word in $line; do
            word=${word#"'"}
            word=${word%"'"}
            word=${word%";"}
            case $word in
            build/fuzz/*) ;; # made by the fuzz configuration, which ./test.sh runs
            build/*/*)
                rel=${word#build/*/}
                [ -e "$bin/$rel" ] || bad "$name" "'$word' is not made by the build ($bin/$rel)"
                ;;
            tools/* | tests/*)
                [ -e "$src/$word" ] || bad "$name" "'$word' is not in the source tree"
                ;;
            esac
        done
    done </tmp/doc_cmds.$$
    rm -f /tmp/doc_cmds.$$
done

for page in "$src"/docs/*.md; do
    base=${page##*/}
    grep -q "(docs/$base)" "$src/README.md" || bad README.md "does not link docs/$base"
done

[ $fail -eq 0 ] && echo "doc commands: every target, program and path exists"
exit $fail
