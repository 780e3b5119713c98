#!/bin/sh
# The runner image's entrypoint: registers the runner on its first start when
# the environment gives the job server and a registration token, then runs
#   brindle ARGS...        (start-runner by default)
# as the container's main process (tini forwards signals to it).
#   BRINDLE_SERVER_URL          the job server's URL
#   BRINDLE_REGISTRATION_TOKEN  the token to register with
# The runner counts as registered when its settings file (--config, or
# ~/.brindle/config.yaml) holds a runner ID, or RUNNERID is set. Neither
# variable reaches the runner or its jobs.
set -eu

url=${BRINDLE_SERVER_URL:-}
token=${BRINDLE_REGISTRATION_TOKEN:-}
unset BRINDLE_SERVER_URL BRINDLE_REGISTRATION_TOKEN

config=$HOME/.brindle/config.yaml
config_args=""
next_is_config=""
for arg in "$@"; do
  if [ -n "$next_is_config" ]; then
    config=$arg config_args=$arg next_is_config=""
    continue
  fi
  case $arg in
    --config) next_is_config=1 ;;
    --config=*) config=${arg#--config=} config_args=$config ;;
  esac
done

if [ "${1:-}" = start-runner ] && [ -n "$url" ] && [ -n "$token" ] &&
  [ -z "${RUNNERID:-}" ] && ! grep -qs '^runnerid:' "$config"; then
  # A failed registration ends the container: its orchestrator shows why and
  # starts it again.
  if [ -n "$config_args" ]; then
    brindle --config "$config_args" register --server-url "$url" --token "$token"
  else
    brindle register --server-url "$url" --token "$token"
  fi
fi
exec brindle "$@"
