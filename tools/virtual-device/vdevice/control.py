"""Line-based JSON control socket: one request object per line, one answer object per line."""

import asyncio
import json


async def _serve_client(hub, reader, writer):
    try:
        while True:
            line = await reader.readline()
            if not line:
                break
            try:
                request = json.loads(line)
            except ValueError as error:
                answer = {"ok": False, "error": "bad JSON: %s" % error}
            else:
                answer = hub.command(request)
            writer.write((json.dumps(answer, sort_keys=True) + "\n").encode("utf-8"))
            await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def start(hub, host=None, port=None, unix_path=None):
    servers = []

    async def client(reader, writer):
        await _serve_client(hub, reader, writer)

    if unix_path:
        server = await asyncio.start_unix_server(client, path=unix_path, limit=1 << 20)
        servers.append(server)
        hub.emit({"event": "control", "unix": unix_path})
    if port is not None:
        server = await asyncio.start_server(client, host=host or "127.0.0.1", port=port, limit=1 << 20)
        servers.append(server)
        hub.emit({"event": "control", "host": host or "127.0.0.1",
                  "port": server.sockets[0].getsockname()[1]})
    return servers
