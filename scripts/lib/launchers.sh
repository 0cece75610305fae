# Sourced by install.sh: the launcher and the desktop entry of an install. Both name the program by the path of
# its `current` link, so an update takes effect at the next start, and both must survive any path: a home folder
# with letters beyond ASCII while the install runs in the C locale, blanks, "%", "\", quotes.

# sh_quoted TEXT: TEXT in single quotes for sh, its bytes as they are ("'" written as '\'').
sh_quoted() {
  local quote="'" escaped="'\\''"
  printf "'%s'" "${1//$quote/$escaped}"
}

# desktop_string TEXT: TEXT as a desktop entry's string value (a backslash is written "\\").
desktop_string() {
  printf '%s' "${1//\\/\\\\}"
}

# exec_arg TEXT: TEXT as one argument of a desktop entry's Exec key: in double quotes with \ " ` $ escaped by a
# backslash, "%" written "%%", and then as a string value, which doubles every backslash once more.
exec_arg() {
  local v="$1"
  v="${v//\\/\\\\}"
  v="${v//\"/\\\"}"
  v="${v//\`/\\\`}"
  v="${v//\$/\\\$}"
  v="${v//%/%%}"
  printf '"%s"' "$(desktop_string "$v")"
}

# exec_program PATH: the start of an Exec key that runs PATH. GLib looks for the program named first before it
# expands "%%", so a program whose path holds "%" is started through sh, its path the first argument after the
# script, where "%%" is expanded as it should be.
exec_program() {
  case "$1" in
    *%*) printf 'sh -c %s %s' "$(exec_arg 'exec "$0" "$@"')" "$(exec_arg "$1")" ;;
    *) exec_arg "$1" ;;
  esac
}

# write_launchers CURRENT BIN_DIR APPS_DIR TEMPLATE: writes BIN_DIR/corvocast, which starts CURRENT/bin/corvocast,
# and the desktop entry APPS_DIR/app.corvo.corvocast.desktop from TEMPLATE, with its Exec starting the same program
# and its Icon the icon installed in the hicolor theme under CURRENT/share.
write_launchers() {
  local current="$1" bin_dir="$2" apps_dir="$3" template="$4" line
  local program="$current/bin/corvocast"
  local icon="$current/share/icons/hicolor/scalable/apps/app.corvo.corvocast.svg"
  local entry="$apps_dir/app.corvo.corvocast.desktop"
  mkdir -p "$bin_dir" "$apps_dir"
  printf '#!/bin/sh\nexec %s "$@"\n' "$(sh_quoted "$program")" >"$bin_dir/corvocast.tmp"
  chmod 0755 "$bin_dir/corvocast.tmp"
  mv -f "$bin_dir/corvocast.tmp" "$bin_dir/corvocast"
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      Exec=*) printf 'Exec=%s %%F\n' "$(exec_program "$program")" ;;
      Icon=*) printf 'Icon=%s\n' "$(desktop_string "$icon")" ;;
      *) printf '%s\n' "$line" ;;
    esac
  done <"$template" >"$entry.tmp"
  mv -f "$entry.tmp" "$entry"
}
