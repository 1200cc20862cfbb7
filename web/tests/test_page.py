"""The page against the native zas: listing, previews, download, packing and hostile archives."""
import io
import re
import subprocess
import zipfile

import pytest
from selenium.webdriver.common.by import By

from conftest import HOSTILE, SITE, Page, run_zas, strerror

ZAS_E_NOT_ARCHIVE = 4
ZAS_E_ENTRY_DAMAGED = 7
ZAS_E_TRUNCATED = 21


def native_listing(archive):
    """{stored path: size} as `zas -v` lists them."""
    listed = {}
    for line in run_zas("-v", archive.name, cwd=archive.parent).splitlines():
        match = re.fullmatch(r" *(\d+) (\\.*)", line)
        if match:
            listed[match.group(2)] = int(match.group(1))
    return listed


def test_listing_matches_zas(page, sample):
    assert page.open(sample / "sample.zas") == "listed"
    rows = page.file_rows()
    shown = {row.get_attribute("data-path"): row for row in rows}
    assert {path: int(row.get_attribute("data-size")) for path, row in shown.items()} == native_listing(sample / "sample.zas")
    for path, row in shown.items():
        source = sample / path.replace("\\", "/").lstrip("/")
        assert int(row.get_attribute("data-mtime")) == source.stat().st_mtime_ns // 1_000_000, path
        assert row.find_element(By.CSS_SELECTOR, ".entry-name").text == source.name
        assert row.find_element(By.CSS_SELECTOR, ".size").text == f"{source.stat().st_size:,}"
        assert row.find_element(By.CSS_SELECTOR, ".storage").text == "compressed"
        assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", row.find_element(By.CSS_SELECTOR, ".date").text)
    # A name is text: the one that looks like markup shows as it is and adds no element.
    assert "\\data\\text\\<img src=x onerror=alert(1)>.txt" in shown
    assert not page.find_all("#tree img")
    page.screenshot("listing")

    page.find("#search").send_keys("MAP")
    assert [row.get_attribute("data-path") for row in page.find_all("#tree tr.file")] == ["\\data\\maps\\harbour.map"]
    page.screenshot("search")
    assert page.errors() == []


@pytest.mark.parametrize("path, kind", [
    ("\\data\\readme.txt", "text"),
    ("\\data\\text\\<img src=x onerror=alert(1)>.txt", "text"),
    ("\\data\\gfx\\tile.bmp", "image"),
    ("\\data\\gfx\\logo.png", "image"),
    ("\\data\\sound\\beep.wav", "audio"),
    ("\\data\\maps\\harbour.map", "hex"),
])
def test_preview(page, sample, path, kind):
    page.open(sample / "sample.zas")
    assert page.preview(path) == kind
    source = (sample / path.replace("\\", "/").lstrip("/")).read_bytes()
    body = page.find("#preview-body")
    if kind == "text":
        assert body.find_element(By.TAG_NAME, "pre").get_attribute("textContent") == source.decode()
    elif kind == "image":
        image = body.find_element(By.TAG_NAME, "img")
        assert page.driver.execute_script("return arguments[0].naturalWidth", image) in (12, 20)
    elif kind == "hex":
        first = body.find_element(By.TAG_NAME, "pre").text.splitlines()[0]
        assert first.startswith("00000000  " + " ".join(f"{b:02x}" for b in source[:8]))
    name = path.rsplit("\\", 1)[1].split(".")[-1]
    page.screenshot(f"preview-{kind}-{name}")
    assert page.errors() == []


def test_download_member(page, sample):
    page.open(sample / "sample.zas")
    page.preview("\\data\\maps\\harbour.map")
    page.find("#download").click()
    assert page.downloaded("harbour.map") == (sample / "data/maps/harbour.map").read_bytes()


@pytest.mark.parametrize("storage, stored", [("0", "stored"), ("1", "compressed"), ("2", None)])
def test_pack_extracts_with_zas(page, sample, tmp_path, storage, stored):
    chosen = [sample / "data/readme.txt", sample / "data/maps/harbour.map", sample / "data/gfx/tile.bmp"]
    page.find("#pack-files").send_keys("\n".join(map(str, chosen)))
    page.find(f"#pack-storage option[value='{storage}']").click()
    page.find("#pack-go").click()
    page.wait(lambda: page.body("data-pack") in ("done", "error"), "packing")
    assert page.body("data-pack") == "done", page.find("#pack-status").text
    assert page.find("#pack-progress").get_attribute("value") == "1"
    page.screenshot(f"pack-{storage}")
    page.find("#pack-result").click()
    archive = tmp_path / "packed.zas"
    archive.write_bytes(page.downloaded("packed.zas"))

    run_zas("-x", "packed.zas", "out", cwd=tmp_path)
    for source in chosen:
        assert (tmp_path / "out" / source.name).read_bytes() == source.read_bytes()
        assert (tmp_path / "out" / source.name).stat().st_mtime == pytest.approx(source.stat().st_mtime, abs=1)
    assert sorted(native_listing(archive)) == sorted(f"\\{source.name}" for source in chosen)

    # The page lists what it packed, with the storage asked for.
    assert page.open(archive) == "listed"
    storages = {row.get_attribute("data-path"): row.find_element(By.CSS_SELECTOR, ".storage").text
                for row in page.file_rows()}
    if stored:
        assert set(storages.values()) == {stored}
    else:
        # Only where that is smaller: the map shrinks, the short text does not.
        assert storages["\\harbour.map"] == "compressed"
        assert storages["\\readme.txt"] == "stored"


def test_pack_folder(page, sample, tmp_path):
    page.find("#pack-folder").send_keys(str(sample / "data"))
    page.wait(lambda: page.find("#pack-go").is_enabled(), "the folder to be chosen")
    page.find("#pack-go").click()
    page.wait(lambda: page.body("data-pack") in ("done", "error"), "packing")
    assert page.body("data-pack") == "done", page.find("#pack-status").text
    page.find("#pack-result").click()
    (tmp_path / "data.zas").write_bytes(page.downloaded("data.zas"))
    run_zas("-x", "data.zas", "out", cwd=tmp_path)
    for source in (sample / "data").rglob("*"):
        if source.is_file():
            assert (tmp_path / "out" / source.relative_to(sample)).read_bytes() == source.read_bytes()
    assert native_listing(tmp_path / "data.zas") == native_listing(sample / "sample.zas")


@pytest.mark.parametrize("content, status", [
    (lambda archive: archive[:100], ZAS_E_TRUNCATED),
    (lambda archive: b"This is a text file, not an archive.\n" * 20, ZAS_E_NOT_ARCHIVE),
])
def test_hostile_archive_refused(page, sample, tmp_path, content, status):
    hostile = tmp_path / "hostile.zas"
    hostile.write_bytes(content((sample / "sample.zas").read_bytes()))
    assert page.open(hostile) == "error"
    assert page.find("#error").text == f"hostile.zas cannot be opened: {strerror(status)}"
    assert not page.find_all("#tree tr")
    page.screenshot(f"refused-{status}")


def test_damaged_entry_says_so(page, sample, tmp_path):
    # Cut inside the data: the last entry's stored bytes run past the end.
    cut = tmp_path / "cut.zas"
    cut.write_bytes((sample / "sample.zas").read_bytes()[:-5])
    assert page.open(cut) == "listed"
    damaged = [row.get_attribute("data-path") for row in page.file_rows()
               if "damaged" in row.get_attribute("class").split()]
    assert len(damaged) == 1
    assert page.preview(damaged[0]) == "damaged"
    assert strerror(ZAS_E_ENTRY_DAMAGED) in page.find("#preview-body").text
    page.find("#test").click()
    page.wait(lambda: page.find("#test-result").text, "the test")
    assert page.find("#test-result").text == strerror(ZAS_E_ENTRY_DAMAGED)
    page.screenshot("damaged")
    page.find("#test-all").click()
    page.wait(lambda: "files" in page.find("#status").text, "every file to be tested")
    assert page.find("#status").text == f"1 of {len(native_listing(sample / 'sample.zas'))} files are damaged"


def test_directory_saved_as_zip(page, sample):
    page.open(sample / "sample.zas")
    page.file_rows()
    row = next(row for row in page.find_all("#tree tr.dir") if row.get_attribute("data-dir") == "\\data\\gfx")
    row.find_element(By.CSS_SELECTOR, "button.zip").click()
    with zipfile.ZipFile(io.BytesIO(page.downloaded("gfx.zip"))) as saved:
        assert sorted(saved.namelist()) == ["gfx/logo.png", "gfx/tile.bmp"]
        for name in saved.namelist():
            assert saved.read(name) == (sample / "data" / name).read_bytes()
    page.screenshot("zip")


def test_dropped_archive_opens(page, sample):
    # A file from the disk, dropped on the page as the browser hands it over.
    page.find("#pack-files").send_keys(str(sample / "sample.zas"))
    page.driver.execute_script("""
        const transfer = new DataTransfer();
        transfer.items.add(document.getElementById('pack-files').files[0]);
        window.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, cancelable: true }));
    """)
    page.wait(lambda: page.body("data-state") in ("listed", "error"), "the dropped archive to open")
    assert page.body("data-state") == "listed"
    assert page.find("#archive-name").text == "sample.zas"
    assert len(page.file_rows()) == len(native_listing(sample / "sample.zas"))


def test_works_from_file_url(browser, downloads, sample):
    # No server: the worker and the module come from zas-engine.js.
    page = Page(browser, (SITE / "index.html").as_uri(), downloads)
    assert page.open(sample / "sample.zas") == "listed"
    assert page.preview("\\data\\readme.txt") == "text"


def test_hostile_names(page, tmp_path):
    # Names that lead out of the destination or that packing refuses: listed
    # as text and marked, left out of a .zip.
    subprocess.run([str(HOSTILE), str(tmp_path / "hostile.zas")], check=True)
    assert page.open(tmp_path / "hostile.zas") == "listed"
    rows = {row.get_attribute("data-path"): row for row in page.file_rows()}
    assert set(rows) == {"\\..\\escape.txt", "\\..", "\\ok\\..\\..\\up.txt", "\\ok\\a/b", "lost.txt",
                         "\\ok\\fine.txt"}
    for path, row in rows.items():
        assert ("unsafe" in row.get_attribute("class").split()) == (path != "\\ok\\fine.txt"), path
    page.screenshot("hostile-names")
    page.find("#zip-all").click()
    with zipfile.ZipFile(io.BytesIO(page.downloaded("hostile.zip"))) as saved:
        assert saved.namelist() == ["ok/fine.txt"]
        assert saved.read("ok/fine.txt") == b"fine"
    assert "5 left out" in page.find("#status").text
