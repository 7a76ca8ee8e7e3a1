"""An independent reader and writer of the CFL3 archive format, standard
library only. Used to check that cfltool reads what another implementation
writes and the other way round, byte for byte.

Layout (little-endian, offsets from the archive start S):
  "CFL3", u32 directory offset D, u32 decoded directory size Z,
  entry chunks (u32 stored length, stored bytes) from offset 12,
  at D: u32 directory filter code, u32 L, L directory bytes,
  u32 archive length T = D + 16 + L, "3CFL".
Directory records: u32 unpacked size, u32 chunk offset, u32 filter code,
u16 name length, name bytes. The writer lists the most recent entry first.
"""
import struct
import zlib

NONE, ZLIB, BEST = 0x0, 0x1, 0xFFFF
DELTA8, DELTA16, DELTA32 = 0x10000, 0x20000, 0x30000
RUUK = 0x74000000
RUUK_SEED = 583160429
M32 = 0xFFFFFFFF


def name_hash(name: bytes) -> int:
    """Signed 32-bit hash: h = ((h >> 11) + (h << 21)) ^ c, h signed."""
    h = 0
    for c in name:
        h = ((h >> 11) + (h << 21)) & M32  # Python's >> on a signed value propagates the sign
        h ^= c
        if h >= 0x80000000:
            h -= 1 << 32
    return h


def _rotr(x, n):
    n &= 31
    return ((x >> n) | (x << (32 - n))) & M32 if n else x


def _rotl(x, n):
    n &= 31
    return ((x << n) | (x >> (32 - n))) & M32 if n else x


def ruuk_keystream(n: int) -> bytes:
    k = RUUK_SEED
    a = _rotr(k ^ 0x2F83A6D1, k & 31)
    b = _rotr(k ^ 0x47C0E95B, (k >> 5) & 31)
    out = bytearray()
    for _ in range(n):
        t = _rotl(b, 19)
        r = a ^ 0x1D3B72E8
        a ^= t
        b = r
        out.append(r & 0xFF)
    return bytes(out)


def ruuk(data: bytes) -> bytes:
    return bytes(x ^ y for x, y in zip(data, ruuk_keystream(len(data))))


def _delta(data: bytes, width: int, decode: bool) -> bytes:
    m = len(data) // width
    if m == 0:
        return bytes(data)
    mod = 1 << (8 * width)
    words = [int.from_bytes(data[i * width:(i + 1) * width], "little") for i in range(m)]
    out = [words[0]]
    for j in range(1, m):
        if decode:
            out.append((out[j - 1] + words[j]) % mod)
        else:
            out.append((words[j] - words[j - 1]) % mod)
    return b"".join(w.to_bytes(width, "little") for w in out) + data[m * width:]


_PRE = {DELTA8: 1, DELTA16: 2, DELTA32: 4}


def zlib_encode(data: bytes) -> bytes:
    """4-byte unpacked size, then the zlib stream without its Adler-32 trailer."""
    return struct.pack("<I", len(data)) + zlib.compress(data)[:-4]


def zlib_decode(chunk: bytes) -> bytes:
    size = struct.unpack_from("<I", chunk)[0]
    d = zlib.decompressobj()
    out = d.decompress(chunk[4:], size)
    return out


def pack(data: bytes, code: int) -> bytes:
    pre, comp, scr = code & 0x00FF0000, code & 0xFFFF, code & 0xFF000000
    if pre:
        data = _delta(data, _PRE[pre], False)
    if comp == ZLIB:
        data = zlib_encode(data)
    elif comp != NONE:
        raise ValueError("compressor %#x" % comp)
    if scr:
        if scr != RUUK:
            raise ValueError("scrambler %#x" % scr)
        data = ruuk(data)
    return data


def unpack(chunk: bytes, code: int) -> bytes:
    pre, comp, scr = code & 0x00FF0000, code & 0xFFFF, code & 0xFF000000
    if scr:
        if scr != RUUK:
            raise ValueError("scrambler %#x" % scr)
        chunk = ruuk(chunk)
    if comp not in (NONE, ZLIB):
        comp &= 0xFF
    if comp == ZLIB:
        chunk = zlib_decode(chunk)
    elif comp != NONE:
        raise ValueError("compressor %#x" % comp)
    if pre:
        chunk = _delta(chunk, _PRE[pre], True)
    return chunk


def write_archive(entries, dir_code=ZLIB) -> bytes:
    """entries: list of (name bytes, data bytes, filter code), in adding order."""
    out = bytearray(b"CFL3CFL3CFL3")
    records = []
    for name, data, code in entries:
        offset = len(out)
        chunk = pack(data, code)
        out += struct.pack("<I", len(chunk)) + chunk
        records.append(struct.pack("<IIIH", len(data), offset, code, len(name)) + name)
    directory = b"".join(reversed(records))
    d = len(out)
    chunk = pack(directory, dir_code)
    out += struct.pack("<II", dir_code, len(chunk)) + chunk
    out += struct.pack("<I", len(out) + 8) + b"3CFL"
    struct.pack_into("<II", out, 4, d, len(directory))
    return bytes(out)


def read_archive(blob: bytes):
    """Returns [(name, data, code)] in adding order; the archive may be
    appended to other data (found through the trailer)."""
    if blob[:4] == b"CFL3":
        s = 0
    else:
        if blob[-4:] != b"3CFL":
            raise ValueError("no archive")
        s = len(blob) - struct.unpack_from("<I", blob, len(blob) - 8)[0]
        if blob[s:s + 4] != b"CFL3":
            raise ValueError("no archive")
    d, z = struct.unpack_from("<II", blob, s + 4)
    dir_code, length = struct.unpack_from("<II", blob, s + d)
    directory = unpack(blob[s + d + 8:s + d + 8 + length], dir_code)
    assert len(directory) == z
    records, pos = [], 0
    while pos < z:
        size, offset, code, n = struct.unpack_from("<IIIH", directory, pos)
        name = directory[pos + 14:pos + 14 + n]
        pos += 14 + n
        (stored,) = struct.unpack_from("<I", blob, s + offset)
        data = unpack(blob[s + offset + 4:s + offset + 4 + stored], code)
        assert len(data) == size, (name, len(data), size)
        records.append((name, data, code))
    return list(reversed(records))
