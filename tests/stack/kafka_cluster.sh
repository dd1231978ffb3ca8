#!/usr/bin/env bash
# A Kafka cluster and a ZooKeeper ensemble (STACK_KAFKA_BROKERS and
# STACK_ZK_NODES of 3 or more): every broker and member listed in the
# environment; writes acknowledged by all in-sync replicas (acks=all over the
# SSL listeners) survive the leader's kill -9, the broker comes back in sync;
# the ensemble answers with a member killed (its leader), and the member
# rejoins.
. "$(dirname "$0")/lib.sh"

IFS=, read -r -a SSL <<<"$KAFKA_URI"
IFS=, read -r -a PLAIN <<<"$KAFKA_PLAIN_URI"
IFS=, read -r -a ZK_TLS <<<"$ZK_URI"
IFS=, read -r -a ZK_PLAIN <<<"$ZK_PLAIN_URI"
KCAT_SSL=(-X security.protocol=ssl -X ssl.ca.location="$STACK_CA"
          -X ssl.certificate.location="$STACK_CLIENT_CERT" -X ssl.key.location="$STACK_CLIENT_KEY")

same() { [ "$1" = "$2" ] || { echo "expected '$2', got '$1'"; return 1; }; }
has() { grep -q -- "$2" <<<"$1" || { echo "expected $2 in: $1"; return 1; }; }
# polls CMD until it succeeds, up to 120 s (servers settle at their own pace)
eventually() { local n; for n in $(seq 1 240); do "$@" >/dev/null 2>&1 && return 0; sleep 0.5; done; "$@"; }

expect_success "KAFKA_BROKERS ($KAFKA_BROKERS) is 3 or more" test "${KAFKA_BROKERS:-1}" -ge 3
expect_success "ZK_NODES ($ZK_NODES) is 3 or more" test "${ZK_NODES:-1}" -ge 3
expect_success "KAFKA_URI lists every broker" same "${#SSL[@]}" "$KAFKA_BROKERS"
expect_success "KAFKA_PLAIN_URI lists every broker" same "${#PLAIN[@]}" "$KAFKA_BROKERS"
expect_success "ZK_URI lists every member" same "${#ZK_TLS[@]}" "$ZK_NODES"
expect_success "ZK_PLAIN_URI lists every member" same "${#ZK_PLAIN[@]}" "$ZK_NODES"
[ "$failures" -eq 0 ] || { finish; exit 1; }

# --- Kafka -------------------------------------------------------------------

for b in "${SSL[@]}"; do
  md="$(timeout 30 kcat -L -b "$b" -t "$KAFKA_TOPIC" -m 10 "${KCAT_SSL[@]}" 2>&1 || true)"
  expect_success "broker $b answers over SSL, knows $KAFKA_BROKERS brokers" has "$md" " $KAFKA_BROKERS brokers:"
done
leaders="$("$STACK_SCRIPT" leaders)"
expect_success "$KAFKA_TOPIC has three replicas, all in sync" \
  grep -Eq "^$KAFKA_TOPIC partition 0 leader [0-9] replicas [0-9],[0-9],[0-9] isr [0-9],[0-9],[0-9]$" <<<"$leaders"

# A topic of its own, made as the stack makes its topics (InsightsEvents
# stays for the service's tests).
TOPIC="$(unique smoke-cluster)"
"$STACK_SCRIPT" topic "$TOPIC" 3 >/dev/null
# Nothing while the brokers do not list the new topic yet (no failure: the
# script runs under set -e).
leaders_of() { STACK_DEAD_LETTER_TOPIC="$TOPIC" "$STACK_SCRIPT" leaders | grep "^$TOPIC partition" || true; }
leader_of_0() { leaders_of | awk '$3 == 0 { print $5 }'; }
three_replicas() { same "$(leaders_of | grep -Ec 'replicas [0-9],[0-9],[0-9] ')" 3; }
expect_success "every partition of a new topic has three replicas" eventually three_replicas

produce() { # token count -> acks=all, all brokers' SSL listeners, partition 0
  seq 1 "$2" | sed "s/^/$1-/" | timeout 60 kcat -P -b "$KAFKA_URI" -t "$TOPIC" -p 0 -k "$1" \
    -X acks=all -X message.timeout.ms=30000 "${KCAT_SSL[@]}"
}
token="$(unique acks)"
expect_success "100 messages produced with acks=all" produce "$token-a" 100

lead="$(leader_of_0)"
expect_success "partition 0 has a leader ($lead)" test -n "$lead"
"$STACK_SCRIPT" kill-broker "$lead"
out="$("$STACK_SCRIPT" brokers)"
expect_success "broker $lead shows as killed" grep -Eq "^$lead [a-z0-9-]+ killed " <<<"$out"
env_ok() { "$STACK_SCRIPT" env >/dev/null; }
expect_success "the stack stays up for env with a broker killed" env_ok
moved() { local now; now="$(leader_of_0)"; [ -n "$now" ] && [ "$now" != "$lead" ] && [ "$now" != -1 ]; }
expect_success "partition 0 gets another leader" eventually moved
expect_success "100 more produced with acks=all, broker $lead down" produce "$token-b" 100

got="$(timeout 60 kcat -C -b "$KAFKA_URI" -t "$TOPIC" -p 0 -o beginning -e -q -f '%s\n' "${KCAT_SSL[@]}" 2>&1 || true)"
expect_success "all 200 consumed back with broker $lead down" \
  same "$(grep -Ec "^$token-[ab]-[0-9]+$" <<<"$got")" 200
expect_success "the first batch is complete and in order" \
  same "$(grep "^$token-a-" <<<"$got" | sed 's/.*-//' | tr '\n' ' ')" "$(seq 1 100 | tr '\n' ' ')"

expect_success "start-broker $lead returns once it is back in sync" "$STACK_SCRIPT" start-broker "$lead"
out="$("$STACK_SCRIPT" brokers)"
expect_success "broker $lead shows as running" grep -Eq "^$lead [a-z0-9-]+ running " <<<"$out"
in_sync() { [ "$(leaders_of | grep -Ec 'replicas ([0-9]),([0-9]),([0-9]) isr [0-9],[0-9],[0-9]$')" -eq 3 ]; }
expect_success "broker $lead catches up on the new topic" eventually in_sync

"$STACK_SCRIPT" pause-broker 2
expect_success "pause-broker shows as paused" grep -Eq '^2 kafka-2 paused ' <<<"$("$STACK_SCRIPT" brokers)"
"$STACK_SCRIPT" resume-broker 2
expect_success "resume-broker shows as running" grep -Eq '^2 kafka-2 running ' <<<"$("$STACK_SCRIPT" brokers)"

# --- ZooKeeper ---------------------------------------------------------------

members() { "$STACK_SCRIPT" zk-members; }
zk_leader() { members | awk '$4 == "leader" { print $1 }'; }
one_leader() { [ "$(members | awk '$4 == "leader"' | wc -l)" -eq 1 ]; }
expect_success "the ensemble has one leader" one_leader
zl="$(zk_leader)"
node="/$(unique smoke-zk)"
"$STACK_SCRIPT" zk create "$node" before >/dev/null 2>&1
"$STACK_SCRIPT" kill-zk "$zl"
expect_success "member $zl shows as killed" grep -Eq "^$zl [a-z0-9-]+ killed " <<<"$(members)"
expect_success "the others elect a leader" eventually one_leader
zk_get() { "$STACK_SCRIPT" zk get "$node" 2>/dev/null | grep -qx "$1"; }
expect_success "the ensemble answers without member $zl: data kept" eventually zk_get before
expect_success "and takes writes" eventually "$STACK_SCRIPT" zk set "$node" after
expect_success "start-zk $zl returns once it is in the ensemble" "$STACK_SCRIPT" start-zk "$zl"
expect_success "member $zl leads or follows" \
  grep -Eq "^$zl [a-z0-9-]+ running (leader|follower) " <<<"$(members)"
expect_success "member $zl answers over TLS" eventually bash -c \
  "printf ruok | timeout 10 openssl s_client -quiet -connect 127.0.0.1:${ZK_TLS[$((zl - 1))]##*:} \
     -CAfile '$STACK_CA' -cert '$STACK_CLIENT_CERT' -key '$STACK_CLIENT_KEY' 2>/dev/null | grep -q imok"
expect_success "the write made without it is there" zk_get after
"$STACK_SCRIPT" zk delete "$node" >/dev/null 2>&1 || true

finish
