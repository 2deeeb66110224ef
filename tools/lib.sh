# Shared parts of the scripts in tools/ (POSIX sh, sourced; defines only):
#
#   . "$(dirname "$0")/lib.sh"
#
#   lumo_root              the source tree (tools/..)
#   lumo_build_dir         the build tree of the tools' programs: $LUMO_BUILD,
#                          else build/gcc, the one ./test.sh builds in full
#   lumo_usage SCRIPT      the script's header comment, its usage text
#   lumo_require_root NAME STATUS [WHY]
#                          exits with STATUS (2: an error; 77: a skip) unless
#                          run as root
#   lumo_die NAME TEXT     "NAME: TEXT" on standard error, exit status 2

lumo_root=$(cd "$(dirname "$0")/.." && pwd)

lumo_build_dir() {
    echo "${LUMO_BUILD:-$lumo_root/build/gcc}"
}

# From the second line to the first line that is not a comment, without the
# leading "# ".
lumo_usage() {
    awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$1"
}

lumo_die() {
    echo "$1: $2" >&2
    exit 2
}

lumo_require_root() {
    [ "$(id -u)" -eq 0 ] && return 0
    if [ "$2" -eq 77 ]; then
        # a skip is the test's result, on standard output
        echo "$1: skipped, needs root${3:+ ($3)}"
    else
        echo "$1: needs root${3:+ ($3)}" >&2
    fi
    exit "$2"
}
