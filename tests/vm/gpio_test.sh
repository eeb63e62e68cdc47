#!/bin/sh
# brevonix-gpio against the kernel's own GPIO simulator (gpio-sim): Debian 12's kernel booted in
# QEMU with a small busybox boot image that holds the module, our programs and the libraries they
# load; gpio_guest.sh makes simulated chips with named lines through configfs and checks the
# driver on them inside. Debian's kernels do not build gpio-sim, so it is built here from
# Debian's source of the same kernel against its headers (scripts/setup-vm installs both), once,
# and kept with the kernel in $BREVONIX_VM_CACHE (default /var/cache/brevonix-vm). Slow, as root:
# only with BREVONIX_VM_TEST=1 (.ci/run sets it); once asked, it fails (never skips) where a
# tool, the kernel or the module cannot be had.
#   gpio_test.sh BIN_DIR      (BIN_DIR: brevonix-gpio and brevonix-gpio-line-probe)
set -eu
bin=$(cd "$1" && pwd)
[ "${BREVONIX_VM_TEST:-}" = "1" ] || { echo "GPIO VM test: set BREVONIX_VM_TEST=1 to run it; skipped"; exit 77; }
. "$(dirname "$0")/vm_lib.sh"
started=$(date +%s)

missing=""
for tool in qemu-system-x86_64 busybox cpio gzip xz make gcc apt-get dpkg-deb ldd; do
  command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
[ -n "$missing" ] && { vm_say "missing:$missing (scripts/setup-vm installs them)"; exit 1; }
[ "$(id -u)" -eq 0 ] || { vm_say "needs root (the kernel's packages are fetched into $vm_cache)"; exit 1; }
for program in brevonix-gpio brevonix-gpio-line-probe; do
  [ -x "$bin/$program" ] || { vm_say "no $bin/$program"; exit 1; }
done

# The kernel: the release whose headers are installed (linux-headers-amd64's), so that the
# module built against them loads.
headers=$(dpkg-query -W -f='${Depends}' linux-headers-amd64 2>/dev/null | tr ',' '\n' |
  sed -n 's/^ *\(linux-headers-[0-9][^ ]*-amd64\).*/\1/p' | head -n 1)
[ -n "$headers" ] || { vm_say "linux-headers-amd64 is not installed (scripts/setup-vm installs it)"; exit 1; }
release=${headers#linux-headers-}
version=$(dpkg-query -W -f='${Version}' "$headers")
series=$(echo "$release" | cut -d. -f1-2)
source_tar=/usr/src/linux-source-$series.tar.xz
[ -f "$source_tar" ] || { vm_say "no $source_tar (scripts/setup-vm installs linux-source-$series)"; exit 1; }

# The kernel and its modules, kept under a key of what goes into them: the kernel's release and
# version, and the way the module is built (raise module_build when that changes).
module_build=1
key=$(echo "$release $version $module_build" | sha256sum | cut -c1-16)
kernel="$vm_cache/gpio-kernel-$release-$key"
if [ ! -f "$kernel/gpio-sim.ko" ]; then
  mkdir -p "$vm_cache"
  building=$(mktemp -d "$vm_cache/building.XXXXXX")
  trap 'rm -rf "$building"' EXIT
  vm_say "fetching linux-image-$release $version and building gpio-sim.ko ($building)"
  (cd "$building" && apt-get download -q "linux-image-$release=$version" >download.log 2>&1) ||
    { cat "$building/download.log"; vm_say "linux-image-$release $version cannot be fetched"; exit 1; }
  dpkg-deb -x "$building"/linux-image-*.deb "$building/image"
  cp "$building/image/boot/vmlinuz-$release" "$building/vmlinuz"
  configfs=$(find "$building/image/lib/modules/$release" -name 'configfs.ko*' | head -n 1)
  case $configfs in
    *.xz) xz -dc "$configfs" >"$building/configfs.ko" ;;
    *) cp "$configfs" "$building/configfs.ko" ;;
  esac
  # The simulator and the interrupt simulator it needs (not built into Debian's kernel either).
  mkdir "$building/module"
  tar -xJf "$source_tar" -C "$building" --strip-components=1 \
    "linux-source-$series/drivers/gpio/gpio-sim.c" "linux-source-$series/drivers/gpio/gpiolib.h" \
    "linux-source-$series/kernel/irq/irq_sim.c"
  cp "$building/drivers/gpio/gpio-sim.c" "$building/module/gpio-sim-main.c"
  cp "$building/drivers/gpio/gpiolib.h" "$building/kernel/irq/irq_sim.c" "$building/module/"
  # irq_to_desc() is not exported to modules; generic_handle_irq() runs the same flow handler.
  sed -i 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq(irqnum);/' "$building/module/irq_sim.c"
  printf 'obj-m := gpio-sim.o\ngpio-sim-y := gpio-sim-main.o irq_sim.o\n' >"$building/module/Kbuild"
  if ! make -s -C "/lib/modules/$release/build" M="$building/module" -j2 modules >"$building/make.log" 2>&1; then
    cat "$building/make.log"
    vm_say "gpio-sim.ko could not be built"
    exit 1
  fi
  strip --strip-debug -o "$building/gpio-sim.ko" "$building/module/gpio-sim.ko"
  rm -rf "$building/image" "$building/module" "$building/drivers" "$building/kernel" "$building"/*.deb
  find "$vm_cache" -mindepth 1 -maxdepth 1 -name 'gpio-kernel-*' -mtime +14 -exec rm -rf {} +
  rm -rf "$kernel"
  mv "$building" "$kernel"
  trap - EXIT
  chmod 755 "$kernel"
else
  touch "$kernel"
  vm_say "kernel and gpio-sim.ko $kernel (cached)"
fi
kernel_ready=$(date +%s)

# The boot image: busybox, the modules, our programs and every library they load.
work=$(mktemp -d /tmp/brevonix-gpio-vm.XXXXXX)
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root/bin" "$root/proc" "$root/sys" "$root/dev" "$root/tmp" "$root/lib/modules"
cp "$(command -v busybox)" "$root/bin/busybox"
for applet in $("$root/bin/busybox" --list); do
  [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
done
for program in brevonix-gpio brevonix-gpio-line-probe; do
  cp "$bin/$program" "$root/bin/"
  for library in $(ldd "$bin/$program" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
  done
done
cp "$kernel/configfs.ko" "$kernel/gpio-sim.ko" "$root/lib/modules/"
install -m 755 "$(dirname "$0")/gpio_guest.sh" "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

vm_say "booting $release (software emulation)"
booted=$(date +%s)
status=0
timeout 300 qemu-system-x86_64 -accel tcg -m 256 -smp 1 -display none -no-reboot -nic none \
  -kernel "$kernel/vmlinuz" -initrd "$work/initrd.gz" -append "console=ttyS0 panic=-1 quiet" \
  -serial "file:$work/console.log" || status=$?
finished=$(date +%s)
tr -d '\r' <"$work/console.log" | grep -E '^(CHECK|RESULT|guest)' || true
vm_say "kernel and module in $((kernel_ready - started)) s, boot to power-off in $((finished - booted)) s"
if [ "$status" -ne 0 ] || ! vm_passed "$work/console.log"; then
  echo "GPIO VM test: failed (qemu's exit status $status); the console's last lines:"
  tail -n 40 "$work/console.log" | tr -d '\r'
  exit 1
fi
