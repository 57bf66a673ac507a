#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The simulator's status page in headless Chromium: it shows the line, the
device, the last exchanges and the fault, and its buttons drive the running
simulator. Exit 77 (skipped) when Chromium, its driver or Selenium is missing.

usage: status_page_test.py PATH/TO/satlink-sim
"""
import json
import os
import select
import shutil
import socket
import sys
import termios
import time
import tty
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import satlink_test_support as support  # noqa: E402

SKIP = 77


def skip(why):
    print("SKIPPED: " + why)
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    skip("python3-selenium is not installed")

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")
if not CHROMIUM or not DRIVER:
    skip("chromium and chromium-driver are needed (apt-get install chromium chromium-driver)")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def frame(text, seq=0):
    body = text.encode()
    head = bytes([1, seq, 0, 0]) + len(body).to_bytes(4, "little")
    return head + body + bytes([sum(head[1:] + body) % 256])


def exchange(port_path, text):
    """Writes one request on the line and returns the reply's text."""
    fd = os.open(port_path, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd, termios.TCSANOW)
        os.write(fd, frame(text))
        got = b""
        deadline = time.time() + 5
        while time.time() < deadline:
            if len(got) >= 13 and len(got) >= 14 + int.from_bytes(got[9:13], "little"):
                break
            ready, _, _ = select.select([fd], [], [], 0.2)
            if ready:
                got += os.read(fd, 65536)
        return got[13:-1].decode()
    finally:
        os.close(fd)


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    binary = sys.argv[1]
    work = support.scratch("sim-page")
    control = free_port()
    link = os.path.join(work, "sat-port")
    sim = None
    driver = None
    try:
        sim = support.SimProcess("--quiet", "--activated", "--code=abc", "--state", os.path.join(work, "sat.db"),
                                 "--link", link, "--control", "127.0.0.1:%d" % control, program_path=binary)
        port = sim.port
        check(port.startswith("pts/"), "the first line names the port: %r" % port)
        ready = sim.ready_line
        check(ready.startswith("pronto porta=%s " % port) and (" controle=127.0.0.1:%d " % control) in ready,
              "the ready line follows: %r" % ready)
        api = "http://127.0.0.1:%d" % control

        def state():
            with urllib.request.urlopen(api + "/api/state") as r:
                return json.load(r)

        check(exchange(link, "000001|ConsultarSAT") == "000001|08000|SAT em operação||", "a plain exchange")

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
            options.add_argument(arg)
        driver = webdriver.Chrome(service=Service(DRIVER), options=options)
        wait = WebDriverWait(driver, 10)
        text = lambda id_: driver.find_element(By.ID, id_).text

        driver.get(api + "/")
        wait.until(lambda d: text("port") == "/dev/" + port)
        check(text("plugged") == "conectado", "plugged in")
        check(not driver.find_elements(By.CSS_SELECTOR, "script[src], link[href], img[src], iframe"),
              "the page loads nothing from elsewhere")
        wait.until(lambda d: "ConsultarSAT" in text("exchanges"))
        check("000001|08000|SAT em operação||" in text("exchanges"), "the last exchange and its reply")
        check("ativado sim" in text("device"), "the device is activated: " + text("device"))

        # A fault for the next request only, set from the page.
        Select(driver.find_element(By.ID, "fault-name")).select_by_visible_text("busy")
        driver.find_element(By.ID, "fault-next").clear()
        driver.find_element(By.ID, "fault-next").send_keys("1")
        driver.find_element(By.ID, "fault-set").click()
        wait.until(lambda d: text("fault") == "busy, próximas 1")
        check(state()["fault"] == {"name": "busy", "next": 1, "delay_ms": 0, "interval_ms": 0, "command": ""},
              "the simulator has the fault: %r" % state()["fault"])
        check(exchange(link, "000002|ConsultarSAT") == "000002|08098|SAT em processamento. Tente novamente.||",
              "the next request meets the fault")
        check(exchange(link, "000003|ConsultarSAT") == "000003|08000|SAT em operação||", "the one after does not")
        wait.until(lambda d: text("fault") == "none")
        faults = [o.text for o in Select(driver.find_element(By.ID, "fault-name")).options]
        check(faults == [f["name"] for f in state()["faults"]] and "noise-then-reply" in faults,
              "the fault list is the simulator's catalogue: %r" % faults)
        check("lixo na linha" in text("fault-list"), "each fault with what it does")

        # The unit's state, from the page.
        Select(driver.find_element(By.ID, "condition-name")).select_by_visible_text("blocked-authority")
        driver.find_element(By.ID, "condition-set").click()
        wait.until(lambda d: text("condition") == "blocked-authority")
        check(state()["device"]["condition"] == "blocked-authority", "the unit is blocked by the authority")
        Select(driver.find_element(By.ID, "condition-name")).select_by_visible_text("normal")
        driver.find_element(By.ID, "condition-set").click()
        wait.until(lambda d: text("condition") == "normal")

        driver.find_element(By.ID, "block").click()
        wait.until(lambda d: state()["device"]["blocked"])
        check(exchange(link, "000004|BloquearSAT|abc").startswith("000004|16002|"), "the device is blocked")
        driver.find_element(By.ID, "unblock").click()
        wait.until(lambda d: not state()["device"]["blocked"])

        driver.find_element(By.ID, "clock-31m").click()
        wait.until(lambda d: text("offset") == "1860")
        check(state()["clock"]["offset"] == 1860, "the clock moved 31 minutes")

        driver.find_element(By.ID, "unplug").click()
        wait.until(lambda d: text("plugged") == "desconectado")
        check(not os.path.lexists(link), "no link while unplugged")
        driver.find_element(By.ID, "replug").click()
        wait.until(lambda d: text("plugged") == "conectado")
        new_port = (sim.line() or "").strip()
        check(os.readlink(link) == "/dev/" + new_port, "the link names the new line")
        check(exchange(link, "000005|ConsultarSAT") == "000005|08000|SAT em operação||", "served behind the link")

        driver.find_element(By.ID, "replug").click()
        wait.until(lambda d: text("message") == "já conectado")
        print("status page: line, device, exchanges, fault, block, clock and unplug/replug work")
        return 0
    finally:
        if driver:
            driver.quit()
        if sim:
            sim.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
