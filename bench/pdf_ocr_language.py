#!/usr/bin/python3
"""OCR by language, for bench/RESULTS-pdf.md (Debian's python3, poppler-utils, img2pdf, mupdf-tools,
tesseract-ocr).

  /usr/bin/python3 bench/pdf_ocr_language.py NAME=BUILD_DIR [NAME=BUILD_DIR ...]

Pages of two documents with a text layer, an English manual (libtasn1-doc) and Turkish manual
pages (manpages-tr, set with groff), are made into scans (`pdftoppm -r 150 -gray`, `img2pdf`),
one scanned document per language. For each page, our renderer's 200 dpi pixels are recognised by
our bridge and by the `tesseract` command in English, Turkish, and both; for each build, the whole
scanned document is converted as POST /convert-pdf converts it (`pdf_bench dump`), which is where
the language is chosen. Every reading is scored against the words (2+ letters or digits) of the
page's own text layer: recall (share of its words found) and precision (share of the words read
that are its words), counted with repeats.
"""
import collections
import os
import re
import subprocess
import sys
import tempfile
import time
import unicodedata

DOCS = {
    "English": ("/usr/share/doc/libtasn1-doc/libtasn1.pdf", [3, 6, 10, 20]),
    "Turkish": (None, [1, 2, 3, 4]),  # groff's setting of the Turkish ls(1), made below
}
LANGUAGES = ["eng", "tur", "eng+tur"]


def normal(text):
    # groff builds ğ, ş, ç and İ from a letter and a spacing accent: compose them.
    for a, b in (("g˘", "ğ"), ("G˘", "Ğ"), ("s¸", "ş"), ("S¸", "Ş"), ("c¸", "ç"), ("C¸", "Ç"), ("I˙", "İ")):
        text = text.replace(a, b)
    return unicodedata.normalize("NFC", text)


def words(text):
    return collections.Counter(re.findall(r"\w{2,}", normal(text)))


def score(found, truth):
    hit = sum(min(n, found[w]) for w, n in truth.items())
    return hit / max(1, sum(truth.values())), hit / max(1, sum(found.values()))


def run(command):
    start = time.perf_counter()
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return out, time.perf_counter() - start


def main():
    builds = [arg.split("=", 1) for arg in sys.argv[1:]]
    bench = f"{builds[-1][1]}/bench/pdf_bench"
    with tempfile.TemporaryDirectory() as tmp:
        turkish = os.path.join(tmp, "ls-tr.pdf")
        with open(turkish, "wb") as out:
            subprocess.run("zcat /usr/share/man/tr/man1/ls.1.gz | preconv -e utf-8 | groff -man -Tpdf",
                           shell=True, check=True, stdout=out)
        for language, (source, pages) in DOCS.items():
            source = source or turkish
            truths, images = [], []
            for page in pages:
                truths.append(words(run(["mutool", "draw", "-F", "txt", "-o", "-", source, str(page)])[0]))
                subprocess.run(["pdftoppm", "-r", "150", "-gray", "-f", str(page), "-l", str(page),
                                "-png", source, os.path.join(tmp, f"{language}-{page}")], check=True)
                images.append(next(os.path.join(tmp, f) for f in sorted(os.listdir(tmp))
                                   if f.startswith(f"{language}-{page}-") and f.endswith(".png")))
            scan = os.path.join(tmp, f"{language}-scan.pdf")
            subprocess.run(["img2pdf", "-o", scan] + images, check=True)
            print(f"{language}: {os.path.basename(source)} pages {pages}, scanned at 150 dpi, read at 200 dpi")
            print("| page | languages | ours: s | recall | precision | command: s | recall | precision |")
            print("|---|---|---|---|---|---|---|---|")
            sums = collections.defaultdict(lambda: [0.0, 0.0, 0.0, 0.0, 0.0, 0.0])
            for i, truth in enumerate(truths):
                pgm = os.path.join(tmp, "page.pgm")
                for languages in LANGUAGES:
                    out, _ = run([bench, "ocr", scan, str(i + 1), "200", pgm, "print", languages])
                    head, _, ours = out.partition("\n")
                    ours_s = float(re.search(r"ocr ([0-9.]+) s", head).group(1))
                    cli, cli_s = run(["tesseract", pgm, "-", "-l", languages, "--dpi", "200"])
                    r, p = score(words(ours), truth)
                    cr, cp = score(words(cli), truth)
                    print(f"| {pages[i]} | {languages} | {ours_s:.2f} | {r:.3f} | {p:.3f} | {cli_s:.2f} | {cr:.3f} | {cp:.3f} |")
                    for k, v in enumerate((ours_s, r, p, cli_s, cr, cp)):
                        sums[languages][k] += v / len(truths)
            for languages, v in sums.items():
                print(f"| mean | {languages} | {v[0]:.2f} | {v[1]:.3f} | {v[2]:.3f} | {v[3]:.2f} | {v[4]:.3f} | {v[5]:.3f} |")
            print()
            print("| build | whole scanned document: s per page | recall | precision |")
            print("|---|---|---|---|")
            all_truth = sum(truths, collections.Counter())
            for name, build in builds:
                text, seconds = run([f"{build}/bench/pdf_bench", "dump", scan])
                r, p = score(words(text), all_truth)
                print(f"| {name} | {seconds / len(pages):.2f} | {r:.3f} | {p:.3f} |")
            print()


if __name__ == "__main__":
    main()
