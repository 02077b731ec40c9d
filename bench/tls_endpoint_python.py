# The baseline of tls_endpoint_bench: Python's ssl module over loopback, a
# client and a server thread in one process, the same work as the plugin's
# pair of SecureTCPEndpoints. Prints one figure.
#   tls_endpoint_python.py handshakes|bulk CERT KEY CA COUNT
import socket
import ssl
import sys
import threading
import time

mode, cert, key, ca, count = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
server_ctx.load_cert_chain(cert, key)
server_ctx.num_tickets = 0  # as the plugin's server: no resumption
client_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
client_ctx.load_verify_locations(ca)
CHUNK = 65536

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(64)
port = listener.getsockname()[1]


def serve_handshakes():
    for _ in range(count):
        conn, _ = listener.accept()
        with server_ctx.wrap_socket(conn, server_side=True) as tls:
            try:
                tls.recv(1)  # the client's close
            except (ssl.SSLError, OSError):
                pass


def serve_bulk(total, done):
    conn, _ = listener.accept()
    with server_ctx.wrap_socket(conn, server_side=True) as tls:
        received = 0
        while received < total:
            data = tls.recv(CHUNK * 4)
            if not data:
                break
            received += len(data)
        done.append(received)


if mode == "handshakes":
    server = threading.Thread(target=serve_handshakes)
    server.start()
    start = time.perf_counter()
    for _ in range(count):
        with socket.create_connection(("127.0.0.1", port)) as s:
            with client_ctx.wrap_socket(s, server_hostname="localhost") as tls:
                tls.do_handshake()
    server.join()
    print(count / (time.perf_counter() - start))
else:
    total = count * CHUNK
    done = []
    server = threading.Thread(target=serve_bulk, args=(total, done))
    server.start()
    chunk = b"b" * CHUNK
    with socket.create_connection(("127.0.0.1", port)) as s:
        with client_ctx.wrap_socket(s, server_hostname="localhost") as tls:
            start = time.perf_counter()
            for _ in range(count):
                tls.sendall(chunk)
            server.join()
            elapsed = time.perf_counter() - start
    assert done == [total]
    print(total / (1 << 20) / elapsed)
