#!/usr/bin/env bash
# A search cluster (STACK_OS_NODES > 1): every front listed in OS_URI answers
# over mutual TLS and is served by its own node (front i by stack-node-i), the
# nodes form one cluster, and a front refuses a client without a certificate.
. "$(dirname "$0")/lib.sh"

TLS=(--cacert "$STACK_CA" --cert "$STACK_CLIENT_CERT" --key "$STACK_CLIENT_KEY")
IFS=, read -r -a FRONTS <<<"$OS_URI"
IFS=, read -r -a PLAINS <<<"$OS_PLAIN_URIS"

has() { grep -q -- "$2" <<<"$1" || { echo "expected $2 in: $1"; return 1; }; }
same() { [ "$1" = "$2" ] || { echo "expected '$2', got '$1'"; return 1; }; }

expect_success "OS_NODES ($OS_NODES) is more than one" test "${OS_NODES:-1}" -gt 1
expect_success "OS_URI lists one front per node" same "${#FRONTS[@]}" "$OS_NODES"
expect_success "OS_PLAIN_URIS lists one port per node" same "${#PLAINS[@]}" "$OS_NODES"

for i in $(seq 1 "${#FRONTS[@]}"); do
  front="${FRONTS[$((i - 1))]}"
  # the node that answers a request sent to this front: _nodes/_local names it
  out="$(curl -sS --max-time 20 "${TLS[@]}" "https://$front/_nodes/_local/none?filter_path=nodes.*.name")" || true
  expect_success "front $front is served by stack-node-$i" has "$out" "\"name\":\"stack-node-$i\""
  out="$(curl -sS --max-time 20 "${TLS[@]}" "https://$front/_cluster/health")" || true
  expect_success "front $front sees a cluster of $OS_NODES nodes" has "$out" "\"number_of_nodes\":$OS_NODES,"
  expect_failure "front $front refuses a client without a certificate" \
    curl -sS --max-time 20 --fail --cacert "$STACK_CA" -o /dev/null "https://$front/"
done

finish
