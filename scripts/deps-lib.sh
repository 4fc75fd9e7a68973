# Sourced by the scripts that install Debian packages: installs those of a
# list that are missing. When they cannot be had (not root, or apt-get fails:
# no network, no such package) the status is 3 and the last line on standard
# error says which packages to install.

trameur_missing=()

trameur_find_missing() {  # package...
  trameur_missing=()
  local p
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || trameur_missing+=("$p")
  done
}

trameur_install_missing() {
  [ ${#trameur_missing[@]} -eq 0 ] && return 0
  echo "installing: ${trameur_missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "cannot install ${trameur_missing[*]}: not root (install them first)" >&2
    return 3
  fi
  export DEBIAN_FRONTEND=noninteractive
  if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends \
    "${trameur_missing[@]}" >/dev/null; }; then
    echo "cannot install ${trameur_missing[*]}: apt-get failed (no network?)" >&2
    return 3
  fi
}
