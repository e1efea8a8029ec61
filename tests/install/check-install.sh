#!/usr/bin/env bash
# cmake --install into a temporary prefix gives the documented layout, the installed helper runs
# from there, and the manual page renders without warnings and names every option of the usage
# and every environment variable the sources read and error code they raise.
#   check-install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1"
source_dir="$2"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null

helper=libexec/quillon-helper/quillon-helper
man=share/man/man1/quillon-helper.1.gz
for file in "$helper" "$man" share/quillon-helper/quillon-helper.schema.json \
  share/doc/quillon-helper/copyright share/doc/quillon-helper/changelog.gz \
  share/doc/quillon-helper/examples/host.py; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
[ -x "$prefix/$helper" ] || fail "$helper is not executable"
[ "$(readlink "$prefix/bin/quillon-helper")" = "../$helper" ] ||
  fail "bin/quillon-helper is not the relative link to $helper"

usage="$("$prefix/bin/quillon-helper" --help)" || fail "the installed helper's --help failed"
[ "$usage" = "$("$build/src/helper/quillon-helper" --help)" ] ||
  fail "the installed helper is not the built one"

# The installed helper finds its modules beside it: a calendar read loads one; without it the
# error names the missing file.
calendar=(calendar --from 2025-03-10T00:00:00Z --to 2025-03-13T00:00:00Z
  --ics "$source_dir/tests/fixtures/calendar/meetings")
out="$(env -u DBUS_SESSION_BUS_ADDRESS XDG_CONFIG_HOME="$prefix/none" "$prefix/$helper" \
  "${calendar[@]}" 2>/dev/null)" || fail "the installed helper's calendar read failed"
grep -qF "\"type\":\"calendar-events\"" <<<"$out" || fail "the installed helper read no calendar: $out"
# The program module is the one the executable itself loads; the calendar module is loaded by it.
for module in libexec/quillon-helper/quillon-helper-program.so \
  libexec/quillon-helper/quillon-helper-calendar.so; do
  mv "$prefix/$module" "$prefix/$module.away"
  out="$("$prefix/$helper" "${calendar[@]}" 2>/dev/null)" && fail "a missing $module went unnoticed"
  grep -qF "\"code\":\"internal\"" <<<"$out" && grep -qF "$prefix/$module" <<<"$out" ||
    fail "a missing module is not an internal error naming it: $out"
  # A file cut short (a broken copy) is the same error, never a crash in the loader.
  head -c 20000 "$prefix/$module.away" >"$prefix/$module"
  status=0
  out="$("$prefix/$helper" "${calendar[@]}" 2>/dev/null)" || status=$?
  [ "$status" = 1 ] || fail "a truncated $module exits $status, not 1"
  grep -qF "\"code\":\"internal\"" <<<"$out" && grep -qF "$prefix/$module: the file is truncated" <<<"$out" ||
    fail "a truncated module is not an internal error naming it: $out"
  mv "$prefix/$module.away" "$prefix/$module"
done

gzip -t "$prefix/$man" || fail "the manual page is not gzip"
warnings="$(zcat "$prefix/$man" | groff -ww -z -man 2>&1)"
[ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
warnings="$(MANWIDTH=80 man --warnings -l "$prefix/$man" 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "man -l warns about the manual page: $warnings"
text="$(zcat "$prefix/$man" | groff -man -Tascii -P-cbu 2>/dev/null)"
# The files it names are those installed here, under this prefix.
page="$(zcat "$prefix/$man")"
for file in share/quillon-helper/quillon-helper.schema.json \
  share/doc/quillon-helper/examples/host.py; do
  grep -qF -- "$prefix/$file" <<<"$page" || fail "the manual page does not name $prefix/$file"
done
if grep -q "@QH_" <<<"$page"; then fail "the manual page keeps a placeholder"; fi
for option in $(grep -o -- '--[a-z-]*' <<<"$usage" | sort -u) record watch permissions calendar; do
  grep -qF -- "$option" <<<"$text" || fail "the manual page does not name $option"
done
for variable in $(grep -rhoE 'getenv\("[A-Za-z_]+"\)' "$source_dir/src" | sed 's/.*("\(.*\)")/\1/' |
  sort -u); do
  grep -qF -- "$variable" <<<"$text" || fail "the manual page does not name \$$variable"
done
for code in $(grep -rhoE 'HelperError\("[a-z-]+"' "$source_dir/src" | sed 's/.*("//; s/"$//' | sort -u); do
  grep -qF -- "$code" <<<"$text" || fail "the manual page does not name the error code $code"
done
echo "install layout, helper and manual page: ok"
