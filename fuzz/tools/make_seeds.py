#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Seeds are small valid inputs: phone messages of every "bzType", IPC items of each
message id, real images, and SDK log calls. Run again after changing a target's input
format; the files are committed.
"""
import base64
import json
import os
import struct
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus")


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def png(width, height, color_type=6, depth=8, interlace=0, palette=None, truncate=None):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[color_type]
    row = bytes([0]) + bytes((x * 37 + c * 11) & 0xFF for x in range(width) for c in range(channels))
    if color_type == 3:
        row = bytes([0]) + bytes(x % 2 for x in range(width))
    raw = row * height
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, interlace))
    if palette:
        out += chunk(b"PLTE", palette)
    out += chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    return out[:truncate] if truncate else out


def bmp(width, height):
    row = bytes((x * 50) & 0xFF for x in range(width * 3))
    row += b"\0" * ((4 - len(row) % 4) % 4)
    pixels = row * height
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + pixels


GIF_1X1 = bytes.fromhex("47494638396101000100800000000000ffffff21f90401000000002c00000000010001000002024401003b")

IMAGES = {
    "png_rgba_4x4": png(4, 4),
    "png_rgb_8x3": png(8, 3, color_type=2),
    "png_gray_5x5": png(5, 5, color_type=0),
    "png_palette_6x2": png(6, 2, color_type=3, palette=b"\x00\x00\x00\xff\x80\x00"),
    "png_interlaced_9x9": png(9, 9, interlace=1),
    "bmp_3x2": bmp(3, 2),
    "gif_1x1": GIF_1X1,
}

KEY = "0|com.example.chat|7|null|10086"


def envelope(payload, package="com.android.systemui"):
    return json.dumps({"packageName": package, "nodeId": "node-1", "deviceName": "Phone-1",
                       "msgType": "NORMAL_MSG", "dataContent": payload if isinstance(payload, str) else json.dumps(payload)},
                      ensure_ascii=False)


def inbound():
    icon = base64.b64encode(IMAGES["png_rgba_4x4"]).decode()
    picture = base64.b64encode(IMAGES["png_rgb_8x3"]).decode().replace("/", "\\/")
    add = {"bzType": "add", "sbnKey": KEY, "applock": False, "channelId": "default", "smallIcon": icon,
           "headerAppname": "Chat", "style": 0, "when": 1700000000000, "contentTitle": "Ann",
           "contentText": "Lunch at noon?"}
    payloads = {
        "add_normal": add,
        "add_picture": dict(add, largeIcon=picture),
        "add_sms": dict(add, actions=[{"title": "Reply", "intent": 3, "isIntentActivity": False, "remoteInputs": None},
                                      {"title": "Mark read", "intent": 4, "isIntentActivity": True}]),
        "add_style1": dict(add, style=1, bigContentTitle="Big", bigText="Long text\nwith lines"),
        "add_style3": dict(add, style=3, bigContentTitle="", texts="Three"),
        "add_cloned": dict(add, isClonedProfice=True),
        "add_only_title": dict(add, contentText=""),
        "add_locked": {"bzType": "add", "sbnKey": KEY, "applock": True},
        "add_alarm": dict(add, sbnKey="0|com.Quarnel.deskclock|1|null|0", channelId="alarm"),
        "add_missed_call": dict(add, channelId="TelecomMissedCalls", contentTitle="Missed call"),
        "add_unicode": dict(add, contentTitle="张三 😀", contentText="你好，世界"),
        "remove": {"bzType": "remove", "sbnKeys": [KEY, "0|other|1"]},
        "remove_pkg": {"bzType": "removePkg", "pkgName": "com.example.chat", "isClone": False},
        "remove_pkg_clone": {"bzType": "removePkg", "pkgName": "com.example.chat", "isClone": True},
        "verify_code": {"bzType": "verifyCode", "verifyCode": "123456"},
        "switch_off": {"bzType": "switchOff"},
        "unknown": {"bzType": "ping"},
    }
    for name, payload in payloads.items():
        write("fuzz_inbound", "envelope_" + name, b"\x00" + envelope(payload).encode())
        write("fuzz_inbound", "payload_" + name, b"\x04" + json.dumps(payload, ensure_ascii=False).encode())
    write("fuzz_inbound", "envelope_nul_counted", b"\x03" + envelope(payloads["add_normal"]).encode())
    write("fuzz_inbound", "envelope_short_length", b"\x01" + envelope(payloads["remove"]).encode())
    write("fuzz_inbound", "other_package", b"\x00" + envelope(payloads["add_normal"], "com.other").encode())


def ipc():
    # handler, length mode, sourceId, messageParam, reserved1, reserved2, payload
    def item(handler, mode, payload, source=0x123):
        return bytes([handler, mode]) + struct.pack("<iiii", source, 0, 0, 0) + payload
    write("fuzz_ipc", "switch_on", item(0, 0, b"1\0"))
    write("fuzz_ipc", "switch_off", item(0, 0, b"0\0"))
    write("fuzz_ipc", "switch_on_no_nul", item(0, 0, b"1"))
    write("fuzz_ipc", "switch_text", item(0, 0, b" +1abc"))
    write("fuzz_ipc", "get_switch", item(1, 0, b""))
    write("fuzz_ipc", "center_shown", item(2, 0, b"\x01"))
    write("fuzz_ipc", "center_hidden", item(2, 0, b"\x00"))
    write("fuzz_ipc", "center_null", item(2, 3, b"\x01"))


def image():
    for name, data in IMAGES.items():
        write("fuzz_image", name, b"\x01" + data)
    write("fuzz_image", "text_escaped", b"\x00" + base64.b64encode(IMAGES["png_rgba_4x4"]).replace(b"/", b"\\/")[:40] + b"\n" +
          base64.b64encode(IMAGES["png_rgba_4x4"])[40:])
    # Regression inputs: a cut PNG, and a PNG header that declares 20000 x 20000 pixels.
    # (regression_png_chunk_claims_2gib, found by the fuzzer, is kept as it was found.)
    write("fuzz_image", "png_truncated", b"\x01" + IMAGES["png_rgba_4x4"][:45])
    write("fuzz_image", "png_20000x20000_header", b"\x01" + png(20000, 20000, truncate=33 + 20))


def sdklog():
    # level, format (bit 7: null tag), tag NUL, a NUL, b NUL, n, m
    def call(level, fmt, tag, a=b"", b=b"", n=0, m=0):
        return bytes([level, fmt]) + tag + b"\0" + a + b"\0" + b + b"\0" + struct.pack("<ii", n, m)
    write("fuzz_sdklog", "info_text", call(1, 0, b"Session", b"connected"))
    write("fuzz_sdklog", "debug_int", call(2, 1, b"Link", b"retry", n=3))
    write("fuzz_sdklog", "warn_two", call(3, 2, b"Socket", b"pc", b"phone", n=-1))
    write("fuzz_sdklog", "error_long", call(4, 3, b"Bus", n=1 << 30, m=7))
    write("fuzz_sdklog", "precision", call(1, 4, b"T", b"abcdef", n=3))
    write("fuzz_sdklog", "width", call(3, 5, b"W", b"x" * 300, n=1, m=500))
    write("fuzz_sdklog", "bad_level", call(5, 0, b"T", b"x"))
    write("fuzz_sdklog", "long_tag", call(1, 0, b"t" * 600, b"x"))
    write("fuzz_sdklog", "null_tag", call(1, 0x80, b"", b"x"))


def reader():
    # mode (bit 0: the text is the dataContent of an envelope), then the text. The
    # target also runs on the fuzz_inbound seeds (scripts/fuzz passes both folders).
    texts = {
        "numbers": rb'{"bzType":"add","style":-0,"when":18446744073709551616,"x":[1e-400,-9223372036854775809,1.5]}',
        "escapes": rb'{"bz\u0054ype":"add","sbnKey":"\ud83d\ude00\u0000\"\/\b\f\n\r\t"}',
        "lone_surrogate": rb'{"bzType":"add","sbnKey":"\ude00"}',
        "duplicates": rb'{"bzType":"add","bzType":"remove","sbnKeys":["a",1,[2]],"sbnKeys":["b"]}',
        "actions": rb'{"bzType":"add","actions":[{"title":"A","title":"B","intent":-1,"remoteInputs":[]},7]}',
        "utf8": '{"bzType":"add","contentTitle":"\u00e9\u4e2d\U0001f600"}'.encode(),
        "bad_utf8": b'{"bzType":"add","contentTitle":"\xed\xa0\x80\xc0\xaf"}',
        "nested": b'{"bzType":"remove","sbnKeys":' + b"[" * 1100 + b"]" * 1100 + b"}",
        "nul_end": b'{"bzType":"switchOff"}\x00{',
    }
    for name, text in texts.items():
        write("fuzz_reader", name, b"\x00" + text)
        write("fuzz_reader", name + "_as_content", b"\x01" + text)


def kdeconnect():
    # header (low 5 bits: pairing events, high 3 bits: chunk size), event bytes, stream.
    # An event byte: kind (0 bound, 1 they ask, 2 they refuse, 3 pair, 4 accept, 5 reject,
    # 6 unpair, 7 lapse) + 8 * certificate (0 none, 1 A, 2 B) + 32 * clock steps.
    def seed(events, lines, chunk=3):
        return bytes([len(events) | (chunk << 5)]) + bytes(events) + b"".join(l + b"\n" for l in lines)
    A, B = 8, 16
    identity = json.dumps({"id": 1, "type": "kdeconnect.identity", "body": {
        "deviceId": "phone_1", "deviceName": "Anna\u009b31m", "deviceType": "phone", "protocolVersion": 7,
        "tcpPort": 1716, "incomingCapabilities": ["kdeconnect.notification.request"],
        "outgoingCapabilities": ["kdeconnect.notification"]}}).encode()
    note = json.dumps({"id": 2, "type": "kdeconnect.notification", "body": {
        "id": "0|com.chat|7|null|10001", "appName": "Chat", "title": "Anna", "text": "See you", "ticker": "Anna: See you",
        "requestReplyId": "r1", "actions": ["Yes", "No"], "isClearable": True, "time": "1700000000000"},
        "payloadSize": 10, "payloadTransferInfo": {"port": 4294969035}}).encode()
    cancel = json.dumps({"id": 3, "type": "kdeconnect.notification", "body": {"id": "0|com.chat|7|null|10001",
                                                                               "isCancel": True}}).encode()
    pair = json.dumps({"id": 4, "type": "kdeconnect.pair", "body": {"pair": True}}).encode()
    hostile = json.dumps({"id": 5, "type": "t\nINFO  velmora-host: FORGED\u001b[31m", "body": []}).encode()
    plugin = json.dumps({"bzType": "remove", "sbnKeys": ["0|com.chat|7|null|10001"]}).encode()
    write("fuzz_kdeconnect", "identity", seed([], [identity]))
    write("fuzz_kdeconnect", "notification_and_cancel", seed([], [note, cancel, plugin], chunk=5))
    write("fuzz_kdeconnect", "hostile_type", seed([], [hostile, b"\xc0\xaf\xed\xa0\x80", b"{\"verifyCode\":\"123456\"}"]))
    write("fuzz_kdeconnect", "they_ask_accept", seed([A + 0, A + 1, A + 4], [pair]))
    write("fuzz_kdeconnect", "impostor_takes_over", seed([A + 0, A + 1, B + 0, B + 1, B + 4, 32 * 3 + A + 1], [pair]))
    write("fuzz_kdeconnect", "host_asks_other_answers", seed([A + 0, A + 3, B + 1, A + 7, A + 6], [pair], chunk=0))
    write("fuzz_kdeconnect", "long_line", seed([], [b"x" * 5000, identity], chunk=4))


if __name__ == "__main__":
    reader()
    inbound()
    ipc()
    image()
    sdklog()
    kdeconnect()
