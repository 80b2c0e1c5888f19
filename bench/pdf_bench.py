#!/usr/bin/python3
"""Side-by-side PDF benchmarks for bench/RESULTS-pdf.md (Debian's python3, python3-fitz).

  /usr/bin/python3 bench/pdf_bench.py BUILD_DIR text LONG.pdf
      pages per second of our extraction (tables on, OCR off), `mutool draw -F txt`,
      `pdftotext` and PyMuPDF's page.get_text(), each best of REPEAT runs in one go
  /usr/bin/python3 bench/pdf_bench.py BUILD_DIR ocr DOC.pdf PAGE[,PAGE...] DPI[,DPI...]
      per page and resolution: our render + recognition against the `tesseract` command on the
      same rendered pixels (same languages), seconds and words, and the share of the words of
      the page's own text layer that each recognised (the page is vector text, so its text
      layer is the truth)
"""
import collections
import os
import re
import subprocess
import sys
import tempfile
import time

import fitz

REPEAT = 5


def best_of(command):
    best = 1e9
    for _ in range(REPEAT):
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        best = min(best, time.perf_counter() - start)
    return best


def text_bench(build, pdf):
    pages = len(fitz.open(pdf))
    rows = []
    rows.append(("ours (pdf_bench text, tables on)", best_of([f"{build}/bench/pdf_bench", "text", pdf, "1"])))
    rows.append(("mutool draw -F txt", best_of(["mutool", "draw", "-q", "-F", "txt", "-o", "/dev/null", pdf])))
    rows.append(("pdftotext", best_of(["pdftotext", pdf, "/dev/null"])))
    rows.append(("PyMuPDF page.get_text() (process)", best_of(
        ["/usr/bin/python3", "-c", "import fitz,sys\nfor p in fitz.open(sys.argv[1]): p.get_text()", pdf])))
    # The same in-process, without interpreter start and import.
    best = 1e9
    for _ in range(REPEAT):
        start = time.perf_counter()
        for page in fitz.open(pdf):
            page.get_text()
        best = min(best, time.perf_counter() - start)
    rows.append(("PyMuPDF page.get_text() (in-process)", best))
    out = subprocess.run([f"{build}/bench/pdf_bench", "text", pdf, str(REPEAT)], check=True,
                         capture_output=True, text=True).stdout.strip()
    rows.append((f"ours in-process ({out})", float(re.search(r": ([0-9.]+) s", out).group(1))))
    print(f"{os.path.basename(pdf)}: {pages} pages, best of {REPEAT} runs each")
    for name, seconds in rows:
        print(f"  {name:72s} {seconds:7.3f} s  {pages / seconds:8.0f} pages/s")


def words(text):
    return collections.Counter(re.findall(r"[A-Za-z0-9_]{2,}", text))


def recall(found, truth):
    hit = sum(min(n, found[w]) for w, n in truth.items())
    return hit / max(1, sum(truth.values()))


def ocr_bench(build, pdf, pages, dpis):
    doc = fitz.open(pdf)
    print(f"{os.path.basename(pdf)}: pages {pages}, resolutions {dpis}")
    print("  page  dpi   pixels      ours: render s  ocr s  words recall | tesseract command: s  words recall")
    totals = collections.defaultdict(lambda: [0.0, 0.0, 0, 0])
    with tempfile.TemporaryDirectory() as tmp:
        for page in pages:
            truth = words(doc[page - 1].get_text())
            for dpi in dpis:
                image = os.path.join(tmp, "page.pgm")
                res = subprocess.run([f"{build}/bench/pdf_bench", "ocr", pdf, str(page), str(dpi), image, "print"],
                                     check=True, capture_output=True, text=True).stdout
                head, _, ours_text = res.partition("\n")
                m = re.search(r"(\d+)x(\d+) px, render ([0-9.]+) s, ocr ([0-9.]+) s", head)
                width, height, render_s, ocr_s = int(m[1]), int(m[2]), float(m[3]), float(m[4])
                start = time.perf_counter()
                cli = subprocess.run(["tesseract", image, "-", "-l", "eng+tur", "--dpi", str(dpi)],
                                     check=True, capture_output=True, text=True).stdout
                cli_s = time.perf_counter() - start
                ours_words, cli_words = words(ours_text), words(cli)
                print(f"  {page:4d} {dpi:4d} {width * height / 1e6:6.1f} MP   {render_s:14.3f} {ocr_s:6.2f} "
                      f"{sum(ours_words.values()):5d} {recall(ours_words, truth):6.1%} | "
                      f"{cli_s:20.2f} {sum(cli_words.values()):6d} {recall(cli_words, truth):6.1%}"
                      f"  same words: {'yes' if ours_words == cli_words else 'no'}")
                t = totals[dpi]
                t[0] += render_s + ocr_s
                t[1] += cli_s
                t[2] += sum(min(n, ours_words[w]) for w, n in truth.items())
                t[3] += sum(truth.values())
    for dpi, (ours_s, cli_s, hit, total) in sorted(totals.items()):
        print(f"  {dpi} dpi: ours {ours_s / len(pages):.2f} s/page, command {cli_s / len(pages):.2f} s/page, "
              f"ours recall {hit / total:.1%}")


if __name__ == "__main__":
    build, mode = sys.argv[1], sys.argv[2]
    if mode == "text":
        text_bench(build, sys.argv[3])
    else:
        ocr_bench(build, sys.argv[3], [int(p) for p in sys.argv[4].split(",")],
                  [int(d) for d in sys.argv[5].split(",")])
