#!/bin/sh
# The runner image's health check: GET /healthz on the runner's metrics
# endpoint (metrics_listen, from METRICS_LISTEN or the settings file), which
# answers 200 while the runner reaches its job server. Without an endpoint
# there is nothing to ask: healthy.
set -eu

listen=${METRICS_LISTEN:-}
if [ -z "$listen" ]; then
  listen=$(sed -n "s/^metrics_listen:[[:space:]]*['\"]\{0,1\}\([^'\"[:space:]]*\).*/\1/p" \
    "$HOME/.brindle/config.yaml" 2>/dev/null | head -n 1)
fi
[ -n "$listen" ] || exit 0

# The address to connect to: an unspecified host is this host.
port=${listen##*:}
host=${listen%:*}
case $host in
  "" | 0.0.0.0) host=127.0.0.1 ;;
  "[::]") host="[::1]" ;;
esac
exec curl --fail --silent --show-error --max-time 4 --noproxy '*' "http://$host:$port/healthz"
