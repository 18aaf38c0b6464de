"""Holds N idle TCP connections open to a server until killed.

Connections come from 127.0.0.2 and up (at most PER_ADDRESS per source
address), so that the server sees them as peers other than the 127.0.0.1 of
the load generator. A connection the server closes (its header deadline) is
opened again at once. Prints "ready N" on standard output once N are open.
  python3 idle_connections.py PORT N [PER_ADDRESS]
"""
import asyncio
import sys


async def hold(port, source, opened):
    first = True
    while True:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
        except OSError:
            await asyncio.sleep(0.05)
            continue
        if first:
            first = False
            opened.release()
        try:
            await reader.read(1)  # returns when the server closes the connection
        except OSError:
            pass
        writer.close()


async def main():
    port = int(sys.argv[1])
    count = int(sys.argv[2])
    per_address = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    opened = asyncio.Semaphore(0)
    tasks = []
    for i in range(count):
        host = 2 + i // per_address
        source = f"127.0.{host // 256}.{host % 256}"
        tasks.append(asyncio.create_task(hold(port, source, opened)))
    for _ in range(count):
        await opened.acquire()
    print(f"ready {count}", flush=True)
    await asyncio.gather(*tasks)


asyncio.run(main())
