#!/usr/bin/env bash
# Benchmark: TAVRIN against postfix's smtp-sink on loopback, both loaded by
# smtp-source, in interleaved rounds. Prints medians of messages per second,
# server CPU per message, their ratios to the sink, peak resident memory,
# MB/s of large messages against a plain append, and the memory of 10,000
# held clients. Never fails on speed.
#
#   bench/run.sh            the full matrix, three rounds (about six minutes)
#   bench/run.sh --smoke    a few seconds, for CI: fails only when the
#                           harness itself did not work
#   bench/run.sh --help     all options (--cases, --rounds, --folder, ...)
#
# The server binary is $TAVRIN_BINARY, else build/tavrin after the README's
# build. Installs postfix's test tools when they are missing, without
# configuring or starting a mail daemon.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

find_tool() {
  command -v "$1" 2>/dev/null || { [ -x "/usr/sbin/$1" ] && echo "/usr/sbin/$1"; } || true
}

if [ -z "$(find_tool smtp-source)" ] || [ -z "$(find_tool smtp-sink)" ]; then
  echo "Installing postfix's test tools (smtp-source, smtp-sink); no mail daemon is configured." >&2
  echo "postfix postfix/main_mailer_type select No configuration" | as_root debconf-set-selections
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends postfix >/dev/null
fi

export SMTP_SOURCE="$(find_tool smtp-source)"
export SMTP_SINK="$(find_tool smtp-sink)"
exec python3 "$here/smtp_bench.py" "$@"
