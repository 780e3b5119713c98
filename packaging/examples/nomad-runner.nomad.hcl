# Long-lived brindle runners on Nomad (docker driver), from the image that
# packaging/container/build-image.sh builds. Each allocation registers itself
# with the job server on its first start; the registration comes from the
# Nomad variable nomad/jobs/brindle-runner (server_url, registration_token).
job "brindle-runner" {
  type = "service"

  group "runners" {
    count = 3

    network {
      port "metrics" {
        to = 9252
      }
    }

    task "runner" {
      driver = "docker"

      # SIGTERM, then SHUTDOWN_TIMEOUT seconds for running jobs and the last
      # flush of their logs before the kill. The client's max_kill_timeout
      # (30s by default) caps kill_timeout.
      kill_signal  = "SIGTERM"
      kill_timeout = "30s"

      config {
        image = "brindle:latest"
        ports = ["metrics"]
      }

      env {
        SHUTDOWN_TIMEOUT = "20"
        METRICS_LISTEN   = ":9252"
        CONSOLE_FORMAT   = "json"
      }

      template {
        destination = "secrets/registration.env"
        env         = true
        data        = <<EOT
{{ with nomadVar "nomad/jobs/brindle-runner" }}
BRINDLE_SERVER_URL={{ .server_url }}
BRINDLE_REGISTRATION_TOKEN={{ .registration_token }}
{{ end }}
EOT
      }

      service {
        provider = "nomad"
        name     = "brindle-runner"
        port     = "metrics"

        check {
          type     = "http"
          path     = "/healthz"
          interval = "30s"
          timeout  = "5s"

          check_restart {
            limit = 3
            grace = "60s"
          }
        }
      }

      resources {
        cpu    = 1000
        memory = 1024
      }
    }
  }
}
