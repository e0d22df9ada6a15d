"""Frame packets and recording files as the recorder writes them, and a small
reader of the AVI files that the library makes of them."""

from __future__ import annotations

import struct
from dataclasses import dataclass, field
from typing import List, Optional, Sequence, Tuple

AUDIO_NONE, AUDIO_ALAW, AUDIO_MULAW, AUDIO_VOICE = 0, 1, 2, 3
PACKET_SYNC = 0x02000000
KVF_TYPE_CODE = 11


def sub_frame(payload: bytes) -> bytes:
    """The 4-byte header 00 01 N 00 (N: payload length in 16-bit words), then
    the payload."""
    return bytes([0, 1, (len(payload) // 2) & 0xFF, 0]) + payload


def packet(
    video: bytes,
    before: Sequence[bytes] = (),
    after: Sequence[bytes] = (),
    audio_type: int = AUDIO_NONE,
    entry_flag: int = 0,
    index_mark: int = 1,
) -> bytes:
    """A frame packet: the 32-byte header, the leading sub-frames, the video
    and the trailing sub-frames. All sub-frames have one size."""
    sizes = {len(s) for s in (*before, *after)}
    if len(sizes) > 1:
        raise ValueError("the sub-frames of one packet share one size")
    sub_len = sizes.pop() if sizes else 0
    total = 32 + (len(before) + len(after)) * sub_len + len(video)
    header = struct.pack(
        "<IIB3xI4xIBBHB3x",
        PACKET_SYNC,
        total,
        entry_flag,
        index_mark,
        len(video),
        len(after),
        len(before),
        sub_len,
        audio_type,
    )
    return header + b"".join(before) + video + b"".join(after)


def h264_frame(index: int, size: int = 600) -> bytes:
    """Bytes that look like one H.264 access unit: an IDR (with its SPS) every
    25th frame, a non-IDR slice otherwise. The library copies them as they are."""
    nal = b"\x67" if index % 25 == 0 else b"\x41"
    body = bytes((index * 7 + k) % 251 + 1 for k in range(size - 5))
    return b"\x00\x00\x00\x01" + nal + body


def kvf_file(packets: Sequence[bytes], frame_rate: int = 25, width: int = 352, height: int = 288,
             type_code: int = KVF_TYPE_CODE) -> bytes:
    """A recording file: the 88-byte header, then the packets back to back."""
    header = struct.pack("<HHHH", frame_rate, width, height, type_code) + bytes(80)
    return header + b"".join(packets)


@dataclass
class Stream:
    fcc_type: bytes
    format_tag: Optional[int]  # audio streams: WAVEFORMATEX wFormatTag


@dataclass
class Avi:
    size: int
    riff_length: int
    total_frames: int
    width: int
    height: int
    streams: List[Stream] = field(default_factory=list)
    chunks: List[Tuple[bytes, bytes]] = field(default_factory=list)  # movi: (id, data)
    index: List[Tuple[bytes, int, int, int]] = field(default_factory=list)  # idx1 entries

    def chunk_data(self, chunk_id: bytes) -> List[bytes]:
        return [data for cid, data in self.chunks if cid == chunk_id]


def _walk(data: bytes, start: int, end: int):
    pos = start
    while pos + 8 <= end:
        cid = data[pos : pos + 4]
        (length,) = struct.unpack_from("<I", data, pos + 4)
        yield cid, pos + 8, length
        pos += 8 + length + (length & 1)


def read_avi(path: str) -> Avi:
    with open(path, "rb") as file:
        data = file.read()
    if data[0:4] != b"RIFF" or data[8:12] != b"AVI ":
        raise ValueError(f"{path} is not an AVI file")
    avi = Avi(size=len(data), riff_length=struct.unpack_from("<I", data, 4)[0],
              total_frames=0, width=0, height=0)
    for cid, pos, length in _walk(data, 12, len(data)):
        if cid == b"LIST" and data[pos : pos + 4] == b"hdrl":
            for hid, hpos, hlen in _walk(data, pos + 4, pos + length):
                if hid == b"avih":
                    avi.total_frames = struct.unpack_from("<I", data, hpos + 16)[0]
                    avi.width, avi.height = struct.unpack_from("<II", data, hpos + 32)
                elif hid == b"LIST" and data[hpos : hpos + 4] == b"strl":
                    fcc_type, tag = b"", None
                    for sid, spos, _ in _walk(data, hpos + 4, hpos + hlen):
                        if sid == b"strh":
                            fcc_type = data[spos : spos + 4]
                        elif sid == b"strf" and fcc_type == b"auds":
                            tag = struct.unpack_from("<H", data, spos)[0]
                    avi.streams.append(Stream(fcc_type, tag))
        elif cid == b"LIST" and data[pos : pos + 4] == b"movi":
            for mid, mpos, mlen in _walk(data, pos + 4, pos + length):
                avi.chunks.append((mid, data[mpos : mpos + mlen]))
        elif cid == b"idx1":
            for k in range(pos, pos + length, 16):
                avi.index.append(struct.unpack_from("<4sIII", data, k))
    return avi
