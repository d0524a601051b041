#!/bin/sh
# Writes an RSA public key (PEM) holding the modulus of another one (or one given
# in hexadecimal as 0xHEX) and any public exponent, by the openssl command line
# from a DER structure written here: keys that openssl itself never generates (an
# exponent of 0, 1 or an even one, an even modulus).
# usage: rsa_public_key_with_exponent.sh PUBLIC.pem|0xHEX_MODULUS HEX_EXPONENT OUT.pem
set -eu
public="$1" exponent="$2" out="$3"
case "$public" in
0x*) modulus="${public#0x}" ;;
*) modulus="$(openssl pkey -pubin -in "$public" -noout -text | sed -n '/^Modulus:/,/^Exponent/p' |
  grep -v '^[ME]' | tr -d ' :\n')" ;;
esac
config="$out.cnf"
printf 'asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\nkey=BITWRAP,SEQUENCE:rsa\n[alg]\noid=OID:rsaEncryption\nnull=NULL\n[rsa]\nn=INTEGER:0x%s\ne=INTEGER:0x%s\n' \
  "$modulus" "$exponent" > "$config"
openssl asn1parse -genconf "$config" -noout -out "$out.der"
openssl pkey -pubin -inform DER -in "$out.der" -out "$out"
rm -f "$config" "$out.der"
