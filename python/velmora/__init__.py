"""Python binding of libvelmora: AVI files from a digital video recorder.

The binding loads the shared library with ctypes and drives it through its ten
C exports. Three ways in:

- ``convert(src, dst)`` converts a KVF recording file and waits for the result;
- ``Recorder(path)`` records live frame packets pushed one by one;
- ``Creator()`` is one creator of the library, for everything else.

Failures raise ``VelmoraError``, which carries the library's result, its
name (``RZ_ERR_...``, ``RZ_STATUS_...``, ``RZ_STOP_INCOMPLETE``), the reason
in words and the file concerned. A file that cannot be opened raises a
``FileError``, which is an ``OSError`` as well: ``FileNotFoundError``,
``IsADirectoryError`` or ``PermissionError`` as the system tells why.
"""

from __future__ import annotations

import ctypes
import errno
import os
import stat
import struct
import sys
import threading
import time
from types import TracebackType
from typing import Any, Callable, Dict, List, Optional, Tuple, Type, TypeVar, Union

# The package's version, read by the build backend as well: the one place it
# is written down in python/. It follows the library's project version.
__version__ = "0.1.0"

__all__ = [
    "AUDIO_MODE_AAC",
    "AUDIO_MODE_KEEP",
    "STATUS_DONE",
    "ConversionError",
    "Creator",
    "FileError",
    "FileIsADirectoryError",
    "FileMissingError",
    "FilePermissionError",
    "Library",
    "LibraryNotFoundError",
    "Recorder",
    "VelmoraError",
    "cleanup",
    "convert",
    "default_library",
    "load_library",
    "packet_length",
    "__version__",
]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Progress = Callable[[int], None]

AUDIO_MODE_KEEP = 0
AUDIO_MODE_AAC = 1
STATUS_DONE = 100

# The environment variable that names the shared library to load.
LIBRARY_VARIABLE = "VELMORA_LIBRARY"

# Results of the exports (include/velmora.h): value -> (name, reason). Several
# causes share a value, so each export has its own table; the binding narrows
# the shared ones down where it can tell the causes apart.
_Results = Dict[int, Tuple[str, str]]
_CREATE_RESULTS: _Results = {
    -3: ("RZ_ERR_NO_MEMORY", "no memory for the creator"),
    -4: ("RZ_ERR_TABLE_FULL", "2048 creators exist"),
}
_START_RECORD_RESULTS: _Results = {
    -1: ("RZ_ERR_NO_CREATOR", "the creator is busy converting"),
    -2: ("RZ_ERR_OPEN_OUTPUT", "the file cannot be opened"),
    -99: ("RZ_ERR_BAD_ARGUMENT", "the path was refused"),
}
_PUT_RESULTS: _Results = {
    -1: ("RZ_ERR_NO_CREATOR", "the creator is busy converting"),
    -5: ("RZ_ERR_TOO_LARGE", "the packet would carry the file past the AVI size limit"),
    -6: ("RZ_ERR_WRITE_FAILED", "the packet could not be written (disk full?); the file ends at the packet before"),
    -99: ("RZ_ERR_BAD_ARGUMENT", "the packet was refused"),
}
_STOP_RESULTS: _Results = {
    1: ("RZ_STOP_INCOMPLETE", "the headers or the index could not be written (no packet in the file, or a write failed)"),
    -1: ("RZ_ERR_NO_CREATOR", "no such creator"),
}
# -1 and -2 each have several causes; Creator.start_conversion finds which.
_CONVERT_RESULTS: _Results = {
    -1: ("RZ_ERR_NO_INPUT", "the recording file cannot be opened"),
    -2: ("RZ_ERR_REFUSED", "the file is not a KVF recording file: its header is refused"),
    -5: ("RZ_ERR_TOO_LARGE", "past the AVI size limit"),
    -99: ("RZ_ERR_BAD_ARGUMENT", "the path was refused"),
}
# RZ_AVIGetSwitchPercent: value -> (name, reason, whether the reason is about
# the output file rather than the recording file).
_STATUS_RESULTS: Dict[int, Tuple[str, str, Optional[bool]]] = {
    -1: ("RZ_STATUS_NO_INPUT", "the recording file could not be opened", False),
    -2: ("RZ_STATUS_NO_OUTPUT", "the output cannot be opened, or another creator of this process holds it", True),
    -3: ("RZ_STATUS_NO_MEMORY", "out of memory", None),
    -4: ("RZ_STATUS_NO_PACKET", "the recording holds no packet a conversion can begin with", False),
    -5: ("RZ_STATUS_SIZE_LIMIT", "the output reached the AVI size limit; it is kept, complete up to there", True),
    -6: ("RZ_STATUS_WRITE_FAILED", "the output could not be written (disk full?)", True),
}

# RZ_KVFtoAVI refuses paths this long (in bytes), as RZ_ERR_BAD_ARGUMENT.
_PATH_LIMIT = 260

# Frame packet header: sync, total length, entry flag, index mark, video
# length, sub-frames after and before the video, sub-frame size, audio type.
_PACKET_HEADER = struct.Struct("<IIB3xI4xIBBHB3x")
PACKET_HEADER_SIZE = _PACKET_HEADER.size


class VelmoraError(Exception):
    """A result of the library other than success.

    ``status`` is the value the library returned, ``name`` its name in
    velmora.h, ``operation`` what was asked of the library, ``reason`` what
    the result means here in words, ``filename`` the file it is about (None
    when it is about no file).
    """

    def __init__(
        self,
        operation: str,
        status: int,
        name: str,
        reason: str = "",
        filename: Optional[PathLike] = None,
    ) -> None:
        message = f"{operation}: {name} ({status})"
        if reason:
            message += f": {reason}"
        if filename is not None:
            message += f": {os.fsdecode(filename)}"
        super().__init__(message)
        self.message = message
        self.operation = operation
        self.status = status
        self.name = name
        self.reason = reason
        self.filename: Optional[PathLike] = filename

    def __str__(self) -> str:
        # OSError subclasses would print "[Errno ...]" without the library's
        # result; the message says both.
        return self.message


class ConversionError(VelmoraError):
    """A conversion that ended with a negative status (``RZ_STATUS_...``)."""


class FileError(VelmoraError, OSError):
    """A file that the library could not open. ``errno`` and ``strerror`` say
    why, as the system tells it when the binding asks (None when it is no
    system error, such as a FIFO given as a recording file)."""

    def __init__(
        self,
        operation: str,
        status: int,
        name: str,
        reason: str,
        filename: PathLike,
        error_number: Optional[int],
    ) -> None:
        super().__init__(operation, status, name, reason, filename)
        if error_number is not None:
            self.errno = error_number
        self.strerror = os.strerror(error_number) if error_number is not None else reason


class FileMissingError(FileError, FileNotFoundError):
    """The file, or a folder on its path, does not exist."""


class FileIsADirectoryError(FileError, IsADirectoryError):
    """A folder stands where a file was expected."""


class FilePermissionError(FileError, PermissionError):
    """The process may not open the file."""


_FILE_ERRORS: Dict[int, Type[FileError]] = {
    errno.ENOENT: FileMissingError,
    errno.EISDIR: FileIsADirectoryError,
    errno.EACCES: FilePermissionError,
    errno.EPERM: FilePermissionError,
}


class LibraryNotFoundError(OSError):
    """The shared library could not be loaded from any of the places tried."""


def _error(operation: str, status: int, results: _Results, filename: Optional[PathLike] = None) -> VelmoraError:
    name, reason = results.get(status, ("unknown result", ""))
    return VelmoraError(operation, status, name, reason, filename)


def _file_error(
    operation: str, status: int, name: str, path: PathLike, error_number: Optional[int], reason: str
) -> FileError:
    cls = _FILE_ERRORS.get(error_number, FileError) if error_number is not None else FileError
    error: FileError = cls(operation, status, name, reason, path, error_number)
    return error


# Why a file cannot be opened: (errno or None, reason).
_Problem = Tuple[Optional[int], str]


def _system_problem(error: OSError) -> _Problem:
    return error.errno, error.strerror or str(error)


def _input_problem(path: bytes) -> Optional[_Problem]:
    """Why the library cannot open this recording file, found as it opens it
    (a regular file only, read-only), or None when it can be opened."""
    try:
        mode = os.stat(path).st_mode
    except OSError as error:
        return _system_problem(error)
    if stat.S_ISDIR(mode):
        return errno.EISDIR, os.strerror(errno.EISDIR)
    if not stat.S_ISREG(mode):
        return None, "not a regular file (a FIFO, a socket or a device)"
    try:
        # A regular file: the open cannot block.
        os.close(os.open(path, os.O_RDONLY))
    except OSError as error:
        return _system_problem(error)
    return None


def _output_problem(path: bytes) -> Optional[_Problem]:
    """Why an output file cannot be opened for writing, or None when nothing
    on the file system stands in the way. Looks only: it creates nothing."""
    if os.path.isdir(path):
        return errno.EISDIR, os.strerror(errno.EISDIR)
    folder = os.path.dirname(os.path.abspath(path))
    try:
        folder_mode = os.stat(folder).st_mode
    except OSError as error:
        return _system_problem(error)
    if not stat.S_ISDIR(folder_mode):
        return errno.ENOTDIR, os.strerror(errno.ENOTDIR)
    if os.path.exists(path):
        writable = os.access(path, os.W_OK)
    else:
        writable = os.access(folder, os.W_OK | os.X_OK)
    if not writable:
        return errno.EACCES, os.strerror(errno.EACCES)
    return None


def _fspath(path: PathLike) -> bytes:
    raw = os.fsencode(path)
    if b"\0" in raw:
        raise ValueError(f"path holds a NUL byte: {path!r}")
    return raw


def _system_names() -> List[str]:
    if sys.platform == "win32":
        return ["velmora.dll"]
    if sys.platform == "darwin":
        return ["libvelmora.0.dylib", "libvelmora.dylib"]
    return ["libvelmora.so.0", "libvelmora.so"]


# Making and destroying creators is serialised here, for every Library of the
# process (a second load of the same file shares its table), so that a
# creator's handle and the generation it belongs to are taken together.
_table_lock = threading.Lock()

# How many times each loaded library's table was emptied (RZ_AVICreatorCleanup
# or RZ_AVICreatorInit through this binding), by the loader's handle of it. A
# Creator made in an earlier generation owns no handle any more: the slot it
# had may hold someone else's creator.
_generations: Dict[int, int] = {}

_Export = Callable[..., int]


class Library:
    """The loaded shared library, with the prototypes of its exports."""

    RZ_AVICreatorInit: _Export
    RZ_AVICreatorCreate: _Export
    RZ_AVICreatorCreateEx: _Export
    RZ_AVICreatorDelete: _Export
    RZ_AVICreatorCleanup: _Export
    RZ_AVIStartRecord: _Export
    RZ_AVIPutData: _Export
    RZ_AVIStopRecord: _Export
    RZ_KVFtoAVI: _Export
    RZ_AVIGetSwitchPercent: _Export

    def __init__(self, path: str) -> None:
        loader = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL  # type: ignore[attr-defined]
        self.path = path
        self._dll = loader(path)
        c_int, c_char_p, c_void_p = ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p
        prototypes: Dict[str, List[Any]] = {
            "RZ_AVICreatorInit": [],
            "RZ_AVICreatorCreate": [],
            "RZ_AVICreatorCreateEx": [c_int],
            "RZ_AVICreatorDelete": [c_int],
            "RZ_AVICreatorCleanup": [],
            "RZ_AVIStartRecord": [c_int, c_char_p],
            "RZ_AVIPutData": [c_int, c_void_p, c_int],
            "RZ_AVIStopRecord": [c_int],
            "RZ_KVFtoAVI": [c_int, c_char_p, c_char_p],
            "RZ_AVIGetSwitchPercent": [c_int],
        }
        for name, argtypes in prototypes.items():
            function = getattr(self._dll, name)
            function.argtypes = argtypes
            function.restype = c_int
            setattr(self, name, function)
        # One table per loaded file: a second load of it shares the first's.
        self._table = int(self._dll._handle)
        # The calls that empty the table end the generation of every Creator
        # made before, however they are made through this object.
        for name in ("RZ_AVICreatorCleanup", "RZ_AVICreatorInit"):
            setattr(self, name, self._emptying(getattr(self, name)))

    def _emptying(self, export: _Export) -> _Export:
        def call() -> int:
            with _table_lock:
                result = int(export())
                _generations[self._table] = _generations.get(self._table, 0) + 1
            return result

        return call

    def _generation(self) -> int:
        return _generations.get(self._table, 0)

    def cleanup(self) -> None:
        """Destroys every creator of the library (``RZ_AVICreatorCleanup``),
        waiting for their conversions and completing the live files left
        open. Every Creator and Recorder made before is closed by it."""
        self.RZ_AVICreatorCleanup()

    def __repr__(self) -> str:
        return f"Library({self.path!r})"


def load_library(path: Optional[PathLike] = None) -> Library:
    """Loads the shared library: from ``path`` when given, else from the file
    that ``VELMORA_LIBRARY`` names, else by its name through the system's own
    search (``libvelmora.so.0``, ``velmora.dll``)."""
    if path is not None:
        candidates = [os.fsdecode(path)]
    elif os.environ.get(LIBRARY_VARIABLE):
        candidates = [os.environ[LIBRARY_VARIABLE]]
    else:
        candidates = _system_names()
    failures: List[str] = []
    for candidate in candidates:
        try:
            return Library(candidate)
        except OSError as error:
            failures.append(f"{candidate}: {error}")
    raise LibraryNotFoundError("libvelmora could not be loaded (" + "; ".join(failures) + ")")


_default: Optional[Library] = None
_default_lock = threading.Lock()


def default_library() -> Library:
    """The library that Creator, Recorder and convert use when given none:
    loaded once, as ``load_library()`` finds it."""
    global _default
    with _default_lock:
        if _default is None:
            _default = load_library()
        return _default


def cleanup(library: Optional[Library] = None) -> None:
    """``Library.cleanup()`` of ``library``, or of the default library."""
    (library if library is not None else default_library()).cleanup()


def packet_length(packet: bytes) -> int:
    """The length of a frame packet as its 32-byte header describes it."""
    if len(packet) < PACKET_HEADER_SIZE:
        raise ValueError(f"a frame packet has a {PACKET_HEADER_SIZE}-byte header, not {len(packet)} bytes")
    fields = _PACKET_HEADER.unpack_from(packet)
    video_len, after, before, sub_frame_len = (int(f) for f in fields[4:8])
    return PACKET_HEADER_SIZE + (before + after) * sub_frame_len + video_len


_Self = TypeVar("_Self", bound="_Block")


class _Block:
    """A context manager that ends with ``_leave(failed)``."""

    def __enter__(self: _Self) -> _Self:
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self._leave(exc_type is not None)

    def _leave(self, failed: bool) -> None:
        raise NotImplementedError


class Creator(_Block):
    """One creator of the library, destroyed by ``close()`` or at the end of a
    ``with`` block (which waits for a running conversion to end)."""

    def __init__(self, aac: bool = False, library: Optional[Library] = None) -> None:
        self._lib = library if library is not None else default_library()
        mode = AUDIO_MODE_AAC if aac else AUDIO_MODE_KEEP
        with _table_lock:
            handle = self._lib.RZ_AVICreatorCreateEx(mode)
            self._generation = self._lib._generation()
        if handle < 0:
            raise _error("RZ_AVICreatorCreateEx", handle, _CREATE_RESULTS)
        self._handle: Optional[int] = handle
        # What this object started on the creator, to tell the causes of a
        # shared result apart: a live file open, a conversion started.
        self._live = False
        self._converting = False

    def _owned(self) -> bool:
        """Whether the handle is still this creator's: no cleanup of the
        library has destroyed it since it was made."""
        return self._handle is not None and self._generation == self._lib._generation()

    @property
    def handle(self) -> int:
        if self._handle is None:
            raise ValueError("the creator is closed")
        if not self._owned():
            raise ValueError("the creator was destroyed by a cleanup of the library")
        return self._handle

    @property
    def closed(self) -> bool:
        """True after close() and after a cleanup of the library."""
        return not self._owned()

    def start_record(self, path: PathLike) -> None:
        """Opens the output file of a live recording."""
        raw = _fspath(path)
        result = self._lib.RZ_AVIStartRecord(self.handle, raw)
        if result == 0:
            self._live = True
            return
        if result == -2:
            problem = _output_problem(raw)
            if problem is not None:
                raise _file_error("RZ_AVIStartRecord", result, "RZ_ERR_OPEN_OUTPUT", path, *problem)
            raise VelmoraError("RZ_AVIStartRecord", result, "RZ_ERR_OPEN_OUTPUT",
                               "another creator of this process holds the file open", path)
        raise _error("RZ_AVIStartRecord", result, _START_RECORD_RESULTS, path)

    def put(self, packet: Union[bytes, bytearray, memoryview]) -> None:
        """Writes one frame packet, given as a bytes-like object (bytes,
        bytearray, memoryview). The buffer must hold the whole packet that its
        header describes: the library reads as far as the header says."""
        try:
            view = memoryview(packet)
        except TypeError:
            raise TypeError(
                "a frame packet is a bytes-like object (bytes, bytearray, memoryview), "
                f"not {type(packet).__name__}"
            ) from None
        data = view.tobytes()
        needed = packet_length(data)
        if len(data) < needed:
            raise ValueError(f"the packet header describes {needed} bytes, the buffer holds {len(data)}")
        result = self._lib.RZ_AVIPutData(self.handle, data, min(len(data), 0x7FFFFFFF))
        if result != 0:
            raise _error("RZ_AVIPutData", result, _PUT_RESULTS)

    def stop_record(self) -> None:
        """Completes the recording's file and closes it; raises with
        RZ_STOP_INCOMPLETE when its headers or index could not be written."""
        result = self._lib.RZ_AVIStopRecord(self.handle)
        if result != -1:
            self._live = False  # the file is closed in every case
        if result != 0:
            raise _error("RZ_AVIStopRecord", result, _STOP_RESULTS)

    def _running(self) -> bool:
        """Whether a conversion started here is still on its way."""
        return self._converting and 0 <= self.percent() < STATUS_DONE

    def start_conversion(self, src: PathLike, dst: PathLike) -> None:
        """Starts converting a recording file on the library's worker thread.

        A recording file that cannot be opened raises FileError (as
        FileNotFoundError, IsADirectoryError, PermissionError); a creator
        already converting or recording raises RZ_ERR_NO_CREATOR; a file that
        is not a KVF recording RZ_ERR_REFUSED."""
        raw_src, raw_dst = _fspath(src), _fspath(dst)
        operation = "RZ_KVFtoAVI"
        result = self._lib.RZ_KVFtoAVI(self.handle, raw_src, raw_dst)
        if result == 0:
            self._converting = True
            return
        # The library checks the creator first, then the paths, then the file.
        if result == -1:
            if self._live:
                raise VelmoraError(operation, result, "RZ_ERR_NO_CREATOR",
                                   "the creator is busy: a live recording is open on it")
            if self._running():
                raise VelmoraError(operation, result, "RZ_ERR_NO_CREATOR",
                                   "the creator is busy: a conversion is running on it")
            problem = _input_problem(raw_src)
            if problem is not None:
                raise _file_error(operation, result, "RZ_ERR_NO_INPUT", src, *problem)
            raise VelmoraError(operation, result, "RZ_ERR_NO_INPUT", "no worker thread could be started")
        if result == -2:
            percent = self.percent()
            if 1 <= percent < STATUS_DONE:
                raise VelmoraError(operation, result, "RZ_ERR_REFUSED",
                                   f"the creator is busy: a conversion stands at {percent} %")
            raise VelmoraError(operation, result, "RZ_ERR_REFUSED",
                               "not a KVF recording file: its header gives a frame rate or a "
                               "type code that the library does not convert", src)
        if result == -99:
            for path, raw in ((src, raw_src), (dst, raw_dst)):
                if len(raw) >= _PATH_LIMIT:
                    raise VelmoraError(operation, result, "RZ_ERR_BAD_ARGUMENT",
                                       f"a path of {_PATH_LIMIT} bytes or more", path)
            raise VelmoraError(operation, result, "RZ_ERR_BAD_ARGUMENT",
                               "the output names the recording file itself", dst)
        raise _error(operation, result, _CONVERT_RESULTS, src)

    def percent(self) -> int:
        """0..99 while converting, 100 when done, or a negative status."""
        return int(self._lib.RZ_AVIGetSwitchPercent(self.handle))

    def close(self) -> None:
        if self._handle is None:
            return
        with _table_lock:
            # After a cleanup the slot may hold another owner's creator.
            if self._owned():
                self._lib.RZ_AVICreatorDelete(self._handle)
            self._handle = None

    def _leave(self, failed: bool) -> None:
        self.close()

    def __del__(self) -> None:
        # A creator dropped without close() still gives its slot back, and
        # only its own.
        if getattr(self, "_handle", None) is not None:
            self.close()


def convert(
    src: PathLike,
    dst: PathLike,
    aac: bool = False,
    progress: Optional[Progress] = None,
    *,
    library: Optional[Library] = None,
    poll_interval: float = 0.02,
) -> None:
    """Converts the KVF recording file ``src`` to the AVI file ``dst`` and
    returns when it is complete. ``aac`` re-encodes the audio to AAC.
    ``progress(percent)`` is called each time the percentage changes, last
    with 100. A conversion that cannot start raises VelmoraError (a
    recording file that cannot be opened FileError, which is an OSError too),
    one that fails on its way ConversionError; each carries the library's
    status, its name, the reason and the file concerned."""
    with Creator(aac=aac, library=library) as creator:
        creator.start_conversion(src, dst)
        shown = None
        while True:
            status = creator.percent()
            if status < 0:
                name, reason, about_output = _STATUS_RESULTS.get(status, ("unknown status", "", None))
                filename = None if about_output is None else (dst if about_output else src)
                raise ConversionError("RZ_AVIGetSwitchPercent", status, name, reason, filename)
            if progress is not None and status != shown:
                progress(status)
                shown = status
            if status >= STATUS_DONE:
                return
            time.sleep(poll_interval)


class Recorder(_Block):
    """A live recording into one AVI file: ``put(packet)`` for each frame
    packet, ``stop()`` to complete the file. As a context manager it stops
    at the end of the block."""

    def __init__(self, path: PathLike, aac: bool = False, library: Optional[Library] = None) -> None:
        self.path = path
        self._creator = Creator(aac=aac, library=library)
        try:
            self._creator.start_record(path)
        except BaseException:
            self._creator.close()
            raise
        self._recording = True

    @property
    def recording(self) -> bool:
        return self._recording

    def put(self, packet: Union[bytes, bytearray, memoryview]) -> None:
        if not self._recording:
            raise ValueError("the recording is stopped")
        self._creator.put(packet)

    def stop(self) -> None:
        """Completes and closes the file, then gives the creator back. Raises
        with RZ_STOP_INCOMPLETE when the headers or the index could not be
        written (a recording without packets, or a failed write)."""
        if not self._recording:
            return
        self._recording = False
        # A cleanup of the library has completed the file already.
        if self._creator.closed:
            return
        try:
            self._creator.stop_record()
        finally:
            self._creator.close()

    def _leave(self, failed: bool) -> None:
        if not failed:
            self.stop()
            return
        # The block failed: close the file all the same, and let its own
        # exception through.
        try:
            self.stop()
        except VelmoraError:
            pass
