# Sourced by the tests that boot a Debian 12 machine with systemd in QEMU (root only): the image,
# a disk of payload for one run, the boot, and the results the guest writes to its second serial
# port. Software emulation (TCG): the KVM of our CI machines cannot run a stock kernel.
#   vm_require_tools             fails (exit 1) naming what is missing; scripts/setup-vm installs it
#   vm_image FLAVOR PACKAGE...   $vm_image: the folder of an image of Debian 12 (minbase, systemd,
#                                udev, linux-image-FLAVOR and PACKAGE...), built once and kept in
#                                $BREVONIX_VM_CACHE (default /var/cache/brevonix-vm) under a key of
#                                everything that goes into it
#   vm_payload DIR IMAGE         IMAGE: an ext4 disk labelled "payload" holding DIR; the guest's
#                                runner mounts it on /payload and runs /payload/run
#   vm_boot IMAGE_DIR PAYLOAD OUT TIMEOUT
#                                boots with the image's root as a snapshot (the image stays as it
#                                was) until the guest powers off or TIMEOUT seconds pass (then 1);
#                                OUT/console.log is the console, OUT/results.log what /payload/run
#                                printed (across reboots: an exit status of 3 asks the runner for one)
#   vm_passed RESULTS            0 when the guest's last word was "RESULT: PASS" and no check failed
vm_dir=$(cd "$(dirname "$0")" && pwd)
vm_cache=${BREVONIX_VM_CACHE:-/var/cache/brevonix-vm}
vm_suite=bookworm

vm_say() { echo "vm: $*"; }

vm_require_tools() {
  missing=""
  for tool in qemu-system-x86_64 mmdebstrap mke2fs sha256sum; do
    command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
  done
  if [ -n "$missing" ]; then
    vm_say "missing:$missing (scripts/setup-vm installs them)"
    exit 1
  fi
  [ "$(id -u)" -eq 0 ] || { vm_say "needs root (mmdebstrap makes the image as root)"; exit 1; }
}

# What goes into an image names it: the suite, the kernel, the packages and the guest's files.
vm_image_key() {
  { echo "$vm_suite $*" | tr ' ' '\n' | sort -u; cat "$vm_dir"/guest/* "$vm_dir/vm_lib.sh"; } |
    sha256sum | cut -c1-16
}

vm_image() {
  flavor=$1; shift
  vm_image="$vm_cache/$flavor-$(vm_image_key "$flavor" "$@")"
  if [ -f "$vm_image/root.img" ]; then
    touch "$vm_image"
    vm_say "image $vm_image (cached)"
    return 0
  fi
  mkdir -p "$vm_cache"
  # Images not used for two weeks go (each takes a few hundred megabytes).
  find "$vm_cache" -mindepth 1 -maxdepth 1 -type d -mtime +14 -exec rm -rf {} +
  building=$(mktemp -d "$vm_cache/building.XXXXXX")
  vm_say "building the image $vm_image (mmdebstrap; its log: $building/mmdebstrap.log)"
  packages="systemd-sysv,udev,linux-image-$flavor$(printf ',%s' "$@")"
  if ! mmdebstrap --variant=minbase --quiet --include="$packages" \
      --aptopt='Acquire::Languages "none"' \
      --dpkgopt='path-exclude=/usr/share/locale/*' \
      --customize-hook='echo station >"$1/etc/hostname"' \
      --customize-hook='echo "127.0.1.1 station" >>"$1/etc/hosts"' \
      --customize-hook='echo "LABEL=root / ext4 defaults 0 1" >"$1/etc/fstab"' \
      --customize-hook='chroot "$1" passwd -d root' \
      --customize-hook="install -m 755 '$vm_dir/guest/vm-runner' \"\$1/usr/local/sbin/\"" \
      --customize-hook="install -m 644 '$vm_dir/guest/vm-runner.service' \"\$1/etc/systemd/system/\"" \
      --customize-hook='chroot "$1" systemctl enable vm-runner.service' \
      --customize-hook='rm -rf "$1"/var/cache/apt/*.bin "$1"/var/lib/apt/lists/*' \
      "$vm_suite" "$building/rootfs" >"$building/mmdebstrap.log" 2>&1; then
    tail -n 30 "$building/mmdebstrap.log"
    vm_say "the image could not be built"
    rm -rf "$building"
    exit 1
  fi
  cp "$building"/rootfs/boot/vmlinuz-* "$building/vmlinuz"
  cp "$building"/rootfs/boot/initrd.img-* "$building/initrd.img"
  ls "$building/rootfs/lib/modules" >"$building/kernel-release"
  mke2fs -q -t ext4 -L root -d "$building/rootfs" "$building/root.img" 3G >/dev/null
  rm -rf "$building/rootfs"
  rm -rf "$vm_image"
  mv "$building" "$vm_image"
  chmod 755 "$vm_image"
  vm_say "image built: $(du -sh "$vm_image/root.img" | cut -f1) used"
}

vm_payload() {
  rm -f "$2"
  mke2fs -q -t ext4 -L payload -d "$1" "$2" 512M >/dev/null
}

vm_boot() {
  image=$1 payload=$2 out=$3 timeout=$4
  rm -f "$out/console.log" "$out/results.log"
  : >"$out/results.log"
  # panic=-1 and -no-reboot would end a panicking guest; a reboot the runner asks for is wanted,
  # so a panic is left to the timeout.
  qemu-system-x86_64 -accel tcg -m 1024 -smp 1 -display none -nic none \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
    -append "root=LABEL=root rw console=ttyS0 quiet systemd.show_status=0" \
    -drive "file=$image/root.img,format=raw,if=virtio,snapshot=on" \
    -drive "file=$payload,format=raw,if=virtio" \
    -serial "file:$out/console.log" -serial "file:$out/results.log" &
  qemu=$!
  deadline=$(($(date +%s) + timeout))
  shown=0
  status=0
  while kill -0 "$qemu" 2>/dev/null; do
    # The results as they come, so that a run's progress shows.
    lines=$(wc -l <"$out/results.log")
    if [ "$lines" -gt "$shown" ]; then
      sed -n "$((shown + 1)),${lines}p" "$out/results.log" | tr -d '\r'
      shown=$lines
    fi
    if [ "$(date +%s)" -ge "$deadline" ]; then
      vm_say "no power-off within $timeout s: stopped (the console: $out/console.log)"
      kill "$qemu"
      status=1
    fi
    sleep 1
  done
  wait "$qemu" || status=1
  sed -n "$((shown + 1)),\$p" "$out/results.log" | tr -d '\r'
  return $status
}

vm_passed() {
  tr -d '\r' <"$1" | grep -q '^CHECK FAIL' && return 1
  [ "$(tr -d '\r' <"$1" | grep '^RESULT: ' | tail -n 1)" = "RESULT: PASS" ]
}
