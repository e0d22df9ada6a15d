"""Converting recording files: the sample, and files that fail."""

from __future__ import annotations

import errno
import os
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


def _avi_as_input(tmp_path: Path, sample: Path) -> Path:
    """An AVI file the library made, given where a recording file belongs."""
    path = tmp_path / "made.avi"
    velmora.convert(sample, path)
    return path


def _fifo(tmp_path: Path) -> Path:
    path = tmp_path / "in.fifo"
    os.mkfifo(path)
    return path


# Failures found when the conversion starts: (input, output) -> result, the
# exception class, the file it names and words of its reason.
START_FAILURES = [
    ("missing input", lambda d, s: (d / "absent.kvf", d / "out.avi"), -1, "RZ_ERR_NO_INPUT",
     FileNotFoundError, "src", "No such file"),
    ("folder as input", lambda d, s: (d, d / "out.avi"), -1, "RZ_ERR_NO_INPUT",
     IsADirectoryError, "src", "directory"),
    ("FIFO as input", lambda d, s: (_fifo(d), d / "out.avi"), -1, "RZ_ERR_NO_INPUT",
     velmora.FileError, "src", "not a regular file"),
    ("refused header", lambda d, s: (_refused_header(d), d / "out.avi"), -2, "RZ_ERR_REFUSED",
     velmora.VelmoraError, "src", "not a KVF recording file"),
    ("AVI file as input", lambda d, s: (_avi_as_input(d, s), d / "out.avi"), -2, "RZ_ERR_REFUSED",
     velmora.VelmoraError, "src", "not a KVF recording file"),
    ("output names the input", lambda d, s: (_copy(d, s),) * 2, -99, "RZ_ERR_BAD_ARGUMENT",
     velmora.VelmoraError, "dst", "names the recording file itself"),
    ("path of 260 characters", lambda d, s: (s, "/" + "x" * 259), -99, "RZ_ERR_BAD_ARGUMENT",
     velmora.VelmoraError, "dst", "260 bytes or more"),
]


@pytest.mark.parametrize("case, paths, status, name, cls, about, reason", START_FAILURES,
                         ids=[c[0] for c in START_FAILURES])
def test_a_conversion_that_cannot_start_raises_its_result_and_reason(case, paths, status, name, cls, about,
                                                                      reason, sample: Path,
                                                                      tmp_path: Path) -> None:
    src, dst = paths(tmp_path, sample)
    before = Path(src).read_bytes() if Path(src).is_file() else None
    with pytest.raises(velmora.VelmoraError) as raised:
        velmora.convert(src, dst, progress=lambda p: pytest.fail("no progress expected"))
    error = raised.value
    assert isinstance(error, cls)
    assert not isinstance(error, velmora.ConversionError)
    assert (error.status, error.name, error.operation) == (status, name, "RZ_KVFtoAVI")
    assert error.filename == (src if about == "src" else dst)
    assert reason in error.reason
    # The message says the result, the reason and the file, whatever the class.
    for piece in (name, reason, os.fsdecode(error.filename)):
        assert piece in str(error)
    if before is not None:
        assert Path(src).read_bytes() == before


def test_a_missing_input_is_an_oserror_with_errno_and_file(tmp_path: Path) -> None:
    missing = tmp_path / "absent.kvf"
    with pytest.raises(FileNotFoundError) as raised:
        velmora.convert(missing, tmp_path / "out.avi")
    assert raised.value.errno == errno.ENOENT
    assert raised.value.filename == missing
    assert isinstance(raised.value, velmora.FileError)


@pytest.mark.skipif(hasattr(os, "geteuid") and os.geteuid() == 0, reason="root may read any file")
def test_an_unreadable_input_is_a_permission_error(sample: Path, tmp_path: Path) -> None:
    locked = _copy(tmp_path, sample)
    locked.chmod(0)
    with pytest.raises(PermissionError) as raised:
        velmora.convert(locked, tmp_path / "out.avi")
    assert isinstance(raised.value, velmora.VelmoraError)
    assert raised.value.filename == locked


def _big_recording(tmp_path: Path) -> Path:
    """A recording of some megabytes, long enough to be still converting when
    the next call comes right after the start."""
    path = tmp_path / "big.kvf"
    frames = [packet(h264_frame(i, size=20000), entry_flag=0 if i % 25 == 0 else 1) for i in range(500)]
    path.write_bytes(kvf_file(frames))
    return path


def test_a_second_conversion_on_a_busy_creator_says_the_creator_is_busy(tmp_path: Path) -> None:
    src = _big_recording(tmp_path)
    # The first run may end before the second call on a slow machine; a few
    # tries find it running.
    for attempt in range(5):
        with velmora.Creator() as creator:
            creator.start_conversion(src, tmp_path / "first.avi")
            try:
                creator.start_conversion(src, tmp_path / "second.avi")
            except velmora.VelmoraError as error:
                assert not isinstance(error, OSError)
                assert (error.status, error.name) == (-1, "RZ_ERR_NO_CREATOR")
                assert "busy" in error.reason and "conversion" in error.reason
                return
    pytest.fail("the first conversion always ended before the second call")


def test_a_conversion_on_a_creator_with_a_live_file_says_the_creator_is_busy(sample: Path,
                                                                             tmp_path: Path) -> None:
    with velmora.Creator() as creator:
        creator.start_record(tmp_path / "live.avi")
        with pytest.raises(velmora.VelmoraError) as raised:
            creator.start_conversion(sample, tmp_path / "out.avi")
        assert (raised.value.status, raised.value.name) == (-1, "RZ_ERR_NO_CREATOR")
        assert "live recording" in raised.value.reason
        creator.put(packet(h264_frame(0)))
        creator.stop_record()
        # Once the file is complete the creator converts.
        creator.start_conversion(sample, tmp_path / "out.avi")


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
    assert raised.value.filename == (src if status == -4 else dst)
    assert raised.value.reason and os.fsdecode(raised.value.filename) in str(raised.value)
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
