# Family "networks" of the real-server scenarios (sourced by
# scenarios/real_agent.sh, which runs real_family_networks): networks as
# operators have them, with Debian's agent and server. The installer's
# sandbox runs in a network namespace of its own, whose one way out is a
# relay to Debian's tinyproxy in the family's namespace: the server's names
# lead nowhere from the sandbox, only through the proxy.
#   1. without --agent-proxy, even with https_proxy naming the proxy: the
#      probe fails before anything is installed, and the failure names
#      --agent-proxy; the proxy saw nothing
#   2. with --agent-proxy, a server list whose first server is down, and a
#      CA server on another address than the compile server (each reached
#      through a TCP forwarder whose connections come from an address of
#      its own, which the server's access log shows), managed: enrolled;
#      puppet.conf holds all three; tinyproxy's log shows the installer's
#      requests, then the agent's CONNECT requests: the list's first server,
#      the second, the CA server; the run landed on the second server, every
#      certificate request went to the CA server, every catalog request to
#      the compile server
# One enrolment for all three, on one root state.
real_family_networks() {
  local state=state-networks net=$E2E_WORK/networks result=/run/e2e/out/result.json t screen
  local node=net1.example.test tinyproxy relay fwd1 fwd2
  rm -rf "$net" "$E2E_WORK/$state"
  mkdir -p "$net"
  cp "$REAL_SERVER_CA" "$E2E_WORK/pki/agent-ca.pem"

  # A TCP relay between a listening address and a target, each
  # tcp:HOST:PORT or unix:PATH.
  cat >"$E2E_WORK/bin/relay.py" <<'PY'
import os, socket, sys, threading
def parse(spec):
    kind, _, rest = spec.partition(":")
    if kind == "unix":
        return socket.AF_UNIX, rest
    host, _, port = rest.rpartition(":")
    return socket.AF_INET, (host, int(port))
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
lf, la = parse(sys.argv[1])
tf, ta = parse(sys.argv[2])
listener = socket.socket(lf, socket.SOCK_STREAM)
if lf == socket.AF_UNIX and os.path.exists(la):
    os.unlink(la)
if lf == socket.AF_INET:
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(la)
listener.listen(64)
while True:
    client, _ = listener.accept()
    upstream = socket.socket(tf, socket.SOCK_STREAM)
    try:
        upstream.connect(ta)
    except OSError:
        client.close()
        continue
    threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
    threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
PY
  # in_root_behind_proxy ARG...: the installer with ARG in the root, in a
  # sandbox of its own network (the peers inside it, the Puppet server not
  # reachable), whose relay on 127.0.0.1:3128 is its one way out: to the
  # proxy. The state is the family's.
  in_root_behind_proxy() {
    local shared=("${_e2e_share_net[@]}")
    _e2e_share_net=()
    e2e_run_command bash -c '
      /usr/bin/python3 /run/e2e/bin/relay.py tcp:127.0.0.1:3128 unix:/run/e2e/networks/proxy.sock &
      for ((i = 0; i < 100; i++)); do
        (exec 3<>/dev/tcp/127.0.0.1/3128) 2>/dev/null && break  # a readiness wait
        sleep 0.05
      done
      exec bash /run/e2e/bin/inroot.sh /run/e2e/root --real-tools --state /run/e2e/'"$state"' -- /run/e2e/bin/run-installer "$@"' \
      in-root "$@"
    _e2e_share_net=("${shared[@]}")
  }
  connects() { sed -n 's/.*Request (file descriptor [0-9]*): CONNECT \([^ ]*\) .*/\1/p' "$net/tinyproxy.log" 2>/dev/null; }

  # The proxy, in the family's namespace, where the server's names lead to
  # it (a hosts file of this family's own, over the family's /etc/hosts).
  { cat /etc/hosts; echo "127.0.0.2 $server"; echo "127.0.0.2 $other_server"; } >"$net/hosts"
  mount --bind "$net/hosts" /etc/hosts
  cat >"$net/tinyproxy.conf" <<CONF
Port 8888
Listen 127.0.0.1
Timeout 60
LogFile "$net/tinyproxy.log"
LogLevel Connect
MaxClients 50
CONF
  tinyproxy -d -c "$net/tinyproxy.conf" 2>"$net/tinyproxy.err" &
  tinyproxy=$!
  python3 "$E2E_WORK/bin/relay.py" "unix:$net/proxy.sock" tcp:127.0.0.1:8888 &
  relay=$!
  for ((i = 0; i < 100; i++)); do
    [[ -S $net/proxy.sock ]] && (exec 3<>/dev/tcp/127.0.0.1/8888) 2>/dev/null && break  # a readiness wait
    sleep 0.05
  done
  e2e_host_address 127.0.0.1 proxy.e2e.test

  # The compile server on 8142 and the CA on 8144, each through a forwarder
  # from an address of its own; nothing listens on 8141.
  real_forward 127.0.0.2 8142 443 "$net/compile.log" 127.0.0.3
  fwd1=$REAL_FORWARD_PID
  real_forward 127.0.0.2 8144 443 "$net/ca.log" 127.0.0.4
  fwd2=$REAL_FORWARD_PID

  # ---- 1. without --agent-proxy
  e2e_env https_proxy=http://proxy.e2e.test:3128
  t=$SECONDS
  in_root_behind_proxy --yes --certname "$node" --puppet-server "$other_server"
  echo "timing: networks: refused without --agent-proxy in $((SECONDS - t)) s"
  _e2e_env=()
  screen=$(e2e_screen)
  e2e_eq "no proxy option: exit status" 1 "$E2E_STATUS"
  e2e_contains "no proxy option: the check failed" "$screen" "❌ Checking Compatibility"
  e2e_contains "no proxy option: the failure names the option" "$screen" \
    "; if this host reaches the Puppet server only through an HTTP proxy, give it with --agent-proxy http://HOST:PORT (the agent does not use the proxy of https_proxy)"
  e2e_contains "no proxy option: the server was not reached" "$screen" \
    "Get \\\"https://$other_server/status/v1/services\\\": "
  e2e_eq "no proxy option: nothing installed" "0 " "$(e2e_count repository) $(dpkg_status "$state" openvox-agent)"
  e2e_eq "no proxy option: the proxy saw nothing" "" "$(connects)"

  # ---- 2. a proxy, a server list whose first server is down, a CA server
  # (managed: the list names the operator's server, which needs a token)
  e2e_env TOKEN=real-agent-token
  : >"$REAL_SERVER_ACCESS_LOG"
  t=$SECONDS
  in_root_behind_proxy --yes --certname "$node" --server-list "$server:8141,$other_server:8142" \
    --ca-server "$server:8144" --agent-proxy http://proxy.e2e.test:3128 --result-file "$result"
  echo "timing: networks: enrolled through the proxy, a server list and a CA server in $((SECONDS - t)) s"
  kill "$fwd1" "$fwd2" "$relay" "$tinyproxy" 2>/dev/null || true
  wait "$relay" "$tinyproxy" 2>/dev/null || true
  umount /etc/hosts
  screen=$(e2e_screen)
  e2e_eq "networks: exit status" 0 "$E2E_STATUS"
  e2e_contains "networks: success" "$screen" "🎉 Success!"
  e2e_file_eq "networks: puppet.conf" /etc/puppetlabs/puppet/puppet.conf \
    "$(printf '[main]\nserver_list = %s:8141,%s:8142\ncertname = %s\nstringify_facts = false\nmasterport = 8141\nca_server = %s\nca_port = 8144\nhttp_proxy_host = proxy.e2e.test\nhttp_proxy_port = 3128\n\n[agent]\nreport = true\npluginsync = true\nnoop = true' \
      "$server" "$other_server" "$node" "$server")"$'\n'
  e2e_contains "networks: the server signed the certificate" " $(signed) " " $node.pem "
  e2e_eq "networks: the result's network" \
    "[\"$other_server\",8142,[\"$server:8141\",\"$other_server:8142\"],\"$server\",8144,\"http://proxy.e2e.test:3128\"]" \
    "$(e2e_result '[.server, .port, .servers, .ca_server, .ca_port, .proxy]')"

  # The proxy: the installer's three requests (the probe tries the list's
  # first server, then its second; the CA server hands out its CA), then
  # the agent's, to the same three.
  local all agent
  all=$(connects)
  echo "   through the proxy: $(paste -sd' ' <<<"$all")"
  e2e_eq "proxy: the installer's requests first" "$server:8141 $other_server:8142 $server:8144" \
    "$(head -n 3 <<<"$all" | paste -sd' ')"
  agent=$(tail -n +4 <<<"$all")
  e2e_eq "proxy: the agent's CONNECT requests, to each of the three" \
    "$(printf '%s\n' "$server:8141" "$other_server:8142" "$server:8144" | sort | paste -sd' ')" \
    "$(sort -u <<<"$agent" | paste -sd' ')"

  # The server list: the one that did not answer named, the agent landing
  # on the second.
  e2e_contains "list: the server that did not answer named" "$screen" \
    "level=WARN msg=\"the Puppet server $server:8141 did not answer: the agent will use $other_server:8142 (the first of --server-list that answered)\""
  e2e_contains "list: the same at the log server" "$(e2e_log_lines)" \
    "the Puppet server $server:8141 did not answer: the agent will use $other_server:8142"
  e2e_contains "list: the agent skipped it too" "$(e2e_log_lines)" "Trying with next server from server_list."

  # The CA server: every certificate request there, every catalog request
  # to the compile server.
  local access ca_lines compile_lines
  access=$(cat "$REAL_SERVER_ACCESS_LOG")
  ca_lines=$(grep '"[A-Z]* /puppet-ca/' <<<"$access" || true)
  compile_lines=$(grep '"[A-Z]* /puppet/v3/' <<<"$access" || true)
  e2e_contains "CA server: the certificate request went there" "$ca_lines" \
    "127.0.0.4 \"PUT /puppet-ca/v1/certificate_request/$node HTTP/1.1\" 200"
  e2e_eq "CA server: every CA request through its forwarder" "127.0.0.4" \
    "$(awk '{print $1}' <<<"$ca_lines" | sort -u | paste -sd' ')"
  e2e_contains "CA server: the catalog from the list's second server" "$compile_lines" \
    "127.0.0.3 \"POST /puppet/v3/catalog/$node?environment=master HTTP/1.1\" 200"
  e2e_eq "CA server: every compile request through the second server's forwarder" "127.0.0.3" \
    "$(awk '{print $1}' <<<"$compile_lines" | sort -u | paste -sd' ')"
  e2e_eq "networks: nothing reached the server but through the two forwarders" "127.0.0.3 127.0.0.4" \
    "$(awk '{print $1}' <<<"$access" | sort -u | paste -sd' ')"
}
