#!/usr/bin/env bash
# Starts the camera web server stand-in (nginx) in the foreground.
#   dev/camera-web/start.sh <data-dir> <port> <api-port> [html-dir]
# Serves <html-dir> (default: the package's packaging/html) at
# http://127.0.0.1:<port>/local/quillbox/ and forwards /local/quillbox/api to
# quillbox on <api-port>, behind HTTP basic authentication. Each start makes a
# new random password for the user "dev" and keeps it, owner-only, in
# <data-dir>/camera-web/password (its hash in htpasswd beside it). Config and
# logs go under <data-dir>/camera-web. Stop it with SIGTERM or SIGQUIT.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: start.sh <data-dir> <port> <api-port> [html-dir]"
data=${1:?$usage}
port=${2:?$usage}
api_port=${3:?$usage}
html=$(cd "${4:-$here/../../packaging/html}" && pwd)
dir=$(mkdir -p "$data/camera-web/tmp" && cd "$data/camera-web" && pwd)

(
  umask 077
  # 18 random bytes: 24 characters without padding.
  openssl rand -base64 18 | tr -d '\n' >"$dir/password"
  printf 'dev:%s\n' "$(openssl passwd -5 -stdin <"$dir/password")" >"$dir/htpasswd"
)
sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$port|g" -e "s|@HTML@|$html|g" -e "s|@API_PORT@|$api_port|g" \
  "$here/nginx.conf.in" >"$dir/nginx.conf"
echo "camera-web: http://127.0.0.1:$port/local/quillbox/ user=dev password_file=$dir/password"
exec nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf"
