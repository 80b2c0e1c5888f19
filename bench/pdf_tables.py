#!/usr/bin/python3
"""Table cells right, for bench/RESULTS-pdf.md: each page of bench/pdf_tables/ converted by one or
more builds of `pdf_bench`, side by side.

  /usr/bin/python3 bench/pdf_tables.py [--scanned] NAME=PDF_BENCH [NAME=PDF_BENCH ...]

Each page is cut out with `mutool merge` and converted as POST /convert-pdf would (`pdf_bench dump
--no-ocr`); its table rows are the answer's leading lines that hold a tab. An expected row is
matched to the first of the next three answer rows that shares most cells with it at the same
columns; a cell is right when it is equal, at the same row and column. Answer rows that match no
expected row are counted as extra. With --scanned each page is first made a scan
(`pdftoppm -r 150 -gray`, `img2pdf`) and converted with OCR.
"""
import gzip
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "pdf", "fixtures")
GRAPHVIZ = "/usr/share/doc/graphviz/pdf"

PAGES = [(f"libguide-p{p}", "libguide.pdf", p) for p in (9, 12, 13, 14, 15, 16, 32)] + \
        [(f"dotguide-p{p}", "dotguide.pdf", p) for p in (31, 32, 33)] + \
        [(name, os.path.join(FIXTURES, name + ".pdf"), 1)
         for name in ("table-2x3", "table-empty-corner", "array-options-table", "array-framed-boxes")]


def table_rows(text):
    rows = []
    for line in text.split("\n"):
        if "\t" not in line:
            break
        rows.append(line.split("\t"))
    return rows


def score(expected, found):
    right = 0
    extra = 0
    at = 0
    for row in expected:
        best, best_at = 0, None
        for q in range(at, min(at + 3, len(found))):
            same = sum(1 for a, b in zip(row, found[q]) if a == b)
            if same > best:
                best, best_at = same, q
        if best_at is not None:
            extra += best_at - at
            right += best
            at = best_at + 1
    return right, extra + len(found) - at


def main():
    scanned = "--scanned" in sys.argv
    builds = [arg.split("=", 1) for arg in sys.argv[1:] if arg != "--scanned"]
    totals = {name: [0, 0] for name, _ in builds}
    expected_total = 0
    print(f"| page | cells expected | " + " | ".join(f"{n}: right / extra rows" for n, _ in builds) + " |")
    print("|---|---|" + "---|" * len(builds))
    with tempfile.TemporaryDirectory() as tmp:
        for name, source, page in PAGES:
            if not os.path.isabs(source):
                path = os.path.join(tmp, source)
                if not os.path.exists(path):
                    with gzip.open(os.path.join(GRAPHVIZ, source + ".gz")) as src, open(path, "wb") as out:
                        out.write(src.read())
                source = path
            one = os.path.join(tmp, "page.pdf")
            subprocess.run(["mutool", "merge", "-o", one, source, str(page)], check=True,
                           stderr=subprocess.DEVNULL)
            if scanned:
                subprocess.run(["pdftoppm", "-r", "150", "-gray", "-singlefile", "-png", one,
                                os.path.join(tmp, "scan")], check=True)
                subprocess.run(["img2pdf", "-o", one, os.path.join(tmp, "scan.png")], check=True)
            with open(os.path.join(HERE, "pdf_tables", name + ".tsv"), encoding="utf-8") as f:
                expected = [line.split("\t") for line in f.read().split("\n") if line != ""]
            cells = sum(len(row) for row in expected)
            expected_total += cells
            cols = []
            for build, binary in builds:
                command = [binary, "dump", one] + ([] if scanned else ["--no-ocr"])
                text = subprocess.run(command, check=True, capture_output=True, text=True).stdout
                right, extra = score(expected, table_rows(text))
                totals[build][0] += right
                totals[build][1] += extra
                cols.append(f"{right} / {extra}")
            print(f"| {name} | {cells} | " + " | ".join(cols) + " |")
    print(f"| **all** | **{expected_total}** | " +
          " | ".join(f"**{r} / {e}**" for r, e in totals.values()) + " |")


if __name__ == "__main__":
    main()
