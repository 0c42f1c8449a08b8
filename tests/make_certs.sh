#!/bin/bash
# Makes the TLS material the SMTP tests need, with openssl only:
#   ca.pem/ca.key                 test CA
#   server.pem/server.key         from the CA, for localhost and 127.0.0.1
#   wronghost.pem/wronghost.key   from the CA, for other.example only
#   selfsigned.pem/selfsigned.key self-signed, for localhost and 127.0.0.1
#   expired.pem/expired.key       from the CA, for localhost and 127.0.0.1,
#                                 valid only during January 2020
#   client.pem/client.key         from the CA, a TLS client certificate for
#                                 "qelmail test client"
#   revoked.pem/revoked.key       from the CA, for localhost and 127.0.0.1,
#                                 revoked by crl.pem
#   crl.pem                       the CA's revocation list: revoked.pem only
# Usage: make_certs.sh OUTDIR
# Everything is made anew in a scratch directory and then moved into OUTDIR,
# so running it again (or twice at once) always leaves a consistent set.
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
outdir=$1
mkdir -p "$outdir"
work=$(mktemp -d "$outdir/.make_certs.XXXXXX")
trap 'rm -rf "$work"' EXIT

log=$work/openssl.log
run() {
    if ! "$@" >>"$log" 2>&1; then
        echo "make_certs.sh: failed: $*" >&2
        cat "$log" >&2
        exit 1
    fi
}

# A minimal configuration for "openssl ca": it is the only way openssl 3.0
# can give a certificate an arbitrary validity window (the expired one).
cat >"$work/ca.cnf" <<EOF
[ ca ]
default_ca = test_ca

[ test_ca ]
dir             = $work/db
database        = \$dir/index.txt
serial          = \$dir/serial
new_certs_dir   = \$dir/new
certificate     = $work/ca.pem
private_key     = $work/ca.key
default_md      = sha256
default_days    = 3650
default_crl_days = 3650
policy          = policy_any
unique_subject  = no
copy_extensions = none
email_in_dn     = no

[ policy_any ]
commonName = supplied

[ req ]
distinguished_name = req_dn
prompt             = no

[ req_dn ]
CN = unused

[ ext_ca ]
basicConstraints       = critical, CA:TRUE
keyUsage               = critical, keyCertSign, cRLSign
subjectKeyIdentifier   = hash

[ ext_loopback ]
basicConstraints       = critical, CA:FALSE
keyUsage               = critical, digitalSignature
extendedKeyUsage       = serverAuth
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid
subjectAltName         = DNS:localhost, IP:127.0.0.1, IP:::1

[ ext_client ]
basicConstraints       = critical, CA:FALSE
keyUsage               = critical, digitalSignature
extendedKeyUsage       = clientAuth
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid

[ ext_wronghost ]
basicConstraints       = critical, CA:FALSE
keyUsage               = critical, digitalSignature
extendedKeyUsage       = serverAuth
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid
subjectAltName         = DNS:other.example

[ ext_selfsigned ]
basicConstraints       = critical, CA:FALSE
keyUsage               = critical, digitalSignature
extendedKeyUsage       = serverAuth
subjectKeyIdentifier   = hash
subjectAltName         = DNS:localhost, IP:127.0.0.1
EOF
mkdir -p "$work/db/new"
: >"$work/db/index.txt"
echo 1000 >"$work/db/serial"
cnf=$work/ca.cnf

newkey() {
    run openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 \
        -out "$work/$1.key"
}

# signed NAME CN EXTENSIONS [openssl ca date options...]
signed() {
    local name=$1 cn=$2 ext=$3
    shift 3
    newkey "$name"
    run openssl req -new -config "$cnf" -key "$work/$name.key" \
        -subj "/CN=$cn" -out "$work/$name.csr"
    run openssl ca -batch -notext -config "$cnf" -extensions "$ext" \
        -in "$work/$name.csr" -out "$work/$name.pem" "$@"
}

newkey ca
run openssl req -new -x509 -config "$cnf" -extensions ext_ca -key "$work/ca.key" \
    -subj "/CN=qelmail test CA" -days 3650 -out "$work/ca.pem"

signed server 127.0.0.1 ext_loopback
signed wronghost other.example ext_wronghost
signed client "qelmail test client" ext_client
signed expired 127.0.0.1 ext_loopback \
    -startdate 20200101000000Z -enddate 20200201000000Z

signed revoked 127.0.0.1 ext_loopback
run openssl ca -batch -config "$cnf" -revoke "$work/revoked.pem"
run openssl ca -batch -config "$cnf" -gencrl -out "$work/crl.pem"

newkey selfsigned
run openssl req -new -x509 -config "$cnf" -extensions ext_selfsigned \
    -key "$work/selfsigned.key" -subj "/CN=127.0.0.1" -days 3650 \
    -out "$work/selfsigned.pem"

# Sanity: the good certificate verifies, the bad ones are bad as intended.
run openssl verify -CAfile "$work/ca.pem" "$work/server.pem"
run openssl verify -CAfile "$work/ca.pem" "$work/wronghost.pem"
if openssl verify -CAfile "$work/ca.pem" "$work/expired.pem" >>"$log" 2>&1; then
    echo "make_certs.sh: expired.pem unexpectedly verifies" >&2
    exit 1
fi
if openssl verify -CAfile "$work/ca.pem" "$work/selfsigned.pem" >>"$log" 2>&1; then
    echo "make_certs.sh: selfsigned.pem unexpectedly verifies" >&2
    exit 1
fi

chmod 600 "$work"/*.key
for name in ca server wronghost selfsigned expired client revoked; do
    mv -f "$work/$name.key" "$outdir/$name.key"
    mv -f "$work/$name.pem" "$outdir/$name.pem"
done
mv -f "$work/crl.pem" "$outdir/crl.pem"
