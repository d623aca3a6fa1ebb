#!/usr/bin/env bash
# tollreport --html: the page rendered by headless Chromium is not blank and
# shows the chart's bars, and the figures its SVG bars carry in the markup
# are the report's own (the CSV of the same report). The page names nothing
# outside itself. Over an SQLite billing file, which needs no server.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
need_tools chromium sqlite3 python3

REPORT=${TOLLMARK_BIN:?}/tollreport
export TZ=UTC HOME=$NS_WORK
db=$NS_WORK/billing.db
sqlite3 "$db" <"${TOLLMARK_SOURCE:?}/packaging/schema-sqlite.sql"
# Four accounts over five days, one of them named with markup in its host.
python3 - "$db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for vg in (17, 18, 19, 20):
    db.execute("insert into vgroups (vg_id, c_limit) values (?, 1000000000)", (vg,))
rows = []
for day in range(1, 6):
    for n, vg in enumerate((17, 18, 19, 20)):
        for hour in (3, 15):
            rows.append(("10.0.%d.%d" % (n, hour), 1000 * vg * day + hour, 10 * day,
                         "2024-03-%02d %02d:00:00" % (day, hour), "2024-03-%02d %02d:05:00" % (day, hour),
                         6 if hour == 3 else 17, "10.0.0.0/8", "192.0.2.1", 0, 0, vg))
db.executemany("insert into user values (?,?,?,?,?,?,?,?,?,?,?)", rows)
db.execute("insert into user values ('<b>&x', 5, 5, '2024-03-02 10:00:00', '2024-03-02 10:00:00', 6, '', '', 0, 0, 0)")
db.commit()
PY
printf 'dbdriver=sqlite3\nmysqldatabase=%s\n' "$db" | ns_config

page=$NS_WORK/page.html
"$REPORT" --from 2024-03-01 --to 2024-03-05 --by account,day --top 3 --html "$page" --format csv >"$NS_WORK/report.csv"
ns_expect_eq "the page written: status 0" "$?" 0
"$REPORT" --from 2024-03-01 --to 2024-03-05 --by host,hour --html "$NS_WORK/hosts.html" >/dev/null
ns_expect_eq "hosts by hour: status 0" "$?" 0

# The markup: bars equal to the CSV's groups, the title with the period
# and totals, nothing from outside, the host's markup escaped.
python3 - "$page" "$NS_WORK/report.csv" "$NS_WORK/hosts.html" <<'PY' || ns_fail "the page's markup"
import csv, re, sys
page = open(sys.argv[1]).read()
bars = sorted((m.group(1), m.group(2), int(m.group(3)))
              for m in re.finditer(r'data-series="([^"]*)" data-x="([^"]*)" data-bytes="(\d+)"', page))
with open(sys.argv[2], newline="") as f:
    groups = sorted((r["account"], r["day"], int(r["bytes_in"])) for r in csv.DictReader(f))
assert bars == groups, (bars, groups)
assert len({b[0] for b in bars}) == 3, bars
title = re.search(r"<title>([^<]*)</title>", page).group(1)
total = sum(1000 * vg * day + h for vg in (17, 18, 19, 20) for day in range(1, 6) for h in (3, 15)) + 5
assert title.startswith("Tollmark report 2024-03-01 00:00:00 to 2024-03-06 00:00:00: %d bytes in" % total), title
for forbidden in ("<script", "<link", "src=", "@import", "url("):
    assert forbidden not in page, forbidden
assert "bytes in</text>" in page and ">day</text>" in page, "axis labels"
assert "legend" in page
hosts = open(sys.argv[3]).read()
assert "<b>&x" not in hosts and "&lt;b&gt;&amp;x" in hosts, "escaped"
PY

# Rendered at the page's size: not blank, and the first series' colour
# fills the bars' area.
read -r width height < <(python3 -c '
import re, sys
svg = re.search(r"<svg id=\"chart\"[^>]*width=\"(\d+)\" height=\"(\d+)\"", open(sys.argv[1]).read())
print(int(svg.group(1)) + 40, int(svg.group(2)) + 400)' "$page")
shot=$NS_WORK/page.png
ns_start chromium chromium --headless --no-sandbox --disable-dev-shm-usage --hide-scrollbars --disable-gpu \
  --user-data-dir="$NS_WORK/chromium" --window-size="$width,$height" --screenshot="$shot" "file://$page"
ns_wait_exit "$NS_PID" 120
ns_check "a screenshot" test -s "$shot"
python3 - "$shot" <<'PY' || ns_fail "the screenshot shows the chart"
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n"
pos, idat, width = 8, b"", 0
while pos < len(data):
    length, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    if kind == b"IHDR":
        width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        assert depth == 8 and colour in (2, 6), (depth, colour)
        channels = 3 if colour == 2 else 4
    elif kind == b"IDAT":
        idat += body
    pos += 12 + length
raw = zlib.decompress(idat)
stride = width * channels
rows, prev, at = [], bytearray(stride), 0
for _ in range(height):
    kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
    at += 1 + stride
    for i in range(stride):
        left = line[i - channels] if i >= channels else 0
        up, corner = prev[i], prev[i - channels] if i >= channels else 0
        if kind == 1: line[i] = (line[i] + left) & 255
        elif kind == 2: line[i] = (line[i] + up) & 255
        elif kind == 3: line[i] = (line[i] + (left + up) // 2) & 255
        elif kind == 4:
            p = left + up - corner
            pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
            line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
    rows.append(bytes(line))
    prev = line
first = (0x1f, 0x77, 0xb4)
count = sum(1 for row in rows for x in range(width) if tuple(row[x * channels:x * channels + 3]) == first)
other = sum(1 for row in rows for x in range(width) if tuple(row[x * channels:x * channels + 3]) != (255, 255, 255))
assert count > 2000, count
assert other > count, (other, count)
PY
ns_done
