"""A minimal client of the service's live channel (WebSocket on /ws) for the bench scripts.

  channel = LiveChannel(host, port)          # raises ConnectionError when the upgrade is refused
  channel.send({"type": "config:full", "payload": {...}})
  message = channel.receive(timeout=5)       # one text message as a str; None once closed;
                                             # TimeoutError when none arrives in time
  channel.close()

Frames from the client are masked, as the protocol requires; fragmented messages are joined.
"""
import base64
import json
import os
import socket
import struct


def parse_frame(data):
    """One unmasked frame from the server: (fin, opcode, payload, bytes used), or None."""
    if len(data) < 2:
        return None
    fin = data[0] & 0x80 != 0
    opcode = data[0] & 0x0F
    length = data[1] & 0x7F
    at = 2
    if length == 126:
        if len(data) < 4:
            return None
        length = int.from_bytes(data[2:4], "big")
        at = 4
    elif length == 127:
        if len(data) < 10:
            return None
        length = int.from_bytes(data[2:10], "big")
        at = 10
    if len(data) < at + length:
        return None
    return fin, opcode, data[at:at + length], at + length


def masked_frame(opcode, payload):
    mask = os.urandom(4)
    length = len(payload)
    if length < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
    elif length < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class LiveChannel:
    def __init__(self, host, port, timeout=30):
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.sendall((f"GET /ws HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed during the upgrade")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        status = head.split(b"\r\n", 1)[0]
        if b" 101 " not in status:
            self.sock.close()
            raise ConnectionError(f"upgrade refused: {status.decode(errors='replace')}")
        self.message = b""

    def send(self, message):
        text = message if isinstance(message, str) else json.dumps(message)
        self.sock.sendall(masked_frame(1, text.encode()))

    def receive(self, timeout=None):
        """The next whole text message, or None once the channel is closed; raises TimeoutError
        when `timeout` seconds pass without one."""
        self.sock.settimeout(timeout)
        while True:
            frame = parse_frame(self.buffer)
            if frame is not None:
                fin, opcode, payload, used = frame
                self.buffer = self.buffer[used:]
                if opcode in (0, 1, 2):
                    self.message += payload
                    if fin:
                        whole, self.message = self.message, b""
                        return whole.decode(errors="replace")
                elif opcode == 8:
                    return None
                elif opcode == 9:
                    self.sock.sendall(masked_frame(10, payload))
                continue
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout as timeout_error:
                raise TimeoutError from timeout_error
            except OSError:
                return None
            if not chunk:
                return None
            self.buffer += chunk

    def close(self):
        try:
            self.sock.sendall(masked_frame(8, b"\x03\xe8"))
        except OSError:
            pass
        self.sock.close()
