#!/usr/bin/python3
"""Independent reference for the DICOM input tests, through pydicom and numpy.

  pixels IN FRAME OUT [ycc]   samples of frame FRAME (-1: the first) of IN, as
                              planes one after the other, little-endian in the
                              dtype pydicom gives (ycc: YBR_FULL converted to RGB)
  frames IN                   prints the number of frames and their shape
  fragment IN FRAME OUT       the encapsulated bytes of frame FRAME
  palette OUT EXPECT FIRST N  a PALETTE COLOR object (8-bit index, N 16-bit
                              entries, first mapped index FIRST) and its RGB
                              planes as pydicom's colour lookup gives them
  encapsulate OUT MODALITY BITS SIGNED CS...  a JPEG 2000 (lossless) object of one
                              frame per codestream file
  retag IN OUT TAG=VALUE...   IN with elements changed (keyword=value; value
                              '-' deletes it; "meta." before the keyword: an
                              element of the file meta group)
  identity FILE...            per file: SOP class, whether the file meta group
                              names the same class and instance, transfer
                              syntax, rows, columns, samples, and "same" when
                              the native pixel data equal the .raw file beside
                              it (planes, little-endian), "-" otherwise
"""
import sys

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate, generate_pixel_data_frame
from pydicom.uid import ExplicitVRLittleEndian, JPEG2000Lossless, generate_uid
from pydicom.pixel_data_handlers.util import apply_color_lut, convert_color_space


def write_planes(path, array, samples):
    a = np.asarray(array)
    if samples > 1:
        a = np.moveaxis(a, -1, 0)  # channels first
    a = a.astype(a.dtype.newbyteorder("<"))
    with open(path, "wb") as f:
        f.write(np.ascontiguousarray(a).tobytes())


def new_object(rows, columns, samples, photometric, bits, signed, syntax, modality="OT"):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = syntax
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = modality
    ds.Rows, ds.Columns = rows, columns
    ds.SamplesPerPixel = samples
    ds.PhotometricInterpretation = photometric
    ds.BitsAllocated = 8 if bits <= 8 else 16
    ds.BitsStored = bits
    ds.HighBit = bits - 1
    ds.PixelRepresentation = 1 if signed else 0
    if samples > 1:
        ds.PlanarConfiguration = 0
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    return ds


def main(argv):
    cmd = argv[1]
    if cmd == "pixels":
        ds = pydicom.dcmread(argv[2])
        frame = int(argv[3])
        a = ds.pixel_array
        frames = int(ds.get("NumberOfFrames", 1) or 1)
        if frames > 1:
            a = a[max(frame, 0)]
        if len(argv) > 5 and argv[5] == "ycc":
            a = convert_color_space(a, "YBR_FULL", "RGB")
        write_planes(argv[4], a, int(ds.SamplesPerPixel))
    elif cmd == "frames":
        ds = pydicom.dcmread(argv[2])
        print(int(ds.get("NumberOfFrames", 1) or 1), ds.pixel_array.shape, ds.PhotometricInterpretation)
    elif cmd == "fragment":
        ds = pydicom.dcmread(argv[2])
        frames = int(ds.get("NumberOfFrames", 1) or 1)
        data = generate_pixel_data_frame(ds.PixelData, frames)
        frame = max(int(argv[3]), 0)
        for i, f in enumerate(data):
            if i == frame:
                open(argv[4], "wb").write(f)
    elif cmd == "palette":
        first, n = int(argv[4]), int(argv[5])
        rows, columns = 24, 40
        ds = new_object(rows, columns, 1, "PALETTE COLOR", 8, False, ExplicitVRLittleEndian)
        index = ((np.arange(rows)[:, None] * 7 + np.arange(columns)[None, :] * 3) % 256).astype(np.uint8)
        ds.PixelData = index.tobytes()
        k = np.arange(n, dtype=np.uint32)
        tables = [(k * 251) % 65536, (65535 - k * 97) % 65536, (k * k * 13) % 65536]
        for colour, table in zip(("Red", "Green", "Blue"), tables):
            setattr(ds, colour + "PaletteColorLookupTableDescriptor", [n, first, 16])
            setattr(ds, colour + "PaletteColorLookupTableData", table.astype("<u2").tobytes())
        ds.save_as(argv[2], write_like_original=False)
        rgb = apply_color_lut(index, pydicom.dcmread(argv[2]))
        write_planes(argv[3], (rgb >> 8).astype(np.uint8), 3)
    elif cmd == "encapsulate":
        modality, bits, signed = argv[3], int(argv[4]), argv[5] == "1"
        codestreams = [open(p, "rb").read() for p in argv[6:]]
        # Rows and columns from the SIZ segment of the first codestream.
        siz = codestreams[0]
        xsiz, ysiz = int.from_bytes(siz[8:12], "big"), int.from_bytes(siz[12:16], "big")
        ds = new_object(ysiz, xsiz, 1, "MONOCHROME2", bits, signed, JPEG2000Lossless, modality)
        ds.NumberOfFrames = len(codestreams)
        ds.PixelData = encapsulate(codestreams)
        ds["PixelData"].VR = "OB"
        ds.save_as(argv[2], write_like_original=False)
    elif cmd == "retag":
        ds = pydicom.dcmread(argv[2])
        for change in argv[4:]:
            key, value = change.split("=", 1)
            target = ds
            if key.startswith("meta."):
                key, target = key[5:], ds.file_meta
            if value == "-":
                delattr(target, key)
            elif key == "TransferSyntaxUID":
                ds.file_meta.TransferSyntaxUID = value
            else:
                setattr(target, key, value)
        # A meta group that names no class fails pydicom's checks: written as it stands.
        as_it_stands = "MediaStorageSOPClassUID" not in ds.file_meta
        if as_it_stands:
            ds.preamble = b"\0" * 128
        ds.save_as(argv[3], write_like_original=as_it_stands)
    elif cmd == "identity":
        for path in argv[2:]:
            ds = pydicom.dcmread(path)
            meta = ds.file_meta
            same_meta = (meta.get("MediaStorageSOPClassUID") == ds.get("SOPClassUID") and
                         meta.get("MediaStorageSOPInstanceUID") == ds.get("SOPInstanceUID"))
            pixels = "-"
            if not meta.TransferSyntaxUID.is_compressed and "PixelData" in ds:
                samples = int(ds.SamplesPerPixel)
                a = np.asarray(ds.pixel_array)
                if samples > 1:
                    a = np.moveaxis(a, -1, 0)
                expected = open(path[:-4] + ".raw", "rb").read()
                got = np.ascontiguousarray(a.astype(a.dtype.newbyteorder("<"))).tobytes()
                pixels = "same" if got == expected else "differ"
            print(ds.get("SOPClassUID", "none"), "meta" if same_meta else "no-meta", meta.TransferSyntaxUID,
                  ds.get("Rows"), ds.get("Columns"), ds.get("SamplesPerPixel"), pixels)
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
