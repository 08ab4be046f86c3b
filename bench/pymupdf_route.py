#!/usr/bin/python3
"""What a user would write instead of the PDF route, with PyMuPDF: render every
page at 200 dpi in grey, paint the given boxes black, write an image-only PDF.

Usage: pymupdf_route.py SRC.pdf DST.pdf RECTS.txt [color]
RECTS.txt holds one rectangle per line: page x0 y0 x1 y1 (pixels, edges
included), as `pdf_bench run ... RECTS` writes them. Prints one JSON line with
wall and CPU seconds and the peak RSS, measured like pdf_bench does.
"""
import json
import resource
import sys
import time
from collections import defaultdict

import fitz  # Debian: python3-fitz


def main():
    src, dst, rects_path = sys.argv[1:4]
    colour = len(sys.argv) > 4 and sys.argv[4] == "color"
    rects = defaultdict(list)
    with open(rects_path) as f:
        for line in f:
            p, x0, y0, x1, y1 = map(int, line.split())
            rects[p].append((x0, y0, x1, y1))

    def cpu():
        r = resource.getrusage(resource.RUSAGE_SELF)
        return r.ru_utime + r.ru_stime

    cpu0, t0 = cpu(), time.monotonic()
    doc = fitz.open(src)
    out = fitz.open()
    space = fitz.csRGB if colour else fitz.csGRAY
    black = (0, 0, 0) if colour else (0,)
    for page in doc:
        pix = page.get_pixmap(dpi=200, colorspace=space, alpha=False)
        for x0, y0, x1, y1 in rects.get(page.number, ()):
            # set_rect fills a half-open rectangle; the route paints edges included
            pix.set_rect(fitz.IRect(x0, y0, x1 + 1, y1 + 1), black)
        w_pt, h_pt = pix.width * 72.0 / 200, pix.height * 72.0 / 200
        new_page = out.new_page(width=w_pt, height=h_pt)
        # PyMuPDF 1.21 stores an inserted picture decoded (a JPEG stream too),
        # so the natural script inserts the pixmap and compresses on saving.
        new_page.insert_image(new_page.rect, pixmap=pix)
        pix = None
    out.save(dst, deflate=True)
    out.close()
    doc.close()
    wall, used = time.monotonic() - t0, cpu() - cpu0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"pages": len(rects) and max(rects) + 1, "wall_s": round(wall, 3),
                      "cpu_s": round(used, 3), "peak_rss_mb": round(peak, 1)}))


if __name__ == "__main__":
    main()
