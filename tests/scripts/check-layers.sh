#!/usr/bin/env bash
# scripts/check-layers on small planted trees: each case is one file with one include, and whether
# the check must refuse it. Run by CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
# file (below src/) | included header | expected status
while IFS='|' read -r file header expected; do
  tree="$work/case"
  rm -rf "$tree"
  mkdir -p "$tree/src/$(dirname "$file")"
  printf '#include "%s"\n#include <boost/asio.hpp>\n' "$header" >"$tree/src/$file"
  status=0
  output=$(bash "$root/scripts/check-layers" --tree "$tree" 2>&1) || status=$?
  if [ "$status" != "$expected" ]; then
    echo "FAIL: src/$file including $header: status $status, expected $expected"
    [ -z "$output" ] || echo "  $output"
    failures=$((failures + 1))
  fi
done <<'CASES'
net/A.cpp|core/Utils.h|0
net/A.cpp|core/codec/Hex.h|0
server/A.cpp|tunnel/TunnelRunner.h|1
tunnel/A.cpp|server/Server.h|1
tunnel/A.cpp|webrtc/WebRTCManager.h|1
webrtc/A.cpp|server/Server.h|0
server/A.cpp|webrtc/WebRTCManager.h|1
core/A.cpp|net/HttpClient.h|1
addons/upload/A.cpp|addons/Contracts.h|0
addons/upload/A.cpp|addons/api/APIHandler.h|1
addons/api/A.cpp|addons/features/FeatureManager.h|1
addons/features/A.cpp|addons/api/APIHandler.h|0
addons/tunnels/A.cpp|addons/gui/FormFrame.h|1
relay/A.cpp|tunnel/Frame.h|0
relay/A.cpp|addons/Contracts.h|1
app/A.cpp|addons/gui/FormFrame.h|0
nowhere/A.cpp|core/Utils.h|1
CASES

if [ "$failures" -gt 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "check-layers: every planted include judged as expected"
