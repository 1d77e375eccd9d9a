# The sandbox's test PKI, made with the openssl command (sourced by lib.sh and
# by the fake agent). EC P-256 keys: quick to make.

# pki_ca DIR NAME CN: DIR/NAME.pem and DIR/NAME.key, a self-signed CA.
pki_ca() {
  local dir=$1 name=$2 cn=$3
  mkdir -p "$dir"
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/$name.key" -out "$dir/$name.pem" -days 30 -subj "/CN=$cn" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

# pki_cert DIR NAME CN CADIR CANAME USAGE [DNS-NAME...]: DIR/NAME.pem and
# DIR/NAME.key signed by CADIR/CANAME; USAGE is serverAuth or clientAuth.
# The DNS names (and 127.0.0.1) go into the subjectAltName.
pki_cert() {
  local dir=$1 name=$2 cn=$3 cadir=$4 caname=$5 usage=$6
  shift 6
  mkdir -p "$dir"
  local ext sans="" n
  ext=$(mktemp)
  for n in "$@"; do sans+="${sans:+,}DNS:$n"; done
  if [[ $usage == serverAuth ]]; then sans+="${sans:+,}IP:127.0.0.1"; fi
  {
    echo "basicConstraints=critical,CA:FALSE"
    echo "keyUsage=critical,digitalSignature,keyEncipherment"
    echo "extendedKeyUsage=$usage"
    if [[ -n $sans ]]; then echo "subjectAltName=$sans"; fi
  } >"$ext"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/$name.key" -out "$dir/$name.csr" -subj "/CN=$cn" 2>/dev/null
  openssl x509 -req -in "$dir/$name.csr" -CA "$cadir/$caname.pem" -CAkey "$cadir/$caname.key" \
    -set_serial "0x$(openssl rand -hex 8)" -days 30 -extfile "$ext" -out "$dir/$name.pem" 2>/dev/null
  rm -f "$ext" "$dir/$name.csr"
}

# pki_crl CADIR CANAME OUT [CERT...]: OUT, the CA's revocation list (PEM)
# naming the certificates (PEM files) given.
pki_crl() {
  local cadir=$1 caname=$2 out=$3 db c
  shift 3
  db=$(mktemp -d)
  : >"$db/index.txt"
  echo 01 >"$db/crlnumber"
  printf '[ca]\ndefault_ca = x\n[x]\ndatabase = %s/index.txt\ncrlnumber = %s/crlnumber\ndefault_md = sha256\ndefault_crl_days = 30\n' \
    "$db" "$db" >"$db/ca.cnf"
  for c in "$@"; do
    openssl ca -config "$db/ca.cnf" -keyfile "$cadir/$caname.key" -cert "$cadir/$caname.pem" -revoke "$c" 2>/dev/null
  done
  openssl ca -config "$db/ca.cnf" -keyfile "$cadir/$caname.key" -cert "$cadir/$caname.pem" -gencrl -out "$out" 2>/dev/null
  rm -rf "$db"
}
