#!/usr/bin/env bash
# Benchmark: TAVRIN against postfix's smtp-sink (discarding, and appending
# with -D) on loopback, loaded by smtp-source and by a reusing client of its
# own, in interleaved rounds. Prints medians of messages per second, server
# CPU per message, their ratios to the sink within each round (median and
# range), peak resident memory, MB/s of large messages against a plain
# append, the memory of 10,000 held clients and a fresh client's time with
# and without them. Never fails on speed.
#
#   bench/run.sh            the full matrix, five rounds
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
