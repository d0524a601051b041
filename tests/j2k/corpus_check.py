#!/usr/bin/python3
"""Decodes every file of a folder with our library (corpus_decode, best built under
ASan/UBSan) and with opj_decompress and grk_decompress, and compares.

    tests/j2k/corpus_check.py <corpus_decode binary> <folder> [<work folder>]

For each file: a sanitizer report, status 999 or a decode over 300 s is a fault.
Where both we and OpenJPEG decode, every component must be equal (within 1 for
the irreversible 9/7 transform); where we and OpenJPEG disagree, Grok's answer is
shown beside. Prints one line per file and the figures; exits 1 on any fault or
difference, 77 when the folder or the tools are missing (a skip for ctest).
"""
import concurrent.futures
import glob
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy as np

SANITIZER = re.compile(r"ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|SUMMARY: UndefinedBehaviorSanitizer")
LIMIT = 300


def read_pgx(path):
    with open(path, "rb") as f:
        d = f.read()
    nl = d.index(b"\n")
    head = d[:nl].split()
    # "PG ML + 8 w h" or "PG ML +8 w h"
    parts = b" ".join(head[2:]).replace(b"+", b"+ ").replace(b"-", b"- ").split()
    signed, bits, w, h = parts[0] == b"-", int(parts[1]), int(parts[2]), int(parts[3])
    endian = ">" if head[1] == b"ML" else "<"
    n = 1 if bits <= 8 else 2 if bits <= 16 else 4
    dt = np.dtype("%s%s%d" % (endian, "i" if signed else "u", n))
    a = np.frombuffer(d[nl + 1: nl + 1 + w * h * n], dtype=dt)
    if a.size != w * h:
        return None
    return a.reshape(h, w).astype(np.int64), signed, bits


def peer(tool, path, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    out = os.path.join(work, "p.pgx")
    try:
        r = subprocess.run([tool, "-i", path, "-o", out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=LIMIT)
    except subprocess.TimeoutExpired:
        return None, "hang"
    files = sorted(glob.glob(os.path.join(work, "p*.pgx")),
                   key=lambda p: int(re.search(r"_(\d+)\.pgx$", p).group(1)) if re.search(r"_(\d+)\.pgx$", p) else -1)
    if r.returncode != 0 or not files:
        return None, "refused"
    comps = [read_pgx(p) for p in files]
    if any(c is None for c in comps):
        return None, "short"
    return comps, "ok"


def irreversible(path):
    with open(path, "rb") as f:
        d = f.read(1 << 16)
    i = d.find(b"\xff\x4f\xff\x51")
    if i < 0:
        return None
    j = d.find(b"\xff\x52", i)
    if j < 0 or j + 13 > len(d):
        return None
    return d[j + 13] == 0


def ours(binary, path, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    prefix = os.path.join(work, "q")
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:strict_string_checks=1:allocator_may_return_null=1")
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")
    try:
        r = subprocess.run([binary, path, prefix], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=LIMIT,
                           env=env)
    except subprocess.TimeoutExpired:
        return None, "hang", ""
    err = r.stderr.decode(errors="replace")
    if SANITIZER.search(err) or r.returncode != 0:
        return None, "crash" if not SANITIZER.search(err) else "sanitizer", err[-3000:]
    return r.stdout.decode().split(), prefix, ""


def planes_of(words, prefix):
    """Our components: list of int64 arrays, from the whole decode or per component."""
    st, dec, h, w, c, b, smask = (int(x) for x in words[1:8])
    if st != 0 or not b:
        return None
    dt = {1: "u1", 2: "<u2", 4: "<u4"}[b]
    sdt = {1: "i1", 2: "<i2", 4: "<i4"}[b]
    with open(prefix + ".raw", "rb") as f:
        d = f.read()
    out = []
    for k in range(c):
        chunk = d[k * h * w * b:(k + 1) * h * w * b]
        a = np.frombuffer(chunk, dtype=sdt if smask >> k & 1 else dt)
        out.append(a.reshape(h, w).astype(np.int64))
    per = []
    i = words.index("interleaved") + 2
    k = 0
    while i < len(words) and words[i] == "channel":
        cst, ch, cw, cn, clen = (int(x) for x in words[i + 1:i + 6])
        if cst == 0 and ch and cw and clen % (ch * cw) == 0:
            n = clen // (ch * cw)
            with open("%s.c%d.raw" % (prefix, k), "rb") as f:
                cd = f.read()
            a = np.frombuffer(cd[:ch * cw * n], dtype={1: "u1", 2: "<u2", 4: "<u4"}[n] if not smask >> k & 1
                              else {1: "i1", 2: "<i2", 4: "<i4"}[n])
            per.append(a.reshape(ch, cw).astype(np.int64))
        else:
            per.append(None)
        i += 6
        k += 1
    return out, per


def compare(mine, peer_comps, tol):
    """None when equal (within tol), else the reason."""
    whole, per = mine
    if len(whole) != len(peer_comps):
        return "components %d vs %d" % (len(whole), len(peer_comps))
    worst, where = 0, ""
    for k, (p, _, _) in enumerate(peer_comps):
        q = whole[k]
        if q.shape != p.shape and per and k < len(per) and per[k] is not None:
            q = per[k]
        if q.shape != p.shape:
            return "component %d size %s vs %s" % (k, q.shape, p.shape)
        d = int(np.abs(q - p).max()) if q.size else 0
        if d > worst:
            worst, where = d, "component %d max %d on %.1f%%" % (k, d, 100.0 * np.count_nonzero(q != p) / q.size)
    return None if worst <= tol else where


def one(binary, path, work):
    name = os.path.basename(path)
    w = os.path.join(work, name)
    mine, prefix, err = ours(binary, path, os.path.join(w, "q"))
    o, ostatus = peer("opj_decompress", path, os.path.join(w, "o"))
    result = {"name": name, "fault": None, "ours": None, "opj": ostatus, "cmp": None, "grk": None}
    if mine is None:
        result["fault"] = prefix
        result["detail"] = err
        return result
    st, dec = int(mine[1]), int(mine[2])
    qx = mine[mine.index("qxic") + 1]
    inter = int(mine[mine.index("interleaved") + 1])
    result["ours"] = "%d/%d" % (st, dec)
    result["line"] = " ".join(mine)
    if 999 in (st, inter) or qx == "999":
        result["fault"] = "999"
    if st == 0 and o is not None:
        tol = 1 if irreversible(path) in (True, None) else 0
        planes = planes_of(mine, prefix)
        result["cmp"] = "same" if planes and compare(planes, o, tol) is None else (
            compare(planes, o, tol) if planes else "no planes")
        if result["cmp"] != "same":
            g, gstatus = peer("grk_decompress", path, os.path.join(w, "g"))
            if g is None:
                result["grk"] = gstatus
            else:
                r2 = compare(planes, g, tol)
                og = compare(([c[0] for c in o], []), g, tol)
                result["grk"] = ("grk agrees with us" if r2 is None else "grk: " + r2) + \
                    ("; opj and grk agree" if og is None else "; opj and grk differ (%s)" % og)
    shutil.rmtree(w, ignore_errors=True)
    return result


def main():
    if len(sys.argv) < 3 or not os.path.isdir(sys.argv[2]) or not shutil.which("opj_decompress"):
        print("corpus or opj_decompress missing: skipped")
        return 77
    binary, folder = os.path.abspath(sys.argv[1]), sys.argv[2]
    work = sys.argv[3] if len(sys.argv) > 3 else tempfile.mkdtemp(prefix="j2kcheck")
    files = sorted(os.path.join(folder, f) for f in os.listdir(folder))
    jobs = int(os.environ.get("LUMIVEX_JOBS", "2"))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(lambda p: one(binary, p, work), files))
    figures = dict(files=len(results), faults=0, both=0, same=0, differ=0, only_ours=0, only_opj=0, neither=0)
    for r in results:
        both = r["ours"] and r["ours"].startswith("0/") and r["opj"] == "ok"
        if r["fault"]:
            figures["faults"] += 1
        elif both:
            figures["both"] += 1
            figures["same" if r["cmp"] == "same" else "differ"] += 1
        elif r["ours"] and r["ours"].startswith("0/"):
            figures["only_ours"] += 1
        elif r["opj"] == "ok":
            figures["only_opj"] += 1
        else:
            figures["neither"] += 1
        print("%-44s ours %-7s opj %-7s %s%s%s" % (r["name"], r["ours"], r["opj"], r["cmp"] or "",
                                                  " FAULT " + r["fault"] if r["fault"] else "",
                                                  " (" + r["grk"] + ")" if r["grk"] else ""))
        if r["fault"] and r.get("detail"):
            print("    " + r["detail"].replace("\n", "\n    ")[-2000:])
    print(" ".join("%s=%d" % kv for kv in figures.items()))
    return 1 if figures["faults"] or figures["differ"] else 0


if __name__ == "__main__":
    sys.exit(main())
