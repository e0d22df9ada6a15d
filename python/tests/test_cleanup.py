"""A cleanup of the library ends every Creator made before it: the binding
never deletes a handle that a cleanup has handed to a new owner."""

from __future__ import annotations

import gc
from pathlib import Path

import pytest

import velmora
from media import h264_frame, packet, read_avi


@pytest.mark.parametrize("how", ["cleanup", "raw Cleanup export", "raw Init export"])
def test_a_creator_from_before_a_cleanup_leaves_the_new_one_alone(
        library: velmora.Library, tmp_path: Path, how: str) -> None:
    old = velmora.Creator(library=library)
    handle = old.handle
    if how == "cleanup":
        velmora.cleanup(library)
    elif how == "raw Cleanup export":
        library.RZ_AVICreatorCleanup()
    else:
        library.RZ_AVICreatorInit()
    assert old.closed
    with pytest.raises(ValueError):
        old.percent()

    with velmora.Creator(library=library) as new:
        assert new.handle == handle  # the slot is handed out again
        # The old object goes, and with it nothing of the new creator.
        del old
        gc.collect()
        assert new.percent() == 0
        new.start_record(tmp_path / "new.avi")
        new.put(packet(h264_frame(0)))
        new.stop_record()
    assert read_avi(str(tmp_path / "new.avi")).total_frames == 1


def test_a_recorder_cut_by_a_cleanup_has_a_complete_file(library: velmora.Library,
                                                         tmp_path: Path) -> None:
    out = tmp_path / "live.avi"
    frames = [h264_frame(i) for i in range(5)]
    with velmora.Recorder(out, library=library) as recorder:
        for frame in frames:
            recorder.put(packet(frame))
        velmora.cleanup(library)
    # Leaving the block found the file completed by the cleanup.
    avi = read_avi(str(out))
    assert avi.riff_length == avi.size - 8
    assert avi.chunk_data(b"00dc") == frames
    assert avi.total_frames == 5
