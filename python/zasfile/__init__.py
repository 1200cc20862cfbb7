"""Read and write .zas archives, the data archives of the game Tarrow.

zasfile works the way zipfile and tarfile do::

    import zasfile

    with zasfile.ZasFile("data.zas") as archive:
        for info in archive.infolist():
            print(info.filename, info.file_size, info.date_time)
        level = archive.read("data/maps/harbour.map")
        with archive.open("data/music/theme.ogg") as stream:
            stream.seek(4096)
            header = stream.read(64)
        archive.extractall("restored")

    with zasfile.ZasFile("mod.zas", "w", zasfile.ZAS_LZSS_IF_SMALLER) as archive:
        archive.write("harbour.map", "data/maps/harbour.map")
        archive.writestr("data/readme.txt", "made with zasfile", zasfile.ZAS_STORED)

    with zasfile.ZasFile("data.zas", "a") as archive:   # change an archive
        archive.writestr("data/readme.txt", "replaced")
        archive.remove("data/music/")

    with zasfile.ZasFile(io.BytesIO(downloaded)) as archive:   # or any binary file object
        print(archive.namelist())

    zasfile.pack("data", "data.zas", compress=True)   # what `zas -a -c data data.zas` writes

Everything goes through libzas, the C library the zas program is built on,
loaded with ctypes: the archive is read and written by the same code as
`zas`, with the same checks, safety rules for extraction, and dates.

The library is looked for as $ZASFILE_LIBRARY when that is set, else as the
system's libzas.so.1 (libzas-1.dll on Windows).

Names inside an archive are shown as paths below its root with "/"
(``data/maps/harbour.map``); the archive stores them with backslashes
(``\\data\\maps\\harbour.map``, see ZasInfo.stored_name). Directories are
members too, as in zipfile: their names end with "/" (``data/maps/``), each
comes just before the first file below it, and they read as b"". Names given to
zasfile may use either separator, with or without a leading one, and are
looked up without regard to letter case (A-Z), an entry of exactly the given
spelling first, and of equal names the last in table order (even a damaged
one, where `zas -x` would leave an earlier copy on disk).
On POSIX, names are the file system's bytes decoded as os.fsdecode does.

Every name namelist() gives leads back to its own entry, however odd the
archive: ``for name in archive.namelist(): archive.read(name)`` never fails
for want of the name and never gives another member's bytes. An entry whose
stored path is not of the usual form cannot be shown as a path with "/", so
it is named by its stored path exactly as stored, backslashes kept (a
directory's with "/" after it: ``\\\\tmp\\/``): its
directory's name lacks the leading backslash (``ok\\fine.txt``) or has an
empty level (``\\\\tmp\\evil.txt``, beside a usual ``tmp/evil.txt``), its
own name holds "/" or is empty. Where that spelling holds no backslash (an
entry whose directory entry is missing, ``lost.txt``) or is the name of
another entry already, "?\\" goes in front, as often as it takes to be
unique (``?\\lost.txt``). Usual names never hold a backslash, so no such
name is ever taken for one. Of several entries of one name, the name leads
to the last in the archive; read(), open()
and extract() given a ZasInfo always use that info's own entry.

Names cannot hold a NUL character: the writing methods refuse one with
ValueError, and the reading ones, which take names to look up, raise KeyError
as for any name the archive does not hold.
"""
from __future__ import annotations

import _thread
import ctypes
import errno
import io
import os
import stat as _stat
import sys
import time
import warnings
from ctypes import byref, c_size_t, c_uint64, c_void_p

from . import _native
from ._native import lib

# typing only for the checkers: importing it costs more than listing an
# archive.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Any, Callable, Dict, Iterable, List, Optional, Sequence, Set, Tuple, Union

    StrPath = Union[str, "os.PathLike[str]"]
    DateTime = Tuple[int, int, int, int, int, int]

__all__ = ["BadZasFile", "ZAS_LZSS", "ZAS_LZSS_IF_SMALLER", "ZAS_STORED", "ZasError", "ZasExtFile", "ZasFile",
           "ZasInfo", "ZasWarning", "is_zasfile", "library_version", "pack"]

# How members are stored: the compression argument of ZasFile, the
# compress_type of write(), writestr() and ZasInfo.
ZAS_STORED = 0           #: as they are
ZAS_LZSS = 1             #: every non-empty file as an LZSS block
ZAS_LZSS_IF_SMALLER = 2  #: an LZSS block where it is smaller than the file, else as it is (libzas 1.6)

class ZasError(Exception):
    """A failure the library reported that has no better-fitting built-in
    exception. ``status`` is the library's ZAS_E_* code."""

    def __init__(self, message: str, status: int = 0) -> None:
        super().__init__(message)
        self.status = status


class BadZasFile(ZasError):
    """The file is not a valid .zas archive (not one at all, another format
    version, cut short, damaged header or tables), or a member's stored bytes
    are missing or do not decode to its size. The message holds the
    library's."""


class ZasWarning(UserWarning):
    """Entries left out while packing or skipped while extracting, as the zas
    program warns about them."""


# ---- Names and paths --------------------------------------------------------

if os.name == "nt":
    # The library takes the system's ANSI code page, as its Win32 calls do.
    def _encode(text: Union[str, bytes]) -> bytes:
        return text if isinstance(text, bytes) else text.encode("mbcs")

    def _decode(raw: bytes) -> str:
        return raw.decode("mbcs", "replace")
else:
    _encode = os.fsencode  # type: ignore[assignment]
    _decode = os.fsdecode  # type: ignore[assignment]


def _path(path: Any) -> bytes:
    if isinstance(path, int) or hasattr(path, "read") or hasattr(path, "write"):
        raise TypeError("zasfile needs a path, not %s: the library opens the file itself" % type(path).__name__)
    encoded = _encode(os.fspath(path))
    if b"\0" in encoded:
        # The library takes C strings: it would see the path cut short.
        raise ValueError("embedded null byte")
    return encoded


def _arcname(name: Union[str, bytes]) -> bytes:
    """A name to store, as the library takes it; ValueError for a NUL, which
    would end it early."""
    encoded = _encode(name)
    if b"\0" in encoded:
        raise ValueError("%r: a name in the archive cannot hold a NUL character" % (name,))
    return encoded


def _is_usual(stored: str, directory: bool = False) -> bool:
    """Whether a stored path has the usual form: a backslash before each of
    one or more non-empty levels, none holding "/" (and for a directory, a
    backslash after the last)."""
    if directory:
        if len(stored) < 2 or not stored.endswith("\\"):
            return False
        stored = stored[:-1]
    levels = stored[1:].split("\\")
    return stored.startswith("\\") and all(levels) and not any("/" in level for level in levels)


# Letter case as the archive folds it: A-Z only.
_FOLD = {code: code + 32 for code in range(ord("A"), ord("Z") + 1)}


def _fold(text: str) -> str:
    return text.translate(_FOLD)


def _name_entries(files: List[ZasInfo], dirs: List[ZasInfo]) -> Dict[str, ZasInfo]:
    """Gives each ZasInfo its filename (see the module's documentation) and
    returns the entry each name leads to: of several entries of one name,
    the last."""
    taken: Dict[str, Tuple[bool, str]] = {}  # name -> the entry's kind and stored path
    unusual: List[ZasInfo] = []
    for info in files + dirs:
        if _is_usual(info.stored_name, info._dir):
            info.filename = info.stored_name[1:].replace("\\", "/")
            taken[info.filename] = (info._dir, info.stored_name)
        else:
            unusual.append(info)
    # Stored paths with a backslash keep their spelling, which no usual
    # name has; those without one, or whose spelling is taken, get "?\\".
    # A directory's spelling ends with "/" too. Files come first, so that
    # their names do not depend on the directories.
    unusual.sort(key=lambda info: "\\" not in info.stored_name)
    for info in unusual:
        name = info.stored_name + "/" if info._dir else info.stored_name
        if "\\" not in name:
            name = "?\\" + name
        entry = (info._dir, info.stored_name)
        while taken.get(name, entry) != entry:
            name = "?\\" + name
        info.filename = name
        taken[name] = entry
    names = {info.filename: info for info in files}
    names.update((info.filename, info) for info in dirs)
    return names


def _member_order(files: List[ZasInfo], dirs: List[ZasInfo]) -> List[ZasInfo]:
    """Files in table order, each directory just before the first file below
    it (its stored name begins that file's stored path, letter case folded);
    one with no file below it just before the first file whose path sorts
    after its name, else at the end. Directories placed before one file go
    by name, so that a parent comes before its children."""
    by_name: Dict[str, List[int]] = {}
    for position, info in enumerate(dirs):
        by_name.setdefault(_fold(info.stored_name), []).append(position)
    place: List[Optional[int]] = [None] * len(dirs)
    paths = [_fold(info.stored_name) for info in files]
    for at, path in enumerate(paths):
        # The directories the path lies in, the deepest first: once one of
        # them is placed, so are those above it.
        end = path.rfind("\\")
        while True:
            found = by_name.get(path[:end + 1])
            if found is not None:
                if place[found[0]] is not None:
                    break
                for position in found:
                    place[position] = at
            if end < 0:
                break
            end = path.rfind("\\", 0, end)
    if None in place:
        import bisect
        highest: List[str] = []  # the greatest path so far: sorted, whatever the table's order
        for path in paths:
            highest.append(path if not highest or path > highest[-1] else highest[-1])
        for position, info in enumerate(dirs):
            if place[position] is None:
                place[position] = bisect.bisect_right(highest, _fold(info.stored_name))
    before: Dict[int, List[ZasInfo]] = {}
    for position, info in enumerate(dirs):
        before.setdefault(place[position] or 0, []).append(info)
    for group in before.values():
        group.sort(key=lambda info: (_fold(info.stored_name), info.index))
    members: List[ZasInfo] = []
    for at, info in enumerate(files):
        members += before.get(at, ())
        members.append(info)
    members += before.get(len(files), ())
    return members


def _shown(path: Any) -> str:
    value: Union[str, bytes] = os.fspath(path)
    return _decode(value) if isinstance(value, bytes) else value


def _error(status: int, what: Optional[str] = None) -> Exception:
    """The exception for a library status; what names the file or entry."""
    message = _native.strerror(status)
    text = "%s: %s" % (what, message) if what is not None else message
    if status in (_native.ZAS_E_NOT_ARCHIVE, _native.ZAS_E_VERSION, _native.ZAS_E_DAMAGED,
                  _native.ZAS_E_ENTRY_DAMAGED, _native.ZAS_E_TRUNCATED):
        return BadZasFile(text, status)
    if status == _native.ZAS_E_NOMEM:
        return MemoryError(text)
    if status in (_native.ZAS_E_INVALID, _native.ZAS_E_NAME, _native.ZAS_E_TOO_LARGE):
        return ValueError(text)
    if status == _native.ZAS_E_EXISTS:
        return FileExistsError(errno.EEXIST, message, what)
    if status in (_native.ZAS_E_OPEN, _native.ZAS_E_NOT_FOUND) and what is not None and not os.path.lexists(what):
        return FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), what)
    if status in (_native.ZAS_E_OPEN, _native.ZAS_E_READ, _native.ZAS_E_WRITE, _native.ZAS_E_CREATE):
        return OSError(text)
    return ZasError(text, status)


def _milliseconds(date_time: Union[DateTime, Sequence[int], float, None]) -> int:
    """A date as the library takes it: UTC milliseconds since 1970."""
    if date_time is None:
        return time.time_ns() // 1000000
    if isinstance(date_time, (int, float)):
        return round(date_time * 1000)
    import calendar
    return calendar.timegm(tuple(date_time[:6]) + (0, 0, 0)) * 1000


def _seed_from_environment() -> Optional[int]:
    """The key's seed as the zas program takes it from SOURCE_DATE_EPOCH:
    what strtoull makes of the whole text in base 10, truncated to 32 bits;
    None (the clock) when it is unset, empty or not such a number."""
    text = os.environ.get("SOURCE_DATE_EPOCH")
    if not text:
        return None
    at = 0
    while at < len(text) and text[at] in " \t\n\v\f\r":
        at += 1
    negative = at < len(text) and text[at] == "-"
    if at < len(text) and text[at] in "+-":
        at += 1
    digits = text[at:]
    if not digits or any(c not in "0123456789" for c in digits):
        return None
    value = int(digits)
    if value >= 1 << 64:
        value = (1 << 64) - 1
    elif negative:
        value = -value % (1 << 64)
    return value & 0xFFFFFFFF


# ---- Events -----------------------------------------------------------------

if TYPE_CHECKING:
    _Event = Tuple[int, int, str]


def _with_events(set_callback: Callable[..., Any], handle: int, call: Callable[[], Any],
                 keep: Sequence[int]) -> Tuple[int, List[_Event]]:
    """Runs call with an event callback on handle; returns its status and the
    events of the types in keep, as (type, reason, path). An exception in
    the callback, or Ctrl-C during the call, cancels it (the library removes
    what it was writing) and is raised once the library has cleaned up."""
    events: List[_Event] = []
    failure: List[BaseException] = []
    interrupted: List[Tuple[int, Any]] = []

    def callback(event_pointer: Any, user: Any) -> int:
        try:
            if interrupted:
                return 1
            event = event_pointer.contents
            if event.type in keep:
                events.append((event.type, event.reason, _decode(event.path or b"")))
            return 0
        except BaseException as error:  # noqa: B036 - handed to the caller below
            failure.append(error)
            return 1

    function = _native.EVENT_FN(callback)
    set_callback(handle, function, None)
    previous = _hold_interrupts(interrupted)
    try:
        status = int(call())
    finally:
        set_callback(handle, _native.EVENT_FN(), None)  # type: ignore[call-overload]
        if previous is not None:
            import signal
            signal.signal(signal.SIGINT, previous)
    if interrupted and previous is not None:
        previous(*interrupted[0])
    if failure:
        raise failure[0]
    return status, events


def _hold_interrupts(interrupted: List[Tuple[int, Any]]) -> Optional[Callable[[int, Any], Any]]:
    """Records Ctrl-C in interrupted instead of raising it, for the length of
    a library call: a KeyboardInterrupt raised where the interpreter enters
    the callback would be lost in ctypes, not cancel the call. Returns the
    handler to restore, or None where signals are not this thread's."""
    import signal
    try:
        previous = signal.getsignal(signal.SIGINT)
        if not callable(previous):
            return None
        signal.signal(signal.SIGINT, lambda number, frame: interrupted.append((number, frame)))
    except ValueError:  # not the main thread
        return None
    return previous


_LEFT_OUT_REASONS = {
    _native.ZAS_REASON_BACKSLASH: "a name in the archive cannot hold a backslash",
    _native.ZAS_REASON_UNSAFE_NAME: "its name could not be extracted again",
    _native.ZAS_REASON_DIRECTORY_LINK: "links to directories are not followed",
    _native.ZAS_REASON_NOT_REGULAR: "it is not a regular file",
    _native.ZAS_REASON_DANGLING_LINK: "its link leads to no file",
    _native.ZAS_REASON_TOO_LARGE: "files of 4 GiB or more cannot be stored",
    _native.ZAS_REASON_PATH_TOO_LONG: "its path is too long",
    _native.ZAS_REASON_CANNOT_LIST: "the directory could not be listed",
    _native.ZAS_REASON_CANNOT_OPEN: "it could not be opened",
    _native.ZAS_REASON_CANNOT_READ: "it could not be read",
    _native.ZAS_REASON_CHANGED_SIZE: "it changed size while being archived",
}


def _warn_left_out(events: List[_Event]) -> None:
    for _, reason, path in events:
        warnings.warn('Leaving out "%s": %s' % (path, _LEFT_OUT_REASONS.get(reason, "it cannot be stored")),
                      ZasWarning, stacklevel=3)


# ---- Members ----------------------------------------------------------------

class ZasInfo:
    """One member of an archive, as ZasFile.infolist() and getinfo() give it:
    a file, or a directory (is_dir(), a name ending with "/").

    filename       the path below the archive's root with "/": ``data/maps/harbour.map``,
                   ``data/maps/`` (an entry whose stored path is not of the
                   usual form is named as the module's documentation says)
    stored_name    the path exactly as stored: ``\\data\\maps\\harbour.map``, ``\\data\\maps\\``
    file_size      bytes when extracted (0 for a directory)
    compress_size  bytes in the archive
    compress_type  ZAS_STORED or ZAS_LZSS for a member read from an archive;
                   for one given to writestr(), how to store it (None, the
                   default of ZasInfo(): as the archive's compression says)
    date_time      the stored date (UTC) as a six-tuple like zipfile's:
                   (year, month, day, hour, minute, second); all 0 when none is stored
    mtime          the same instant as UTC seconds since 1970, with the
                   milliseconds; None when no date is stored
    index          the entry's place in the archive's file table (of a
                   directory: in the directory table)
    data_offset    where its stored bytes begin in the archive (0 for a directory)
    """

    __slots__ = ("filename", "stored_name", "file_size", "compress_size", "compress_type", "date_time", "mtime",
                 "index", "data_offset", "_compressed", "_damaged", "_mtime_ms", "_dir", "_unsafe")

    def __init__(self, filename: str, file_size: int = 0, date_time: DateTime = (0, 0, 0, 0, 0, 0),
                 compress_type: Optional[int] = None) -> None:
        self.filename = filename.replace("\\", "/").lstrip("/")
        self._dir = self.filename.endswith("/")
        self._unsafe = False
        self.compress_type = compress_type
        self.stored_name = "\\" + self.filename.replace("/", "\\")
        self.file_size = file_size
        self.compress_size = file_size
        self.date_time = date_time
        self._mtime_ms: Optional[int] = _milliseconds(date_time) if date_time[0] else None
        self.mtime: Optional[float] = None if self._mtime_ms is None else self._mtime_ms / 1000
        self.index = -1
        self.data_offset = 0
        self._compressed = False
        self._damaged = False

    @classmethod
    def _from_stat(cls, stat: _native.zas_stat) -> "ZasInfo":
        info = cls.__new__(cls)
        stored = _decode(stat.path)
        info.stored_name = stored
        info.filename = stored  # see _name_entries
        info.file_size = stat.size
        info.compress_size = stat.stored_size
        info._dir = False
        info._unsafe = bool(stat.flags & _native.ZAS_STAT_UNSAFE)
        date = stat.date
        info.date_time = (date.year, date.month, date.day, date.hour, date.minute, date.second)
        flags = stat.flags
        if flags & _native.ZAS_STAT_HAS_DATE:
            milliseconds: int = stat.mtime_ms
            info._mtime_ms = milliseconds
            info.mtime = milliseconds / 1000
        else:
            info._mtime_ms = None
            info.mtime = None
        info.index = stat.index
        info.data_offset = stat.offset
        info._compressed = bool(flags & _native.ZAS_STAT_COMPRESSED)
        info.compress_type = ZAS_LZSS if info._compressed else ZAS_STORED
        # The tables claim more than the archive holds: its size is not to be
        # allocated.
        info._damaged = bool(flags & _native.ZAS_STAT_DAMAGED)
        return info

    @classmethod
    def _from_dir_stat(cls, stat: _native.zas_dir_stat) -> "ZasInfo":
        info = cls.__new__(cls)
        info.stored_name = info.filename = _decode(stat.name)  # see _name_entries
        info.file_size = info.compress_size = info.data_offset = 0
        date = stat.date
        info.date_time = (date.year, date.month, date.day, date.hour, date.minute, date.second)
        info._mtime_ms = stat.mtime_ms if stat.has_date else None
        info.mtime = None if info._mtime_ms is None else info._mtime_ms / 1000
        info.index = stat.index
        info._compressed = info._damaged = False
        info.compress_type = ZAS_STORED
        info._dir = True
        info._unsafe = bool(stat.unsafe)
        return info

    def is_compressed(self) -> bool:
        """Whether the entry is stored as an LZSS block."""
        return self._compressed

    def is_dir(self) -> bool:
        """Whether the member is a directory (its name ends with "/")."""
        return self._dir

    def __repr__(self) -> str:
        if self._dir:
            return "<ZasInfo filename=%r dir date_time=%r>" % (self.filename, self.date_time)
        return "<ZasInfo filename=%r file_size=%d compress_size=%d%s date_time=%r>" % (
            self.filename, self.file_size, self.compress_size, " compressed" if self._compressed else "",
            self.date_time)


def _address(buffer: Any) -> int:
    """The address of a writable buffer of at least one byte."""
    return ctypes.addressof(ctypes.c_char.from_buffer(buffer))


if sys.implementation.name == "cpython" and hasattr(ctypes, "pythonapi"):
    # A bytes object the library decodes straight into, as a C extension
    # fills one it has just made: no zeroed buffer to copy out of, which
    # would cost more than the decoding. It is filled before anyone else
    # can see it; a failed read drops it.
    _new_bytes = ctypes.pythonapi.PyBytes_FromStringAndSize
    _new_bytes.restype = ctypes.py_object
    _new_bytes.argtypes = [ctypes.c_char_p, ctypes.c_ssize_t]

    def _blank(size: int) -> Tuple[Any, int]:
        """A new object of size (at least 1) bytes to be filled, and its address."""
        block = _new_bytes(None, size)
        return block, ctypes.cast(block, c_void_p).value or 0

    def _filled(block: Any, count: int) -> bytes:
        return block if count == len(block) else block[:count]  # type: ignore[no-any-return]
else:
    def _blank(size: int) -> Tuple[Any, int]:
        block = bytearray(size)
        return block, _address(block)

    def _filled(block: Any, count: int) -> bytes:
        return bytes(memoryview(block)[:count])


class _EntryStream(io.RawIOBase):
    """The raw stream under ZasExtFile: one zas_file handle, which holds its
    archive in the library, so that it reads on after ZasFile.close(). Each
    call into the library holds the stream's lock, so that a close() on one
    thread waits for a read inside the library on another instead of
    freeing the handle under it."""

    def __init__(self, handle: int, info: ZasInfo) -> None:
        super().__init__()
        self._handle: Optional[int] = handle
        self._lock = _thread.allocate_lock()
        self.info = info
        self._got = c_size_t()

    @property
    def name(self) -> str:
        return self.info.filename

    @property
    def mode(self) -> str:
        return "rb"

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def _live(self) -> int:
        if self._handle is None:
            raise ValueError("I/O operation on closed file.")
        return self._handle

    def _fail(self, status: int) -> Exception:
        return _error(status, self.info.filename)

    def readinto(self, buffer: Any) -> int:
        with memoryview(buffer) as view:
            size = view.nbytes
        with self._lock:
            handle = self._live()
            if size == 0:
                return 0
            status = lib.zas_fread(handle, _address(buffer), size, byref(self._got))
            if status:
                raise self._fail(status)
            return self._got.value

    def readall(self) -> bytes:
        with self._lock:
            return self._read_rest(self._live())

    def _read_rest(self, handle: int) -> bytes:
        position = c_uint64()
        lib.zas_ftell(handle, byref(position))
        remaining = max(self.info.file_size - position.value, 0)
        if remaining == 0:
            return b""
        if self.info._damaged:
            raise self._fail(_native.ZAS_E_ENTRY_DAMAGED)
        block, start = _blank(remaining)
        done = 0
        while done < remaining:
            status = lib.zas_fread(handle, start + done, remaining - done, byref(self._got))
            if status:
                raise self._fail(status)
            if self._got.value == 0:
                break
            done += self._got.value
        return _filled(block, done)

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        if whence not in (io.SEEK_SET, io.SEEK_CUR, io.SEEK_END):
            raise ValueError("invalid whence (%r, should be 0, 1 or 2)" % whence)
        position = c_uint64()
        with self._lock:
            handle = self._live()
            status = lib.zas_fseek(handle, offset, whence)
            if status == _native.ZAS_E_INVALID:
                raise OSError(errno.EINVAL, "Invalid argument: a position before the start")
            if status:
                raise self._fail(status)
            lib.zas_ftell(handle, byref(position))
        return position.value

    def tell(self) -> int:
        position = c_uint64()
        with self._lock:
            lib.zas_ftell(self._live(), byref(position))
        return position.value

    def close(self) -> None:
        with self._lock:
            handle, self._handle = self._handle, None
            if handle is not None:
                lib.zas_fclose(handle)
        super().close()


class ZasExtFile(io.BufferedReader):
    """A member opened for reading by ZasFile.open(): a buffered binary file
    that streams the entry in fixed memory (a compressed one is decoded as it
    is read) and can seek anywhere; a seek backwards resumes from the nearest
    checkpoint the library keeps, not from the start."""

    def __init__(self, raw: _EntryStream, buffer_size: int = 65536) -> None:
        super().__init__(raw, buffer_size)
        self._info = raw.info

    @property
    def info(self) -> ZasInfo:
        """The member's ZasInfo."""
        return self._info


class _EmptyStream(io.RawIOBase):
    """The raw stream of a directory member: no bytes, as zipfile gives."""

    def __init__(self, info: ZasInfo) -> None:
        super().__init__()
        self.info = info
        self._position = 0

    @property
    def name(self) -> str:
        return self.info.filename

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        self._checkClosed()  # type: ignore[attr-defined]
        return 0

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        self._checkClosed()  # type: ignore[attr-defined]
        position = offset + (self._position if whence == io.SEEK_CUR else 0)
        if whence not in (io.SEEK_SET, io.SEEK_CUR, io.SEEK_END):
            raise ValueError("invalid whence (%r, should be 0, 1 or 2)" % whence)
        if position < 0:
            raise OSError(errno.EINVAL, "Invalid argument: a position before the start")
        self._position = position
        return position

    def tell(self) -> int:
        self._checkClosed()  # type: ignore[attr-defined]
        return self._position


# ---- Archives in file objects -------------------------------------------------
#
# The library reads and writes such archives through callbacks with a token
# as their user pointer. _held keeps what a token stands for (the bytes of
# an archive in memory, or its file object) until the library's release
# callback drops it, which may come after ZasFile.close(): streams read on.
# The three callbacks are module-level objects that live as long as the
# module.

_held: Dict[int, Any] = {}
_next_token = [0]
_token_lock = _thread.allocate_lock()


def _hold(thing: Any) -> int:
    with _token_lock:
        _next_token[0] += 1
        token = _next_token[0]
    _held[token] = thing
    return token


def _released(user: Optional[int]) -> None:
    _held.pop(user or 0, None)


def _read_at(user: Optional[int], offset: int, buffer: int, size: int, got: Any) -> int:
    try:
        got[0] = _held[user or 0].read_at(offset, buffer, size)
        return 0
    except BaseException:  # noqa: BLE001 - the library turns it into ZAS_E_READ
        return 1


def _write_at(user: Optional[int], offset: int, data: int, size: int) -> int:
    try:
        _held[user or 0].write_at(offset, ctypes.string_at(data, size) if size else b"")
        return 0
    except BaseException:  # noqa: BLE001 - the library turns it into ZAS_E_WRITE
        return 1


_release_callback = _native.RELEASE_FN(_released)
_read_callback = _native.READ_AT_FN(_read_at)
_write_callback = _native.WRITE_AT_FN(_write_at)


def _fill(buffer: int, size: int, read: Callable[[int, int], bytes]) -> int:
    """Copies to buffer what read(done, count) gives, piece by piece, until
    size bytes or the end (an empty piece): how many."""
    done = 0
    while done < size:
        piece = read(done, size - done)
        if not piece:
            break
        ctypes.memmove(buffer + done, piece, len(piece))
        done += len(piece)
    return done


class _DescriptorSource:
    """Archive bytes read with os.pread from a real file's descriptor: no
    shared position, so any number of threads read at once."""

    def __init__(self, file: Any, descriptor: int) -> None:
        self.file = file  # kept open for the descriptor
        self.descriptor = descriptor

    def read_at(self, offset: int, buffer: int, size: int) -> int:
        return _fill(buffer, size, lambda done, count: os.pread(self.descriptor, count, offset + done))


class _SeekingSource:
    """Archive bytes read with seek and read from any binary file object, one
    reader at a time."""

    def __init__(self, file: Any) -> None:
        self.file = file
        self.lock = _thread.allocate_lock()

    def read_at(self, offset: int, buffer: int, size: int) -> int:
        with self.lock:
            self.file.seek(offset)
            return _fill(buffer, size, lambda done, count: self.file.read(count))


class _Target:
    """Where a writer through callbacks puts the archive: a seekable file
    object, from start on."""

    def __init__(self, file: Any, start: int) -> None:
        self.file = file
        self.start = start

    def write_at(self, offset: int, data: bytes) -> None:
        if not data:
            # The writer's last call marks the archive's end: bytes it wrote
            # past there before (of a file it then left out) are dropped.
            try:
                self.file.truncate(self.start + offset)
            except (AttributeError, OSError, ValueError):
                pass
            return
        self.file.seek(self.start + offset)
        _write_all(self.file, data)


def _write_all(file: Any, data: bytes) -> None:
    view = memoryview(data)
    while view:
        written = file.write(view)
        if written is None:  # a non-blocking raw file that takes nothing now
            raise OSError(errno.EAGAIN, "the file object took no bytes")
        view = view[written:]


def _seekable(file: Any) -> bool:
    try:
        return bool(file.seekable())
    except (AttributeError, OSError, ValueError):
        return False


def _open_object(file: Any) -> Optional[int]:
    """Opens the archive in a binary file object, whole (from its start):
    the handle, or None for an empty object."""
    handle = c_void_p()
    getvalue = getattr(file, "getvalue", None)
    data = getvalue() if getvalue is not None else None
    if isinstance(data, bytes):
        if not data:
            return None
        # The bytes object stays unchanged, whatever happens to the file
        # object, and alive until the library releases it.
        token = _hold(data)
        address = ctypes.cast(ctypes.c_char_p(data), c_void_p).value
        status = lib.zas_open_memory(address, len(data), _release_callback, token, 0, byref(handle))
        size = len(data)
    else:
        source: Any = None
        if hasattr(os, "pread"):
            try:
                descriptor = file.fileno()
                if _stat.S_ISREG(os.fstat(descriptor).st_mode):
                    source = _DescriptorSource(file, descriptor)
            except (AttributeError, OSError, ValueError):
                pass
        if source is not None:
            flush = getattr(file, "flush", None)
            if flush is not None and getattr(file, "writable", lambda: False)():
                flush()
            size = os.fstat(source.descriptor).st_size
        else:
            source = _SeekingSource(file)
            size = file.seek(0, io.SEEK_END)
        if size == 0:
            return None
        token = _hold(source)
        status = lib.zas_open_callbacks(_read_callback, _release_callback, token, size, 0, byref(handle))
    if status:
        _released(token)  # whether or not the library released it on failure
        raise _error(status)
    return handle.value or 0


# ---- The archive ------------------------------------------------------------

def _compression(compression: Optional[int], compress: Optional[bool]) -> int:
    if compression is None:
        return ZAS_LZSS if compress else ZAS_STORED
    if compression not in (ZAS_STORED, ZAS_LZSS, ZAS_LZSS_IF_SMALLER) or isinstance(compression, bool):
        raise ValueError("compression must be ZAS_STORED, ZAS_LZSS or ZAS_LZSS_IF_SMALLER, not %r" % (compression,))
    if compress is not None and (ZAS_LZSS if compress else ZAS_STORED) != compression:
        raise ValueError("compress=%r contradicts compression=%r" % (compress, compression))
    return int(compression)


class ZasFile:
    """A .zas archive opened for reading ("r"), writing ("w"; "x" fails when
    the file exists) or changing ("a").

    file         the archive's path (str, bytes or os.PathLike), or a binary
                 file object: an io.BytesIO, an open file, anything with
                 read and seek (to read) or write (and seek, to write)
    compression  when writing: how files are stored, ZAS_STORED (default),
                 ZAS_LZSS (every non-empty file as an LZSS block) or
                 ZAS_LZSS_IF_SMALLER (an LZSS block where that is smaller)
    compress     True is compression=ZAS_LZSS (ValueError when the two disagree)
    threads      when writing: threads that list, read and code ahead of the
                 writer (default: one per core)

    Reading: namelist(), infolist(), getinfo(), read(), open(), extract(),
    extractall(), test() and testzip(), printdir(). The members are the
    files, in the archive's order, and the directories (but the top one),
    each just before the first file below it; one with no file below it
    just before the first file whose path sorts after its name. The methods
    that read members may be called from several threads at once;
    extract(), extractall() and close() need the archive to themselves.
    Member streams from open() are apart from that: as zipfile's do, they
    read on after close(), on any thread, each until it is closed itself.

    Writing: write(), writestr(), mkdir(), and in mode "a" remove(). Nothing
    is written until close() (or the end of a with block), which writes the
    whole archive beside its name and renames it into place; an exception
    that leaves the with block discards it, and so does a writing ZasFile
    that is never closed (with a ResourceWarning). With SOURCE_DATE_EPOCH
    set, the archive's key is seeded from it as `zas` does, so the same
    entries and dates give the same bytes.

    Mode "a" starts from every member of the archive (a missing or empty
    file: none), copied as stored, without decoding; write() and writestr()
    replace a member of the same name (letter case folded), remove() drops
    one. The reading methods see the archive as it was when opened. A
    member whose stored bytes the tables show damaged makes close() raise
    BadZasFile naming it, writing nothing, unless it was removed: remove()
    repairs the archive (for an archive in a file object, opening in mode
    "a" raises BadZasFile then).

    A file object is read whole, from its start: one with getvalue() (an
    io.BytesIO) from a snapshot of its bytes in memory, a real file with
    os.pread, any other with seek and read under a lock; it must stay open
    while members are read. Mode "w" writes the archive into it from its
    position then; mode "a" replaces its content (from its start, and
    truncates it). The object is not closed.
    """

    def __init__(self, file: Union[StrPath, IO[bytes]], mode: str = "r", compression: Optional[int] = None, *,
                 compress: Optional[bool] = None, threads: Optional[int] = None) -> None:
        self._archive: Optional[int] = None
        self._writer: Optional[int] = None
        self._appending_to_nothing = False
        self._infos: Optional[List[ZasInfo]] = None
        self._files: List[ZasInfo] = []
        self._dirs: Dict[int, ZasInfo] = {}
        self._names: Dict[str, ZasInfo] = {}
        self._lock = _thread.allocate_lock()
        self._written: Set[bytes] = set()  # names of the files written, letter case folded
        self._object: Any = None
        self._replacement: Optional[io.BytesIO] = None
        if mode not in ("r", "w", "x", "a"):
            raise ValueError("ZasFile requires mode 'r', 'w', 'x' or 'a'")
        self.compression = _compression(compression, compress)
        self.mode = mode
        if hasattr(file, "read") or hasattr(file, "write"):
            self._object = file
            name = getattr(file, "name", None)
            self.filename: str = _shown(name) if isinstance(name, (str, bytes)) else "<%s>" % type(file).__name__
            self._open_object(file, mode, threads)
            return
        encoded = _path(file)
        self.filename = _shown(file)
        handle = c_void_p()
        if mode == "r":
            status = lib.zas_open(encoded, 0, byref(handle))
            if status:
                raise _error(status, self.filename)
            self._archive = handle.value
            return
        # Written at close: a relative name must not depend on the directory then.
        encoded = _encode(os.path.abspath(os.fsdecode(encoded)))
        if mode == "a":
            status = lib.zas_open(encoded, 0, byref(handle))
            if status in (_native.ZAS_E_OPEN, _native.ZAS_E_NOT_FOUND) and not os.path.lexists(encoded):
                self._appending_to_nothing = True
            elif status:
                raise _error(status, self.filename)
            else:
                self._archive = handle.value
        if self._archive is not None:
            # Holding every entry of the archive, a damaged one too: removing
            # it repairs the archive, else close() names it.
            status = lib.zas_writer_open_update(encoded, 0, byref(handle))
        else:
            status = lib.zas_writer_open(encoded, _native.ZAS_WRITE_EXCLUSIVE if mode == "x" else 0, byref(handle))
        if status:
            self._close_archive()
            raise _error(status, self.filename)
        self._start_writing(handle.value or 0, threads, copy=False)

    def _open_object(self, file: Any, mode: str, threads: Optional[int]) -> None:
        if mode in ("r", "a"):
            self._archive = _open_object(file)
            if self._archive is None:
                if mode == "r":
                    raise BadZasFile("%s: %s" % (self.filename, _native.strerror(_native.ZAS_E_TRUNCATED)),
                                     _native.ZAS_E_TRUNCATED)
                self._appending_to_nothing = True
            if mode == "r":
                return
            # The old archive is read while the new one is written: the new
            # one goes to memory and replaces the object's content at close.
            self._replacement = io.BytesIO()
            target = _Target(self._replacement, 0)
        elif _seekable(file):
            target = _Target(file, file.tell())
        else:
            # The writer puts the tables in after the files: an object that
            # cannot seek takes the archive from memory, in one piece.
            self._replacement = io.BytesIO()
            target = _Target(self._replacement, 0)
        handle = c_void_p()
        token = _hold(target)
        status = lib.zas_writer_open_callbacks(_write_callback, _release_callback, token, 0, byref(handle))
        if status:
            _released(token)
            self._close_archive()
            raise _error(status, self.filename)
        self._start_writing(handle.value or 0, threads)

    def _start_writing(self, writer: int, threads: Optional[int], copy: bool = True) -> None:
        """Configures the writer; with copy, records every entry of the
        archive opened for mode "a"."""
        self._writer = writer
        try:
            _configure_writer(writer, self.compression, threads)
            if copy and self._archive is not None:
                archive = self._archive
                status, events = _with_events(lib.zas_writer_set_event_callback, writer,
                                              lambda: lib.zas_writer_add_archive(writer, archive, 0),
                                              (_native.ZAS_EVENT_COPY_DAMAGED,))
                if status:
                    raise _error(status, events[0][2] if events else self.filename)
        except BaseException:
            self._discard()
            self._close_archive()
            raise

    # -- context and closing --

    def __enter__(self) -> "ZasFile":
        return self

    def __exit__(self, kind: Any, value: Any, traceback: Any) -> None:
        if kind is not None and self._writer is not None:
            self._discard()
            self._close_archive()
        else:
            self.close()

    def __del__(self) -> None:
        try:
            if getattr(self, "_writer", None) is not None:
                warnings.warn("ZasFile %r was never closed: nothing was written" % self.filename,
                              ResourceWarning, source=self)
                self._discard()
            if getattr(self, "_archive", None) is not None:
                self._close_archive()
        except Exception:  # noqa: BLE001 - late in the interpreter's shutdown
            pass

    def __repr__(self) -> str:
        closed = self._archive is None and self._writer is None and not self._appending_to_nothing
        state = "closed" if closed else "mode=%r" % self.mode
        return "<zasfile.ZasFile filename=%r %s>" % (self.filename, state)

    def close(self) -> None:
        """For reading: closes the archive. Member streams still open on it
        read on; the archive's file stays open until the last of them is
        closed. For writing: writes the archive; files that cannot be read by
        now are left out with a ZasWarning. Closing twice does nothing."""
        try:
            if self._writer is not None:
                self._finish()
        finally:
            self._close_archive()

    def _finish(self) -> None:
        writer = self._writer or 0
        replacement = self._replacement
        try:
            status, events = _with_events(lib.zas_writer_set_event_callback, writer,
                                          lambda: lib.zas_writer_finish(writer),
                                          (_native.ZAS_EVENT_SOURCE_LEFT_OUT, _native.ZAS_EVENT_COPY_DAMAGED))
        finally:
            self._discard()
        _warn_left_out([event for event in events if event[0] == _native.ZAS_EVENT_SOURCE_LEFT_OUT])
        damaged = [event[2] for event in events if event[0] == _native.ZAS_EVENT_COPY_DAMAGED]
        if status == _native.ZAS_E_ENTRY_DAMAGED and damaged:
            raise BadZasFile("%s: %s, nothing was written (remove() them first): %s" % (
                self.filename, _native.strerror(status), ", ".join(damaged)), status)
        if status == _native.ZAS_E_NOT_FOUND:
            raise ZasError("%s: no file could be stored; nothing was written" % self.filename, status)
        if status:
            raise _error(status, self.filename)
        if replacement is not None:
            if self.mode == "a":
                self._object.seek(0)
            _write_all(self._object, replacement.getvalue())
            if self.mode == "a":
                self._object.truncate()
            flush = getattr(self._object, "flush", None)
            if flush is not None:
                flush()

    def _close_archive(self) -> None:
        self._appending_to_nothing = False
        if self._archive is not None:
            with self._lock:
                handle, self._archive = self._archive, None
            if handle is not None:
                lib.zas_close(handle)

    def _discard(self) -> None:
        self._replacement = None
        if self._writer is not None:
            handle, self._writer = self._writer, None
            lib.zas_writer_free(handle)

    # -- reading --

    def _reading(self) -> int:
        if self._archive is None:
            if self._appending_to_nothing:
                return 0
            if self._writer is not None:
                raise ValueError("%s is open for writing, not reading" % self.filename)
            raise ValueError("Attempt to use a closed ZasFile")
        return self._archive

    def _all(self) -> List[ZasInfo]:
        infos = self._infos
        if infos is None:
            archive = self._reading()
            files: List[ZasInfo] = []
            dirs: List[ZasInfo] = []
            if archive:
                count = c_uint64()
                lib.zas_entry_count(archive, byref(count))
                stat = _native.zas_stat()
                stat_index = lib.zas_stat_index
                make = ZasInfo._from_stat
                for index in range(count.value):
                    status = stat_index(archive, index, byref(stat))
                    if status:
                        raise _error(status, self.filename)
                    files.append(make(stat))
                lib.zas_dir_count(archive, byref(count))
                dir_stat = _native.zas_dir_stat()
                for index in range(count.value):
                    status = lib.zas_dir_stat_index(archive, index, byref(dir_stat))
                    if status:
                        raise _error(status, self.filename)
                    if dir_stat.name != b"\\":  # the top: the archive itself
                        dirs.append(ZasInfo._from_dir_stat(dir_stat))
            self._names = _name_entries(files, dirs)
            self._files = files
            self._dirs = {info.index: info for info in dirs}
            self._infos = infos = _member_order(files, dirs)
        return infos

    def _locate(self, name: Union[str, ZasInfo]) -> ZasInfo:
        archive = self._reading()
        self._all()
        if isinstance(name, ZasInfo):
            own: Optional[ZasInfo] = self._dirs.get(name.index) if name._dir else \
                self._files[name.index] if 0 <= name.index < len(self._files) else None
            if own is not None and own.stored_name == name.stored_name:
                return own
            name = name.filename
        # A name as namelist() spells it leads to its own entry; any other
        # spelling is the library's to look up (directories: ours).
        known = self._names.get(name)
        if known is not None:
            return known
        encoded = _encode(name)
        if b"\0" in encoded or not archive:
            raise KeyError("There is no item named %r in the archive" % name)
        if name.endswith("/"):
            found = self._locate_dir(name)
            if found is not None:
                return found
        index = c_uint64()
        status = lib.zas_name_locate(archive, encoded, _native.ZAS_FL_NOCASE, byref(index))
        if status == _native.ZAS_E_NOT_FOUND and name.endswith("\\"):
            found = self._locate_dir(name)
            if found is not None:
                return found
        if status == _native.ZAS_E_NOT_FOUND:
            raise KeyError("There is no item named %r in the archive" % name)
        if status:
            raise _error(status, name)
        return self._files[index.value]

    def _locate_dir(self, name: str) -> Optional[ZasInfo]:
        """The directory of that name as the library looks up files: either
        separator, with or without the leading one, letter case folded,
        exactly that spelling first, else the last in table order."""
        stored = "\\" + name.replace("/", "\\").lstrip("\\")
        folded = _fold(stored)
        found = None
        for info in self._dirs.values():
            if info.stored_name == stored:
                return info
            if found is None or found.index < info.index:
                found = info if _fold(info.stored_name) == folded else found
        return found

    def namelist(self) -> List[str]:
        """The members' names, in the order of infolist()."""
        return [info.filename for info in self._all()]

    def infolist(self) -> List[ZasInfo]:
        """A ZasInfo for each member: the files in archive order, each
        directory just before the first file below it (see ZasFile)."""
        return list(self._all())

    def getinfo(self, name: str) -> ZasInfo:
        """The ZasInfo of a member; KeyError when there is none of that name.
        A directory's name ends with "/"."""
        return self._locate(name)

    def read(self, name: Union[str, ZasInfo]) -> bytes:
        """A member's bytes (b"" for a directory). BadZasFile when its stored
        bytes are damaged."""
        info = self._locate(name)
        if info._dir:
            return b""
        size = info.file_size
        got = c_size_t()
        if info._damaged:
            # Nothing is allocated from a size the archive cannot back.
            raise _error(_native.ZAS_E_ENTRY_DAMAGED, info.filename)
        if size == 0:
            status = lib.zas_read_index(self._archive, info.index, None, 0, byref(got))
            if status:
                raise _error(status, info.filename)
            return b""
        block, address = _blank(size)
        status = lib.zas_read_index(self._archive, info.index, address, size, byref(got))
        if status:
            raise _error(status, info.filename)
        return _filled(block, size)

    def open(self, name: Union[str, ZasInfo], mode: str = "r") -> ZasExtFile:
        """A member as a readable, seekable binary file (see ZasExtFile); a
        directory reads as empty."""
        if mode not in ("r", "rb"):
            raise ValueError("open() requires mode 'r': members are written with write() or writestr()")
        info = self._locate(name)
        if info._dir:
            return ZasExtFile(_EmptyStream(info))  # type: ignore[arg-type]
        handle = c_void_p()
        status = lib.zas_fopen_index(self._archive, info.index, byref(handle))
        if status:
            raise _error(status, info.filename)
        return ZasExtFile(_EntryStream(handle.value or 0, info))

    def test(self) -> Optional[str]:
        """Decodes every file; the name of the first damaged one, or None."""
        archive = self._reading()
        for info in self._all():
            if info._dir:
                continue
            status = lib.zas_test_index(archive, info.index)
            if status == _native.ZAS_E_ENTRY_DAMAGED:
                return info.filename
            if status:
                raise _error(status, info.filename)
        return None

    def testzip(self) -> Optional[str]:
        """As zipfile's: test()."""
        return self.test()

    def printdir(self, file: Optional[IO[str]] = None) -> None:
        """Prints a table of the members to sys.stdout or file."""
        print("%-46s %19s %12s" % ("File Name", "Modified (UTC)    ", "Size"), file=file)
        for info in self._all():
            modified = "%04d-%02d-%02d %02d:%02d:%02d" % info.date_time
            print("%-46s %s %12d" % (info.filename, modified, info.file_size), file=file)

    # -- extracting --

    _EXTRACTION_EVENTS = (_native.ZAS_EVENT_DIR_SKIPPED, _native.ZAS_EVENT_DIR_CREATE_FAILED,
                          _native.ZAS_EVENT_DIR_DATE_FAILED, _native.ZAS_EVENT_FILE_SKIPPED,
                          _native.ZAS_EVENT_FILE_DAMAGED, _native.ZAS_EVENT_FILE_WRITE_FAILED,
                          _native.ZAS_EVENT_FILE_DATE_FAILED, _native.ZAS_EVENT_FILE_EXTRACTED)

    def extract(self, member: Union[str, ZasInfo], path: Optional[StrPath] = None) -> Optional[str]:
        """Extracts one member below path (default: the current directory)
        exactly as `zas -x` would, creating and dating its directory's
        levels (a directory member: it, with its date); returns the file's
        or directory's path, or None when it was skipped (with a ZasWarning)
        because its name is not safe to extract here."""
        info = self._locate(member)
        if info._dir:
            return self._extract_dir(info, path)
        destination = _path(path) if path is not None else b""
        archive = self._reading()
        status, events = _with_events(lib.zas_set_event_callback, archive,
                                      lambda: lib.zas_extract_index(archive, info.index, destination),
                                      self._EXTRACTION_EVENTS)
        _report_extraction(status, events, self.filename)
        if not any(event[0] == _native.ZAS_EVENT_FILE_EXTRACTED for event in events):
            return None
        return os.path.join(_shown(path) if path is not None else os.curdir, *info.filename.split("/"))

    def _extract_dir(self, info: ZasInfo, path: Optional[StrPath]) -> Optional[str]:
        levels = info.filename[:-1].split("/")
        if info._unsafe or not _is_usual(info.stored_name, True) or any(level in (".", "..") for level in levels):
            warnings.warn('%s: skipped directory "%s" (its path is not safe to extract)' %
                          (self.filename, info.stored_name), ZasWarning, stacklevel=3)
            return None
        target = os.path.join(_shown(path) if path is not None else os.curdir, *levels)
        os.makedirs(target, exist_ok=True)
        if info._mtime_ms is not None:
            try:
                os.utime(target, ns=(info._mtime_ms * 1000000, info._mtime_ms * 1000000))
            except OSError:
                warnings.warn("%s: could not set the date of %s" % (self.filename, target), ZasWarning,
                              stacklevel=3)
        return target

    def extractall(self, path: Optional[StrPath] = None,
                   members: Optional[Iterable[Union[str, ZasInfo]]] = None) -> None:
        """Extracts every member (or those named) below path (default: the
        current directory), exactly as `zas -x` does: only below path, every
        file complete or not at all, directories and files with their
        stored dates. Entries whose names are not safe to extract here are
        skipped with one ZasWarning naming them; damaged members are left
        out and raise BadZasFile once the rest is extracted."""
        archive = self._reading()
        destination = _path(path) if path is not None else b""
        if members is None:
            if not archive:
                return
            status, events = _with_events(lib.zas_set_event_callback, archive,
                                          lambda: lib.zas_extract_all(archive, destination, None),
                                          self._EXTRACTION_EVENTS)
            _report_extraction(status, events, self.filename)
            return
        chosen = [self._locate(member) for member in members]
        everything: List[_Event] = []
        worst = _native.ZAS_OK
        for info in chosen:
            if info._dir:
                self._extract_dir(info, path)
                continue
            status, events = _with_events(lib.zas_set_event_callback, archive,
                                          lambda: lib.zas_extract_index(archive, info.index, destination),
                                          self._EXTRACTION_EVENTS)
            everything += events
            if status not in (_native.ZAS_OK, _native.ZAS_E_INCOMPLETE):
                _report_extraction(status, everything, self.filename)
            worst = worst or status
        _report_extraction(worst, everything, self.filename)

    # -- writing --

    def _writing(self) -> int:
        if self._writer is None:
            if self._archive is not None:
                raise ValueError("%s is open for reading, not writing" % self.filename)
            raise ValueError("Attempt to write to a closed ZasFile")
        return self._writer

    def _warn_duplicate(self, name: bytes, shown: str) -> None:
        """Warns, as zipfile does, when a file of this name (letter case
        folded, as the archive compares names) was written before: the new
        one replaces it."""
        folded = name.replace(b"\\", b"/").strip(b"/").lower()
        if folded in self._written:
            warnings.warn("Duplicate name: %r replaces the member written before under that name" % shown,
                          ZasWarning, stacklevel=3)
        self._written.add(folded)

    def _store(self, writer: int, name: bytes, compress_type: Optional[int]) -> int:
        """Gives the file just recorded as name its own storage, where it has
        one other than the archive's."""
        if compress_type is None or compress_type == self.compression:
            return _native.ZAS_OK
        return int(lib.zas_writer_set_storage(writer, name, compress_type))

    def write(self, filename: StrPath, arcname: Optional[str] = None, compress_type: Optional[int] = None) -> None:
        """Adds the file at filename, under arcname (default: filename without
        its drive and leading separators), stored as compress_type says
        (default: the archive's compression). Its bytes and last-write time
        are read when the archive is written, at close(). A directory adds a
        directory entry with its date, not its contents. In mode "a", a
        member of that name is replaced."""
        source = _shown(filename)
        if arcname is None:
            arcname = os.path.normpath(os.path.splitdrive(source)[1]).lstrip(os.sep + (os.altsep or ""))
        found = os.stat(source)
        storage = None if compress_type is None else _compression(compress_type, None)
        with self._lock:
            writer = self._writing()
            if _stat.S_ISDIR(found.st_mode):
                status = lib.zas_writer_add_dir(writer, _arcname(arcname), found.st_mtime_ns // 1000000)
            else:
                name = _arcname(arcname)
                self._warn_duplicate(name, arcname)
                status = lib.zas_writer_add_path(writer, name, _path(os.path.abspath(source)))
                status = status or self._store(writer, name, storage)
        if status == _native.ZAS_E_OPEN:
            raise OSError("%s: not a regular file that can be read" % source)
        if status:
            raise _error(status, arcname)

    def writestr(self, zinfo_or_arcname: Union[str, ZasInfo], data: Union[bytes, bytearray, memoryview, str],
                 compress_type: Optional[int] = None, *, date_time: Union[DateTime, float, None] = None) -> None:
        """Adds a member from memory (str is encoded as UTF-8), stored as
        compress_type says (default: the ZasInfo's compress_type, else the
        archive's compression). date_time is a six-tuple in UTC, as
        ZasInfo.date_time gives it, or seconds since 1970; by default the
        date of the ZasInfo, else now. A ZasInfo whose name ends with "/"
        adds a directory. In mode "a", a member of that name is replaced."""
        if isinstance(compress_type, (tuple, list, float)) and date_time is None:
            # Before compress_type, the third argument was date_time.
            compress_type, date_time = None, compress_type
        if isinstance(data, str):
            data = data.encode("utf-8")
        elif not isinstance(data, bytes):
            data = bytes(data)
        if isinstance(zinfo_or_arcname, ZasInfo):
            name = zinfo_or_arcname.filename
            if date_time is None:
                milliseconds = zinfo_or_arcname._mtime_ms
                if milliseconds is None:
                    milliseconds = _native.ZAS_NO_DATE
            else:
                milliseconds = _milliseconds(date_time)
            if compress_type is None:
                compress_type = zinfo_or_arcname.compress_type
            if zinfo_or_arcname.is_dir():
                if data:
                    raise ValueError("%r is a directory: it holds no bytes" % name)
                with self._lock:
                    status = lib.zas_writer_add_dir(self._writing(), _arcname(name), milliseconds)
                if status:
                    raise _error(status, name)
                return
        else:
            name = zinfo_or_arcname
            milliseconds = _milliseconds(date_time)
        storage = None if compress_type is None else _compression(compress_type, None)
        encoded = _arcname(name)
        with self._lock:
            writer = self._writing()
            self._warn_duplicate(encoded, name)
            status = lib.zas_writer_add_buffer(writer, encoded, data, len(data), milliseconds)
            status = status or self._store(writer, encoded, storage)
        if status:
            raise _error(status, name)

    def mkdir(self, arcname: str) -> None:
        """Adds a directory entry dated now (the directories of added files
        are entered on their own, without a date)."""
        with self._lock:
            status = lib.zas_writer_add_dir(self._writing(), _arcname(arcname), _milliseconds(None))
        if status:
            raise _error(status, arcname)

    def remove(self, member: Union[str, ZasInfo]) -> None:
        """Drops a member from what close() writes: a file, or a directory
        with everything below it. A name of namelist() or a ZasInfo stands
        for that entry of the archive as opened; any other name is looked up
        among the entries recorded, letter case folded. KeyError when there
        is none."""
        if isinstance(member, ZasInfo):
            name = member.stored_name
        else:
            if self._archive is not None:
                self._all()
            known = self._names.get(member)
            name = known.stored_name if known is not None else member
        encoded = _encode(name)
        if b"\0" in encoded:
            raise KeyError("There is no item named %r in the archive" % (member,))
        with self._lock:
            status = lib.zas_writer_remove(self._writing(), encoded)
        if status == _native.ZAS_E_NOT_FOUND:
            raise KeyError("There is no item named %r in the archive" % (member,))
        if status:
            raise _error(status, name)


def _configure_writer(writer: int, storage: int, threads: Optional[int]) -> None:
    if storage == ZAS_LZSS_IF_SMALLER and not _native.has("zas_writer_set_storage"):
        raise NotImplementedError("zasfile: ZAS_LZSS_IF_SMALLER needs version 1.6 of the zas library, and this "
                                  "is version %s" % _native.version())
    options = [(_native.ZAS_OPT_COMPRESS, storage)]
    if threads is not None:
        options.append((_native.ZAS_OPT_THREADS, threads))
    seed = _seed_from_environment()
    if seed is not None:
        options.append((_native.ZAS_OPT_SEED, seed))
    for option, value in options:
        status = lib.zas_writer_set_option(writer, option, value)
        if status:
            raise _error(status)


_SKIP_TEXT = {_native.ZAS_REASON_PATH_TOO_LONG: "its path is too long",
              _native.ZAS_REASON_DIRECTORY_SKIPPED: "its directory was skipped"}


def _report_extraction(status: int, events: List[_Event], archive: str) -> None:
    """Turns what an extraction reported into warnings and exceptions."""
    skipped = []
    damaged = []
    failed = []
    undated = []
    for kind, reason, path in events:
        if kind in (_native.ZAS_EVENT_DIR_SKIPPED, _native.ZAS_EVENT_FILE_SKIPPED):
            what = "directory" if kind == _native.ZAS_EVENT_DIR_SKIPPED else "file"
            skipped.append('%s "%s" (%s)' % (what, path, _SKIP_TEXT.get(reason, "its path is not safe to extract")))
        elif kind == _native.ZAS_EVENT_FILE_DAMAGED:
            damaged.append(path)
        elif kind in (_native.ZAS_EVENT_FILE_WRITE_FAILED, _native.ZAS_EVENT_DIR_CREATE_FAILED):
            failed.append(path)
        elif kind in (_native.ZAS_EVENT_FILE_DATE_FAILED, _native.ZAS_EVENT_DIR_DATE_FAILED):
            undated.append(path)
    if skipped:
        warnings.warn("%s: skipped %s" % (archive, ", ".join(skipped)), ZasWarning, stacklevel=3)
    if undated:
        warnings.warn("%s: could not set the date of %s" % (archive, ", ".join(undated)), ZasWarning,
                      stacklevel=3)
    if status not in (_native.ZAS_OK, _native.ZAS_E_INCOMPLETE):
        raise _error(status, archive)
    if damaged:
        raise BadZasFile("%s: %s; not extracted: %s" % (
            archive, _native.strerror(_native.ZAS_E_ENTRY_DAMAGED), ", ".join(damaged)),
            _native.ZAS_E_ENTRY_DAMAGED)
    if failed:
        raise OSError("%s: could not write %s" % (archive, ", ".join(failed)))


# ---- Functions --------------------------------------------------------------

def is_zasfile(filename: StrPath) -> bool:
    """Whether the file is a .zas archive of this format (its header alone is
    checked, as zipfile.is_zipfile does; ZasFile checks the tables too)."""
    try:
        return bool(lib.zas_probe(_path(filename), None) == _native.ZAS_OK)
    except (OSError, TypeError, ValueError):
        return False


def pack(source: StrPath, archive: StrPath, *, compress: bool = False, exclude_path: bool = False,
         threads: Optional[int] = None) -> int:
    """Packs the tree under source into archive exactly as `zas -a` does
    (`zas -a -c` with compress, `-p` with exclude_path): the same entries in
    the same order, the same odd files left out (each with a ZasWarning),
    and with SOURCE_DATE_EPOCH set, the same bytes. Without exclude_path,
    source must be a relative path without ".", ".." or empty components; it
    begins every stored name. Returns the number of files stored.

    FileNotFoundError or NotADirectoryError when source is no directory;
    ZasError when it holds no file, and then nothing is written."""
    writer_handle = c_void_p()
    archive_name = _shown(archive)
    status = lib.zas_writer_open(_path(archive), 0, byref(writer_handle))
    if status:
        raise _error(status, archive_name)
    writer = writer_handle.value or 0
    try:
        _configure_writer(writer, ZAS_LZSS if compress else ZAS_STORED, threads)
        encoded_source = _path(source)
        flags = _native.ZAS_TREE_EXCLUDE_PATH if exclude_path else 0
        status, left_out = _with_events(lib.zas_writer_set_event_callback, writer,
                                        lambda: lib.zas_writer_add_tree(writer, encoded_source, flags),
                                        (_native.ZAS_EVENT_SOURCE_LEFT_OUT,))
        source_name = _shown(source)
        if status == _native.ZAS_E_INVALID:
            raise ValueError("the source directory's name is empty")
        if status == _native.ZAS_E_NAME:
            raise ValueError('%s: without exclude_path, the source must be a relative path without ".", ".." '
                             "or empty components" % source_name)
        if status == _native.ZAS_E_NOT_FOUND:
            raise FileNotFoundError(errno.ENOENT, "Source directory does not exist", source_name)
        if status == _native.ZAS_E_OPEN:
            if any(reason == _native.ZAS_REASON_NOT_DIRECTORY for _, reason, _ in left_out):
                raise NotADirectoryError(errno.ENOTDIR, "Source is not a directory", source_name)
            raise OSError("%s: the source directory could not be listed" % source_name)
        if status:
            raise _error(status, source_name)
        _warn_left_out(left_out)
        files = c_uint64()
        lib.zas_writer_counts(writer, byref(files), None)
        if files.value == 0:
            raise ZasError("%s: no files to archive; %s was not written" % (source_name, archive_name),
                           _native.ZAS_E_NOT_FOUND)
        status, left_out = _with_events(lib.zas_writer_set_event_callback, writer,
                                        lambda: lib.zas_writer_finish(writer),
                                        (_native.ZAS_EVENT_SOURCE_LEFT_OUT,))
        _warn_left_out(left_out)
        if status == _native.ZAS_E_NOT_FOUND:
            raise ZasError("%s: none of the files could be read; %s was not written" % (source_name, archive_name),
                           status)
        if status:
            raise _error(status, archive_name)
        return files.value - len(left_out)
    finally:
        lib.zas_writer_free(writer)


def library_version() -> str:
    """The version of the zas library in use, e.g. "1.6.0"."""
    return _native.version()
