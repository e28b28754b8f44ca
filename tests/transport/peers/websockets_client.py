"""Talks to an echoing server with Python's websockets. Argument: the URL."""

import asyncio
import sys

import websockets

# The first byte is the header word of a plain message.
TEXT = b"\0" + b",".join(b"line %d" % (i % 500) for i in range(20000))


async def main(url):
    async with websockets.connect(url) as ws:
        for message in (TEXT, b"\0", TEXT):
            await ws.send(message)
            assert await ws.recv() == message

        async def fragments():
            yield TEXT[:1000]
            await (await ws.ping(b"between"))
            yield TEXT[1000:]

        await ws.send(fragments())
        assert await ws.recv() == TEXT
    print(f"{ws.extensions[0].name}, closed {ws.close_code}")


asyncio.run(main(sys.argv[1]))
