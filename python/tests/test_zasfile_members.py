"""zasfile as zipfile users expect it: directories as members, testzip,
compression choices, mode "a", and archives in file objects."""
import gc
import io
import os
import random
import threading
from pathlib import Path

import pytest

import zasfile

_GENERATOR = random.Random(11)
NOISE = bytes(_GENERATOR.getrandbits(8) for _ in range(20_000))
TEXT = b"Tarrow harbour district, spring patch\n" * 500


def write_archive(target, members, mode="w", **options):
    """Writes members {name: bytes} (a name ending with "/": a directory)."""
    with zasfile.ZasFile(target, mode, **options) as zas:
        for name, content in members.items():
            if name.endswith("/"):
                zas.writestr(zasfile.ZasInfo(name, date_time=(2021, 2, 3, 4, 5, 6)), b"")
            else:
                zas.writestr(name, content, date_time=(2021, 2, 3, 4, 5, 6))


def stored_bytes(archive_bytes: bytes, info: zasfile.ZasInfo) -> bytes:
    return archive_bytes[info.data_offset:info.data_offset + info.compress_size]


def test_directories_are_members(tmp_path):
    archive = tmp_path / "a.zas"
    write_archive(archive, {"data/maps/harbour.map": b"map", "data/empty/": b"", "data/text/readme.txt": b"read"})
    with zasfile.ZasFile(archive) as zas:
        assert [(info.filename, info.is_dir()) for info in zas.infolist()] == [
            ("data/", True), ("data/empty/", True), ("data/maps/", True), ("data/maps/harbour.map", False),
            ("data/text/", True), ("data/text/readme.txt", False)]
        empty = zas.getinfo("data/empty/")
        assert empty.is_dir() and empty.stored_name == "\\data\\empty\\" and empty.file_size == 0
        assert empty.date_time == (2021, 2, 3, 4, 5, 6)
        for name in ("DATA/Empty/", "\\data\\empty\\", "/data/empty/"):
            assert zas.getinfo(name) is empty, name
        with pytest.raises(KeyError):
            zas.getinfo("data/empty")
        assert zas.read("data/empty/") == b""
        with zas.open(empty) as stream:
            assert stream.read() == b"" and stream.seek(0, io.SEEK_END) == 0
        assert zas.testzip() is None

        extracted = zas.extract("data/empty/", tmp_path / "one")
        assert extracted == os.path.join(str(tmp_path / "one"), "data", "empty")
        assert os.path.isdir(extracted) and os.stat(extracted).st_mtime == empty.mtime
        zas.extractall(tmp_path / "some", ["data/empty/", "data/text/readme.txt"])
        assert (tmp_path / "some/data/empty").is_dir()
        assert (tmp_path / "some/data/text/readme.txt").read_bytes() == b"read"
        assert not (tmp_path / "some/data/maps").exists()
    assert zasfile.ZasInfo("a/b/").is_dir() and not zasfile.ZasInfo("a/b").is_dir()


def test_a_directory_that_would_climb_out_is_not_extracted(odd_names_archive, tmp_path):
    with zasfile.ZasFile(odd_names_archive) as zas:
        for name in ("ok/../../", "\\\\tmp\\/"):
            with pytest.warns(zasfile.ZasWarning, match="skipped directory"):
                assert zas.extract(name, tmp_path / "out") is None
    assert not (tmp_path / "out").exists()


def test_testzip_names_the_first_damaged_member(one_answer_archives):
    for what, archive, member, answer, _ in one_answer_archives:
        if answer != "damaged":
            continue
        with zasfile.ZasFile(archive) as zas:
            assert zas.testzip() == member, what


# compression of the archive, compress_type of the member, its bytes: the
# compress_type it is read back with.
STORAGE = [
    (zasfile.ZAS_STORED, None, TEXT, zasfile.ZAS_STORED),
    (zasfile.ZAS_LZSS, None, TEXT, zasfile.ZAS_LZSS),
    (zasfile.ZAS_LZSS, None, NOISE, zasfile.ZAS_LZSS),
    (zasfile.ZAS_STORED, zasfile.ZAS_LZSS, TEXT, zasfile.ZAS_LZSS),
    (zasfile.ZAS_LZSS, zasfile.ZAS_STORED, TEXT, zasfile.ZAS_STORED),
    (zasfile.ZAS_LZSS_IF_SMALLER, None, TEXT, zasfile.ZAS_LZSS),
    (zasfile.ZAS_LZSS_IF_SMALLER, None, NOISE, zasfile.ZAS_STORED),
    (zasfile.ZAS_STORED, zasfile.ZAS_LZSS_IF_SMALLER, TEXT, zasfile.ZAS_LZSS),
    (zasfile.ZAS_LZSS, zasfile.ZAS_LZSS_IF_SMALLER, NOISE, zasfile.ZAS_STORED),
]


@pytest.mark.parametrize("how", ["writestr", "zasinfo", "write"])
def test_compression_of_the_archive_and_of_each_member(tmp_path, how):
    source = tmp_path / "source"
    archive = tmp_path / "a.zas"
    for number, (compression, compress_type, content, _) in enumerate(STORAGE):
        name = "data/%d.bin" % number
        with zasfile.ZasFile(archive, "w", compression) as zas:
            assert zas.compression == compression
            if how == "writestr":
                zas.writestr(name, content, compress_type)
            elif how == "zasinfo":
                zas.writestr(zasfile.ZasInfo(name, compress_type=compress_type), content)
            else:
                source.write_bytes(content)
                zas.write(source, name, compress_type=compress_type)
        with zasfile.ZasFile(archive) as zas:
            info = zas.getinfo(name)
            assert (info.compress_type, zas.read(info)) == (STORAGE[number][3], content), STORAGE[number][:2]
            assert info.is_compressed() == (info.compress_type == zasfile.ZAS_LZSS)
            # A member read back is written again as it was stored.
            copied = info
    with zasfile.ZasFile(tmp_path / "b.zas", "w", zasfile.ZAS_LZSS) as zas:
        zas.writestr(copied, NOISE)
    with zasfile.ZasFile(tmp_path / "b.zas") as zas:
        assert zas.infolist()[-1].compress_type == copied.compress_type


@pytest.mark.parametrize("arguments", [
    dict(compression=zasfile.ZAS_STORED, compress=True),
    dict(compression=zasfile.ZAS_LZSS, compress=False),
    dict(compression=zasfile.ZAS_LZSS_IF_SMALLER, compress=True),
    dict(compression=7),
])
def test_contradictory_or_unknown_compression(tmp_path, arguments):
    with pytest.raises(ValueError):
        zasfile.ZasFile(tmp_path / "a.zas", "w", **arguments)
    with zasfile.ZasFile(tmp_path / "a.zas", "w") as zas:
        with pytest.raises(ValueError):
            zas.writestr("x", b"x", compress_type=7)
        zas.writestr("kept", b"kept")
    assert not (tmp_path / "b.zas").exists()


class SeekingOnly(io.RawIOBase):
    """A binary file object with read, write and seek but neither fileno
    nor getvalue: zasfile must use seek and read (and write) on it."""

    def __init__(self):
        super().__init__()
        self.inner = io.BytesIO()

    def readable(self):
        return True

    def writable(self):
        return True

    def seekable(self):
        return True

    def readinto(self, buffer):
        return self.inner.readinto(buffer)

    def write(self, data):
        return self.inner.write(data)

    def seek(self, offset, whence=io.SEEK_SET):
        return self.inner.seek(offset, whence)

    def tell(self):
        return self.inner.tell()

    def truncate(self, size=None):
        return self.inner.truncate(size)


MEMBERS = {"data/": b"", "data/maps/harbour.map": TEXT, "data/sounds/noise.wav": NOISE,
           "data/empty.dat": b"", "data/text/readme.txt": b"read me"}


def file_object(kind, tmp_path):
    if kind == "bytesio":
        return io.BytesIO()
    if kind == "file":
        return open(tmp_path / "object.zas", "w+b")
    return SeekingOnly()


def contents(zas):
    return {name: zas.read(name) for name in zas.namelist()}


def with_dirs(members):
    """members with the directories of their names, which the writer enters."""
    found = dict(members)
    for name in members:
        levels = name.rstrip("/").split("/")[:-1]
        found.update(("/".join(levels[:depth]) + "/", b"") for depth in range(1, len(levels) + 1))
    return found


OBJECTS = pytest.mark.parametrize("kind", ["bytesio", "file", "seeking"])


@OBJECTS
@pytest.mark.parametrize("compress", [False, True], ids=["stored", "compressed"])
def test_archives_in_file_objects(tmp_path, kind, compress):
    write_archive(tmp_path / "by-path.zas", MEMBERS, compress=compress)
    with file_object(kind, tmp_path) as target:
        write_archive(target, MEMBERS, compress=compress)
        assert not target.closed
        with zasfile.ZasFile(target) as zas:
            assert contents(zas) == with_dirs(MEMBERS)
            assert zas.testzip() is None
            zas.extractall(tmp_path / "out")
            stream = zas.open("data/sounds/noise.wav")
        # The stream reads on after the archive is closed.
        stream.seek(10_000)
        assert stream.read() == NOISE[10_000:]
        stream.close()
        with zasfile.ZasFile(tmp_path / "by-path.zas") as zas, zasfile.ZasFile(target) as from_object:
            assert [(info.filename, info.compress_type) for info in zas.infolist()] == \
                [(info.filename, info.compress_type) for info in from_object.infolist()]
    assert (tmp_path / "out/data/sounds/noise.wav").read_bytes() == NOISE


class WriteOnly:
    """A file object that can only write, in order (a pipe, a socket)."""

    def __init__(self):
        self.written = b""

    def write(self, data):
        self.written += bytes(data)
        return len(data)


@pytest.mark.parametrize("mode", ["w", "x"])
def test_an_object_that_cannot_seek_takes_the_archive_in_order(mode):
    target = WriteOnly()
    write_archive(target, MEMBERS, mode)
    with zasfile.ZasFile(io.BytesIO(target.written)) as zas:
        assert contents(zas) == with_dirs(MEMBERS)


def test_a_bytesio_archive_outlives_its_object(tmp_path):
    target = io.BytesIO()
    write_archive(target, MEMBERS, compress=True)
    zas = zasfile.ZasFile(io.BytesIO(target.getvalue()))
    stream = zas.open("data/maps/harbour.map")
    zas.close()
    del zas, target
    gc.collect()
    assert stream.read() == TEXT
    stream.close()


def test_a_file_object_that_is_no_archive(tmp_path):
    for content in (b"", b"PK\3\4 no zas archive" * 10):
        with pytest.raises(zasfile.BadZasFile):
            zasfile.ZasFile(io.BytesIO(content))


def open_target(kind, tmp_path, content):
    """The archive content as a path, or as a file object of that kind."""
    if kind == "path":
        (tmp_path / "a.zas").write_bytes(content)
        return tmp_path / "a.zas"
    target = file_object(kind, tmp_path)
    target.write(content)
    target.seek(0)
    return target


def content_of(target):
    if isinstance(target, Path):
        return target.read_bytes()
    target.seek(0)
    return target.read()


UPDATED = pytest.mark.parametrize("kind", ["path", "bytesio", "file", "seeking"])


@UPDATED
def test_append_replaces_adds_and_removes(tmp_path, kind):
    members = dict(MEMBERS, **{"data/music/theme.ogg": TEXT + NOISE, "data/maps/old.map": b"old" * 1000})
    original = io.BytesIO()
    write_archive(original, members, compress=True)
    target = open_target(kind, tmp_path, original.getvalue())
    before = original.getvalue()
    with zasfile.ZasFile(target, "a") as zas:
        old = {info.filename: info for info in zas.infolist()}
        zas.writestr("data/text/readme.txt", b"replaced")
        zas.writestr("data/new.txt", TEXT, zasfile.ZAS_LZSS)
        zas.remove("data/maps/old.map")
        # Reading sees the archive as opened.
        assert zas.read("data/text/readme.txt") == b"read me"
        assert "data/new.txt" not in zas.namelist()
        with pytest.raises(KeyError):
            zas.remove("data/missing.txt")
    after = content_of(target)
    expected = dict(members, **{"data/text/readme.txt": b"replaced", "data/new.txt": TEXT})
    del expected["data/maps/old.map"]
    with zasfile.ZasFile(io.BytesIO(after)) as zas:
        assert contents(zas) == with_dirs(expected)
        # The other members were copied as stored: the same bytes, the same storage.
        for info in zas.infolist():
            if info.filename in ("data/text/readme.txt", "data/new.txt") or info.is_dir():
                continue
            assert stored_bytes(after, info) == stored_bytes(before, old[info.filename]), info.filename
            assert info.compress_type == old[info.filename].compress_type
            assert info.date_time == old[info.filename].date_time
    if not isinstance(target, Path):
        target.close()


@UPDATED
def test_append_removes_a_directory_with_everything_below(tmp_path, kind):
    original = io.BytesIO()
    write_archive(original, MEMBERS)
    target = open_target(kind, tmp_path, original.getvalue())
    with zasfile.ZasFile(target, "a") as zas:
        zas.remove(zas.getinfo("data/maps/"))
        zas.remove("DATA/SOUNDS")
    with zasfile.ZasFile(io.BytesIO(content_of(target))) as zas:
        assert zas.namelist() == ["data/", "data/empty.dat", "data/text/", "data/text/readme.txt"]


@UPDATED
def test_an_exception_in_append_leaves_the_archive_as_it_was(tmp_path, kind):
    original = io.BytesIO()
    write_archive(original, MEMBERS)
    target = open_target(kind, tmp_path, original.getvalue())
    with pytest.raises(RuntimeError):
        with zasfile.ZasFile(target, "a") as zas:
            zas.writestr("data/new.txt", b"new")
            zas.remove("data/text/readme.txt")
            raise RuntimeError("stop")
    assert content_of(target) == original.getvalue()
    if kind == "path":
        assert os.listdir(tmp_path) == ["a.zas"]


@pytest.mark.parametrize("kind", ["path", "bytesio"])
def test_append_to_nothing_makes_a_new_archive(tmp_path, kind):
    target = tmp_path / "new.zas" if kind == "path" else io.BytesIO()
    with zasfile.ZasFile(target, "a") as zas:
        assert zas.namelist() == [] and zas.testzip() is None
        with pytest.raises(KeyError):
            zas.read("data/new.txt")
        zas.writestr("data/new.txt", b"new")
    with zasfile.ZasFile(io.BytesIO(content_of(target))) as zas:
        assert contents(zas) == {"data/": b"", "data/new.txt": b"new"}


def test_every_name_of_the_odd_names_archive_reads_from_memory(odd_names_archive):
    with zasfile.ZasFile(io.BytesIO(odd_names_archive.read_bytes())) as zas:
        with zasfile.ZasFile(odd_names_archive) as by_path:
            assert zas.namelist() == by_path.namelist()
            for name in zas.namelist():
                assert zas.read(name) == by_path.read(name), name


def test_append_to_a_damaged_archive_names_the_damage_and_remove_repairs_it(one_answer_archives, tmp_path):
    # Damage the tables show (members are copied without decoding, so a
    # block that decodes wrong is copied as it is).
    copied = set()
    for what, original, member, answer, _ in one_answer_archives:
        if answer != "truncated" and "4 GiB" not in what:
            continue
        archive = tmp_path / original.name
        copied.add(original.name)
        archive.write_bytes(original.read_bytes())
        with pytest.raises(zasfile.BadZasFile, match=None if answer == "truncated" else member):
            with zasfile.ZasFile(archive, "a") as zas:
                zas.writestr("new.txt", b"new")
        assert archive.read_bytes() == original.read_bytes(), what
        if answer == "truncated":
            continue
        with zasfile.ZasFile(archive, "a") as zas:
            zas.remove(member)
            zas.writestr("new.txt", b"new")
        with zasfile.ZasFile(archive) as zas:
            assert member not in zas.namelist() and zas.read("new.txt") == b"new", what
            assert zas.testzip() is None, what
    # Nothing left behind beside them.
    assert set(os.listdir(tmp_path)) == copied


@OBJECTS
def test_threads_read_one_archive_in_a_file_object_at_once(tmp_path, kind):
    members = {"data/%d.bin" % number: NOISE[number * 100:] + TEXT for number in range(12)}
    with file_object(kind, tmp_path) as target:
        write_archive(target, members, compress=True)
        with zasfile.ZasFile(target) as zas:
            failures = []

            def read_all():
                try:
                    for _ in range(3):
                        for name, content in members.items():
                            assert zas.read(name) == content, name
                            with zas.open(name) as stream:
                                stream.seek(len(content) // 2)
                                assert stream.read() == content[len(content) // 2:], name
                except BaseException as error:  # noqa: BLE001 - reported below
                    failures.append(error)

            threads = [threading.Thread(target=read_all) for _ in range(4)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            assert not failures


def test_a_file_left_out_leaves_no_bytes_past_the_archive(tmp_path, monkeypatch):
    # The writer writes the data again behind shorter tables when a file
    # cannot be read at close: the object must end where the archive does.
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    for name, content in (("a.bin", NOISE), ("b.txt", TEXT)):
        (tmp_path / name).write_bytes(content)
    target = io.BytesIO()
    with pytest.warns(zasfile.ZasWarning, match="a.bin"):
        with zasfile.ZasFile(target, "w") as zas:
            zas.write(tmp_path / "a.bin", "a.bin")
            zas.write(tmp_path / "b.txt", "b.txt")
            os.remove(tmp_path / "a.bin")
    with zasfile.ZasFile(tmp_path / "by-path.zas", "w") as zas:
        zas.write(tmp_path / "b.txt", "b.txt")
    assert target.getvalue() == (tmp_path / "by-path.zas").read_bytes()
