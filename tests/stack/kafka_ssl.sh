#!/usr/bin/env bash
# Kafka SSL listener: produce and consume with the client certificate; refused
# without one and with a certificate from another CA. Uses its own topic so
# nothing lands in the service's topic.
. "$(dirname "$0")/lib.sh"

SSL=(-X security.protocol=ssl -X "ssl.ca.location=$STACK_CA")
CLIENT=(-X "ssl.certificate.location=$STACK_CLIENT_CERT" -X "ssl.key.location=$STACK_CLIENT_KEY")
TOPIC_SMOKE=stack-smoke

"$STACK_SCRIPT" topic "$TOPIC_SMOKE" 1 >/dev/null

metadata() { timeout 30 kcat -L -b "$KAFKA_URI" -m "${MD_TIMEOUT:-10}" "$@" 2>&1; }

md="$(metadata "${SSL[@]}" "${CLIENT[@]}" -t "$KAFKA_TOPIC")" || true
if grep -q "topic \"$KAFKA_TOPIC\" with 1 partitions" <<<"$md"; then
  ok "$KAFKA_TOPIC exists with one partition (SSL metadata)"
else
  bad "$KAFKA_TOPIC metadata over SSL: $md"
fi

token="$(unique smoke)"
payload="{\"smoke\":\"$token\"}"
produce() { printf '%s\n' "$payload" | timeout 30 kcat -P -b "$KAFKA_URI" -t "$TOPIC_SMOKE" -k "$token" "$@"; }
expect_success "produce over SSL with the client certificate" produce "${SSL[@]}" "${CLIENT[@]}"

consumed="$(timeout 30 kcat -C -b "$KAFKA_URI" -t "$TOPIC_SMOKE" -o beginning -e -f '%k %s\n' \
  "${SSL[@]}" "${CLIENT[@]}" 2>/dev/null || true)"
if grep -qxF "$token $payload" <<<"$consumed"; then
  ok "consume over SSL returns the produced message"
else
  bad "consumed messages lack $token: $consumed"
fi

refused() { # kcat metadata request must fail with an SSL alert
  local out
  if out="$(MD_TIMEOUT=4 metadata "$@")"; then echo "$out"; return 1; fi
  grep -qiE 'ssl|alert|handshake|certificate' <<<"$out" || { echo "$out"; return 1; }
}
expect_success "SSL listener refuses a client without certificate" refused "${SSL[@]}"
expect_success "SSL listener refuses a certificate of another CA" refused "${SSL[@]}" \
  -X "ssl.certificate.location=$STACK_OTHER_CA_CLIENT_CERT" -X "ssl.key.location=$STACK_OTHER_CA_CLIENT_KEY"
expect_success "SSL listener refuses an expired client certificate" refused "${SSL[@]}" \
  -X "ssl.certificate.location=$STACK_EXPIRED_CLIENT_CERT" -X "ssl.key.location=$STACK_EXPIRED_CLIENT_KEY"

plain="$(timeout 30 kcat -L -b "$KAFKA_PLAIN_URI" -m 10 -t "$KAFKA_TOPIC" 2>&1 || true)"
if grep -q "topic \"$KAFKA_TOPIC\" with 1 partitions" <<<"$plain"; then
  ok "PLAINTEXT listener answers"
else
  bad "PLAINTEXT listener: $plain"
fi

finish
