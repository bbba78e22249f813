#!/usr/bin/env python3
"""The operator console of kpellix-server in a real browser.

One kpellix-server from the build (ports chosen by the system, a token file of two
operators), one headless Chromium driven through WebDriver and one kpellix-host following
the server; the cases run in order against them, each named in the output:
  refused_without_token, login, list_versions, find_item_by_key, publish_good_file,
  script_shown_as_text, broken_file_refused, diff_two_versions, rollback_synced_by_host,
  cross_site_form_refused, push_and_traffic, audit_newest_first, sign_out.
On a failure, screenshots of the page at fault and of the main pages go to the test's
folder (KPELLIX_TEST_OUTPUT, else the working folder). With --readme-screenshots the run
also writes docs/images/console-versions.png and docs/images/console-diff.png.
"""

import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

BIN = os.environ["KPELLIX_BIN_DIR"]
SOURCE = os.environ["KPELLIX_SOURCE_DIR"]
OUTPUT = os.environ.get("KPELLIX_TEST_OUTPUT", os.getcwd())
README_MODE = "--readme-screenshots" in sys.argv
WAIT = 20

ALICE = "alice-" + os.urandom(16).hex()
BOB = "bob-" + os.urandom(16).hex()
SCRIPT_VALUE = '<script>window.kpxInjected = 1</script><b id="kpx-bold">bold</b>'


def sample(version):
    with open(os.path.join(SOURCE, "examples", "sample", "60", "%d.json" % version)) as f:
        return f.read()


def third_version():
    """Version 2 with 1001 switched off and an item whose value is markup."""
    source = json.loads(sample(2))
    source["modules"]["1001"]["value"] = "off"
    source["modules"]["1099"] = {"attrs": "note", "value": SCRIPT_VALUE, "key": "note.markup"}
    return json.dumps(source, indent=2)


class Server:
    def __init__(self, work):
        self.work = work
        self.data = os.path.join(work, "data")
        os.makedirs(os.path.join(self.data, "60"))
        for v in (1, 2):
            shutil.copy(os.path.join(SOURCE, "examples", "sample", "60", "%d.json" % v),
                        os.path.join(self.data, "60"))
        self.tokens = os.path.join(work, "tokens")
        with open(self.tokens, "w") as f:
            f.write("# operators of this test\nalice %s\nbob %s\n" % (ALICE, BOB))
        os.chmod(self.tokens, 0o600)
        self.log = os.path.join(work, "server.log")
        self.process = subprocess.Popen(
            [os.path.join(BIN, "kpellix-server"), "serve", "--data", self.data, "--port", "0",
             "--admin-port", "0", "--admin-token-file", self.tokens, "--log", self.log],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.port = self.admin = 0
        deadline = time.time() + WAIT
        while (not self.port or not self.admin) and time.time() < deadline:
            line = self.process.stdout.readline()
            if not line:
                break
            m = re.match(r"^listening on 127\.0\.0\.1:(\d+)$", line.strip())
            if m:
                self.port = int(m.group(1))
            m = re.match(r"^admin listening on 127\.0\.0\.1:(\d+)$", line.strip())
            if m:
                self.admin = int(m.group(1))
        if not self.port or not self.admin:
            raise RuntimeError("kpellix-server did not start: " + self.process.stderr.read())
        self.url = "http://127.0.0.1:%d" % self.admin

    def request(self, method, path, body=None, token=ALICE, headers=None):
        """(status, headers, parsed JSON or text) of an admin request."""
        sent = dict(headers or {})
        if token:
            sent["Authorization"] = "Bearer " + token
        req = urllib.request.Request(self.url + path, data=body.encode() if isinstance(body, str) else body,
                                     method=method, headers=sent)
        try:
            with urllib.request.urlopen(req, timeout=WAIT) as r:
                status, head, text = r.status, dict(r.headers), r.read().decode()
        except urllib.error.HTTPError as e:
            status, head, text = e.code, dict(e.headers), e.read().decode()
        try:
            return status, head, json.loads(text)
        except ValueError:
            return status, head, text

    def api(self, path, method="GET", body=None):
        status, _, answer = self.request(method, path, body)
        if status != 200:
            raise AssertionError("%s %s: %s %s" % (method, path, status, answer))
        return answer

    def latest(self):
        return self.api("/admin/versions?project=60")["latest"]

    def stop(self):
        """SIGTERM; the exit code (an AddressSanitizer report makes it non-zero)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode


class Host:
    """A real kpellix-host on its own home, following the server's push stream."""

    def __init__(self, work, server):
        self.home = os.path.join(work, "home")
        self.tool = os.path.join(BIN, "kpellix-host")
        init = subprocess.run([self.tool, "--home", self.home, "init", "--server",
                               "http://127.0.0.1:%d" % server.port, "--project", "60",
                               "--interval", "1"], capture_output=True, text=True, timeout=WAIT)
        if init.returncode != 0:
            raise RuntimeError("kpellix-host init: " + init.stderr)
        self.output = open(os.path.join(work, "host.out"), "w")
        self.process = subprocess.Popen(
            [self.tool, "--home", self.home, "run", "--run-for", "300", "--push",
             "http://127.0.0.1:%d/api/v4/push?pids=60" % server.port],
            stdout=self.output, stderr=subprocess.STDOUT)

    def stored(self):
        dump = subprocess.run([self.tool, "--home", self.home, "dump", "60"],
                              capture_output=True, text=True, timeout=WAIT)
        try:
            return json.loads(dump.stdout).get("data", {})
        except ValueError:
            return {}

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()


class ForeignSite:
    """Another origin on 127.0.0.1 whose page posts a form to the admin listener at once."""

    def __init__(self, target):
        page = ("<!DOCTYPE html><html><body><form id='f' method='post' action='%s'>"
                "<input name='x' value='1'></form>"
                "<script>document.getElementById('f').submit()</script></body></html>" % target).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        # Threads: a connection the browser opens ahead and leaves idle must not hold up
        # the page's request.
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = "http://127.0.0.1:%d/" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def browser(work):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--window-size=1280,860", "--no-first-run", "--disable-extensions",
                "--user-data-dir=" + os.path.join(work, "chromium")):
        options.add_argument(arg)
    service = Service(executable_path=shutil.which("chromedriver") or "/usr/bin/chromedriver")
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(WAIT)
    return driver


class ConsoleTest:
    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="kpx-console-")
        self.server = Server(self.work)
        self.host = Host(self.work, self.server)
        self.driver = browser(self.work)
        # A page part re-rendered while a condition looks at it is looked at again.
        self.wait = WebDriverWait(self.driver, WAIT,
                                  ignored_exceptions=[NoSuchElementException,
                                                      StaleElementReferenceException])
        self.published = 0
        self.rolled_back = 0

    # helpers
    def go(self, fragment):
        self.driver.get(self.server.url + "/console/" + fragment)
        self.wait.until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") ==
                        (fragment or "#/"))

    def find(self, css):
        return self.wait.until(EC.visibility_of_element_located((By.CSS_SELECTOR, css)))

    def texts(self, css):
        return [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, css)]

    def paste(self, text):
        area = self.find("#source")
        self.driver.execute_script(
            "arguments[0].value = arguments[1];"
            "arguments[0].dispatchEvent(new Event('input'));", area, text)

    def check(self, condition, message):
        if not condition:
            raise AssertionError(message)

    def equal(self, actual, expected, what):
        if actual != expected:
            raise AssertionError("%s: %r, expected %r" % (what, actual, expected))

    # cases
    def refused_without_token(self):
        for path in ("/admin/versions?project=60", "/admin/status", "/admin/audit", "/metrics"):
            status, _, _ = self.server.request("GET", path, token=None)
            self.equal(status, 401, "GET %s without a token" % path)
        status, _, _ = self.server.request("GET", "/admin/status", token="x" * 40)
        self.equal(status, 401, "GET /admin/status with an unknown token")
        status, _, _ = self.server.request("POST", "/admin/publish?project=60", sample(1), token=None)
        self.equal(status, 401, "POST /admin/publish without a token")
        status, head, page = self.server.request("GET", "/console/", token=None)
        self.equal(status, 401, "the console without a session")
        self.check("Admin token" in page, "the login page is shown: " + str(page)[:200])
        self.check("script-src 'self'" in head.get("Content-Security-Policy", ""),
                   "a strict Content-Security-Policy: %r" % head)
        self.equal(self.server.latest(), 2, "latest version")

    def login(self):
        self.driver.get(self.server.url + "/console/")
        self.find("#token").send_keys("not-a-token-of-the-file")
        self.find("#login").click()
        self.check("That token is not known." in self.find("main").text, "a wrong token is refused")
        self.find("#token").send_keys(ALICE)
        self.find("#login").click()
        self.wait.until(lambda d: d.find_element(By.ID, "operator").text == "alice")

    def list_versions(self):
        self.go("#/")
        self.equal(self.texts("#projects tbody tr td:first-child"), ["60"], "projects")
        self.go("#/p/60")
        rows = self.driver.find_elements(By.CSS_SELECTOR, "#versions tbody tr")
        self.equal([r.get_attribute("data-ver") for r in rows], ["2", "1"], "versions, newest first")
        self.check("latest" in rows[0].text and "latest" not in rows[1].text, "version 2 is marked latest")
        self.check(re.search(r"\b\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\b", rows[0].text), "publish time: " + rows[0].text)
        self.check(rows[1].find_element(By.CSS_SELECTOR, "td.mono").get_attribute("title") ==
                   self.server.api("/admin/versions?project=60")["versions"][1]["sha256"], "digest shown")

    def find_item_by_key(self):
        self.go("#/p/60/v/2")
        self.equal(len(self.driver.find_elements(By.CSS_SELECTOR, "#items tbody tr")), 7, "items of version 2")
        self.find("#search").send_keys("banner.text")
        self.wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#items tbody tr")) == 1)
        row = self.find("#items tbody tr")
        self.equal(row.get_attribute("data-id"), "1002", "item found by key")
        self.check("Welcome back" in row.text, "its value: " + row.text)
        search = self.find("#search")
        search.clear()
        search.send_keys("2001")
        self.wait.until(lambda d: [r.get_attribute("data-id") for r in
                                   d.find_elements(By.CSS_SELECTOR, "#items tbody tr")] == ["2001"])
        self.check("Hallo" in self.find("#i18n").text, "translations shown")

    def publish_good_file(self):
        self.go("#/p/60/publish")
        self.paste(third_version())
        self.check(not self.find("#publish").is_enabled(), "nothing to publish before the check")
        self.find("#check").click()
        self.find("#source-ok")
        changed = self.find("#changed")
        self.check("1001" in changed.text and "off" in changed.text, "preview shows the change: " + changed.text)
        self.check("1099" in self.find("#added").text, "preview shows the added item")
        self.equal(self.server.latest(), 2, "nothing published by the check")
        self.find("#publish").click()
        self.wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#versions tbody tr[data-ver='3']"))
        row = self.find("#versions tbody tr[data-ver='3']")
        self.check("latest" in row.text and "alice" in row.text, "version 3, latest, by alice: " + row.text)
        self.published = 3
        self.go("#/audit")
        first = self.driver.find_elements(By.CSS_SELECTOR, "#audit tbody tr")[0]
        self.check(first.get_attribute("data-action") == "publish" and "alice" in first.text and
                   re.search(r"\b60\s+3\b", first.text), "audit line of the publish: " + first.text)
        digest = self.server.api("/admin/versions?project=60")["versions"][0]["sha256"]
        self.equal(first.find_element(By.CSS_SELECTOR, "td.mono").get_attribute("title"), digest,
                   "the audit line's digest")

    def script_shown_as_text(self):
        self.go("#/p/60/v/3")
        self.find("#search").send_keys("note.markup")
        self.wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#items tbody tr")) == 1)
        cell = self.find("#items tbody tr td.value")
        self.equal(cell.text, SCRIPT_VALUE, "the value as text")
        self.equal(self.driver.execute_script("return window.kpxInjected === undefined"), True,
                   "the value's script did not run")
        self.equal(self.driver.find_elements(By.ID, "kpx-bold"), [], "no element made from the value")
        self.equal(len(self.driver.find_elements(By.CSS_SELECTOR, "#items script")), 0, "no script element")

    def broken_file_refused(self):
        self.go("#/p/60/publish")
        broken = '{\n  "modules": {\n    "1001": {"attrs": "a", "value": }\n  }\n}\n'
        self.paste(broken)
        self.find("#check").click()
        error = self.find("#source-error")
        self.check("line 3, column" in self.find("#error-text").text, "error with its place: " + error.text)
        position = self.find("#error-position").text
        self.check(re.match(r"Line 3, column \d+", position), "line and column: " + position)
        self.check(not self.find("#publish").is_enabled(), "a broken file cannot be published")
        # A file that parses but breaks a rule: the JSON path of the fault is named.
        self.paste('{\n  "modules": {\n    "1001": {"attrs": "a", "value": "b", "kye": "c"}\n  }\n}\n')
        self.find("#check").click()
        self.wait.until(lambda d: "kye" in d.find_element(By.ID, "source-error").text)
        self.check("$.modules" in self.find("#source-error").text, "the JSON path: " + self.find("#source-error").text)
        self.equal(self.server.latest(), self.published, "nothing published")

    def diff_two_versions(self):
        self.go("#/p/60")
        self.find("#versions input[name='from'][value='1']").click()
        self.find("#versions input[name='to'][value='2']").click()
        self.find("#compare").click()
        self.wait.until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") ==
                        "#/p/60/diff/1/2")
        row = self.find("#changed tbody tr[data-id='1002']")
        before = [c.text for c in row.find_elements(By.CSS_SELECTOR, "td.before")]
        after = [c.text for c in row.find_elements(By.CSS_SELECTOR, "td.after")]
        self.check("Welcome" in before and "Welcome back" in after, "1002 side by side: %r %r" % (before, after))
        self.check("1005" in self.find("#added").text, "1005 added")
        diff = self.server.api("/admin/diff?project=60&from=1&to=2")
        self.check(0 < diff["diff_bytes"] < diff["full_bytes"], "sizes: %r" % diff)
        self.check(self.find("#diff-bytes").text and self.find("#full-bytes").text, "sizes shown")
        if README_MODE:
            self.screenshot_to_docs("console-diff.png")

    def rollback_synced_by_host(self):
        # The host follows the latest version (3: 1001 off) before the rollback.
        self.until(lambda: self.host.stored().get("config/ver") == "3", "the host holds version 3")
        self.go("#/p/60")
        self.find("#versions button.rollback[data-ver='1']").click()
        self.wait.until(EC.alert_is_present())
        self.driver.switch_to.alert.accept()
        self.wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#versions tbody tr[data-ver='4']"))
        row = self.find("#versions tbody tr[data-ver='4']")
        self.check("latest" in row.text and "rollback of 1" in row.text, "version 4: " + row.text)
        self.rolled_back = 4
        old = self.server.api("/admin/version?project=60&ver=1")
        new = self.server.api("/admin/version?project=60&ver=4")
        self.equal(new["items"], old["items"], "version 4's items")
        self.equal(new["i18n"], old["i18n"], "version 4's translations")
        self.equal(new["sha256"], old["sha256"], "version 4's digest")
        self.equal(self.server.api("/admin/diff?project=60&from=1&to=4")["changed"], [], "no change from 1 to 4")
        self.until(lambda: self.host.stored().get("config/ver") == "4", "the host syncs version 4")
        stored = json.dumps(self.host.stored())
        self.check('"on"' in stored and "note.markup" not in stored, "the host holds version 1's content: " + stored[:600])

    def cross_site_form_refused(self):
        for target in ("/admin/rollback?project=60&ver=2", "/admin/publish?project=60",
                       "/admin/push?project=60"):
            site = ForeignSite(self.server.url + target)
            try:
                self.driver.get(site.url)
                self.wait.until(lambda d: d.current_url.startswith(self.server.url))
                body = self.find("body").text
                self.check("cross-origin request refused" in body, "%s refused: %s" % (target, body))
            finally:
                site.stop()
        self.equal(self.server.latest(), self.rolled_back, "nothing published by the forms")
        pushes = [a for a in self.server.api("/admin/audit")["entries"] if a["action"] == "push"]
        self.equal(pushes, [], "nothing pushed by the form")
        # The session's own page without the anti-forgery token is refused as well.
        self.go("#/")
        status = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('/admin/rollback?project=60&ver=2', {method: 'POST'}).then((r) => done(r.status));")
        self.equal(status, 403, "a same-origin post without the anti-forgery token")
        self.equal(self.server.latest(), self.rolled_back, "nothing published without the token")

    def push_and_traffic(self):
        self.go("#/p/60")
        self.find("#push").click()
        self.wait.until(lambda d: "Pushed version 4" in d.find_element(By.ID, "status").text)
        self.go("#/traffic")
        self.until(lambda: self.server.api("/admin/traffic")["push_streams"].get("60") == 1,
                   "the host's push stream is counted")
        self.go("#/traffic")
        streams = self.find("#streams").text
        self.check(re.search(r"\b60\s+1\b", streams), "one stream of project 60: " + streams)
        endpoints = self.find("#endpoints").text
        self.check("probe" in endpoints and "full" in endpoints, "requests per endpoint: " + endpoints)

    def audit_newest_first(self):
        if README_MODE:
            self.go("#/p/60")
            self.screenshot_to_docs("console-versions.png")
        self.go("#/audit")
        rows = self.driver.find_elements(By.CSS_SELECTOR, "#audit tbody tr")
        self.equal([r.get_attribute("data-action") for r in rows], ["push", "rollback", "publish"],
                   "audit lines, newest first")
        self.check(all("alice" in r.text for r in rows), "every line names alice")
        with open(os.path.join(self.server.data, "audit.log")) as f:
            lines = [json.loads(line) for line in f]
        self.equal([a["action"] for a in lines], ["publish", "rollback", "push"], "audit.log in order")
        self.equal(lines[1]["from"], 1, "the rollback's source version")
        self.check(all(a["operator"] == "alice" and len(a["sha256"]) == 64 for a in lines), "operator and digest")
        # Bob's token names bob.
        self.server.request("POST", "/admin/push?project=60", token=BOB)
        self.equal(self.server.api("/admin/audit?limit=1")["entries"][0]["operator"], "bob", "bob's push")

    def sign_out(self):
        self.go("#/")
        cookie = self.driver.get_cookie("kpx_session")
        self.check(cookie and cookie.get("httpOnly"), "an HttpOnly session cookie: %r" % cookie)
        self.find("#logout").click()
        self.find("#token")
        status, _, _ = self.server.request("GET", "/admin/projects", token=None,
                                           headers={"Cookie": "kpx_session=" + cookie["value"]})
        self.equal(status, 401, "the ended session's cookie")

    # plumbing
    def until(self, condition, what, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if condition():
                return
            time.sleep(0.2)
        raise AssertionError("timed out: " + what)

    def screenshot_to_docs(self, name):
        target = os.path.join(SOURCE, "docs", "images", name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        self.driver.save_screenshot(target)
        print("wrote " + target)

    def failure_screenshots(self, case):
        folder = os.path.join(OUTPUT, "console-screenshots")
        os.makedirs(folder, exist_ok=True)
        try:
            self.driver.save_screenshot(os.path.join(folder, case + ".png"))
            for name, fragment in (("projects", "#/"), ("versions", "#/p/60"), ("audit", "#/audit"),
                                   ("traffic", "#/traffic")):
                self.driver.get(self.server.url + "/console/" + fragment)
                time.sleep(0.5)
                self.driver.save_screenshot(os.path.join(folder, "%s-%s.png" % (case, name)))
            print("screenshots in " + folder)
        except Exception as e:  # the browser itself may be what failed
            print("no screenshots: %s" % e)

    def run(self):
        cases = ["refused_without_token", "login", "list_versions", "find_item_by_key",
                 "publish_good_file", "script_shown_as_text", "broken_file_refused",
                 "diff_two_versions", "rollback_synced_by_host", "cross_site_form_refused",
                 "push_and_traffic", "audit_newest_first", "sign_out"]
        failed = 0
        for case in cases:
            start = time.time()
            try:
                getattr(self, case)()
                print("PASS   : %s (%.1f s)" % (case, time.time() - start), flush=True)
            except Exception:
                failed += 1
                print("FAIL!  : %s\n%s" % (case, traceback.format_exc()), flush=True)
                self.failure_screenshots(case)
                # Later cases build on earlier ones.
                break
        return failed

    def close(self):
        try:
            self.driver.quit()
        finally:
            self.host.stop()
            code = self.server.stop()
        return code


def main():
    test = ConsoleTest()
    failed = 1
    code = 0
    try:
        failed = test.run()
    finally:
        code = test.close()
    if code != 0:
        print("FAIL!  : kpellix-server exited with %s\n%s" % (code, test.server.process.stderr.read()[-4000:]))
        failed += 1
    if failed == 0:
        shutil.rmtree(test.work, ignore_errors=True)
    else:
        print("work folder kept: " + test.work)
    print("Totals: %s" % ("passed" if failed == 0 else "%d failed" % failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
