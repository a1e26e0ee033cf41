#!/bin/sh
# The guest's end of the harness's command channel, on the console. Each
# line in is "ID BASE64", a shell script; each answer is one line out,
# "@@ID STATUS BASE64" with the script's output and errors, so that whatever
# else reaches the console (the kernel's messages) is told apart.
stty raw -echo 2>/dev/null
mkdir -p /run/agent
echo "@@ready"
while IFS=' ' read -r id script; do
  printf '%s' "$script" | base64 -d >/run/agent/script
  sh /run/agent/script </dev/null >/run/agent/out 2>&1
  status=$?
  printf '@@%s %s %s\n' "$id" "$status" "$(base64 -w 0 </run/agent/out)"
done
