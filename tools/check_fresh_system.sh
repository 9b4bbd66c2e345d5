#!/usr/bin/env bash
# Checks the README's two commands on a fresh Debian 12 system: builds a minimal
# Debian 12 root with mmdebstrap from this machine's apt sources, clones the
# committed tree into it and runs, as root in that root,
#   1. tools/install_dependencies.sh  (network; the first thing both commands do)
#   2. tools/run_example.sh
#   3. tools/run_tests.sh
# with /proc, /sys (the cgroup tree included), /dev, /dev/pts and a tmpfs
# /dev/shm mounted in a mount namespace of their own. Steps 2 and 3 run in a
# private network namespace with only a loopback interface, so that their X
# servers, multicast groups and services never meet this machine's. Prints
# each step's status and time; the logs stay beside the root.
#
# Needs root and mmdebstrap (Debian: apt-get install mmdebstrap). Downloads
# about 700 packages and runs the whole suite: not part of CI.
#
#   tools/check_fresh_system.sh [-c CPUS] [-k] [-s SOURCES] [WORKDIR]
#     -c CPUS     run the steps on these processors only (taskset list, e.g. 0-5):
#                 the commands use as many build and test jobs as they see
#     -k          keep the root afterwards (WORKDIR/root)
#     -s SOURCES  apt sources file for the root (default: this machine's enabled
#                 /etc/apt/sources.list and /etc/apt/sources.list.d/*.{list,sources})
#     WORKDIR     where the root and the logs go (default: a new folder in /var/tmp)
# Exit status: 0 every step passed, 1 a step failed, 2 bad usage or missing tools.
set -euo pipefail

usage() { sed -n '/^#   tools/,/^# Exit/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

cpus= keep=0 sources=()
while getopts "c:ks:h" option; do
    case $option in
        c) cpus=$OPTARG ;;
        k) keep=1 ;;
        s) sources+=("$OPTARG") ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -le 1 ] || usage

[ "$(id -u)" -eq 0 ] || { echo "check_fresh_system.sh: needs root (mounts, namespaces, pivot_root)" >&2; exit 2; }
for tool in mmdebstrap git unshare pivot_root taskset ip; do
    command -v "$tool" >/dev/null || {
        echo "check_fresh_system.sh: needs $tool (Debian: apt-get install mmdebstrap)" >&2; exit 2; }
done
if [ ${#sources[@]} -eq 0 ]; then
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -s "$file" ] && sources+=("$file")
    done
fi
[ ${#sources[@]} -gt 0 ] || { echo "check_fresh_system.sh: no apt sources found; give one with -s" >&2; exit 2; }
for file in "${sources[@]}"; do
    [ -r "$file" ] || { echo "check_fresh_system.sh: cannot read $file" >&2; exit 2; }
done
if [ -n "$cpus" ]; then
    taskset -c "$cpus" true 2>/dev/null || { echo "check_fresh_system.sh: bad processor list '$cpus'" >&2; exit 2; }
fi

tree=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
commit=$(git -C "$tree" rev-parse --short HEAD)  # the tree may move on while the check runs
[ -z "$(git -C "$tree" status --porcelain)" ] ||
    echo "note: the tree has uncommitted changes; only the commit $commit is checked"

work=${1:-$(mktemp -d /var/tmp/fresh_system.XXXXXX)}
mkdir -p "$work"
work=$(realpath "$work")
root=$work/root
[ ! -e "$root" ] || { echo "check_fresh_system.sh: $root exists already" >&2; exit 2; }

remove_root() {
    # Every mount lives in a namespace that ended with its step; refuse to
    # delete through anything still mounted all the same.
    if [ "$keep" -eq 0 ] && [ -d "$root" ]; then
        if findmnt -rn -o TARGET | grep -q "^$root/"; then
            echo "not removing $root: something is still mounted below it" >&2
        else
            rm -rf --one-file-system "$root"
        fi
    fi
}
trap remove_root EXIT

failed=0 summary=()
# step NAME LOG COMMAND...: runs and times one step, records its status.
step() {
    local name=$1 log=$2 status=0 start end
    shift 2
    start=$(date +%s)
    echo "== $name (log: $log)"
    "$@" >"$log" 2>&1 || status=$?
    end=$(date +%s)
    summary+=("$(printf '%-32s status %3d  %5d s' "$name" "$status" $((end - start)))")
    echo "${summary[-1]}"
    if [ "$status" -ne 0 ]; then
        failed=1
        tail -n 20 "$log" | sed 's/^/   | /'
    fi
    return "$status"
}

# in_root NETWORK COMMAND: runs COMMAND (a shell line, in the project folder)
# in the root, in a mount namespace of its own; NETWORK "private" adds a
# network namespace with loopback only. The root becomes the namespace's root
# with pivot_root, not chroot: in a chroot the kernel refuses user namespaces
# (unshare -r) and / is no mount point whose propagation unshare can set.
in_root() {
    local network=$1 command=$2 unshare_flags=(--mount --propagation private)
    [ "$network" = private ] && unshare_flags+=(--net)
    local pin=()
    [ -n "$cpus" ] && pin=(taskset -c "$cpus")
    "${pin[@]}" unshare "${unshare_flags[@]}" -- /bin/bash -euo pipefail -c '
        root=$1 network=$2 command=$3
        # A machine has an address besides 127.0.0.1; without one the Slurm
        # daemons find none to listen on.
        [ "$network" = private ] && ip link set lo up && ip addr add 10.253.0.1/32 dev lo
        mount --bind "$root" "$root"
        mount -t proc proc "$root/proc"
        mount --rbind /sys "$root/sys"
        mount --bind /dev "$root/dev"
        mount --bind /dev/pts "$root/dev/pts"
        mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
        host=$(mktemp -d "$root/.host.XXXXXX")
        host=/${host#"$root"/}
        cd "$root"
        pivot_root . ".$host"
        cd /
        umount -l "$host"
        rmdir "$host"
        exec /usr/bin/env -i HOME=/root USER=root LOGNAME=root TERM=dumb LANG=C.UTF-8 \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            /bin/bash -c "cd /root/project && $command"
    ' in_root "$root" "$network" "$command"
}

make_root() {
    mmdebstrap --mode=root --variant=minbase --include=git,sudo,ca-certificates bookworm "$root" "${sources[@]}"
    # What the Debian installer writes and a minimal root lacks: the machine's
    # own name resolves without a name server (Slurm's daemons look it up).
    [ -s "$root/etc/hosts" ] ||
        printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' \
            "$(hostname)" >"$root/etc/hosts"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    git clone --quiet "$tree" "$root/root/project"
    git -C "$root/root/project" reset --quiet --hard "$commit"
}

echo "checking commit $commit in $root${cpus:+ on processors $cpus}"
if step "debian 12 root (mmdebstrap)" "$work/root.log" make_root; then
    if step "tools/install_dependencies.sh" "$work/install.log" in_root host tools/install_dependencies.sh; then
        step "tools/run_example.sh" "$work/run_example.log" in_root private tools/run_example.sh || true
        step "tools/run_tests.sh" "$work/run_tests.log" in_root private tools/run_tests.sh || true
    fi
fi

echo
echo "fresh Debian 12 system, commit $commit, $(uname -m), logs in $work:"
printf '  %s\n' "${summary[@]}"
exit "$failed"
