# Debian's Puppet server (puppetserver 7) for the real-agent scenarios,
# sourced by them: every file it reads or writes lives in one directory, it
# signs every certificate request but those of certnames starting with
# "manual" (a policy executable: those wait for `real_server_ca sign`), those
# that carry a challenge password other than REAL_SERVER_CHALLENGE_PASSWORD
# (set it before the start), and those of certnames starting with "role"
# that carry none, and it serves the environments "master" and "production",
# each with a small manifest (see _real_manifest), "broken", whose catalog
# does not compile, and "failing", one of whose resources fails even in a
# no-op run.
#
#   real_server_start DIR ADDRESS PORT CERTNAME [ALT_NAME...]
#       starts it in the background; sets REAL_SERVER_PID, REAL_SERVER_CA
#       (its CA certificate, once it runs), REAL_SERVER_ACCESS_LOG (one line
#       a request: CLIENT-ADDRESS "METHOD PATH PROTOCOL" STATUS)
#   real_server_wait
#       waits until it answers; sets REAL_SERVER_SECONDS (since the start)
#   real_server_fresh_ca
#       gives the running server a new CA (and a new certificate of its
#       own): its SSL directory moved aside, its services restarted in the
#       same JVM (SIGHUP, as `puppetserver reload` does), which is much
#       quicker than a new start; waits until it serves the new CA; sets
#       REAL_SERVER_SECONDS (since the signal)
#   real_server_stop
#   real_server_ca ACTION ARG...
#       Puppet's own CA command line (`puppetserver ca`) against it, e.g.
#       `real_server_ca sign --certname NAME`
#   real_forward ADDRESS PORT TO_PORT LOG [SOURCE]
#       a TCP forwarder from ADDRESS:PORT to ADDRESS:TO_PORT in the
#       background, one line in LOG per connection; its connections to the
#       server come from SOURCE (an address of the loopback) when given, so
#       that the access log tells which forwarder a request came through;
#       sets REAL_FORWARD_PID
#
# It runs as root in the caller's namespaces, which must be a network and a
# mount namespace of their own (the scenario family makes them): it refuses
# to start in the host's. The Debian package's own state directories
# (/etc/puppet, /var/lib/puppet, /var/lib/puppetserver, /var/log/puppetserver,
# /var/cache/puppet) are hidden under empty tmpfs there, so that even a
# default path that slips through writes nothing to the host. FENWARDE_PUPPETSERVER_JAVA_ARGS overrides
# the JVM's memory (default -Xms512m -Xmx768m).
# shellcheck shell=bash

REAL_SERVER_PID=""

# The manifest of both environments: three resources that a no-op run
# reports as pending changes (and leaves alone); "production" also has one
# that is applied even in a no-op run, a change made.
_real_manifest() {
  cat <<'PP'
file { '/tmp/fenwarde-e2e-enrolled':
  ensure  => file,
  content => "enrolled by fenwarde-install\n",
}
file { ['/tmp/fenwarde-e2e-pending-1', '/tmp/fenwarde-e2e-pending-2']:
  ensure => directory,
}
PP
  if [[ $1 == production ]]; then
    cat <<'PP'
file { '/tmp/fenwarde-e2e-applied':
  ensure  => file,
  content => "applied in a no-op run\n",
  noop    => false,
}
PP
  fi
}

real_server_start() {
  local dir=$1 address=$2 port=$3 certname=$4
  shift 4
  local alt=("$certname" "$@")
  local jar=/usr/share/puppetserver/puppetserver.jar
  if [[ ! -f $jar ]] || ! command -v java >/dev/null; then
    echo "real server: Debian's puppetserver and a Java runtime are not installed (scripts/install-deps.sh installs them)" >&2
    return 1
  fi
  if [[ $(readlink /proc/self/ns/mnt) == "$(readlink /proc/1/ns/mnt)" ||
    $(readlink /proc/self/ns/net) == "$(readlink /proc/1/ns/net)" ]]; then
    echo "real server: refusing to start in the host's mount or network namespace" >&2
    return 1
  fi
  rm -rf "$dir"
  mkdir -p "$dir"/{conf.d,services.d,puppet,code/environments,var,run,log,gems,home}
  dir=$(realpath "$dir")
  # The package's configuration, then its state directories out of reach.
  cp /etc/puppet/puppetserver/conf.d/{auth,ca,web-routes,metrics}.conf "$dir/conf.d/"
  cp /etc/puppet/puppetserver/services.d/*.cfg "$dir/services.d/"
  local d
  for d in /etc/puppet /var/lib/puppet /var/lib/puppetserver /var/log/puppetserver /var/cache/puppet; do
    if [[ -d $d ]]; then mount -t tmpfs -o mode=0755 e2e-puppetserver-hidden "$d"; fi
  done
  local env
  for env in master production; do
    mkdir -p "$dir/code/environments/$env/manifests"
    _real_manifest "$env" >"$dir/code/environments/$env/manifests/site.pp"
  done
  mkdir -p "$dir/code/environments/broken/manifests"
  echo "fail('this environment does not compile')" >"$dir/code/environments/broken/manifests/site.pp"
  # A resource whose check cannot run: it fails even in a no-op run (the
  # agent's exit code 4, failures without changes).
  mkdir -p "$dir/code/environments/failing/manifests"
  cat >"$dir/code/environments/failing/manifests/site.pp" <<'PP'
exec { 'fenwarde-e2e-failing':
  command => '/bin/true',
  unless  => '/nonexistent/fenwarde-e2e-check',
}
PP
  # The autosign policy: the server runs it with the certname as argument
  # and the request on standard input; status 0 signs. It prints nothing
  # (the server would log it).
  {
    echo '#!/bin/sh'
    printf 'right=%q\n' "${REAL_SERVER_CHALLENGE_PASSWORD:-}"
    cat <<'POLICY'
request=$(cat)
case "$1" in
  manual*) exit 1 ;;
esac
password=$(printf '%s\n' "$request" | openssl req -noout -text 2>/dev/null | sed -n 's/^ *challengePassword *://p')
case "$1" in
  role*) [ -n "$password" ] || exit 1 ;;
esac
[ -z "$password" ] || [ "$password" = "$right" ] || exit 1
exit 0
POLICY
  } >"$dir/autosign-policy"
  chmod 0700 "$dir/autosign-policy"
  local sep=, alts
  alts=$(printf "%s$sep" "${alt[@]}")
  cat >"$dir/puppet/puppet.conf" <<CONF
[main]
certname = $certname
dns_alt_names = ${alts%,}
ssldir = $dir/puppet/ssl
vardir = $dir/var
rundir = $dir/run
logdir = $dir/log
codedir = $dir/code
[server]
cadir = $dir/puppet/ssl/ca
autosign = $dir/autosign-policy
CONF
  # What `puppetserver ca` reads: the server's own certificate, and where
  # the CA listens.
  {
    sed -n '1,/^\[server\]/p' "$dir/puppet/puppet.conf" | sed '$d'
    echo "server = $certname"
    echo "ca_server = $certname"
    echo "ca_port = $port"
  } >"$dir/puppet/ca-cli.conf"
  cat >"$dir/conf.d/puppetserver.conf" <<CONF
jruby-puppet: {
    ruby-load-path: [/usr/lib/puppetserver/ruby/vendor_ruby]
    gem-home: $dir/gems
    gem-path: [$dir/gems, "/usr/lib/puppetserver/vendored-jruby-gems"]
    server-conf-dir: $dir/puppet
    server-code-dir: $dir/code
    server-var-dir: $dir/var
    server-run-dir: $dir/run
    server-log-dir: $dir/log
    max-active-instances: 1
}
http-client: {}
profiler: { enabled: false }
CONF
  cat >"$dir/conf.d/webserver.conf" <<CONF
webserver: {
    access-log-config: $dir/request-logging.xml
    client-auth: want
    ssl-host: $address
    ssl-port: $port
}
CONF
  cat >"$dir/conf.d/global.conf" <<CONF
global: {
    logging-config: $dir/logback.xml
}
CONF
  cat >"$dir/logback.xml" <<'XML'
<configuration>
    <appender name="STDOUT" class="ch.qos.logback.core.ConsoleAppender">
        <encoder><pattern>%d{yyyy-MM-dd'T'HH:mm:ss.SSSXXX} %-5p [%c{2}] %m%n</pattern></encoder>
    </appender>
    <logger name="org.eclipse.jetty" level="WARN"/>
    <root level="info"><appender-ref ref="STDOUT"/></root>
</configuration>
XML

  # Every request, one line each: CLIENT-ADDRESS "METHOD PATH PROTOCOL" STATUS
  cat >"$dir/request-logging.xml" <<XML
<configuration debug="false">
    <appender name="FILE" class="ch.qos.logback.core.FileAppender">
        <file>$dir/log/access.log</file>
        <append>true</append>
        <encoder><pattern>%h "%r" %s</pattern></encoder>
    </appender>
    <appender-ref ref="FILE" />
</configuration>
XML

  _real_server_start=$SECONDS
  _real_server_name=$certname _real_server_address=$address _real_server_port=$port
  # C1 only: the server's JVM and JRuby start faster, which is what counts here.
  # shellcheck disable=SC2086
  (cd /usr/share/puppetserver && HOME=$dir/home exec java ${FENWARDE_PUPPETSERVER_JAVA_ARGS:--Xms512m -Xmx768m} -XX:TieredStopAtLevel=1 \
    -Djruby.logger.class=com.puppetlabs.jruby_utils.jruby.Slf4jLogger -Djruby.lib=/usr/share/jruby/lib \
    -XX:+CrashOnOutOfMemoryError -XX:ErrorFile="$dir/log/java_error_%p.log" \
    -jar "$jar" --config "$dir/conf.d" --bootstrap-config "$dir/services.d") \
    </dev/null >"$dir/log/server.log" 2>&1 &
  REAL_SERVER_PID=$!
  REAL_SERVER_CA=$dir/puppet/ssl/ca/ca_crt.pem
  REAL_SERVER_ACCESS_LOG=$dir/log/access.log
  _real_server_dir=$dir
}

real_server_wait() {
  local dir=$_real_server_dir start=$_real_server_start certname=$_real_server_name
  local address=$_real_server_address port=$_real_server_port

  # A bounded wait for the server to answer (a readiness wait, not a timing check).
  local limit=${FENWARDE_PUPPETSERVER_START_LIMIT:-900} code
  while ((SECONDS - start < limit)); do
    if ! kill -0 "$REAL_SERVER_PID" 2>/dev/null; then
      tail -n 30 "$dir/log/server.log" >&2
      echo "real server: puppetserver exited while starting" >&2
      REAL_SERVER_PID=""
      return 1
    fi
    code=$(curl -sk -o /dev/null -w '%{http_code}' --max-time 5 --resolve "$certname:$port:$address" \
      "https://$certname:$port/status/v1/simple" 2>/dev/null || true)
    echo "$((SECONDS - start)) s: status $code" >>"$dir/log/wait.log"
    if [[ $code == 200 ]]; then
      REAL_SERVER_SECONDS=$((SECONDS - start))
      return 0
    fi
    sleep 1
  done
  tail -n 30 "$dir/log/server.log" >&2
  echo "real server: puppetserver did not answer within $limit s" >&2
  real_server_stop
  return 1
}

real_server_fresh_ca() {
  local dir=$_real_server_dir certname=$_real_server_name address=$_real_server_address port=$_real_server_port
  local old new start=$SECONDS code
  old=$(openssl x509 -in "$REAL_SERVER_CA" -noout -fingerprint -sha256)
  mv "$dir/puppet/ssl" "$dir/puppet/ssl.old-$SECONDS"
  kill -HUP "$REAL_SERVER_PID"
  # A bounded wait for the restarted services (a readiness wait, not a timing check).
  local limit=${FENWARDE_PUPPETSERVER_START_LIMIT:-900}
  while ((SECONDS - start < limit)); do
    if ! kill -0 "$REAL_SERVER_PID" 2>/dev/null; then
      tail -n 30 "$dir/log/server.log" >&2
      echo "real server: puppetserver exited while restarting" >&2
      REAL_SERVER_PID=""
      return 1
    fi
    new=$(curl -sk --max-time 5 --resolve "$certname:$port:$address" \
      "https://$certname:$port/puppet-ca/v1/certificate/ca" 2>/dev/null | openssl x509 -noout -fingerprint -sha256 2>/dev/null || true)
    code=$(curl -sk -o /dev/null -w '%{http_code}' --max-time 5 --resolve "$certname:$port:$address" \
      "https://$certname:$port/status/v1/simple" 2>/dev/null || true)
    if [[ -n $new && $new != "$old" && $code == 200 && -f $REAL_SERVER_CA ]]; then
      REAL_SERVER_SECONDS=$((SECONDS - start))
      return 0
    fi
    sleep 0.5
  done
  tail -n 30 "$dir/log/server.log" >&2
  echo "real server: puppetserver did not serve a new CA within $limit s" >&2
  return 1
}

real_server_ca() {
  local action=$1
  shift
  # The CA's address for its name, in this namespace only.
  if ! grep -q " $_real_server_name\$" /etc/hosts 2>/dev/null; then
    { cat /etc/hosts 2>/dev/null; echo "$_real_server_address $_real_server_name"; } >"$_real_server_dir/hosts"
    mount --bind "$_real_server_dir/hosts" /etc/hosts
  fi
  puppetserver ca "$action" --config "$_real_server_dir/puppet/ca-cli.conf" "$@"
}

real_forward() {
  local address=$1 port=$2 to=$3 log=$4 source=${5:-}
  python3 - "$address" "$port" "$to" "$log" "$source" <<'PY' &
import socket, sys, threading
address, port, to, log, source = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
def pump(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        try:
            b.shutdown(socket.SHUT_WR)
        except OSError:
            pass
listener = socket.create_server((address, port))
while True:
    client, peer = listener.accept()
    with open(log, "a") as f:
        f.write(f"connection from {peer[0]}\n")
    upstream = socket.create_connection((address, to), source_address=(source, 0) if source else None)
    threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
    threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
PY
  REAL_FORWARD_PID=$!
}

real_server_stop() {
  [[ -n $REAL_SERVER_PID ]] || return 0
  kill "$REAL_SERVER_PID" 2>/dev/null || true
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$REAL_SERVER_PID" 2>/dev/null || break
    sleep 0.2
  done
  kill -9 "$REAL_SERVER_PID" 2>/dev/null || true
  wait "$REAL_SERVER_PID" 2>/dev/null || true
  REAL_SERVER_PID=""
}
