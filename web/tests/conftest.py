"""The page in headless Chromium, served from the wasm build on 127.0.0.1.

ZAS_WEB_SITE: the built site (default build/wasm/site); ZAS_NATIVE: the
native zas (default build/default/src/app/zas); ZAS_NATIVE_LIBRARY: the native
libzas.so, for the library's messages (default build/default/src/api/libzas.so);
ZAS_HOSTILE_ARCHIVE: the program that writes an archive of hostile names
(default build/default/python/zas_hostile_archive).
Screenshots go to build/web-tests/.
"""
import contextlib
import ctypes
import http.server
import os
import pathlib
import struct
import subprocess
import threading
import time
import wave
import zlib

import pytest
from selenium import webdriver
from selenium.webdriver.common.by import By

ROOT = pathlib.Path(__file__).resolve().parents[2]
SITE = pathlib.Path(os.environ.get("ZAS_WEB_SITE", ROOT / "build/wasm/site"))
NATIVE = pathlib.Path(os.environ.get("ZAS_NATIVE", ROOT / "build/default/src/app/zas"))
LIBRARY = pathlib.Path(os.environ.get("ZAS_NATIVE_LIBRARY", ROOT / "build/default/src/api/libzas.so"))
HOSTILE = pathlib.Path(os.environ.get("ZAS_HOSTILE_ARCHIVE", ROOT / "build/default/python/zas_hostile_archive"))
ARTEFACTS = ROOT / "build/web-tests"


def run_zas(*args, cwd):
    """Runs the native zas; it exits with 1 after a clean run."""
    result = subprocess.run([str(NATIVE), *map(str, args)], cwd=cwd, capture_output=True, text=True)
    assert result.returncode == 1, f"zas {' '.join(map(str, args))}: {result.returncode}\n{result.stdout}{result.stderr}"
    return result.stdout


def strerror(status):
    library = ctypes.CDLL(str(LIBRARY))
    library.zas_strerror.restype = ctypes.c_char_p
    return library.zas_strerror(status).decode()


def png(width, height):
    raw = b"".join(b"\0" + bytes(v for x in range(width) for v in (x * 40 % 256, y * 40 % 256, 128))
                   for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def bmp(width, height):
    row = (width * 3 + 3) & ~3
    pixels = b"".join(bytes(v for x in range(width) for v in (200, x * 30 % 256, y * 30 % 256)).ljust(row, b"\0")
                      for y in range(height))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + pixels


@pytest.fixture(scope="session")
def sample(tmp_path_factory):
    """A tree of game-like files and its archive, packed compressed by the native zas."""
    base = tmp_path_factory.mktemp("sample")
    data = base / "data"
    for path, content in {
        "readme.txt": "Data files for the Tarrow example campaign.\nÄrger über Öl.\n".encode(),
        "gfx/tile.bmp": bmp(12, 8),
        "gfx/logo.png": png(20, 10),
        "maps/harbour.map": bytes((i * 7919) % 251 for i in range(50000)),
        "text/<img src=x onerror=alert(1)>.txt": b"<b>not bold</b>\n",
    }.items():
        (data / path).parent.mkdir(parents=True, exist_ok=True)
        (data / path).write_bytes(content)
    (data / "sound").mkdir()
    with wave.open(str(data / "sound/beep.wav"), "wb") as sound:
        sound.setnchannels(1)
        sound.setsampwidth(1)
        sound.setframerate(8000)
        sound.writeframes(bytes(128 + (40 if (i // 10) % 2 else -40) for i in range(4000)))
    for index, path in enumerate(sorted(data.rglob("*"))):
        if path.is_file():
            os.utime(path, ns=(1_700_000_000_000_000_000 + index * 1_234_000_000,) * 2)
    run_zas("-a", "-c", "data", "sample.zas", cwd=base)
    return base


class Server(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture(scope="session")
def site_url():
    assert (SITE / "zas-engine.js").is_file(), f"{SITE} is not built (cmake --build --preset wasm)"
    handler = lambda *args: Server(*args, directory=str(SITE))  # noqa: E731
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/index.html"
    server.shutdown()


@pytest.fixture(scope="session")
def downloads(tmp_path_factory):
    return tmp_path_factory.mktemp("downloads")


@pytest.fixture(scope="session")
def browser(downloads):
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,1000"):
        options.add_argument(argument)
    options.add_experimental_option("prefs", {
        "download.default_directory": str(downloads),
        "download.prompt_for_download": False,
    })
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(options=options)
    yield driver
    driver.quit()


class Page:
    """The page, reloaded fresh for each test."""

    def __init__(self, driver, url, downloads):
        self.driver = driver
        self.downloads = downloads
        driver.get(url)
        self.wait(lambda: self.body("data-state") == "ready", "the engine to start")

    def wait(self, condition, what, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with contextlib.suppress(Exception):
                if condition():
                    return
            time.sleep(0.05)
        raise AssertionError(f"waited in vain for {what}")

    def body(self, attribute):
        return self.driver.find_element(By.TAG_NAME, "body").get_attribute(attribute)

    def find(self, selector):
        return self.driver.find_element(By.CSS_SELECTOR, selector)

    def find_all(self, selector):
        return self.driver.find_elements(By.CSS_SELECTOR, selector)

    def open(self, path):
        self.find("#open-input").send_keys(str(path))
        self.wait(lambda: self.body("data-state") in ("listed", "error"), "the archive to open")
        return self.body("data-state")

    def file_rows(self):
        self.find("#expand-all").click()
        return self.find_all("#tree tr.file")

    def row(self, path):
        return next(row for row in self.file_rows() if row.get_attribute("data-path") == path)

    def preview(self, path):
        self.row(path).click()
        self.wait(lambda: self.find("#preview").get_attribute("data-kind") not in ("loading", "none"),
                  f"the preview of {path}")
        return self.find("#preview").get_attribute("data-kind")

    def downloaded(self, name):
        target = self.downloads / name
        self.wait(lambda: target.is_file() and not list(self.downloads.glob("*.crdownload")), f"{name} to download")
        return target.read_bytes()

    def screenshot(self, name):
        ARTEFACTS.mkdir(parents=True, exist_ok=True)
        self.driver.save_screenshot(str(ARTEFACTS / f"{name}.png"))

    def errors(self):
        """What the browser logged as errors, but a missing favicon."""
        return [entry for entry in self.driver.get_log("browser")
                if entry["level"] == "SEVERE" and "favicon" not in entry["message"]]


@pytest.fixture
def page(browser, site_url, downloads):
    for stale in downloads.iterdir():
        stale.unlink()
    return Page(browser, site_url, downloads)
