#!/usr/bin/env python3
"""The core's folders form layers: a file includes from its own folder and the ones below it.

Every .h and .cpp file under core/ lies directly in one of the folders of LAYERS. Its quoted
includes name core/<folder>/<file> with <folder> its own or one lower in LAYERS; nothing in
quotes from outside core/ (the host, the app- folders, the tests). Angle-bracket includes (the
system's and the libraries' headers) are not looked at. Run from anywhere; exits 1 naming every
fault."""
import pathlib
import re
import sys

# Lowest first. ui and update sit side by side: neither includes the other.
LAYERS = [["base"], ["text"], ["platform"], ["identity"], ["server"], ["shell"], ["ui", "update"],
          ["startup"]]
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def check(core: pathlib.Path) -> list[str]:
    faults = []
    for path in sorted(core.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        relative = path.relative_to(core)
        if len(relative.parts) != 2 or relative.parts[0] not in RANK:
            faults.append(f"core/{relative}: not in one of the folders {sorted(RANK)}")
            continue
        own = relative.parts[0]
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if not included.startswith("core/"):
                faults.append(f"core/{relative}: includes {included}, from outside core/")
                continue
            target = included[len("core/"):]
            folder = target.split("/")[0]
            if target.count("/") != 1 or folder not in RANK:
                faults.append(f"core/{relative}: includes core/{target}, outside the folders")
            elif folder != own and RANK[folder] >= RANK[own]:
                faults.append(f"core/{relative}: includes core/{target}, which is not below {own}/")
    return faults


if __name__ == "__main__":
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2]
    faults = check(root / "core")
    for fault in faults:
        print(fault)
    print("core layers:", "clean" if not faults else f"{len(faults)} fault(s)")
    sys.exit(1 if faults else 0)
