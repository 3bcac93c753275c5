# Shared by scripts/setup, scripts/package and scripts/test-package (sourced, not run).
# Needs CACHE_ROOT set to a folder the apt log can go to.

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# Installs the named Debian packages that are missing; quick when all are present.
install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "$(basename "$0"): installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # jackd2 asks about realtime priority; answer once, non-interactively.
  echo "jackd2 jackd/tweak_rt_limits boolean false" | sudo_if_needed debconf-set-selections
  sudo_if_needed apt-get update -qq
  sudo_if_needed apt-get install -y -qq --no-install-recommends "${missing[@]}" >"$CACHE_ROOT/apt.log" 2>&1 \
    || { cat "$CACHE_ROOT/apt.log" >&2; exit 1; }
}

# The Debian mirror this machine already uses; never hard-coded.
debian_mirror() {
  local m=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    m=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$m" ] && [ -f /etc/apt/sources.list ]; then
    m=$(awk '$1=="deb" { for (i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list)
  fi
  [ -n "$m" ] || { echo "$(basename "$0"): cannot find the Debian mirror in the apt sources" >&2; exit 1; }
  echo "$m"
}
