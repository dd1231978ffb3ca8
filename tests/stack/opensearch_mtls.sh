#!/usr/bin/env bash
# OpenSearch through the mutual-TLS front: create an index, index two
# documents, change them with a painless _update_by_query and read the change
# back; refused without a client certificate or with one of another CA.
. "$(dirname "$0")/lib.sh"

BASE="https://$OS_URI"
TLS=(--cacert "$STACK_CA" --cert "$STACK_CLIENT_CERT" --key "$STACK_CLIENT_KEY")
INDEX="$(unique stack-smoke)"
JSON=(-H 'Content-Type: application/json')

os() { # METHOD PATH [BODY] -> body on stdout, fails on HTTP >= 400
  local m="$1" p="$2"; shift 2
  curl -sS --fail-with-body --max-time 30 "${TLS[@]}" -X "$m" "${JSON[@]}" "$BASE$p" ${1:+-d "$1"}
}
cleanup() { curl -sS --max-time 10 "${TLS[@]}" -X DELETE "$BASE/$INDEX" >/dev/null 2>&1 || true; }
trap cleanup EXIT

has() { grep -q -- "$2" <<<"$1" || { echo "expected $2 in: $1"; return 1; }; }

out="$(os PUT "/$INDEX" '{"settings":{"number_of_shards":1,"number_of_replicas":0},
  "mappings":{"properties":{"kind":{"type":"keyword"},"count":{"type":"long"}}}}')" || true
expect_success "create index over mTLS" has "$out" '"acknowledged":true'

out="$(os PUT "/$INDEX/_doc/a?refresh=true" '{"kind":"click","count":1}')" || true
expect_success "index document a" has "$out" '"result":"created"'
out="$(os PUT "/$INDEX/_doc/b?refresh=true" '{"kind":"view","count":10}')" || true
expect_success "index document b" has "$out" '"result":"created"'

out="$(os POST "/$INDEX/_update_by_query?refresh=true&conflicts=proceed" '{
  "query":{"term":{"kind":"click"}},
  "script":{"lang":"painless",
            "source":"ctx._source.count += params.step; ctx._source.touched = true",
            "params":{"step":41}}}')" || true
expect_success "painless _update_by_query updates one document" has "$out" '"updated":1'

out="$(os GET "/$INDEX/_doc/a")" || true
expect_success "document a reads back changed" has "$out" '"count":42'
expect_success "document a has the new field" has "$out" '"touched":true'
out="$(os GET "/$INDEX/_doc/b")" || true
expect_success "document b is unchanged" has "$out" '"count":10'

out="$(os POST "/$INDEX/_search" '{"size":0,"aggs":{"total":{"sum":{"field":"count"}}}}')" || true
expect_success "search sees the change" has "$out" '"value":52.0'

refused() { # curl must get no HTTP answer from the front
  local code
  code="$(curl -sS -o /dev/null -w '%{http_code}' --max-time 10 --cacert "$STACK_CA" "$@" "$BASE/" 2>/dev/null)" && return 1
  [ "$code" = 000 ]
}
expect_success "front refuses a client without certificate" refused
expect_success "front refuses a certificate of another CA" refused \
  --cert "$STACK_OTHER_CA_CLIENT_CERT" --key "$STACK_OTHER_CA_CLIENT_KEY"
expect_success "front refuses an expired client certificate" refused \
  --cert "$STACK_EXPIRED_CLIENT_CERT" --key "$STACK_EXPIRED_CLIENT_KEY"

tls12() { curl -fsS -o /dev/null --max-time 10 --tlsv1.2 --tls-max 1.2 "${TLS[@]}" "$BASE/"; }
tls13() { curl -fsS -o /dev/null --max-time 10 --tlsv1.3 "${TLS[@]}" "$BASE/"; }
expect_success "front speaks TLS 1.2" tls12
expect_success "front speaks TLS 1.3" tls13

plain() { curl -fsS --max-time 10 "http://$OS_PLAIN_URI/_cluster/health" | grep -q '"status"'; }
expect_success "plain OpenSearch port answers" plain

finish
