"""The baseline of echo_cpu_bench and, on uvloop, a peer of tcp_echo_bench:
an echo server on Python's asyncio, doing what examples/echo_server.lua does
(write back every byte read).
    python3 bench/echo_asyncio_server.py [--uvloop] [PORT] [CLIENTS]
Prints "echo server on port N" once it listens; with CLIENTS it ends after
that many clients have come and gone. Written on asyncio's protocol
interface, its fastest form, as http_asyncio_server.py is; with --uvloop it
runs on uvloop's event loop (asyncio_run.py). It listens with the backlog
of the C++ epoll server it is set beside (4096), so that clients connecting
at once are not dropped by a short queue (asyncio's default is 100)."""
import asyncio
import os
import sys

import asyncio_run


async def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    limit = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    served = 0

    class Echo(asyncio.Protocol):
        def connection_made(self, transport):
            self.transport = transport

        def data_received(self, data):
            self.transport.write(data)

        def connection_lost(self, exc):
            nonlocal served
            served += 1
            if limit and served >= limit and not done.done():
                done.set_result(None)

    server = await loop.create_server(Echo, "127.0.0.1", port, backlog=4096)
    print("echo server on port", server.sockets[0].getsockname()[1], flush=True)
    if not limit:
        await server.serve_forever()
    await done
    os._exit(0)


asyncio_run.run(main)
