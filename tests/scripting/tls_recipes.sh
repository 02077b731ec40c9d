#!/bin/sh
# tls_recipes.sh TAVREL_HOST EXAMPLES_DIR https|echo
# Makes a throwaway CA and a certificate for localhost and 127.0.0.1 with the
# openssl command, then runs a TLS recipe against local servers only:
#   https  examples/recipe_https_get.lua against Python's http.server over ssl
#   echo   examples/recipe_secure_echo.lua, server and client in one script
host=$1 examples=$2 mode=$3
dir=$(mktemp -d /tmp/tavrel-recipe.XXXXXX)
server=
trap 'rm -rf "$dir"; [ -n "$server" ] && kill "$server" 2>/dev/null' EXIT
cd "$dir" || exit 1
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
  -subj "/CN=recipe CA" -days 2 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign \
  >/dev/null 2>&1 || { echo "tls_recipes.sh: openssl could not make the CA" >&2; exit 1; }
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem -out request.pem \
  -subj "/CN=localhost" >/dev/null 2>&1 || exit 1
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >leaf.ext
openssl x509 -req -in request.pem -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem -days 2 \
  -extfile leaf.ext >/dev/null 2>&1 || exit 1

if [ "$mode" = echo ]; then
  out=$("$host" run "$examples/recipe_secure_echo.lua" "$dir/cert.pem" "$dir/key.pem" "$dir/ca.pem") || {
    echo "$out" >&2; exit 1; }
  echo "$out"
  echo "$out" | grep -q '^echoed 27000 bytes over TLSv1.3$' && echo "$out" | grep -q 'the server saw the client close'
  exit $?
fi

# Python's http.server over ssl, on a port it picks and prints; it ends its
# responses without close_notify, as many servers do.
command -v python3 >/dev/null 2>&1 || { echo "tls_recipes.sh: no python3" >&2; exit 77; }
mkdir site
printf 'hello over https\n' >site/index.html
python3 -c '
import http.server, ssl, sys, functools
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain("cert.pem", "key.pem")
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory="site")
httpd = http.server.HTTPServer(("127.0.0.1", 0), handler)
httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
print(httpd.server_address[1], flush=True)
httpd.timeout = 30
httpd.handle_request()
' >port.txt 2>server.log &
server=$!
port=
for i in $(seq 1 100); do
  port=$(head -n 1 port.txt)
  [ -n "$port" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { echo "tls_recipes.sh: the HTTPS server did not start" >&2; cat server.log >&2; exit 1; }
out=$("$host" run "$examples/recipe_https_get.lua" 127.0.0.1 "$port" "$dir/ca.pem") || { echo "$out" >&2; exit 1; }
echo "$out"
echo "$out" | grep -q '^status 200 over TLSv1.3, 17 bytes of body, ended' && echo "$out" | grep -q '^hello over https$'
