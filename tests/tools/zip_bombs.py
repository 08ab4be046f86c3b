#!/usr/bin/env python3
"""Hostile DOCX packages, written byte by byte (no ZIP library would write
them): the fixtures of the refusal tests and of bench/refusal_rss.py.

  zip_bombs.py overlap OUT [COPIES [MB]]   entries sharing one compressed part
  zip_bombs.py big-xml OUT MB              a word/document.xml of MB megabytes
                                           in few elements
  zip_bombs.py nodes OUT COUNT             COUNT XML elements in document.xml
  zip_bombs.py media OUT MB [--lie]        a picture of MB megabytes of spaces

overlap: COPIES central-directory entries (word/partN.xml) all point at the
one local header and deflated data of a part that inflates to MB megabytes;
each entry declares the size it really inflates to. With --lie the entries
declare one kilobyte each, so that only the inflated bytes (or the shared
offsets) tell the bomb.
"""
import struct
import sys
import zlib

CONTENT_TYPES = (
    b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
    b'<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    b'<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    b'<Default Extension="png" ContentType="image/png"/>'
    b'<Default Extension="xml" ContentType="application/xml"/>'
    b'<Override PartName="/word/document.xml" '
    b'ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>'
    b'</Types>')
RELS = (
    b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
    b'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    b'<Relationship Id="rId1" '
    b'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" '
    b'Target="word/document.xml"/></Relationships>')
DOC_HEAD = (b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
            b'<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">'
            b'<w:body>')
DOC_TAIL = b'</w:body></w:document>'
PARAGRAPH = '<w:p><w:r><w:t>担当：山田太郎</w:t></w:r></w:p>'.encode()
# A long paragraph: a document of many megabytes in few elements.
LONG_PARAGRAPH = ('<w:p><w:r><w:t>' + '本契約の条項に従い、担当者は誠実に業務を遂行する。' * 4000 +
                  '</w:t></w:r></w:p>').encode()


def deflate_chunks(chunks):
    """Raw deflate of the concatenated chunks, with their CRC and length."""
    z = zlib.compressobj(9, zlib.DEFLATED, -15)
    out, crc, size = [], 0, 0
    for c in chunks:
        crc = zlib.crc32(c, crc)
        size += len(c)
        out.append(z.compress(c))
    out.append(z.flush())
    return b''.join(out), crc, size


class Writer:
    """A ZIP archive whose central directory may say anything."""

    def __init__(self, path):
        self.f = open(path, 'wb')
        self.central = []

    def local(self, name, data, crc, size):
        offset = self.f.tell()
        n = name.encode()
        self.f.write(struct.pack('<IHHHHHIIIHH', 0x04034B50, 20, 0, 8, 0, 0x21, crc,
                                 len(data), size, len(n), 0) + n + data)
        return offset

    def entry(self, name, offset, csize, crc, size):
        n = name.encode()
        self.central.append(struct.pack('<IHHHHHHIIIHHHHHII', 0x02014B50, 20, 20, 0, 8, 0, 0x21,
                                        crc, csize, size, len(n), 0, 0, 0, 0, 0, offset) + n)

    def add(self, name, chunks):
        data, crc, size = deflate_chunks(chunks)
        self.entry(name, self.local(name, data, crc, size), len(data), crc, size)

    def close(self):
        start = self.f.tell()
        for c in self.central:
            self.f.write(c)
        self.f.write(struct.pack('<IHHHHIIH', 0x06054B50, 0, 0, len(self.central),
                                 len(self.central), self.f.tell() - start, start, 0))
        self.f.close()


def write_package(path, document_chunks, extra=None):
    w = Writer(path)
    w.add('[Content_Types].xml', [CONTENT_TYPES])
    w.add('_rels/.rels', [RELS])
    w.add('word/document.xml', document_chunks)
    if extra:
        extra(w)
    w.close()


def repeated(unit, total):
    """`unit` repeated to about `total` bytes (whole units), in pieces of
    about a megabyte."""
    per_piece = max(1, (1 << 20) // len(unit))
    left = max(1, total // len(unit))
    while left > 0:
        yield unit * min(per_piece, left)
        left -= per_piece


def overlap(path, copies=40, mb=64, lie=False):
    def bomb(w):
        # One part, many names: every entry below points at this one local
        # header and its deflated data.
        data, crc, size = deflate_chunks(
            [b'<w:hdr xmlns:w="x">'] + list(repeated(b'          ', mb << 20)) + [b'</w:hdr>'])
        offset = w.local('word/part0.xml', data, crc, size)
        for i in range(copies):
            w.entry(f'word/part{i}.xml', offset, len(data), crc, 1024 if lie else size)
    write_package(path, [DOC_HEAD, PARAGRAPH, DOC_TAIL], bomb)


IMAGE_RELS = (
    b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
    b'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    b'<Relationship Id="rId5" '
    b'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" '
    b'Target="media/image1.png"/></Relationships>')
PICTURE = (b'<w:p><w:r><w:drawing><a:blip xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
           b'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
           b'r:embed="rId5"/></w:drawing></w:r></w:p>')


def media(path, mb, lie=False):
    """A picture of MB megabytes of spaces: one part inflating a thousand
    times over, declaring its real size (with `lie`, one kilobyte)."""
    def picture(w):
        w.add('word/_rels/document.xml.rels', [IMAGE_RELS])
        data, crc, size = deflate_chunks(list(repeated(b'          ', mb << 20)))
        offset = w.local('word/media/image1.png', data, crc, size)
        w.entry('word/media/image1.png', offset, len(data), crc, 1024 if lie else size)
    write_package(path, [DOC_HEAD, PARAGRAPH, PICTURE, DOC_TAIL], picture)


def big_xml(path, mb):
    write_package(path, [DOC_HEAD] + list(repeated(LONG_PARAGRAPH, mb << 20)) + [DOC_TAIL])


def nodes(path, count):
    # <w:p/> and <w:br/> alternately: a paragraph per element, 10 bytes for two.
    write_package(path, [DOC_HEAD] + list(repeated(b'<w:p/><w:br/>', (count // 2) * 13)) +
                  [DOC_TAIL])


def main(argv):
    kind, out = argv[1], argv[2]
    args = [a for a in argv[3:] if a != '--lie']
    if kind == 'overlap':
        overlap(out, *(int(a) for a in args), lie='--lie' in argv)
    elif kind == 'big-xml':
        big_xml(out, int(args[0]))
    elif kind == 'media':
        media(out, int(args[0]), lie='--lie' in argv)
    elif kind == 'nodes':
        nodes(out, int(args[0]))
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main(sys.argv)
