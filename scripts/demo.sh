#!/usr/bin/env bash
# Sets up a machine, builds the updater and shows its main job for real:
# an update server with a firmware repository and a virtual Quorvelle device
# on an emulated USB bus, then discover, list builds, download, update, and
# discover again to see the device run its new firmware. Everything runs in a
# temporary directory and on 127.0.0.1; every process started here is stopped
# at the end.
set -euo pipefail
script=$(readlink -f "$0")
cd "$(dirname "$script")/.."

if [ "${1:-}" != "--show" ]; then
  bash scripts/install-deps.sh
  bash scripts/build.sh plain
  # The show needs no network. Where a private network namespace can be had,
  # it runs in one, so that nothing it does can leave this machine.
  if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
    exec unshare --net bash "$script" --show
  fi
  exec bash "$script" --show
fi

ip link set lo up 2>/dev/null || true
build=build/plain
serial=40F5849A
work=$(mktemp -d /tmp/updater-demo-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# Waits up to 60 s for a line matching a pattern in a file.
await_line() {
  for _ in $(seq 600); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for $2 in $1" >&2
  cat "$1" >&2
  return 1
}

say "Firmware repository: build 1300 (version 2.13.0) for device $serial"
mkdir -p "$work/repo/$serial" "$work/store"
python3 - "$work/fw.bin" <<'EOF'
import random, sys
image = bytearray(random.Random(1300).randbytes(64 * 1024))
tag = b"QVINFO:build=1300;version=2.13.0"
image[0x800:0x800 + len(tag)] = tag
open(sys.argv[1], "wb").write(image)
EOF
"$build/tools/birdtool/birdtool" -o "$work/repo/$serial/fw-1300.bird" --serial "$serial" --model Saffiron \
  --build 1300 --version 2.13.0 --loader 0x20000000:random:4k --firmware "0x4000:$work/fw.bin" \
  --serial-offsets 0x4100:0x4200
ls -l "$work/repo/$serial"

say "Update server on 127.0.0.1"
"$build/tools/update-server/update-server" -p 0 "$work/repo" >"$work/server.out" 2>"$work/server.log" &
pids+=($!)
await_line "$work/server.out" "http://"
server=$(grep -o '127\.0\.0\.1:[0-9]*' "$work/server.out" | head -1)
echo "serving $server"

say "Virtual device $serial (build 1000, version 2.12.3) on the emulated USB bus"
python3 tools/virtual-device/vdev.py --usb --pty-dir "$work" \
  --device "{\"serial\": \"$serial\", \"model\": 19, \"module\": 6, \"links\": [\"usb\"]}" \
  >"$work/vdev.out" 2>"$work/vdev.log" &
pids+=($!)
await_line "$work/vdev.out" '"event": "ready"'
usb_env=$(grep '"event": "usb"' "$work/vdev.out")
preload=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["env"]["LD_PRELOAD"])' "$usb_env")
mockdir=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["env"]["UMOCKDEV_DIR"])' "$usb_env")

updater() {
  echo "\$ updater $*"
  LD_PRELOAD="$preload" UMOCKDEV_DIR="$mockdir" "$build/updater" "$@" -i "$work/store" -u "$server"
}

say "Discover"
updater -D
say "Builds on the server"
updater -B -d "$serial"
say "Download the latest build into the store"
updater -G -d "$serial"
ls -l "$work/store/updater/$serial"
say "Update the device"
updater -U -d "$serial"
echo "device history:"
sed 's/^/    /' "$work/store/updater/$serial/.settings"
say "Discover again: the device runs its new firmware"
sleep 2  # the device reboots into its new firmware
updater -D
