"""The HTTP benchmark's second baseline: Python's asyncio doing what
http_server.lua does (answer each request with 1 KiB, then close).
    python3 bench/http_asyncio_server.py [PORT] [REQUESTS]
Prints "port N" once it listens; with REQUESTS it ends after that many."""
import asyncio
import os
import sys

RESPONSE = (b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1024\r\n\r\n"
            + b"x" * 1024)


async def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    limit = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    served = 0
    done = asyncio.get_running_loop().create_future()

    async def handle(reader, writer):
        nonlocal served
        try:
            await reader.readuntil(b"\r\n\r\n")
            writer.write(RESPONSE)
            await writer.drain()
            served += 1
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            pass
        finally:
            writer.close()
        if limit and served >= limit and not done.done():
            done.set_result(None)

    server = await asyncio.start_server(handle, "127.0.0.1", port, backlog=512)
    print("port", server.sockets[0].getsockname()[1], flush=True)
    if not limit:
        await server.serve_forever()
    await done
    # Connections the load generator opened beyond its count end with us.
    os._exit(0)


asyncio.run(main())
