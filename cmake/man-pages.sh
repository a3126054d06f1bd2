#!/bin/sh
# The tools' man pages, made with help2man from their own --help and
# --version: camtool(1), one camtool-COMMAND(1) per command, pkgtool(1).
# camtool's help is man-style (NAME, SYNOPSIS, ... headings, bodies
# indented four spaces); help2man reads "Usage:" lines and "Heading:"
# sections, so the text is rewritten to that form on the way.
#   man-pages.sh BIN-DIR OUT-DIR      (pages gzipped, as Debian ships them)
#   man-pages.sh --help-text PROGRAM [COMMAND] --help|--version
set -eu

if [ "$1" = --help-text ]; then
  shift
  program=$1
  shift
  command=""
  [ "$1" = --help ] || [ "$1" = --version ] || { command=$1; shift; }
  if [ "$1" = --version ]; then exec "$program" --version; fi
  # shellcheck disable=SC2086 # no command: no word
  "$program" $command --help | awk '
    NR == 1 && /^Usage:/ { plain = 1 }
    plain { print; next }
    /^[A-Z][A-Z ]*$/ { section = $0; first = 1; next }
    section == "NAME" { next }
    section == "SYNOPSIS" {
      if ($0 ~ /^ *$/) next
      line = $0; sub(/^ +/, "", line)
      if ($0 ~ /^     /) { usage = usage " " line; next }   # a continuation of the one before
      if (usage != "") print (count++ ? "  or:  " : "Usage: ") usage
      usage = line; next
    }
    usage != "" { print (count++ ? "  or:  " : "Usage: ") usage; usage = "" }
    section == "DESCRIPTION" { sub(/^    /, ""); print; next }
    # Each example a paragraph of its own; a line ending in "\\" goes on.
    section == "EXAMPLES" {
      if (first) { print "Examples:"; first = 0 }
      line = $0; sub(/^ +/, "", line)
      if (line == "") next
      joined = joined line
      if (joined ~ /\\$/) { sub(/\\$/, "", joined); next }
      print "  " joined; print ""; joined = ""; next
    }
    first {
      heading = tolower(section); heading = toupper(substr(heading, 1, 1)) substr(heading, 2)
      if (heading == "Exit status" || heading == "Privileges" || heading == "Limits") print ""
      print heading ":"; first = 0
    }
    { sub(/^  /, ""); print }
  '
  exit 0
fi

bin=$1
out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

# The one-line summary of a man-style help: its NAME line after " - ".
summary() { "$@" --help | awk 'f && NF { sub(/^.* - /, ""); print; exit } /^NAME$/ { f = 1 }'; }

# page NAME SUMMARY SEE-ALSO PROGRAM [COMMAND]: NAME.1.gz in OUT-DIR.
page() {
  name=$1 summary=$2 see_also=$3
  shift 3
  wrapper=$work/$name
  printf '#!/bin/sh\nexec sh %s --help-text %s "$@"\n' "$self" "$*" >"$wrapper"
  chmod +x "$wrapper"
  printf '[SEE ALSO]\n%s\n' "$see_also" >"$work/$name.include"
  help2man --no-info --version-string "$version" --name "$summary" --include "$work/$name.include" \
    --output "$work/$name.1" "$wrapper"
  gzip -9n <"$work/$name.1" >"$out/$name.1.gz"
}

# The version alone: the page's foot gives it beside the date.
version=$("$bin/camtool" --version | awk '{ print $2 }')
commands=$("$bin/camtool" help | awk '/^COMMANDS$/ { f = 1; next } /^[A-Z]/ { f = 0 } f && NF && $1 != "help" { print $1 }')
pages=""
for c in $commands; do pages="$pages.BR camtool-$c (1),
"; done
page camtool "$(summary "$bin/camtool")" "$pages.BR pkgtool (1)" "$bin/camtool"
for c in $commands; do
  page "camtool-$c" "$(summary "$bin/camtool" "$c")" ".BR camtool (1)" "$bin/camtool" "$c"
done
page pkgtool "build, list and verify firmware update packages for the cameras" ".BR camtool (1)" "$bin/pkgtool"
