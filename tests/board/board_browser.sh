#!/usr/bin/env bash
# The board's page in a real browser (Debian's chromium, headless, through
# chromedriver and python3-selenium), in a time zone of +05:30: a wrong
# password refused, the hostile texts shown as text and run as nothing, a
# new alert shown without a reload, each filter, paging, and the figures as
# worked out by hand. Keeps a screenshot, SCREENSHOT.
# Usage: board_browser.sh BIN_DIR SOURCE_DIR SCHEMA_SQL SCREENSHOT
set -euo pipefail
bin=$1 source=$2 schema=$3 screenshot=$4
source "$(dirname "$0")/setup.sh"
[ -x /usr/bin/chromium ] && [ -x /usr/bin/chromedriver ] || fail "no chromium (apt-get install chromium chromium-driver python3-selenium)"
# The browser trusts the board's key alone, as a site's browsers trust its CA.
spki=$(openssl x509 -in "$work/tls/board.test.pem" -pubkey -noout | openssl pkey -pubin -outform der \
       | openssl dgst -sha256 -binary | base64)
answers() { curl -s -o /dev/null --cacert "$work/tls/ca.pem" --resolve "board.test:$bport:127.0.0.1" "$url/"; }
wait_until 10 "the board answering" answers
TZ=Asia/Kolkata BOARD_URL=$url BOARD_SPKI=$spki BOARD_PORT=$bport ADMIN=$admin SCREENSHOT=$screenshot \
  /usr/bin/python3 "$(dirname "$0")/board_browser.py"
