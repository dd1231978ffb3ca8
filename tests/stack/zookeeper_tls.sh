#!/usr/bin/env bash
# ZooKeeper's TLS port: a TLS session (1.2 and 1.3) with the client certificate
# gets an answer ("ruok" -> "imok"); without a certificate, with one of another
# CA or with an expired one the server refuses it.
#
# With TLS 1.3 the server checks the client certificate after the client has
# sent its Finished message, so `openssl s_client` may report the handshake as
# done before the refusal arrives: the test therefore asks for an answer.
. "$(dirname "$0")/lib.sh"

HOST="${ZK_URI%:*}"; PORT="${ZK_URI##*:}"

ask() { # s_client options... -> prints what the server answered to "ruok"
  printf ruok | timeout 15 openssl s_client -quiet -connect "$HOST:$PORT" -servername "$HOST" \
    -CAfile "$STACK_CA" -verify_return_error "$@" 2>/dev/null
}
answers() { [ "$(ask "$@")" = imok ]; }

CLIENT=(-cert "$STACK_CLIENT_CERT" -key "$STACK_CLIENT_KEY")
expect_success "TLS 1.3 session with the client certificate" answers -tls1_3 "${CLIENT[@]}"
expect_success "TLS 1.2 session with the client certificate" answers -tls1_2 "${CLIENT[@]}"
expect_failure "refused without a client certificate (TLS 1.3)" answers -tls1_3
expect_failure "refused without a client certificate (TLS 1.2)" answers -tls1_2
expect_failure "refused with another CA's client certificate" answers \
  -cert "$STACK_OTHER_CA_CLIENT_CERT" -key "$STACK_OTHER_CA_CLIENT_KEY"
expect_failure "refused with an expired client certificate" answers \
  -cert "$STACK_EXPIRED_CLIENT_CERT" -key "$STACK_EXPIRED_CLIENT_KEY"
expect_failure "TLS 1.1 is not offered" answers -tls1_1 "${CLIENT[@]}"

# the server certificate names localhost, so host name checks pass
hostname_ok() {
  printf ruok | timeout 15 openssl s_client -quiet -connect "$HOST:$PORT" -CAfile "$STACK_CA" \
    -verify_hostname localhost -verify_return_error "${CLIENT[@]}" 2>/dev/null | grep -q imok
}
expect_success "server certificate matches localhost" hostname_ok

plain() {
  local host="${ZK_PLAIN_URI%:*}" port="${ZK_PLAIN_URI##*:}"
  exec 3<>"/dev/tcp/$host/$port" || return 1
  printf ruok >&3
  [ "$(timeout 5 cat <&3)" = imok ]
}
expect_success "plain port answers" plain

# digest authentication: a node only the stack's digest user may read
digest_acl() {
  local node; node="/$(unique stack-smoke)"
  printf 'addauth digest %s:%s\ncreate %s secret digest:%s:cdrwa\n' \
    "$ZK_DIGEST_USER" "$ZK_DIGEST_PASSWORD" "$node" "$ZK_DIGEST_ID" | "$STACK_SCRIPT" zk >/dev/null 2>&1
  local anon with
  anon="$("$STACK_SCRIPT" zk get "$node" 2>&1 | tail -n 1)"
  with="$(printf 'addauth digest %s:%s\nget %s\ndelete %s\n' "$ZK_DIGEST_USER" "$ZK_DIGEST_PASSWORD" \
    "$node" "$node" | "$STACK_SCRIPT" zk 2>/dev/null)"
  grep -q 'Insufficient permission' <<<"$anon" && grep -qx secret <<<"$with"
}
if [ -n "$ZK_DIGEST_USER" ] && [ -n "$ZK_DIGEST_PASSWORD" ] && [ -n "$ZK_DIGEST_ID" ]; then
  expect_success "digest user owns a node others cannot read" digest_acl
else
  bad "ZK_DIGEST_USER / ZK_DIGEST_PASSWORD / ZK_DIGEST_ID missing"
fi

finish
