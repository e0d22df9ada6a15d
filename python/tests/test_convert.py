"""Converting recording files: the sample, and files that fail."""

from __future__ import annotations

from pathlib import Path
from typing import List

import pytest

import velmora
from media import AUDIO_ALAW, h264_frame, kvf_file, packet, read_avi, sub_frame

SAMPLE_FRAMES = 100  # 4 s at 25 fps
FORMAT_ALAW, FORMAT_AAC = 6, 0xFF


@pytest.mark.parametrize("aac, audio_format", [(False, FORMAT_ALAW), (True, FORMAT_AAC)])
def test_sample_converts_with_progress_up_to_done(sample: Path, tmp_path: Path, aac: bool,
                                                  audio_format: int) -> None:
    out = tmp_path / "sample.avi"
    seen: List[int] = []
    velmora.convert(sample, out, aac=aac, progress=seen.append)

    assert seen and seen[-1] == velmora.STATUS_DONE
    assert seen == sorted(set(seen)), "each percentage once, rising"
    assert all(0 <= p <= 100 for p in seen)

    avi = read_avi(str(out))
    assert avi.riff_length == avi.size - 8
    assert [s.fcc_type for s in avi.streams] == [b"vids", b"auds"]
    assert avi.streams[1].format_tag == audio_format
    assert (avi.width, avi.height) == (352, 288)
    assert avi.total_frames == SAMPLE_FRAMES == len(avi.chunk_data(b"00dc"))
    assert avi.chunk_data(b"01wb")
    assert len(avi.index) == len(avi.chunks)


def test_str_and_bytes_paths(sample: Path, tmp_path: Path) -> None:
    velmora.convert(str(sample), str(tmp_path / "a.avi"))
    velmora.convert(bytes(sample), bytes(tmp_path / "b.avi"))
    assert (tmp_path / "a.avi").read_bytes() == (tmp_path / "b.avi").read_bytes()


def _no_packet(tmp_path: Path) -> Path:
    """A recording file with an accepted header and no packet to begin with."""
    path = tmp_path / "empty.kvf"
    path.write_bytes(kvf_file([b"\x07" * 500]))
    return path


def _copy(tmp_path: Path, sample: Path) -> Path:
    path = tmp_path / "copy.kvf"
    path.write_bytes(sample.read_bytes())
    return path


def _refused_header(tmp_path: Path) -> Path:
    path = tmp_path / "refused.kvf"
    path.write_bytes(kvf_file([packet(h264_frame(0))], type_code=0))
    return path


# Failures found when the conversion starts: (input, output) → result.
START_FAILURES = [
    ("missing input", lambda d, s: (d / "absent.kvf", d / "out.avi"), -1, "RZ_ERR_NO_INPUT"),
    ("refused header", lambda d, s: (_refused_header(d), d / "out.avi"), -2, "RZ_ERR_REFUSED"),
    ("output names the input", lambda d, s: (_copy(d, s),) * 2, -99, "RZ_ERR_BAD_ARGUMENT"),
    ("path of 260 characters", lambda d, s: (s, "/" + "x" * 259), -99, "RZ_ERR_BAD_ARGUMENT"),
]


@pytest.mark.parametrize("case, paths, status, name", START_FAILURES, ids=[c[0] for c in START_FAILURES])
def test_a_conversion_that_cannot_start_raises_its_result(case, paths, status, name, sample: Path,
                                                           tmp_path: Path) -> None:
    src, dst = paths(tmp_path, sample)
    before = Path(src).read_bytes() if Path(src).exists() else None
    with pytest.raises(velmora.VelmoraError) as raised:
        velmora.convert(src, dst, progress=lambda p: pytest.fail("no progress expected"))
    assert not isinstance(raised.value, velmora.ConversionError)
    assert (raised.value.status, raised.value.name) == (status, name)
    assert raised.value.operation == "RZ_KVFtoAVI"
    assert name in str(raised.value)
    if before is not None:
        assert Path(src).read_bytes() == before


# Failures of the worker: (input, output) → status; whether the output stays.
RUN_FAILURES = [
    ("no packet", lambda d, s: (_no_packet(d), d / "out.avi"), -4, "RZ_STATUS_NO_PACKET"),
    ("output folder missing", lambda d, s: (s, d / "absent" / "out.avi"), -2, "RZ_STATUS_NO_OUTPUT"),
]


@pytest.mark.parametrize("case, paths, status, name", RUN_FAILURES, ids=[c[0] for c in RUN_FAILURES])
def test_a_failed_conversion_raises_its_status(case, paths, status, name, sample: Path,
                                               tmp_path: Path) -> None:
    src, dst = paths(tmp_path, sample)
    with pytest.raises(velmora.ConversionError) as raised:
        velmora.convert(src, dst)
    assert (raised.value.status, raised.value.name) == (status, name)
    assert not Path(dst).exists(), "a failed conversion leaves no output"


def test_a_failing_progress_callback_stops_the_wait_and_frees_the_creator(sample: Path,
                                                                          tmp_path: Path) -> None:
    class Stop(Exception):
        pass

    def progress(percent: int) -> None:
        raise Stop

    with pytest.raises(Stop):
        velmora.convert(sample, tmp_path / "out.avi", progress=progress)
    # Leaving the block waited for the worker: the file is complete.
    avi = read_avi(str(tmp_path / "out.avi"))
    assert avi.total_frames == SAMPLE_FRAMES


def test_a_generated_recording_keeps_its_packets(tmp_path: Path) -> None:
    frames = [h264_frame(i) for i in range(30)]
    audio = [bytes([0xD5 ^ (i & 0x7F)]) * 320 for i in range(30)]
    packets = [packet(f, before=[sub_frame(a)], audio_type=AUDIO_ALAW, entry_flag=0 if i % 25 == 0 else 1)
               for i, (f, a) in enumerate(zip(frames, audio))]
    src = tmp_path / "gen.kvf"
    # 25 fps: each packet's 40 ms of audio keeps up with its frame (audio that
    # falls behind would get silence).
    src.write_bytes(kvf_file(packets, frame_rate=25, width=640, height=480))
    velmora.convert(src, tmp_path / "gen.avi")

    avi = read_avi(str(tmp_path / "gen.avi"))
    assert (avi.width, avi.height) == (640, 480)
    assert avi.chunk_data(b"00dc") == frames
    assert avi.chunk_data(b"01wb") == audio
