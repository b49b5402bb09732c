#!/usr/bin/env python3
"""Checks that the built library exports every name its headers declare.

The expected names come from the headers, not from the library: clang parses
the public headers and the internal ones that declare exported records, and
its AST gives the mangled name of every declaration. The library's defined
dynamic symbols (nm -D --defined-only) must contain each of them, with the
linkage the interface fixes: ThreadFunction and the five identification
strings undecorated (C linkage), everything else decorated (C++ linkage).
A Windows DLL (PE) exports what its export table lists (objdump -p), each
name typed by the DLL's own symbol table (nm).

usage: check_symbols.py --library LIB --clang CLANG++ --nm NM [--objdump OBJDUMP]
                        [--flag FLAG]... HEADER...

The flags make clang parse for the library's target (--target=TRIPLET, -m32,
-stdlib=...); a parse whose word size or byte order differs from the
library's ELF or PE header fails at once.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

# Names the interface fixes with C linkage: they must be declared extern "C"
# and exported exactly as written.
C_NAMES = {
    "ThreadFunction",
    "lib_KYR_Portability_SoftwareVersion",
    "lib_KYR_Portability_Branch",
    "lib_KYR_Portability_ZRKTag",
    "lib_KYR_Portability_Developer",
    "lib_KYR_Portability_Copyright",
}

# Free functions with C++ linkage.
CXX_FREE_FUNCTIONS = {"ReadCleanupHandler", "WriteCleanupHandler"}

# Every exported class must show up with members, so that a header the parse
# silently missed fails the check instead of shrinking it.
CLASSES = [
    "Port_ThrMutex", "Port_ThrGuard<Port_ThrMutex>", "Port_ThrCondition",
    "Port_ThrBarrier", "Port_ThrRecursiveLock", "Port_ThrReaderWriterLock",
    "Port_ThrReaderWriterLock::Exclusive", "Port_ThrReadGuard", "Port_ThrWriteGuard",
    "Port_ThrThreadID", "Port_ThrThreadIDImp", "Port_ThrThread",
    "Port_ThrThreadDataHelper", "MutexCache", "Port_ThrMutexImp",
]

FUNCTION_KINDS = {"CXXMethodDecl", "CXXConstructorDecl", "CXXDestructorDecl",
                  "CXXConversionDecl", "FunctionDecl"}
RECORD_KINDS = {"CXXRecordDecl", "ClassTemplateSpecializationDecl"}


def interface_name(name):
    return (name.startswith("Port_Thr") or name == "MutexCache"
            or name in C_NAMES or name in CXX_FREE_FUNCTIONS)


def has_body(node):
    return any(c.get("kind") == "CompoundStmt" for c in node.get("inner", []))


class Expected:
    def __init__(self):
        self.functions = {}   # mangled name -> readable origin
        self.variables = {}
        self.by_class = {}
        self.c_linkage = {}   # plain name -> mangled name as declared

    def add(self, table, mangled, origin, owner=None):
        table[mangled] = origin
        if owner:
            self.by_class.setdefault(owner, set()).add(mangled)


def collect_record(node, expected, template_instance, outer=None):
    """Members of one class definition that the library must define, and
    those of the public classes nested in it."""
    name = node["name"] if outer is None else "%s::%s" % (outer, node["name"])
    if template_instance:
        args = [a for a in node.get("inner", []) if a.get("kind") == "TemplateArgument"]
        arg_names = []
        for a in args:
            for t in a.get("inner", []):
                decl = t.get("decl", {})
                arg_names.append(decl.get("name") or t.get("type", {}).get("qualType", "?"))
        name = "%s<%s>" % (name, ",".join(arg_names))
    access = "public" if node.get("tagUsed") == "struct" else "private"
    polymorphic = node.get("definitionData", {}).get("isPolymorphic", False)
    class_encoding = None
    for member in node.get("inner", []):
        kind = member.get("kind")
        if kind == "AccessSpecDecl":
            access = member["access"]
            continue
        if member.get("isImplicit") or access == "private":
            continue
        if kind in RECORD_KINDS and member.get("completeDefinition"):
            collect_record(member, expected, False, name)
            continue
        if kind == "VarDecl" and member.get("storageClass") == "static":
            expected.add(expected.variables, member["mangledName"],
                         "%s::%s" % (name, member["name"]), name)
            continue
        if kind not in FUNCTION_KINDS:
            continue
        if member.get("explicitlyDeleted") or member.get("explicitlyDefaulted") \
                or member.get("pure"):
            continue
        # A member defined in the class is inline: callers compile their own
        # copy, and the library need not export it -- unless the library
        # instantiates the whole class template explicitly.
        if has_body(member) and not template_instance:
            continue
        mangled = member["mangledName"]
        origin = "%s::%s" % (name, member["name"])
        variants = [mangled]
        if kind == "CXXConstructorDecl":
            variants.append(mangled.replace("C1", "C2", 1))
        elif kind == "CXXDestructorDecl":
            variants.append(mangled.replace("D1", "D2", 1))
            if member.get("virtual"):
                variants.append(mangled.replace("D1", "D0", 1))
            m = re.match(r"_ZN(.*)D1Ev$", mangled)
            if m:
                class_encoding = m.group(1)
        for v in variants:
            expected.add(expected.functions, v, origin, name)
    if polymorphic:
        if class_encoding is None:
            class_encoding = "%d%s" % (len(node["name"]), node["name"])
        expected.add(expected.variables, "_ZTV" + class_encoding, "vtable for " + name, name)
        expected.add(expected.variables, "_ZTI" + class_encoding, "typeinfo for " + name, name)


def collect(nodes, expected):
    for node in nodes:
        kind = node.get("kind")
        name = node.get("name", "")
        if kind == "LinkageSpecDecl":
            collect(node.get("inner", []), expected)
        elif kind in RECORD_KINDS and interface_name(name) and node.get("completeDefinition"):
            collect_record(node, expected, kind == "ClassTemplateSpecializationDecl")
        elif kind == "ClassTemplateDecl":
            for inner in node.get("inner", []):
                if inner.get("kind") == "ClassTemplateSpecializationDecl" \
                        and inner.get("completeDefinition"):
                    collect_record(inner, expected, True)
        elif kind in ("FunctionDecl", "VarDecl") and interface_name(name):
            if kind == "FunctionDecl" and (has_body(node) or node.get("inline")):
                continue
            table = expected.functions if kind == "FunctionDecl" else expected.variables
            expected.add(table, node["mangledName"], name)
            if name in C_NAMES:
                expected.c_linkage[name] = node["mangledName"]


def parse_headers(clang, flags, headers):
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as probe:
        for h in headers:
            probe.write('#include "%s"\n' % os.path.abspath(h))
    try:
        out = subprocess.run(
            [clang, "-std=c++17", "-fsyntax-only", "-Xclang", "-ast-dump=json"]
            + flags + [probe.name],
            check=True, stdout=subprocess.PIPE).stdout
    finally:
        os.unlink(probe.name)
    return json.loads(out)


def check_target(clang, flags, library):
    """Fails when the headers would be parsed for another kind of machine
    than the library was built for: word size and byte order both change
    mangled names or layouts, and a parse for the host would then report
    the build's correct names as missing."""
    out = subprocess.run([clang, "-dM", "-E", "-x", "c++"] + flags + ["/dev/null"],
                         check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout
    macros = dict(line.split(" ", 2)[1:3] for line in out.splitlines()
                  if line.startswith("#define ") and line.count(" ") >= 2)
    parsed = (int(macros.get("__SIZEOF_POINTER__", "0")) * 8,
              "big" if macros.get("__BYTE_ORDER__") in ("__ORDER_BIG_ENDIAN__", macros.get("__ORDER_BIG_ENDIAN__"))
              else "little")
    built = built_for(library)
    if built is None:
        return "%s is neither an ELF nor a PE file" % library
    if parsed != built:
        return ("the headers are parsed for a %d-bit %s-endian target (%s), the library is %d-bit %s-endian"
                % (parsed + (" ".join(flags) or "clang's default target",) + built))
    return None


# PE machine numbers: word size (all of them little-endian).
PE_MACHINES = {0x8664: 64, 0xAA64: 64, 0x14C: 32, 0x1C4: 32}


def built_for(library):
    """(word size, byte order) of an ELF or PE library; None for neither."""
    with open(library, "rb") as f:
        head = f.read(4096)
    if head[:4] == b"\x7fELF":
        return ({1: 32, 2: 64}.get(head[4], 0), {1: "little", 2: "big"}.get(head[5], "?"))
    if head[:2] == b"MZ" and len(head) >= 0x40:
        pe = int.from_bytes(head[0x3C:0x40], "little")
        if head[pe:pe + 4] == b"PE\0\0":
            return (PE_MACHINES.get(int.from_bytes(head[pe + 4:pe + 6], "little"), 0), "little")
    return None


def is_pe(library):
    with open(library, "rb") as f:
        return f.read(2) == b"MZ"


def exported_symbols(nm, objdump, library):
    """Exported name -> nm's type letter of its definition."""
    if is_pe(library):
        return pe_exported_symbols(nm, objdump, library)
    out = subprocess.run([nm, "-D", "--defined-only", library], check=True,
                         stdout=subprocess.PIPE, universal_newlines=True).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            symbols[parts[2].split("@")[0]] = parts[1]
    return symbols


def pe_exported_symbols(nm, objdump, library):
    if not objdump:
        raise SystemExit("FAIL %s is a PE file: --objdump is needed to read its export table" % library)
    out = subprocess.run([objdump, "-p", library], check=True,
                         stdout=subprocess.PIPE, universal_newlines=True).stdout
    names = set()
    in_table = False
    for line in out.splitlines():
        if line.startswith("[Ordinal/Name Pointer] Table"):
            in_table = True
            continue
        m = re.match(r"\s+\[\s*\d+\] (\S+)$", line)
        if in_table and m:
            names.add(m.group(1))
        elif in_table and line.strip() == "":
            in_table = False
    kinds = {}
    out = subprocess.run([nm, "--defined-only", library], check=True,
                         stdout=subprocess.PIPE, universal_newlines=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[2] in names:
            kinds[parts[2]] = parts[1]
    # An export the symbol table does not type (a stripped DLL) is listed
    # untyped, so that it is reported rather than lost.
    return {name: kinds.get(name, "?") for name in names}


def demangle_base(symbol):
    """The unqualified name a decorated free-function symbol stands for."""
    m = re.match(r"_Z(\d+)", symbol)
    if not m:
        return None
    length = int(m.group(1))
    start = m.end()
    return symbol[start:start + length]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--library", required=True)
    ap.add_argument("--clang", required=True)
    ap.add_argument("--nm", required=True)
    ap.add_argument("--objdump")
    ap.add_argument("--flag", action="append", default=[])
    ap.add_argument("headers", nargs="+")
    args = ap.parse_args()

    include_dirs = sorted({os.path.dirname(os.path.abspath(h)) for h in args.headers})
    flags = args.flag + ["-I" + d for d in include_dirs]
    mismatch = check_target(args.clang, args.flag, args.library)
    if mismatch:
        print("FAIL " + mismatch)
        return 1
    ast = parse_headers(args.clang, flags, args.headers)
    expected = Expected()
    collect(ast.get("inner", []), expected)
    symbols = exported_symbols(args.nm, args.objdump, args.library)

    errors = []
    for cls in CLASSES:
        if not expected.by_class.get(cls):
            errors.append("no exported member of %s found in the headers" % cls)

    for name in sorted(C_NAMES):
        declared = expected.c_linkage.get(name)
        if declared is None:
            errors.append("%s is not declared by the headers" % name)
        elif declared != name:
            errors.append("%s is declared with C++ linkage (%s), not C linkage" % (name, declared))
    for symbol in symbols:
        base = demangle_base(symbol)
        if base in C_NAMES:
            errors.append("%s is exported decorated: %s" % (base, symbol))
    for name in sorted(CXX_FREE_FUNCTIONS):
        if name in symbols:
            errors.append("%s is exported undecorated: it must have C++ linkage" % name)
        if not any(demangle_base(s) == name for s in expected.functions):
            errors.append("%s is not declared with C++ linkage by the headers" % name)

    for table, kinds, what in ((expected.functions, "TWi", "function"),
                               (expected.variables, "BDRVGSu", "object")):
        for mangled, origin in sorted(table.items(), key=lambda kv: kv[1]):
            kind = symbols.get(mangled)
            if kind is None:
                errors.append("missing: %s (%s)" % (origin, mangled))
            elif kind not in kinds:
                errors.append("%s (%s) is exported as type %s, not as a %s" % (origin, mangled, kind, what))

    total = len(expected.functions) + len(expected.variables)
    if errors:
        for e in errors:
            print("FAIL " + e)
        print("%d problems; %d names expected from the headers" % (len(errors), total))
        return 1
    print("all %d names the headers declare are exported with the right linkage" % total)
    return 0


if __name__ == "__main__":
    sys.exit(main())
