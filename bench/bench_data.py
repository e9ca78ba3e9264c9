"""Reads bench/results/data/PAIR.tsv, the figures one run of bench/run.sh wrote for a pair."""
import os

ORDER = ["postgresql-15", "libreoffice-core", "firefox-esr", "boost-headers", "efi-pe", "ixopatch-pe",
         "synthetic-blocks", "synthetic-rename"]
TOOLS = ["ixotool", "xdelta3", "bsdiff", "zstd", "tar+zstd", "cp-r", "cp-r+sync"]


def num(s):
    return None if s == "-" else float(s)


def load(data_dir):
    """[(pair, info, tools)] in ORDER, then any other pair; tools[name] = dict of figures."""
    pairs = []
    names = [f[:-4] for f in os.listdir(data_dir) if f.endswith(".tsv")]
    names.sort(key=lambda n: (ORDER.index(n) if n in ORDER else len(ORDER), n))
    for name in names:
        info, tools = {}, {}
        for line in open(os.path.join(data_dir, name + ".tsv")):
            f = line.split()
            if not f:
                continue
            if f[0] == "tool":
                tools[f[1]] = {"bytes": num(f[2]), "build_s": num(f[3]), "build_mib": num(f[4]),
                               "apply_s": num(f[5]), "apply_mib": num(f[6]), "verified": f[7]}
            else:
                info[f[0]] = " ".join(f[1:])
        pairs.append((name, info, tools))
    return pairs
