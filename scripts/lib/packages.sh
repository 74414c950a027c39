# The Debian package check shared by scripts/kat and scripts/run-tests.
# Sourced, not run: it defines two functions.
#
# The list (scripts/packages) has one package a line: its name, the jobs
# that need it (comma-separated), then why. The job "test" needs every
# package of the list; another job, such as "kat", needs the packages that
# name it.

# missing_packages LIST JOB: the packages of LIST that JOB needs and dpkg
# does not report installed, on one line, separated by spaces.
missing_packages() {
    sed -e 's/#.*//' "$1" | while read -r package needed_by _; do
        [ -n "$package" ] || continue
        if [ "$2" != test ]; then
            case ",$needed_by," in
                *",$2,"*) ;;
                *) continue ;;
            esac
        fi
        status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
        [ "$status" = installed ] || echo "$package"
    done | tr '\n' ' ' | sed 's/ $//'
}

# ensure_packages PROGRAM LIST JOB: returns when every package JOB needs is
# installed. Run as root, it installs the missing ones with apt-get install
# -y (updating the package lists and trying again when that fails, as on a
# fresh system whose lists are empty); otherwise it names them with the
# command that installs them. Exits 2 when packages are still missing.
# Messages start with PROGRAM. Off Debian (no dpkg-query) it only says so.
ensure_packages() {
    program=$1 list=$2 job=$3
    if ! command -v dpkg-query >/dev/null 2>&1; then
        echo "$program: not a Debian system; not checking $list"
        return 0
    fi
    missing=$(missing_packages "$list" "$job")
    [ -n "$missing" ] || return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "$program: missing Debian packages: $missing"
        echo "Install them with:  sudo apt-get install -y $missing"
        exit 2
    fi
    echo "$program: installing missing Debian packages: $missing"
    # shellcheck disable=SC2086 # one word per package
    if ! DEBIAN_FRONTEND=noninteractive apt-get install -y $missing >/dev/null 2>&1; then
        apt-get update >/dev/null || true
        if ! DEBIAN_FRONTEND=noninteractive apt-get install -y $missing; then
            echo "$program: apt-get could not install: $missing"
            exit 2
        fi
    fi
    missing=$(missing_packages "$list" "$job")
    if [ -n "$missing" ]; then
        echo "$program: still missing after apt-get install: $missing"
        exit 2
    fi
}
