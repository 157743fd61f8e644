#!/usr/bin/env bash
# The main job: build, register the alert log server with the COM stand-in,
# and run the host runner on the example alerts.
cd "$(dirname "$0")/.."
source scripts/lib.sh

bash scripts/setup.sh main
# The demo needs neither the tests nor the benchmarks (nor their packages).
quiet "configure" cmake --preset default -DBUILD_TESTING=OFF -DCOMEH_BUILD_BENCHMARKS=OFF
# The runner brings the module and the server with it.
quiet "build" cmake --build --preset default --target tolm-host

build=build/default
# The build writes the stand-in's registry entry for the server.
registry=$PWD/$build/comstandin.reg
alert_log=$PWD/$build/alertlog.jsonl
echo "Alert log server registered in $registry: $(cat "$registry")"
rm -f "$alert_log"

# The example texts are UTF-8: the host threads' ANSI code page is 65001.
# -a hands the handler every message, the 6 that are no alert too, as a host
# that does not filter by type: each is refused with "Invalid Message.".
status=0
echo "The host runner on examples/alerts.jsonl (42 messages, 36 alerts), every message to the handler (-a):"
COMSTANDIN_REGISTRY=$registry COMSTANDIN_ACP=65001 ALERTLOG_FILE=$alert_log \
  "$build/bin/tolm-host" -a -q -f svc.conf examples/alerts.jsonl || status=$?

echo
echo "Alert log: $alert_log ($(wc -l <"$alert_log") alerts); the first lines:"
head -n 5 "$alert_log"
exit $status
