"""The HTTP benchmark's second baseline: Python's asyncio doing what
http_server.lua does (answer each request with 1 KiB, then close).
    python3 bench/http_asyncio_server.py [--uvloop] [PORT] [REQUESTS]
Prints "port N" once it listens; with REQUESTS it ends after that many.
Written on asyncio's protocol interface, its fastest form (the stream
interface served about a fifth fewer requests here). With --uvloop it runs
on uvloop's event loop (asyncio_run.py)."""
import asyncio
import os
import sys

import asyncio_run

RESPONSE = (b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1024\r\n\r\n"
            + b"x" * 1024)


async def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    limit = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    served = 0

    class Answer(asyncio.Protocol):
        def connection_made(self, transport):
            self.transport = transport
            self.request = b""
            self.answered = False

        def data_received(self, data):
            nonlocal served
            if self.answered:
                return
            self.request += data
            if b"\r\n\r\n" not in self.request:
                return
            self.answered = True
            self.transport.write(RESPONSE)
            self.transport.close()  # once the answer is written
            served += 1
            if limit and served >= limit and not done.done():
                done.set_result(None)

    server = await loop.create_server(Answer, "127.0.0.1", port, backlog=512)
    print("port", server.sockets[0].getsockname()[1], flush=True)
    if not limit:
        await server.serve_forever()
    await done
    # Connections the load generator opened beyond its count end with us.
    os._exit(0)


asyncio_run.run(main)
