#!/usr/bin/env python3
"""A TCP relay on loopback that holds every byte for a while in each direction.

usage: delay_relay.py TARGET_PORT DELAY_MS

Listens on a free port of 127.0.0.1, prints it on one line, and forwards each connection to
127.0.0.1:TARGET_PORT, delivering what either side sends DELAY_MS milliseconds after it arrived,
in order: a link with a round trip of twice DELAY_MS and the bandwidth of loopback. Runs until
killed.
"""
import asyncio
import sys
import time

CHUNK = 256 * 1024


async def pipe(reader, writer, delay):
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        writer.close()

    sender = asyncio.ensure_future(deliver())
    try:
        while True:
            data = await reader.read(CHUNK)
            if not data:
                break
            queue.put_nowait((time.monotonic() + delay, data))
    except (ConnectionError, OSError):
        pass
    queue.put_nowait((0, None))
    try:
        await sender
    except (ConnectionError, OSError):
        pass


async def serve(target, delay):
    async def handle(client_r, client_w):
        try:
            server_r, server_w = await asyncio.open_connection("127.0.0.1", target)
        except OSError:
            client_w.close()
            return
        await asyncio.gather(pipe(client_r, server_w, delay), pipe(server_r, client_w, delay))

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


def main():
    target, delay_ms = int(sys.argv[1]), float(sys.argv[2])
    asyncio.run(serve(target, delay_ms / 1000.0))


if __name__ == "__main__":
    main()
