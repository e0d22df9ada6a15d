"""Live recordings of generated frame packets."""

from __future__ import annotations

import struct
from pathlib import Path
from typing import List

import pytest

import velmora
from media import AUDIO_ALAW, AUDIO_MULAW, AUDIO_VOICE, h264_frame, packet, read_avi, sub_frame

FORMAT_PCM, FORMAT_ALAW, FORMAT_MULAW, FORMAT_AAC = 1, 6, 7, 0xFF


def _voice_sub_frame(predictor: int, words: int = 42) -> bytes:
    """A sub-frame of the voice codec's ADPCM framing whose codes are all 0:
    each of its 4N - 8 samples is the predictor."""
    block = struct.pack("<hBB", predictor, 0, 0) + bytes(2 * words - 4)
    return sub_frame(block)


@pytest.mark.parametrize("audio_type, audio_format", [(AUDIO_ALAW, FORMAT_ALAW), (AUDIO_MULAW, FORMAT_MULAW)])
def test_packets_come_out_as_chunks_in_packet_order(tmp_path: Path, audio_type: int,
                                                    audio_format: int) -> None:
    out = tmp_path / "live.avi"
    frames, audio = [], []
    with velmora.Recorder(out) as recorder:
        for i in range(12):
            frames.append(h264_frame(i, size=300 + i))  # odd and even lengths
            before = [bytes([i]) * 160]
            after = [bytes([0x80 + i]) * 160]
            audio += before + after
            recorder.put(packet(frames[-1], before=[sub_frame(b) for b in before],
                                after=[sub_frame(a) for a in after], audio_type=audio_type))

    avi = read_avi(str(out))
    assert avi.riff_length == avi.size - 8
    assert avi.streams[1].format_tag == audio_format
    assert avi.chunk_data(b"00dc") == frames
    assert avi.chunk_data(b"01wb") == audio
    assert [cid for cid, _ in avi.chunks[:3]] == [b"01wb", b"00dc", b"01wb"]
    assert avi.total_frames == 12


def test_bytearray_and_memoryview_packets(tmp_path: Path) -> None:
    frames = [h264_frame(i) for i in range(3)]
    with velmora.Recorder(tmp_path / "views.avi") as recorder:
        recorder.put(bytearray(packet(frames[0])))
        recorder.put(memoryview(packet(frames[1])))
        # A buffer longer than its packet: the header gives the length.
        recorder.put(packet(frames[2]) + b"\xff" * 64)
    avi = read_avi(str(tmp_path / "views.avi"))
    assert avi.chunk_data(b"00dc") == frames
    assert [s.fcc_type for s in avi.streams] == [b"vids"]


def test_voice_frames_are_decoded_by_the_codec_beside_the_library(tmp_path: Path) -> None:
    # The stand-in voice codec sits next to libvelmora, in the build and when
    # installed; a library that does not find it drops type-3 audio.
    with velmora.Recorder(tmp_path / "voice.avi") as recorder:
        for i in range(4):
            recorder.put(packet(h264_frame(i), after=[_voice_sub_frame(1000 * i)], audio_type=AUDIO_VOICE))
    avi = read_avi(str(tmp_path / "voice.avi"))
    assert avi.streams[1].format_tag == FORMAT_PCM
    assert avi.chunk_data(b"01wb") == [struct.pack("<h", 1000 * i) * 160 for i in range(4)]


def test_aac_recorder_reencodes_the_audio(tmp_path: Path) -> None:
    g711 = bytes([0xD5]) * 320
    with velmora.Recorder(tmp_path / "aac.avi", aac=True) as recorder:
        for i in range(50):
            recorder.put(packet(h264_frame(i), before=[sub_frame(g711)], audio_type=AUDIO_ALAW))
    avi = read_avi(str(tmp_path / "aac.avi"))
    assert avi.streams[1].format_tag == FORMAT_AAC
    audio = avi.chunk_data(b"01wb")
    # 2 s of audio: frames of 1024 samples, none of them the G.711 bytes.
    assert len(audio) >= 15 and g711 not in audio


def test_a_packet_shorter_than_its_header_says_is_refused(tmp_path: Path) -> None:
    whole = packet(h264_frame(0), before=[sub_frame(bytes(160))], audio_type=AUDIO_ALAW)
    with velmora.Recorder(tmp_path / "short.avi") as recorder:
        for cut in (whole[:31], whole[:-1]):
            with pytest.raises(ValueError):
                recorder.put(cut)
        recorder.put(whole)
    avi = read_avi(str(tmp_path / "short.avi"))
    assert len(avi.chunk_data(b"00dc")) == 1


def test_stop_without_packets_reports_the_incomplete_file(tmp_path: Path) -> None:
    recorder = velmora.Recorder(tmp_path / "nothing.avi")
    with pytest.raises(velmora.VelmoraError) as raised:
        recorder.stop()
    assert (raised.value.status, raised.value.name) == (1, "RZ_STOP_INCOMPLETE")
    assert not recorder.recording
    recorder.stop()  # once stopped, stop does nothing
    with pytest.raises(ValueError):
        recorder.put(packet(h264_frame(0)))


def _held_by_another_creator(tmp_path: Path, held: List[velmora.Recorder]) -> Path:
    path = tmp_path / "held.avi"
    held.append(velmora.Recorder(path))
    return path


# Outputs that cannot be opened: the path -> the exception class and words of
# its reason.
OPEN_FAILURES = [
    ("folder missing", lambda d, h: d / "absent" / "live.avi", FileNotFoundError, "No such file"),
    ("a folder", lambda d, h: d, IsADirectoryError, "directory"),
    ("held by another creator", _held_by_another_creator, velmora.VelmoraError, "another creator"),
]


@pytest.mark.parametrize("case, path, cls, reason", OPEN_FAILURES, ids=[c[0] for c in OPEN_FAILURES])
def test_an_output_that_cannot_be_opened_raises_why_and_frees_the_creator(case, path, cls, reason,
                                                                          tmp_path: Path) -> None:
    held: List[velmora.Recorder] = []
    out = path(tmp_path, held)
    try:
        with pytest.raises(velmora.VelmoraError) as raised:
            velmora.Recorder(out)
    finally:
        for recorder in held:
            recorder.put(packet(h264_frame(0)))
            recorder.stop()
    assert isinstance(raised.value, cls)
    assert (raised.value.status, raised.value.name) == (-2, "RZ_ERR_OPEN_OUTPUT")
    assert raised.value.filename == out and reason in raised.value.reason
    assert reason in str(raised.value) and str(out) in str(raised.value)


@pytest.mark.parametrize("not_bytes", ["text", 64, None, 1.5, [0] * 64], ids=type)
def test_a_packet_that_is_not_bytes_like_is_a_type_error(not_bytes: object, tmp_path: Path) -> None:
    with velmora.Recorder(tmp_path / "typed.avi") as recorder:
        with pytest.raises(TypeError, match="bytes-like") as raised:
            recorder.put(not_bytes)  # type: ignore[arg-type]
        assert type(not_bytes).__name__ in str(raised.value)
        recorder.put(packet(h264_frame(0)))


def test_an_error_in_the_block_still_completes_the_file(tmp_path: Path) -> None:
    with pytest.raises(KeyError):
        with velmora.Recorder(tmp_path / "cut.avi") as recorder:
            recorder.put(packet(h264_frame(0)))
            raise KeyError("the source went away")
    avi = read_avi(str(tmp_path / "cut.avi"))
    assert avi.chunk_data(b"00dc") == [h264_frame(0)]
    assert avi.riff_length == avi.size - 8


def test_creators_side_by_side_get_their_own_slots(tmp_path: Path) -> None:
    with velmora.Creator() as first, velmora.Creator(aac=True) as second:
        assert first.handle != second.handle
        first.start_record(tmp_path / "1.avi")
        second.start_record(tmp_path / "2.avi")
        first.put(packet(h264_frame(0, size=100)))
        second.put(packet(h264_frame(0, size=200)))
        first.stop_record()
        second.stop_record()
    assert first.closed and second.closed
    with pytest.raises(ValueError):
        first.handle
    assert [len(c) for c in read_avi(str(tmp_path / "1.avi")).chunk_data(b"00dc")] == [100]
    assert [len(c) for c in read_avi(str(tmp_path / "2.avi")).chunk_data(b"00dc")] == [200]
