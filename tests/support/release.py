"""A release folder of small images for the tests that run pvreader under
pvreader-sim: the images carry their versions where a reader's restart looks
for them, and the settings name every file.
"""
import os


def named_image(part, size, fill):
    """size bytes of fill with the version part at offset 16."""
    data = bytearray(fill * size)
    data[16:16 + len(part)] = part.encode()
    return bytes(data)


RELEASE = {
    "FW31479-01-03.bin": named_image("FW31479-01-03", 64 * 1024, b"b"),
    "FW31484-01-03.bin": named_image("FW31484-01-03", 96 * 1024, b"a"),
    "boot.ini": b"i" * 150, "N5OS.xml": b"o" * 2500, "N5App.xml": b"x" * 700,
    "PVSeriesFirmwareUpdater.ini": b"[InitSettings]\nlocateUSBTimeout=4000\n[Files]\n"
    b"bootloader=FW31479-01-03.bin\napplication=FW31484-01-03.bin\nboot.ini=boot.ini\n"
    b"N5OS.xml=N5OS.xml\nN5App.xml=N5App.xml\n",
}


def write_release(folder):
    """Writes the release's files into folder."""
    for name, data in RELEASE.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
