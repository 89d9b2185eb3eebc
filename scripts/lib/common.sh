# Shared by the scripts: Debian packages and the services the tests need.

# apt-get with the machine's lock for it held: scripts that run side by side (the package's checks
# beside the suite, another worktree's) would otherwise fail on dpkg's own lock.
apt_get() {
  flock /tmp/apt.lock apt-get "$@"
}

# Installs those of the named Debian packages that are missing.
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt_get update -qq
    apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

build_packages=(build-essential cmake pkg-config libmosquitto-dev libssl-dev nlohmann-json3-dev)

# Starts dockerd when no engine answers, and waits for it.
ensure_dockerd() {
  if docker info >/dev/null 2>&1; then return 0; fi
  echo "Starting dockerd"
  (setsid dockerd >/tmp/ombrin-dockerd.log 2>&1 &)
  local i
  for i in $(seq 1 60); do
    docker info >/dev/null 2>&1 && return 0
    sleep 1
  done
  echo "dockerd did not start; its log:" >&2
  tail -n 30 /tmp/ombrin-dockerd.log >&2
  return 1
}

# Where ensure_apcupsd unpacks apcupsd.
apcupsd_root=/var/cache/ombrin-test/apcupsd

# apcupsd cannot be installed beside NUT's packages, which the tests also need (both provide
# ups-monitor): Debian's package is unpacked instead, and its libraries installed.
ensure_apcupsd() {
  [ -x "$apcupsd_root/sbin/apcupsd" ] && return 0
  ensure_packages libusb-0.1-4 libwrap0
  echo "Unpacking apcupsd"
  local tmp
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  if ! (cd "$tmp" && apt-get download -qq apcupsd >/dev/null 2>&1); then
    apt_get update -qq
    (cd "$tmp" && apt-get download -qq apcupsd >/dev/null 2>&1)
  fi
  mkdir -p "$apcupsd_root"
  dpkg-deb -x "$tmp"/apcupsd_*.deb "$apcupsd_root"
  rm -rf "$tmp"
}

# Starts a private libvirtd, unprivileged, serving libvirt's test driver on SOCKET_DIR/libvirt-sock,
# its configuration, home and log in STATE_DIR, with keep-alive pings every KEEPALIVE seconds (-1:
# none), and waits until it answers. Sets libvirtd_pid.
start_libvirtd() {
  local sockets=$1 state=$2 keepalive=${3:--1}
  mkdir -p "$sockets" "$state/home"
  chmod 777 "$sockets" "$state/home"
  cat >"$state/libvirtd.conf" <<CONF
unix_sock_dir = "$sockets"
unix_sock_rw_perms = "0777"
unix_sock_ro_perms = "0777"
auth_unix_rw = "none"
auth_unix_ro = "none"
keepalive_interval = $keepalive
CONF
  chmod 644 "$state/libvirtd.conf"
  HOME=$state/home XDG_RUNTIME_DIR=$state/home XDG_CONFIG_HOME=$state/home \
    XDG_CACHE_HOME=$state/home setpriv --reuid=nobody --regid=nogroup --clear-groups \
    /usr/sbin/libvirtd --config "$state/libvirtd.conf" --pid-file "$state/home/libvirtd.pid" \
    >"$state/log" 2>&1 &
  libvirtd_pid=$!
  local i
  for i in $(seq 1 100); do
    virsh -q -c "test+unix:///default?socket=$sockets/libvirt-sock" version >/dev/null 2>&1 &&
      return 0
    sleep 0.1
  done
  echo "libvirtd did not start; its log:" >&2
  tail -n 20 "$state/log" >&2
  return 1
}

# Defines COUNT domains PREFIX-1 ... at libvirt's test driver behind URI and starts each.
start_test_domains() {
  local uri=$1 count=$2 prefix=$3 i xml
  xml=$(mktemp)
  for i in $(seq 1 "$count"); do
    printf "<domain type='test'><name>%s-%s</name><memory unit='MiB'>512</memory>" "$prefix" "$i" \
      >"$xml"
    printf "<vcpu>2</vcpu><os><type>hvm</type></os></domain>\n" >>"$xml"
    virsh -q -c "$uri" define "$xml" >/dev/null
    virsh -q -c "$uri" start "$prefix-$i" >/dev/null
  done
  rm -f "$xml"
}
