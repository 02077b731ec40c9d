# The baseline of tls_session_bench: Python's ssl module over memory BIOs,
# the same work as the plugin's sessions in memory. Prints one figure.
#   tls_session_python.py handshakes|bulk CERT KEY CA COUNT
import ssl
import sys
import time

mode, cert, key, ca, count = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
server_ctx.load_cert_chain(cert, key)
server_ctx.num_tickets = 0
client_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
client_ctx.load_verify_locations(ca)


def pair():
    ci, co, si, so = ssl.MemoryBIO(), ssl.MemoryBIO(), ssl.MemoryBIO(), ssl.MemoryBIO()
    c = client_ctx.wrap_bio(ci, co, server_hostname="localhost")
    s = server_ctx.wrap_bio(si, so, server_side=True)
    return c, s, ci, co, si, so


def step(obj):
    try:
        obj.do_handshake()
        return True
    except ssl.SSLWantReadError:
        return False


def handshake(c, s, ci, co, si, so):
    client_done = server_done = False
    while not (client_done and server_done):
        if not client_done:
            client_done = step(c)
        si.write(co.read())
        if not server_done:
            server_done = step(s)
        ci.write(so.read())


if mode == "handshakes":
    start = time.perf_counter()
    for _ in range(count):
        handshake(*pair())
    print(count / (time.perf_counter() - start))
else:
    c, s, ci, co, si, so = pair()
    handshake(c, s, ci, co, si, so)
    chunk = b"b" * 65536
    start = time.perf_counter()
    received = 0
    for _ in range(count):
        c.write(chunk)
        si.write(co.read())
        while True:
            try:
                received += len(s.read(1 << 20))
            except ssl.SSLWantReadError:
                break
    elapsed = time.perf_counter() - start
    assert received == count * 65536
    print(received / (1 << 20) / elapsed)
