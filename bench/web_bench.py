"""The page against the native library on one archive, side by side in one run
(bench/compare-web): the listing, from the file chosen to the listing shown,
against `zas -v`; every entry read in the page's worker (zas_read_index through
the WebAssembly module, the archive read ahead) against bench/read_all.c
(zas_read_index, native); and the archive's bytes alone read in the worker as
that pass reads them, the part of the page's time that is the browser's.
Medians of RUNS runs; ratios above 1.0 mean the page is slower.

  /usr/bin/python3 bench/web_bench.py SITE ARCHIVE ZAS READ_ALL [RUNS]
"""
import http.server
import statistics
import subprocess
import sys
import threading
import time

from selenium import webdriver
from selenium.webdriver.common.by import By


def wait(condition, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.01)
    raise RuntimeError("timed out")


def native_seconds(command, runs):
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def main():
    site, archive, zas, read_all = sys.argv[1:5]
    runs = int(sys.argv[5]) if len(sys.argv) > 5 else 5

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), lambda *a: Quiet(*a, directory=site))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,1000"):
        options.add_argument(argument)
    driver = webdriver.Chrome(options=options)
    try:
        driver.get(f"http://127.0.0.1:{server.server_address[1]}/index.html")
        body = driver.find_element(By.TAG_NAME, "body")
        wait(lambda: body.get_attribute("data-state") == "ready")
        listing, reading, bytes_only = [], [], []
        for _ in range(runs):
            driver.execute_script("document.body.dataset.state = 'ready'")
            driver.find_element(By.ID, "open-input").send_keys(archive)
            wait(lambda: body.get_attribute("data-state") in ("listed", "error"))
            assert body.get_attribute("data-state") == "listed", driver.find_element(By.ID, "error").text
            listing.append(driver.execute_script("return window.zasTiming.list") / 1000)
            result = driver.execute_async_script(
                "const done = arguments[arguments.length - 1]; window.zasPage.readAll().then(done, (e) => done(String(e)))")
            assert isinstance(result, dict), result
            reading.append(result["ms"] / 1000)
            result = driver.execute_async_script(
                "const done = arguments[arguments.length - 1]; window.zasPage.readBytes().then(done, (e) => done(String(e)))")
            assert isinstance(result, dict), result
            bytes_only.append(result["ms"] / 1000)
        rows = driver.find_elements(By.CSS_SELECTOR, "#tree tr")
        assert rows, "nothing listed"
    finally:
        driver.quit()
        server.shutdown()

    page_list = statistics.median(listing)
    page_read = statistics.median(reading)
    native_list = native_seconds([zas, "-v", archive], runs)
    native_read = native_seconds([read_all, archive], runs)
    print(f"  listing: page {page_list * 1000:.1f} ms (file chosen to listing shown), "
          f"zas -v {native_list * 1000:.1f} ms: ratio {page_list / native_list:.2f}")
    print(f"  every entry read: page {page_read * 1000:.1f} ms (in the worker), "
          f"read_all {native_read * 1000:.1f} ms: ratio {page_read / native_read:.2f}")
    page_bytes = statistics.median(bytes_only)
    print(f"  the archive's bytes alone, read as the page reads them: {page_bytes * 1000:.1f} ms: "
          f"ratio to read_all {page_bytes / native_read:.2f}")


if __name__ == "__main__":
    main()
