#!/usr/bin/env python3
"""Checks the built Windows files from their bytes alone (Python's standard
library; binutils' objdump only to disassemble the i686 export).

check_pe.py ARCH SPLITLAYERS_EXE BRELLUM_DLL FREEIMAGE_DEF OBJDUMP LINKED_HOST [REAL_FREEIMAGE_DLL]
ARCH is i686 or x86_64; LINKED_HOST is a program linked against brellum's
import library through brellum.h; REAL_FREEIMAGE_DLL, a FreeImage.dll of the
same architecture whose export table every FreeImage import must be in,
decorations included. Prints one line per check and a closing count."""
import re
import struct
import subprocess
import sys

MACHINES = {"i686": 0x014C, "x86_64": 0x8664}
FORBIDDEN_DLLS = re.compile(r"^(libstdc\+\+|libgcc|libwinpthread)", re.IGNORECASE)
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll"}
WINDOW_DLLS = {"user32.dll", "gdi32.dll", "comctl32.dll", "shell32.dll"}
RT_ICON, RT_GROUP_ICON = 3, 14

results = {"passed": 0, "failed": 0}


def check(ok, what, detail=""):
    results["passed" if ok else "failed"] += 1
    print(("ok - " if ok else "FAIL - ") + what + ("" if ok or not detail else ": " + detail))


class PE:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:2] != b"MZ":
            raise ValueError(path + ": no MZ header")
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            raise ValueError(path + ": no PE signature")
        (self.machine, sections, _, _, _, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", d, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", d, opt)[0]
        plus = self.magic == 0x20B
        self.image_base = (struct.unpack_from("<Q", d, opt + 24)[0] if plus
                           else struct.unpack_from("<I", d, opt + 28)[0])
        self.subsystem = struct.unpack_from("<H", d, opt + 68)[0]
        directories = opt + (112 if plus else 96)
        count = struct.unpack_from("<I", d, directories - 4)[0]
        self.directories = [struct.unpack_from("<II", d, directories + 8 * i)
                            for i in range(count)]
        self.sections = []
        table = opt + optional_size
        for i in range(sections):
            name, vsize, vaddr, rsize, raw = struct.unpack_from("<8sIIII", d, table + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode(), vaddr, max(vsize, rsize), raw))

    def offset(self, rva):
        for _, vaddr, size, raw in self.sections:
            if vaddr <= rva < vaddr + size:
                return raw + rva - vaddr
        raise ValueError("RVA %#x outside every section" % rva)

    def u16(self, rva):
        return struct.unpack_from("<H", self.data, self.offset(rva))[0]

    def u32(self, rva):
        return struct.unpack_from("<I", self.data, self.offset(rva))[0]

    def string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("latin-1")

    def exports(self):
        """(ordinal base, address count, [(name, ordinal, rva)])"""
        rva, size = self.directories[0]
        if size == 0:
            return 0, 0, []
        base, functions, names, addresses, name_table, ordinals = struct.unpack_from(
            "<IIIIII", self.data, self.offset(rva) + 16)
        out = []
        for i in range(names):
            name = self.string(self.u32(name_table + 4 * i))
            index = self.u16(ordinals + 2 * i)
            out.append((name, base + index, self.u32(addresses + 4 * index)))
        return base, functions, out

    def imports(self):
        """{dll name: [imported names or #ordinals]}"""
        rva, size = self.directories[1]
        out = {}
        plus = self.magic == 0x20B
        while size:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, self.offset(rva))
            if name == 0:
                break
            entries = []
            at = lookup or thunks
            while True:
                value = (struct.unpack_from("<Q", self.data, self.offset(at))[0] if plus
                         else self.u32(at))
                if value == 0:
                    break
                if value >> (63 if plus else 31):
                    entries.append("#%d" % (value & 0xFFFF))
                else:
                    entries.append(self.string(value + 2))
                at += 8 if plus else 4
            out[self.string(name)] = entries
            rva += 20
        return out

    def resources(self):
        """{(type, name or id): [data bytes of each language]}"""
        rva, size = self.directories[2]
        out = {}
        if size == 0:
            return out

        def entries(directory):
            named, ids = struct.unpack_from("<HH", self.data, self.offset(rva + directory) + 12)
            for i in range(named + ids):
                key, target = struct.unpack_from(
                    "<II", self.data, self.offset(rva + directory) + 16 + 8 * i)
                if key & 0x80000000:
                    at = self.offset(rva + (key & 0x7FFFFFFF))
                    length = struct.unpack_from("<H", self.data, at)[0]
                    key = self.data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
                yield key, target

        for kind, to_names in entries(0):
            for name, to_languages in entries(to_names & 0x7FFFFFFF):
                for _, to_data in entries(to_languages & 0x7FFFFFFF):
                    data_rva, data_size = struct.unpack_from(
                        "<II", self.data, self.offset(rva + to_data))
                    start = self.offset(data_rva)
                    out.setdefault((kind, name), []).append(self.data[start:start + data_size])
        return out


def check_imports(pe, arch, allowed_freeimage):
    imports = pe.imports()
    names = {dll.lower() for dll in imports}
    check(not any(FORBIDDEN_DLLS.match(n) for n in names),
          "%s: no libstdc++, libgcc or winpthread DLL imported" % pe.path, str(sorted(names)))
    check(not names & WINDOW_DLLS, "%s: no windowing DLL imported (cannot open a window)" %
          pe.path, str(sorted(names & WINDOW_DLLS)))
    check(names <= SYSTEM_DLLS | {"freeimage.dll"},
          "%s: imports only FreeImage.dll and system DLLs" % pe.path, str(sorted(names)))
    freeimage = next((v for k, v in imports.items() if k.lower() == "freeimage.dll"), [])
    check(freeimage and set(freeimage) <= allowed_freeimage,
          "%s: FreeImage functions imported under %s names" %
          (pe.path, "stdcall-decorated" if arch == "i686" else "plain"),
          str(sorted(set(freeimage) - allowed_freeimage)) if freeimage else "none")
    print("# %s imports: %s" % (pe.path, "; ".join(
        "%s (%d)" % (k, len(v)) for k, v in sorted(imports.items()))))


def check_against_real_dll(pe, real):
    """Every FreeImage import of `pe` is exported by the real DLL under that
    very name: a wrong stdcall decoration would only fail on Windows."""
    exported = {name for name, _, _ in real.exports()[2]}
    imported = next((v for k, v in pe.imports().items() if k.lower() == "freeimage.dll"), [])
    missing = sorted(set(imported) - exported)
    check(imported and not missing,
          "%s: its %d FreeImage imports are all exported by %s" % (pe.path, len(imported),
                                                                   real.path),
          "not exported: %s" % missing if imported else "no FreeImage imports")


def check_icon(pe):
    resources = pe.resources()
    groups = [name for kind, name in resources if kind == RT_GROUP_ICON]
    check(groups == ["APPICON"], "%s: one icon group, named APPICON" % pe.path, str(groups))
    if "APPICON" not in groups:
        return
    data = resources[(RT_GROUP_ICON, "APPICON")][0]
    _, kind, count = struct.unpack_from("<HHH", data, 0)
    check(kind == 1 and count == 1, "%s: APPICON holds exactly one image" % pe.path,
          "type %d, %d images" % (kind, count))
    if count < 1:
        return
    width, height, colours, _, planes, bits, size, icon_id = struct.unpack_from(
        "<BBBBHHIH", data, 6)
    check((width, height, bits) == (48, 48, 24),
          "%s: its directory entry says 48x48 at 24 bits" % pe.path,
          "%dx%d at %d bits" % (width, height, bits))
    image = resources.get((RT_ICON, icon_id), [b""])[0]
    if image[:8] == b"\x89PNG\r\n\x1a\n":
        check(False, "%s: the icon image is a bitmap" % pe.path, "it is PNG")
        return
    header, bmp_width, bmp_height, _, bmp_bits = struct.unpack_from("<IiiHH", image, 0)
    # An icon bitmap's height counts the colour rows and the mask rows.
    check((header, bmp_width, bmp_height, bmp_bits) == (40, 48, 96, 24),
          "%s: the image itself is 48x48 at 24 bits per pixel" % pe.path,
          "header %d, %dx%d at %d bits" % (header, bmp_width, bmp_height // 2, bmp_bits))


def check_stdcall_return(pe, export_rva, objdump):
    run = subprocess.run([objdump, "-d", pe.path], capture_output=True, text=True)
    if run.returncode != 0:
        check(False, "%s: export disassembled" % pe.path, run.stderr.strip())
        return
    listing = run.stdout
    address = "%x" % (pe.image_base + export_rva)
    blocks = re.findall(r"^0*%s <([^>]+)>:\n(.*?)(?:\n\n|\Z)" % address, listing, re.M | re.S)
    if not blocks:
        check(False, "%s: export disassembled" % pe.path, "nothing at " + address)
        return
    symbol, body = blocks[0]
    # The compiler may move cold paths into a part of their own.
    cold = re.findall(r"^[0-9a-f]+ <%s\.cold>:\n(.*?)(?:\n\n|\Z)" % re.escape(symbol), listing,
                      re.M | re.S)
    returns = re.findall(r"\tret\S*[ \t]*(\S*)", body + "\n" + "\n".join(cold))
    check(returns and all(r == "$0xc" for r in returns),
          "%s: %s (the export) pops its 12 bytes: every return is `ret $0xc`" %
          (pe.path, symbol), str(returns))


def main():
    arch, exe_path, dll_path, def_path, objdump, host_path = sys.argv[1:7]
    real_path = sys.argv[7] if len(sys.argv) > 7 else None
    names = re.findall(r"^\s+(FreeImage_\w+@\d+)", open(def_path).read(), re.M)
    allowed = ({"_" + n for n in names} if arch == "i686"
               else {n.split("@")[0] for n in names})

    exe = PE(exe_path)
    check(exe.machine == MACHINES[arch], "%s: machine %s" % (exe_path, arch),
          "%#06x" % exe.machine)
    check(exe.subsystem == 2, "%s: subsystem 2 (Windows GUI: no console)" % exe_path,
          str(exe.subsystem))
    check(not exe.characteristics & 0x2000, "%s: is a program, not a DLL" % exe_path)
    check_icon(exe)
    check_imports(exe, arch, allowed)

    dll = PE(dll_path)
    check(dll.machine == MACHINES[arch], "%s: machine %s" % (dll_path, arch),
          "%#06x" % dll.machine)
    check(dll.characteristics & 0x2000, "%s: is a DLL" % dll_path)
    base, functions, exports = dll.exports()
    check(functions == 1 and [(n, o) for n, o, _ in exports] == [("layer", 1)],
          "%s: exports exactly `layer`, undecorated, at ordinal 1" % dll_path,
          "base %d, %d addresses, names %s" % (base, functions, exports))
    check_imports(dll, arch, allowed)
    if arch == "i686" and exports:
        check_stdcall_return(dll, exports[0][2], objdump)

    if real_path:
        real = PE(real_path)
        check(real.machine == MACHINES[arch], "%s: machine %s" % (real_path, arch),
              "%#06x" % real.machine)
        check_against_real_dll(exe, real)
        check_against_real_dll(dll, real)

    host = PE(host_path).imports()
    from_brellum = next((v for k, v in host.items() if k.lower() == "brellum.dll"), None)
    check(from_brellum == ["layer"],
          "%s: a host built on brellum.h and its import library imports `layer` by name" %
          host_path, str(from_brellum))

    print("%d passed, %d failed" % (results["passed"], results["failed"]))
    return 1 if results["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
