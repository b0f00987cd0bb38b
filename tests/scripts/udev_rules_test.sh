#!/usr/bin/env bash
# Evaluates packaging/udev/70-bexlon.rules with udev's own rule engine
# (`udevadm test`) on a umockdev testbed, and checks which nodes it gives the
# user at the seat ("uaccess"): the maker's USB devices, their hidraw and
# video4linux nodes; never another maker's device, also not one plugged into
# one of the maker's hubs, nor a hidraw node that is not on USB; and that
# usb_id is not run for a node that is being removed.
#
# `udevadm test` reads its rules from the system's rules directories, so it
# runs in a private mount namespace where they hold this file alone (and
# where /run is private, since it records what it found under /run/udev).
# Needs udevadm (Debian's udev package), umockdev-run and unshare, and root
# with CAP_SYS_ADMIN where unshare(2) is allowed (a VM or a privileged
# container; a default container's seccomp profile blocks it); without them
# the test is skipped (exit 77).
# Usage: udev_rules_test.sh [rules file]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
rules="${1:-$here/../../packaging/udev/70-bexlon.rules}"

for tool in udevadm umockdev-run unshare; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/rules" "$work/empty"
if [ "$(id -u)" -ne 0 ] || ! unshare -m mount --bind "$work/empty" "$work/rules" 2>/dev/null; then
  echo "SKIP: no private mount namespace to mount in (needs root with CAP_SYS_ADMIN and unshare(2) not blocked by seccomp: a VM or a privileged container)"
  exit 77
fi
cp "$rules" "$work/rules/"

# usb1 -- 1-1    the maker's hub
#         |-- 1-1.1  another maker's keyboard (hidraw0)
#         |-- 1-1.2  another maker's camera (video0)
#         `-- 1-1.3  the maker's bar (hidraw1)
#      -- 1-2    the maker's camera (video1)
# and hidraw3, a HID device of the maker's ids that is not on USB (uhid).
usb_device() {  # path vendor product class devnum
  printf 'P: %s\nN: bus/usb/001/%03d\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n' "$1" "$5"
  printf 'A: idVendor=%s\nA: idProduct=%s\nA: bDeviceClass=%s\nA: busnum=1\nA: devnum=%s\n\n' "$2" "$3" "$4" "$5"
}
interface() {  # path class
  printf 'P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n' "$1"
  printf 'A: bInterfaceNumber=00\nA: bInterfaceClass=%s\nA: bInterfaceSubClass=00\nA: bInterfaceProtocol=00\n\n' "$2"
}
hidraw() {  # interface path, hid name, node
  printf 'P: %s/%s\nE: SUBSYSTEM=hid\n\n' "$1" "$2"
  printf 'P: %s/%s/hidraw/%s\nN: %s\nE: SUBSYSTEM=hidraw\n\n' "$1" "$2" "$3" "$3"
}
video() {  # interface path, node
  printf 'P: %s/video4linux/%s\nN: %s\nE: SUBSYSTEM=video4linux\n\n' "$1" "$2" "$2"
}
root=/devices/pci0000:00/0000:00:14.0/usb1
hub=$root/1-1
{
  usb_device "$root" 1d6b 0002 09 1
  usb_device "$hub" 5c93 0020 09 2
  usb_device "$hub/1-1.1" 0d8c 0014 00 3
  interface "$hub/1-1.1/1-1.1:1.0" 03
  hidraw "$hub/1-1.1/1-1.1:1.0" 0003:0D8C:0014.0001 hidraw0
  usb_device "$hub/1-1.2" 046d 0825 ef 4
  interface "$hub/1-1.2/1-1.2:1.0" 0e
  video "$hub/1-1.2/1-1.2:1.0" video0
  usb_device "$hub/1-1.3" 5c93 0002 00 5
  interface "$hub/1-1.3/1-1.3:1.0" 03
  hidraw "$hub/1-1.3/1-1.3:1.0" 0003:5C93:0002.0002 hidraw1
  usb_device "$root/1-2" 5c93 0011 ef 6
  interface "$root/1-2/1-2:1.0" 0e
  video "$root/1-2/1-2:1.0" video1
  hidraw /devices/virtual/misc/uhid 0005:5C93:0002.0004 hidraw3
} >"$work/bed.umockdev"

# action, sysfs path, what is expected, what it is. An "add" expects 1 when
# the user at the seat gets the node, 0 when not; a "remove" expects that
# usb_id did not run: udevadm logs no import of its results (its properties
# show anyway, from the database the "add" before it wrote).
cases=(
  "add $hub/1-1.3 1 the maker's bar (USB device node)"
  "add /sys/class/hidraw/hidraw1 1 the maker's bar behind the maker's hub (hidraw)"
  "add /sys/class/video4linux/video1 1 the maker's camera (video4linux)"
  "add $hub/1-1.1 0 another maker's keyboard behind the maker's hub (USB device node)"
  "add /sys/class/hidraw/hidraw0 0 another maker's keyboard behind the maker's hub (hidraw)"
  "add /sys/class/video4linux/video0 0 another maker's camera behind the maker's hub (video4linux)"
  "add /sys/class/hidraw/hidraw3 0 a HID device with the maker's ids that is not on USB (hidraw)"
  "remove /sys/class/hidraw/hidraw1 - the maker's bar's hidraw node being removed"
  "remove /sys/class/video4linux/video1 - the maker's camera's video4linux node being removed"
)
# "action:path" for each case.
targets=()
for c in "${cases[@]}"; do
  action="${c%% *}"
  rest="${c#* }"
  targets+=("$action:${rest%% *}")
done

# One namespace and one testbed for every node; each node's TAGS line
# (empty when it has none) goes to its own file.
unshare -m bash -c '
  set -e
  work=$1; shift
  mount --bind "$work/rules" /etc/udev/rules.d
  for dir in /usr/lib/udev/rules.d /lib/udev/rules.d /usr/local/lib/udev/rules.d; do
    [ -d "$dir" ] && mount --bind "$work/empty" "$dir"
  done
  mount -t tmpfs tmpfs /run
  exec umockdev-run -d "$work/bed.umockdev" -- bash -c "
    n=0
    for target in \"\$@\"; do
      n=\$((n + 1))
      action=\${target%%:*}
      path=\${target#*:}
      case \$path in /sys/*) ;; *) path=/sys\$path ;; esac
      udevadm test --action=\$action \"\$path\" >\"$work/out.\$n\" 2>\"$work/err.\$n\" || true
    done" bash "$@"
' bash "$work" "${targets[@]}"

failed=0
n=0
for c in "${cases[@]}"; do
  n=$((n + 1))
  action="${c%% *}"
  rest="${c#* }"
  rest="${rest#* }"
  want="${rest%% *}"
  what="${rest#* }"
  if ! grep -q '^DEVPATH=' "$work/out.$n"; then
    echo "FAIL: udevadm test did not evaluate $what:"
    cat "$work/err.$n"
    failed=$((failed + 1))
    continue
  fi
  if [ "$action" = remove ]; then
    if grep -q "builtin command 'usb_id'" "$work/err.$n"; then
      echo "FAIL: $what: usb_id was run"
      failed=$((failed + 1))
    fi
    continue
  fi
  got=0
  grep -q '^TAGS=.*:uaccess:' "$work/out.$n" && got=1
  if [ "$got" != "$want" ]; then
    echo "FAIL: $what: uaccess $([ "$want" = 1 ] && echo expected || echo "given, but must not be")"
    failed=$((failed + 1))
  fi
done
# The "remove" cases look for udevadm's log of running usb_id: it must show
# where usb_id does run, or they would pass whatever the rules do.
if ! grep -q "builtin command 'usb_id'" "$work"/err.*; then
  echo "FAIL: udevadm logged no run of usb_id for any node"
  failed=$((failed + 1))
fi
echo "$((${#cases[@]} - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
