token = "t"
service "web" {
  port = 80
}
list = [1, "a"]
s = <<EOF
x
EOF
