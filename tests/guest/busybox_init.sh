#!/bin/sh
# PID 1 of the busybox guest: the file systems, device nodes owned as
# Debian's udev owns serial lines (root:dialout, 0660, from mdev listening
# for the kernel's events), the modules in order, then the command channel
# on the console.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mount -t tmpfs run /run
mkdir -p /run/lock
chmod 1777 /tmp /run/lock
mdev -d
mdev -s
while read -r m; do insmod "/lib/modules/$m.ko" || echo "init: insmod $m failed"; done </lib/modules/order
exec /bin/sh /agent.sh </dev/ttyS0 >/dev/ttyS0 2>&1
