#!/bin/sh
# The guest's end of the harness's command channel, on the console. Each
# line in is "ID MD5 BASE64", a shell script and the md5 of its base64 text;
# each answer is one line out, "@@ID STATUS BASE64" with the script's output
# and errors, so that whatever else reaches the console (the kernel's
# messages) is told apart. A line that came in damaged (its md5 is not its
# text's) is not run: the answer is "@@! garbled", and the harness sends it
# again.
stty raw -echo 2>/dev/null
mkdir -p /run/agent
echo "@@ready"
while IFS=' ' read -r id sum script; do
  if [ "$(printf '%s' "$script" | md5sum | cut -c1-32)" != "$sum" ]; then
    echo "@@! garbled"
    continue
  fi
  printf '%s' "$script" | base64 -d >/run/agent/script
  sh /run/agent/script </dev/null >/run/agent/out 2>&1
  status=$?
  printf '@@%s %s %s\n' "$id" "$status" "$(base64 -w 0 </run/agent/out)"
done
