#!/usr/bin/python3
"""pydicom as the reference of the DICOM library's one-bit frames.

  write OUT ROWS COLUMNS FRAMES SYNTAX SEED [OUT ROWS ...]
      per file a MONOCHROME2 image of Bits Allocated 1 and FRAMES frames of random
      bits, packed by pydicom (pack_bits: one bit string over every frame, the
      first pixel in the least significant bit, padded to an even length); SYNTAX
      is "explicit", "implicit" or "big"
  pixels IN OUT [IN OUT ...]
      pydicom's pixel_array of IN: one byte (0 or 1) a sample, frame after frame
"""
import sys

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.pixel_data_handlers.numpy_handler import pack_bits
from pydicom.uid import ExplicitVRBigEndian, ExplicitVRLittleEndian, ImplicitVRLittleEndian, generate_uid

SYNTAXES = {"explicit": ExplicitVRLittleEndian, "implicit": ImplicitVRLittleEndian, "big": ExplicitVRBigEndian}


def write(out, rows, columns, frames, syntax, seed):
    uid = SYNTAXES[syntax]
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = uid
    ds = Dataset()
    ds.file_meta = meta
    ds.is_little_endian = uid != ExplicitVRBigEndian
    ds.is_implicit_VR = uid == ImplicitVRLittleEndian
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = "OT"
    ds.Rows, ds.Columns = rows, columns
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = 1
    ds.BitsStored = 1
    ds.HighBit = 0
    ds.PixelRepresentation = 0
    if frames > 1:
        ds.NumberOfFrames = frames
    bits = np.random.default_rng(seed).integers(0, 2, rows * columns * frames, dtype=np.uint8)
    ds.PixelData = pack_bits(bits)
    ds["PixelData"].VR = "OB"
    ds.save_as(out, write_like_original=False)


def pixels(path, out):
    a = pydicom.dcmread(path).pixel_array
    with open(out, "wb") as f:
        f.write(np.ascontiguousarray(a, dtype=np.uint8).tobytes())


def main(argv):
    if argv[1] == "write":
        for k in range(2, len(argv), 6):
            write(argv[k], int(argv[k + 1]), int(argv[k + 2]), int(argv[k + 3]), argv[k + 4], int(argv[k + 5]))
    elif argv[1] == "pixels":
        for k in range(2, len(argv), 2):
            pixels(argv[k], argv[k + 1])
    else:
        raise SystemExit("unknown command")


if __name__ == "__main__":
    main(sys.argv)
