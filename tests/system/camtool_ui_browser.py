"""The browser half of camtool_ui_test.sh: headless Chromium through
Selenium against the page of `camtool ui`, one step after the other, a
screenshot of each kept in --shots. Every wait is one WebDriverWait with
the hang guard as its deadline."""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

args = argparse.ArgumentParser()
for name in ("url", "shots", "work", "guard", "root-net", "macs", "package", "broken", "big"):
    args.add_argument("--" + name, required=True)
args = args.parse_args()
MACS = args.macs.split(",")
GUARD = float(args.guard)
failures = []


def check(what, condition, detail=""):
    if not condition:
        failures.append(f"{what}: {detail}")
        print(f"FAIL: {what}: {detail}", flush=True)


def browser():
    options = webdriver.ChromeOptions()
    for flag in ("--headless", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
                 "--no-first-run", "--window-size=1400,1100",
                 "--user-data-dir=" + tempfile.mkdtemp(prefix="chromium-", dir=args.work)):
        options.add_argument(flag)
    # Chromium's own sandbox cannot start as root.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.binary_location = "/usr/bin/chromium"
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


driver = browser()
driver.set_script_timeout(GUARD)
wait = WebDriverWait(driver, GUARD, poll_frequency=0.05, ignored_exceptions=(StaleElementReferenceException,))
step = [0]


def shot(name):
    step[0] += 1
    path = os.path.join(args.shots, f"{step[0]:02d}-{name}.png")
    driver.save_screenshot(path)
    print("screenshot", path, flush=True)


def until(what, predicate):
    try:
        return wait.until(lambda d: predicate())
    except TimeoutException:
        shot("timeout-" + what.replace(" ", "-"))
        raise SystemExit(f"FAIL: {what} did not happen within {GUARD} s")


def table(selector):
    """Rows of a table as the page shows them, read in one go (the page
    redraws its tables whenever the state changes)."""
    return driver.execute_script(
        "return Array.from(document.querySelectorAll(arguments[0])).map(tr => "
        "[tr.dataset.mac, tr.dataset.mark || '', Array.from(tr.cells).map(td => td.innerText.trim())]);", selector)


def rows():
    """The camera table: MAC -> cells, with its mark."""
    return {mac: {"cells": cells, "mark": mark} for mac, mark, cells in table("#cameras tbody tr")}


def job_rows():
    return {mac: cells for mac, _, cells in table("#job-table tbody tr")}


def bars(what="result"):
    """MAC -> (percent, result or stage) of each progress bar."""
    return {mac: (int(percent), value) for mac, percent, value in driver.execute_script(
        "return Array.from(document.querySelectorAll('#bars .bar')).map(b => "
        "[b.dataset.mac, b.dataset.percent, b.dataset[arguments[0]]]);", what)}


def state():
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch('/api/state').then(r => r.json()).then(done, e => done(null));")


def fetch_text(path):
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch(arguments[0]).then(r => r.text()).then(done, e => done(null));", path)


def root_ip(*command):
    subprocess.run(["nsenter", "--net=" + args.root_net, "ip", *command], check=True)


def select_only(macs):
    """Ticks exactly these cameras' boxes, one click at a time (each click
    redraws the table)."""
    def one_click():
        return driver.execute_script(
            "for (const tr of document.querySelectorAll('#cameras tbody tr')) {"
            "  const box = tr.querySelector('td.pick input');"
            "  if (!box.disabled && box.checked !== arguments[0].includes(tr.dataset.mac)) { box.click(); return false; }"
            "} return true;", macs)
    until("the selection", lambda: one_click() and
          driver.find_element(By.ID, "selected").text == f"{len(macs)} selected")


def open_tab(name):
    if not driver.find_element(By.ID, "tab-" + name).is_displayed():
        driver.find_element(By.CSS_SELECTOR, f"nav .tab[data-tab='{name}']").click()


def filter_to(words, macs):
    driver.find_element(By.ID, "filter").send_keys(words)
    until("the filter " + words, lambda: list(rows()) == macs)


def clear_filter(count):
    """Empties the filter (a space: the page keeps every row) until count
    rows show, then sorts by address again."""
    driver.find_element(By.ID, "filter").clear()
    driver.find_element(By.ID, "filter").send_keys(" ")
    until("the filter cleared", lambda: len(rows()) == count)
    driver.find_element(By.CSS_SELECTOR, "#cameras th[data-key='address']").click()


def job_done(kind):
    box = driver.find_element(By.ID, "job")
    return box.get_attribute("data-kind") == kind and box.get_attribute("data-running") == "no"


try:
    # 1. The list: every camera, each with its settings.
    driver.get(args.url)
    until("the four cameras", lambda: all(m in rows() for m in MACS[:4]))
    check("the token left the address bar", "token" not in driver.current_url, driver.current_url)
    listed = rows()
    for i, mac in enumerate(MACS[:4], start=1):
        cells = listed[mac]["cells"]
        check(f"camera {i}'s row", cells[1].startswith(f"10.77.0.{10 + i}") and cells[3] == f"1A2B000{i}"
              and cells[4] == f"NC-{i}M" and cells[5] == f"V2.{i}.0" and cells[8] == "on", cells)
    check("camera 5 is not listed yet", MACS[4] not in listed, listed.keys())
    # The address of the host list without a camera is named under the table.
    until("the host list's miss", lambda: driver.find_element(By.CSS_SELECTOR, "#misses summary").text
          == "1 address(es) of the host list did not answer")
    driver.find_element(By.CSS_SELECTOR, "#misses summary").click()
    until("the miss's reason", lambda: driver.find_element(By.CSS_SELECTOR, "#misses li").text.startswith("10.77.0.99: no "))
    shot("list")

    # 2. Sorting and filtering.
    serial = driver.find_element(By.CSS_SELECTOR, "#cameras th[data-key='serial']")
    serial.click()
    serial.click()
    order = [mac for mac, _, _ in table("#cameras tbody tr")]
    check("sorted by serial, descending", order == list(reversed(MACS[:4])), order)
    filter_to("NC-2M", [MACS[1]])
    shot("sorted-and-filtered")
    clear_filter(4)

    # 3. A camera that appears is marked new; one that goes away, gone.
    root_ip("link", "set", "v-cam5-eth0", "up")
    until("camera 5 marked new", lambda: rows().get(MACS[4], {}).get("mark") == "new")
    shot("camera-appears")
    root_ip("link", "set", "v-cam5-eth0", "down")
    until("camera 5 marked gone", lambda: rows().get(MACS[4], {}).get("mark") == "gone")
    shot("camera-goes")

    # 4. Batch addressing: the plan first, then applied.
    select_only(MACS[:3])
    open_tab("address")
    driver.find_element(By.ID, "from").send_keys("10.77.0.150")
    driver.find_element(By.ID, "gateway").send_keys("10.77.0.1")
    driver.find_element(By.ID, "plan-btn").click()
    until("the plan", lambda: job_done("plan") and driver.find_element(By.ID, "apply-btn").is_displayed())
    plan = job_rows()
    for i, mac in enumerate(MACS[:3], start=1):
        check(f"camera {i} in the plan", plan.get(mac, [])[2:5] == [f"10.77.0.{10 + i}", f"10.77.0.{149 + i}", "planned"],
              plan.get(mac))
    check("only the selected cameras are planned", len(plan) == 3, plan)
    shot("address-plan")
    driver.find_element(By.ID, "apply-btn").click()
    until("the plan applied", lambda: job_done("apply"))
    applied = job_rows()
    for i, mac in enumerate(MACS[:3], start=1):
        check(f"camera {i} addressed", applied.get(mac, [])[2:5] == [f"10.77.0.{10 + i}", f"10.77.0.{149 + i}", "ok"],
              applied.get(mac))
    until("the list shows the new addresses",
          lambda: all(rows()[m]["cells"][1].startswith(f"10.77.0.{150 + k}") for k, m in enumerate(MACS[:3])))
    shot("address-applied")

    # 4b. Customer serial numbers for two cameras, filled from a prefix.
    select_only(MACS[:2])
    open_tab("serial")
    driver.find_element(By.ID, "sn-prefix").send_keys("SITE-A-")
    driver.find_element(By.ID, "sn-fill").click()
    values = driver.execute_script("return Array.from(document.querySelectorAll('#sn-table input')).map(i => i.value);")
    check("serial numbers filled", values == ["SITE-A-001", "SITE-A-002"], values)
    driver.find_element(By.ID, "sn-btn").click()
    until("the serial numbers set", lambda: job_done("setsn"))
    done = job_rows()
    for i, mac in enumerate(MACS[:2], start=1):
        check(f"camera {i}'s serial number", done.get(mac, [])[3:5] == [f"SITE-A-00{i}", "ok"], done.get(mac))
    until("the list shows them", lambda: [rows()[m]["cells"][7] for m in MACS[:2]] == ["SITE-A-001", "SITE-A-002"])
    shot("serial-numbers")

    # 4c. A MAC address: the camera takes it when its network restarts, and
    # the row says so.
    select_only(MACS[3:4])
    open_tab("mac")
    driver.find_element(By.ID, "mac-first").send_keys("02:5a:00:00:10:04")
    driver.find_element(By.ID, "mac-fill").click()
    driver.find_element(By.ID, "mac-btn").click()
    until("the MAC set", lambda: job_done("setmac"))
    done = job_rows().get(MACS[3], [])
    check("camera 4's MAC change", done[3:5] == ["02:5a:00:00:10:04", "note"] and "when its network restarts" in done[5],
          done)
    shot("mac-address")

    # 5. A broken package is refused before anything is sent.
    select_only(MACS[:4])
    open_tab("update")
    driver.find_element(By.ID, "pkg-file").send_keys(args.broken)
    until("the broken package refused", lambda: "is not a valid package" in driver.find_element(By.ID, "pkg-info").text)
    check("no update with a broken package", not driver.find_element(By.ID, "update-btn").is_enabled())
    shot("package-refused")

    # 6. Four cameras updated: three end ok at 100 %, the one whose fetch
    # arrives corrupt fails.
    driver.find_element(By.ID, "pkg-file").send_keys(args.package)
    until("the package checked", lambda: "valid, 2 item(s)" in driver.find_element(By.ID, "pkg-info").text)
    shot("package-checked")
    until("the update button", lambda: driver.find_element(By.ID, "update-btn").is_enabled())
    driver.find_element(By.ID, "update-btn").click()
    until("the bars", lambda: len(bars()) == 4)
    # The shot once a bar has moved (a camera of the slow link is still
    # behind then; the first to end may already be at 100 %).
    until("a bar moving", lambda: any(percent > 0 for percent, _ in bars().values()))
    shot("update-running")
    until("the update's end", lambda: job_done("update"))
    shot("update-results")
    final = bars()
    results = job_rows()
    for i, mac in enumerate(MACS[:3], start=1):
        check(f"camera {i}'s bar", final.get(mac) == (100, "ok"), final.get(mac))
        check(f"camera {i}'s row", results.get(mac, [])[2:3] == ["ok"], results.get(mac))
    check("camera 4's row", results.get(MACS[3], [])[2:3] == ["failed"]
          and "another MD5" in results.get(MACS[3], ["", "", "", "", ""])[4], results.get(MACS[3]))

    # 6b. The list's last update, as each camera's journal reports it:
    # the result and when it ended, the package's MD5 in the cell's title.
    md5 = hashlib.md5(open(args.package, "rb").read()).hexdigest()
    want = {MACS[0]: "ok", MACS[1]: "ok", MACS[2]: "ok", MACS[3]: "failed"}
    until("the list's last update", lambda: all(
        rows().get(m, {"cells": [""] * 9})["cells"][6].startswith(r + ", 20") for m, r in want.items()))
    titles = driver.execute_script(
        "return Object.fromEntries(Array.from(document.querySelectorAll('#cameras tbody tr')).map(tr => "
        "[tr.dataset.mac, tr.cells[6].title]));")
    for i, mac in enumerate(MACS[:4], start=1):
        check(f"camera {i}'s last update names the package", titles.get(mac, "").endswith("md5 " + md5), titles.get(mac))
    check("camera 5 has no update recorded", rows()[MACS[4]]["cells"][6] == "–", rows()[MACS[4]]["cells"])
    # Sorted by when it ended: none first, then oldest to newest.
    driver.find_element(By.CSS_SELECTOR, "#cameras th[data-key='lastUpdate']").click()
    ended = {d["mac"]: d["lastEnded"] if d["lastResult"] else -1 for d in state()["devices"]}
    order = [mac for mac, _, _ in table("#cameras tbody tr")]
    check("sorted by last update", order[0] == MACS[4] and [ended[m] for m in order] == sorted(ended[m] for m in order),
          [(m, ended[m]) for m in order])
    filter_to("failed", [MACS[3]])
    shot("last-update")
    clear_filter(5)

    # 7. The exports agree with the page.
    cameras_csv = fetch_text("/api/export?what=cameras&format=csv").splitlines()
    check("cameras CSV header", cameras_csv[0].startswith("address,mac,serial,model,version,interface,netmask"),
          cameras_csv[:1])
    for i, mac in enumerate(MACS[:4], start=1):
        check(f"camera {i} in the CSV", any(f",{mac},1A2B000{i},NC-{i}M," in line for line in cameras_csv), cameras_csv)
    cameras_json = json.loads(fetch_text("/api/export?what=cameras&format=json"))
    check("cameras JSON", sorted(c["Mac"] for c in cameras_json) == sorted(MACS[:4]), cameras_json)
    results_json = json.loads(fetch_text("/api/export?what=results&format=json"))
    got = {c["Mac"]: c["Result"] for c in results_json["Cameras"]}
    check("results JSON", got == {MACS[0]: "ok", MACS[1]: "ok", MACS[2]: "ok", MACS[3]: "failed"}, got)
    results_csv = fetch_text("/api/export?what=results&format=csv").splitlines()
    check("results CSV", results_csv[0] == "device,mac,address,serial,result,time_s,reason" and len(results_csv) == 5,
          results_csv)

    # 8. Cancel during the fetch of a big package (the two cameras' link is
    # slow: their fetch starts seconds late).
    select_only(MACS[:2])
    driver.find_element(By.ID, "pkg-file").send_keys(args.big)
    until("the big package checked", lambda: "big.pkg: valid" in driver.find_element(By.ID, "pkg-info").text)
    until("the update button", lambda: driver.find_element(By.ID, "update-btn").is_enabled())
    driver.find_element(By.ID, "update-btn").click()
    until("both cameras fetching", lambda: all(bars("stage").get(m, (0, ""))[1] == "fetching" for m in MACS[:2]))
    shot("update-fetching")
    driver.find_element(By.ID, "cancel-btn").click()
    until("the cancelled update's end", lambda: job_done("update"))
    shot("update-cancelled")
    # A camera that takes the cancel during its fetch ends the session after
    # it, before any item is written; one that takes it as the fetch ends
    # writes the whole package first. The row says what the camera's own
    # record says it did.
    cancelled = job_rows()
    outcomes = (["ok", "installed before the cancel"], ["cancelled", "cancelled before any item was written"])
    for i, mac in enumerate(MACS[:2], start=1):
        row = cancelled.get(mac, [""] * 5)
        check(f"camera {i} after the cancel", [row[2], row[4]] in outcomes, cancelled.get(mac))
    check("the cancelled run's status", state()["job"]["exit"] == 130, state()["job"])
    check("the cancelled run's title", driver.find_element(By.ID, "job-title").text == "Update results (cancelled)",
          driver.find_element(By.ID, "job-title").text)
finally:
    driver.quit()

if failures:
    print(f"{len(failures)} browser check(s) failed", flush=True)
    sys.exit(1)
print("all browser checks passed", flush=True)
