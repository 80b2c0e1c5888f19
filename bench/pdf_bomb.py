#!/usr/bin/python3
"""Writes a one-page PDF whose content stream inflates to SIZE_MB megabytes of "q Q" operators
(about a thousandth of that on disk), for the time bound figure in bench/RESULTS-pdf.md.

  /usr/bin/python3 bench/pdf_bomb.py OUT.pdf [SIZE_MB: 1024]
"""
import sys
import zlib


def main():
    out, size_mb = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    deflate = zlib.compressobj(9)
    chunk = b"q Q\n" * (1 << 18)  # 1 MiB
    data = b"".join(deflate.compress(chunk) for _ in range(size_mb)) + deflate.flush()
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>",
               b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data) + data + b"\nendstream"]
    pdf = b"%PDF-1.7\n"
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(pdf))
        pdf += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(pdf)
    pdf += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    pdf += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    pdf += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(out, "wb") as f:
        f.write(pdf)


if __name__ == "__main__":
    main()
