# Sourced by the tests that run deploy/README's command blocks as printed.
# A block is an indented code block; the line before it (blank lines apart)
# says what the tests do with it:
#   <!-- doc-test: NAME [note] -->            run by deploy.doc
#   <!-- doc-test: wine NAME [note] -->       run by tests/windows/msi_e2e.sh, under Wine
#   <!-- doc-test: not run, NAME: why -->     run by nobody, and named in a test
#   <!-- doc-test: output NAME -->            what a program prints, compared by a test
# shellcheck shell=bash

# doc_blocks FILE: one line a block, "LINE KIND NAME"; KIND is run, wine, not-run,
# output or unmarked (NAME then is "-").
doc_blocks() { doc_awk list "$1"; }
# doc_block FILE NAME: the block's text, its indentation taken away.
doc_block() {
  local text
  text=$(doc_awk "$2" "$1")
  [ -n "$text" ] || { echo "no block $2 in $1" >&2; return 1; }
  printf '%s\n' "$text"
}
doc_awk() {
  awk -v want="$1" '
    function indent(s) { match(s, /^ */); return RLENGTH }
    function close_block() {
      if (!inblock) return
      inblock = 0
      if (want == "list") print start, kind, name
      else if (want == name) { printf "%s", text; found = 1 }
    }
    {
      if (inblock) {
        if ($0 ~ /^ *$/) { pending_blank = pending_blank "\n"; next }
        if (indent($0) >= base) { text = text pending_blank substr($0, base + 1) "\n"; pending_blank = ""; next }
        close_block()
      }
      if ($0 ~ /^ *$/) { blank = 1; next }
      if (blank && indent($0) >= para + 4 && !infence) {
        inblock = 1; base = indent($0); start = NR; text = substr($0, base + 1) "\n"; pending_blank = ""
        if (marker == "") { kind = "unmarked"; name = "-" }
        else if (marker ~ /^not run, /) { kind = "not-run"; name = marker; sub(/^not run, /, "", name); sub(/:.*/, "", name) }
        else if (marker ~ /^output /) { kind = "output"; name = marker; sub(/^output /, "", name); sub(/ .*/, "", name) }
        else if (marker ~ /^wine /) { kind = "wine"; name = marker; sub(/^wine /, "", name); sub(/ .*/, "", name) }
        else { kind = "run"; name = marker; sub(/ .*/, "", name) }
        marker = ""; blank = 0
        next
      }
      blank = 0
      if ($0 ~ /^ *```/) infence = !infence
      if (match($0, /<!-- doc-test: .* -->/)) {
        marker = $0; sub(/^.*<!-- doc-test: /, "", marker); sub(/ -->.*$/, "", marker)
        para = indent($0); next
      }
      marker = ""; para = indent($0)
    }
    END { close_block() }
  ' "$2"
}
