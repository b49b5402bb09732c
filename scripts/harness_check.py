#!/usr/bin/env python3
"""Ties the memory-model harnesses (verify/relacy/*.cpp) to the code.

Every atomic operation in src/ and include/ is found by clang-query, which
knows the types, so that an implicit one (an assignment to an atomic, a
conversion that loads it) is found as well as a call that names its order.
Each is then either covered or listed:

  covered  its function is mirrored by a harness function, marked by a line
           `// mirrors FILE FUNCTION` right above it, that touches the same
           atomic: the harness function must perform, on the atomics it
           touches, exactly the operations the code's function performs on
           them, in the same order and with the same memory orders (its
           sound build: every KYR_ macro undefined, KYR_PICK(sound, faulty)
           taken as `sound`);
  listed   a line of verify/atomics names the file, the function, the atomic
           and its operations in order, and says why no harness checks them.

The check fails when an operation is neither, when a mirror's operations
differ from the code's, when a listed line no longer matches the code, or
when a marker names a function with no atomic operation. A new atomic, in a
new source file or an old one, therefore fails the check until a harness
mirrors it or verify/atomics lists it; so does any change of an operation or
its order in a function that is covered or listed.

To add a harness: one harness function per function of the code it
follows, marked as above; its cases in verify/relacy/cases; then run this
and list in verify/atomics, with the reason, whatever it still names that
the harness leaves out on purpose (docs/verification.md, "The harnesses
tied to the code").

  scripts/harness_check.py [--clang-query PATH] [--source-dir DIR]

Prints one line per problem, then `harness tie: N operations, C covered by
H harness functions, L listed` or the count of problems; exits 1 on any.
"""

import argparse
import glob
import os
import re
import subprocess
import sys

# What each operation takes before its orders: the value arguments.
VALUE_ARGUMENTS = {
    "load": 0,
    "store": 1,
    "exchange": 1,
    "fetch_add": 1,
    "fetch_sub": 1,
    "fetch_and": 1,
    "fetch_or": 1,
    "fetch_xor": 1,
    "compare_exchange_strong": 2,
    "compare_exchange_weak": 2,
    "wait": 1,
    "notify_one": 0,
    "notify_all": 0,
}
NAMED = "|".join(sorted(VALUE_ARGUMENTS, key=len, reverse=True))
# The object an operation is made on: `imp->mWakePending`, `mSlots[i]`,
# `EndKey::gKeyReady`; the atomic is named by its last identifier.
CHAIN = r"(?:\w+(?:\[[^\]]*\])?\s*(?:->|\.|::)\s*)*\w+(?:\[[^\]]*\])?"

# The library's atomics as clang-query sees them: the members of the
# standard's atomic classes (libstdc++ keeps the integral operations in
# __atomic_base), and the free atomic functions, fences and builtins.
QUERY = r"""set output diag
set bind-root false
match callExpr(isExpansionInMainFile(), callee(cxxMethodDecl(ofClass(cxxRecordDecl(anyOf(hasName("::std::atomic"), hasName("::std::__atomic_base"), hasName("::std::__atomic_float"), hasName("::std::atomic_ref"), hasName("::std::__atomic_ref"))))).bind("method")), optionally(hasAncestor(functionDecl(unless(cxxMethodDecl(ofClass(cxxRecordDecl(isLambda()))))).bind("fn")))).bind("call")
match callExpr(isExpansionInMainFile(), callee(functionDecl(anyOf(matchesName("^::std::atomic_"), matchesName("^::std::kill_dependency$"), matchesName("^::__atomic_"), matchesName("^::__sync_"))).bind("free")), optionally(hasAncestor(functionDecl(unless(cxxMethodDecl(ofClass(cxxRecordDecl(isLambda()))))).bind("fn")))).bind("call")
"""

# The code is parsed as the checked build, which adds to the release build's
# code and leaves none of it out, so that every atomic is seen; and in the
# library's own cancellation mode, whose unit has atomics of its own (the
# native mode's unit has none, and parses the same).
CLANG_FLAGS = [
    "-x", "c++", "-std=c++17", "-Iinclude", "-Isrc", "-DKYR_PORTABILITY_CHECKED=1",
    "-DKYR_PORTABILITY_HAVE_CONDATTR_SETCLOCK=1", "-DKYR_PORTABILITY_LIBRARY_CANCELLATION=1",
] + ['-DKYR_PORTABILITY_%s="check"' % name for name in ("SOFTWARE_VERSION", "BRANCH", "TAG", "DEVELOPER", "COPYRIGHT")]

SKIPPED_NAMES = {"__attribute__", "__declspec", "alignas", "decltype", "noexcept", "__asm__", "throw", "sizeof"}


class Problem(Exception):
    pass


def read_lines(path, cache={}):
    if path not in cache:
        with open(path, encoding="utf-8", errors="replace") as f:
            cache[path] = f.read().split("\n")
    return cache[path]


def text_from(path, line, column):
    """The file's text from (line, column), both 1-based, to its end."""
    lines = read_lines(path)
    first = lines[line - 1][column - 1:]
    return "\n".join([first] + lines[line:])


def balanced(text, start):
    """The text inside the parentheses opening at text[start], and the index
    after the closing one."""
    assert text[start] == "("
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return text[start + 1:i], i + 1
    raise Problem("unbalanced parentheses")


def split_arguments(inside):
    parts, depth, current = [], 0, ""
    for ch in inside:
        if ch in "([{<" and not (ch == "<" and current.endswith(" ")):
            depth += ch in "([{"
        if ch in ")]}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def function_name(path, line, column):
    """The name a function definition starting at (line, column) is written
    with: `Port_ThrThread::join`, or `heldBy` inside its class."""
    text = text_from(path, line, column)[:2000]
    position = 0
    pattern = re.compile(r"(operator\s*(?:\(\)|[^\s(]+)|~?[A-Za-z_][\w:~]*)\s*\(")
    while True:
        match = pattern.search(text, position)
        if match is None:
            raise Problem("%s:%d: cannot read the function's name" % (path, line))
        name = match.group(1)
        if name.split("::")[-1] in SKIPPED_NAMES:
            _, position = balanced(text, match.end() - 1)
            continue
        return re.sub(r"\s+", "", name)


def order_names(arguments, where):
    orders = []
    for argument in arguments:
        match = re.search(r"memory_order(?:_|::)(relaxed|consume|acquire|release|acq_rel|seq_cst)\b", argument)
        if match is None:
            raise Problem("%s: the memory order `%s` is not written as one: name it (std::memory_order_...)"
                          % (where, argument))
        orders.append(match.group(1))
    return orders


def describe(operation, orders):
    return "%s(%s)" % (operation, ",".join(orders))


# ---- the code -----------------------------------------------------------------

# The Windows platform unit is parsed for its own target, with the mingw
# compiler's C++ headers, as scripts/lint.sh does; everything else as above.
WINDOWS_UNIT = "src/Port_ThrPlatformWindows.cpp"
MINGW_CXX = "x86_64-w64-mingw32-g++-posix"


def windows_flags():
    result = subprocess.run([MINGW_CXX, "-E", "-x", "c++", "-v", os.devnull],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    dirs = re.findall(r"^ (\S*/c\+\+\S*)$", result.stdout, re.M)
    if not dirs:
        raise Problem("%s does not name its C++ headers (scripts/install_deps.sh installs it)" % MINGW_CXX)
    flags = ["-x", "c++", "-std=c++17", "--target=x86_64-w64-mingw32", "-nostdinc++", "-Iinclude", "-Isrc"]
    for directory in dirs:
        flags += ["-isystem", directory]
    return flags


# Units with code for Windows alone beside their portable code (a workaround
# of winpthreads' under a platform macro): parsed for both targets, and
# their operations are those of both parses together.
BOTH_TARGETS = ["src/Port_ThrThread.cpp"]


def merge(found, more):
    for key, operations in more.items():
        found[key] = sorted(set(found.get(key, [])) | set(operations))


def code_operations(clang_query, sources):
    """{(file, function): [(position, atomic, operation text)]} for every
    atomic operation in `sources`."""
    found = {}
    unix = [s for s in sources if os.path.normpath(s) != os.path.normpath(WINDOWS_UNIT)]
    if unix:
        merge(found, parsed_operations(clang_query, unix, CLANG_FLAGS))
    for_windows = set(os.path.normpath(name) for name in [WINDOWS_UNIT] + BOTH_TARGETS)
    windows = [s for s in sources if os.path.normpath(s) in for_windows]
    if windows:
        # The library's own defines as above, but for the monotonic
        # condition, which Windows lacks.
        defines = [f for f in CLANG_FLAGS if f.startswith("-D") and "CONDATTR_SETCLOCK" not in f]
        merge(found, parsed_operations(clang_query, windows, windows_flags() + defines))
    return found


def parsed_operations(clang_query, sources, flags):
    query_file = os.path.join(os.environ.get("TMPDIR", "/tmp"), "kyr-harness-check-%d.query" % os.getpid())
    with open(query_file, "w") as f:
        f.write(QUERY)
    try:
        result = subprocess.run([clang_query, "-f", query_file] + sources + ["--"] + flags,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    finally:
        os.unlink(query_file)
    output = result.stdout
    errors = [line for line in output.split("\n") if re.search(r"\b(error|fatal error):", line)]
    if result.returncode != 0 or errors:
        raise Problem("clang-query could not parse the sources:\n  " + "\n  ".join(errors[:20] or output.split("\n")[-20:]))

    found = {}
    for match in output.split("\nMatch #")[1:]:
        binds = dict((name, (path, int(line), int(column)))
                     for path, line, column, name in
                     re.findall(r"^(\S+?):(\d+):(\d+): note: \"(\w+)\" binds here", match, re.M))
        path, line, column = binds["call"]
        where = "%s:%d" % (os.path.relpath(path), line)
        if "fn" not in binds:
            raise Problem("%s: an atomic operation outside any function (a namespace-scope initialiser?)" % where)
        function = function_name(*binds["fn"])
        text = text_from(path, line, column)
        if "free" in binds:
            name = function_name(*binds["free"]).split("::")[-1]
            call = re.match(r"[\w:]*\s*\(", text)
            if call is None:
                raise Problem("%s: cannot read the call of %s" % (where, name))
            arguments = split_arguments(balanced(text, call.end() - 1)[0])
            ordered = [a for a in arguments if "memory_order" in a]
            atomic = "fence" if "fence" in name else re.sub(r"[&*\s]|.*->|.*\.", "", arguments[0])
            entry = describe(name, order_names(ordered, where) or ["seq_cst"])
        else:
            member = re.match(r"(%s)\s*(?:\.|->)\s*(%s)\s*\(" % (CHAIN, NAMED), text)
            if member is not None:
                atomic = re.sub(r"\[[^\]]*\]", "", re.split(r"->|\.|::", member.group(1))[-1]).strip()
                operation = member.group(2)
                arguments = split_arguments(balanced(text, member.end() - 1)[0])
                orders = order_names(arguments[VALUE_ARGUMENTS[operation]:], where) or ["seq_cst"]
                entry = describe(operation, orders)
            else:
                # An operator of the atomic class: an assignment, an increment,
                # a conversion that loads it; all sequentially consistent.
                method = read_lines(binds["method"][0])[binds["method"][1] - 1:binds["method"][1] + 2]
                operator = re.search(r"operator\s*(\S+?)\s*\(", " ".join(method))
                name = re.match(r"(?:\w+(?:\[[^\]]*\])?\s*(?:->|\.|::)\s*)*(\w+)", text.lstrip("(!*&+-~ "))
                if name is None:
                    raise Problem("%s: cannot read the atomic of an implicit operation" % where)
                atomic = name.group(1)
                spelled = operator.group(1) if operator else "?"
                entry = describe("conversion" if re.match(r"\w", spelled) else "operator" + spelled, ["seq_cst"])
        key = (os.path.basename(path), function)
        found.setdefault(key, set()).add(((line, column), atomic, entry))  # a template's instances: one
    for key in found:
        found[key] = sorted(found[key])
    return found


# ---- the harnesses ------------------------------------------------------------

def sound_text(path):
    """The harness as its sound build compiles it: conditionals on KYR_
    macros resolved with all of them undefined, KYR_PICK(a, b) taken as a.
    Other conditionals are kept whole."""
    kept, stack = [], []  # per level: [this branch active, a branch taken]
    for raw in read_lines(path):
        directive = re.match(r"\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b(.*)", raw)
        if directive is None:
            kept.append(raw if all(active for active, _ in stack) else "")
            continue
        kind, condition = directive.group(1), directive.group(2).strip()
        kept.append("")
        if kind in ("ifdef", "ifndef"):
            value = (kind == "ifndef") if condition.startswith("KYR_") else True
            stack.append([value, value])
        elif kind == "if":
            value = evaluate(condition)
            stack.append([value, value])
        elif kind == "elif":
            value = not stack[-1][1] and evaluate(condition)
            stack[-1] = [value, stack[-1][1] or value]
        elif kind == "else":
            stack[-1] = [not stack[-1][1], True]
        else:
            stack.pop()
    text = "\n".join(kept)
    return re.sub(r"KYR_PICK\(\s*([^,()]+)\s*,\s*[^()]*\)", r"\1", text)


def evaluate(condition):
    if "KYR_" not in condition:
        return True
    expression = re.sub(r"defined\s*\(?\s*KYR_\w+\s*\)?", "False", condition)
    expression = re.sub(r"\bKYR_\w+\b", "0", expression)
    expression = expression.replace("&&", " and ").replace("||", " or ").replace("!", " not ")
    return bool(eval(expression, {"__builtins__": {}}, {"False": False}))


def harness_constants(text):
    """The harness's named orders: `const rl::memory_order kName = rl::mo_x;`."""
    return dict(re.findall(r"rl::memory_order\s+(k\w+)\s*=\s*rl::mo_(\w+)\s*;", text))


def harness_mirrors(path):
    """[(file, function, harness function, [(atomic, operation text)])]."""
    text = sound_text(path)
    constants = harness_constants(text)
    # Only the harness's atomics count: a condition's wait() is no atomic's.
    atomics = set(re.findall(r"rl::atomic\s*<[^;{]*?>\s*&?\s*(\w+)", text))
    lines = text.split("\n")
    mirrors = []
    for number, line in enumerate(lines):
        marker = re.match(r"\s*//\s*mirrors\s+(\S+)\s+(\S+)\s*$", line)
        if marker is None:
            continue
        rest = "\n".join(lines[number + 1:])
        rest = re.sub(r"\A(\s*//[^\n]*\n)*", "", rest)
        head = re.match(r"\s*[^{;]*?(\w+)\s*\([^{;]*\{", rest)
        where = "%s:%d" % (os.path.relpath(path), number + 1)
        if head is None:
            raise Problem("%s: no function follows the marker" % where)
        start = head.end() - 1
        depth = 0
        for end in range(start, len(rest)):
            depth += {"{": 1, "}": -1}.get(rest[end], 0)
            if depth == 0:
                break
        body = rest[start:end + 1]
        operations = []
        for op in re.finditer(r"([\w]+)(?:\[[^\]]*\])?\s*\.\s*(%s)\s*\(" % NAMED, body):
            if op.group(1) not in atomics:
                continue
            arguments = split_arguments(balanced(body, op.end() - 1)[0])
            if arguments and arguments[-1] == "$":
                arguments = arguments[:-1]
            orders = []
            for argument in arguments[VALUE_ARGUMENTS[op.group(2)]:]:
                name = re.sub(r"^rl::mo_", "", argument)
                orders.append(constants.get(name, name))
            operations.append((op.group(1), describe(op.group(2), orders or ["seq_cst"])))
        for fence in re.finditer(r"rl::atomic_thread_fence\s*\(", body):
            arguments = split_arguments(balanced(body, fence.end() - 1)[0])[:-1]
            operations.append(("fence", describe("atomic_thread_fence",
                                                 [constants.get(re.sub(r"^rl::mo_", "", a), re.sub(r"^rl::mo_", "", a))
                                                  for a in arguments])))
        mirrors.append((marker.group(1), marker.group(2), "%s %s()" % (os.path.basename(path), head.group(1)),
                        operations))
    return mirrors


# ---- the inventory of operations no harness checks ----------------------------

def inventory(path):
    """{(file, function, atomic): (operation texts, reason, line number)}"""
    listed = {}
    for number, line in enumerate(read_lines(path), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        fields = [field.strip() for field in line.split("|")]
        if len(fields) != 5 or not all(fields):
            raise Problem("%s:%d: expected `file | function | atomic | operations | reason`" % (path, number))
        key = tuple(fields[:3])
        if key in listed:
            raise Problem("%s:%d: %s listed twice" % (path, number, " ".join(key)))
        listed[key] = (fields[3].split(), fields[4], number)
    return listed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--clang-query", default="clang-query")
    parser.add_argument("--source-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    options = parser.parse_args()
    os.chdir(options.source_dir)

    problems = []
    try:
        sources = sorted(glob.glob("src/*.cpp") + glob.glob("src/*.h") + glob.glob("include/*.h"))
        code = code_operations(options.clang_query, sources)
        listed = inventory("verify/atomics")
        mirrors = []
        for harness in sorted(glob.glob("verify/relacy/*.cpp")):
            mirrors.extend(harness_mirrors(harness))
    except Problem as problem:
        print("harness tie: %s" % problem)
        print("harness tie: could not be checked")
        return 1

    covered = set()
    for file, function, harness, operations in mirrors:
        if (file, function) not in code:
            problems.append("%s mirrors %s %s, which has no atomic operation (renamed, moved, or its atomics gone?)"
                            % (harness, file, function))
            continue
        atomics = set(atomic for atomic, _ in operations)
        expected = [(atomic, entry) for _, atomic, entry in code[(file, function)] if atomic in atomics]
        if expected != operations:
            problems.append("%s differs from %s %s on %s:\n      code:    %s\n      harness: %s"
                            % (harness, file, function, ", ".join(sorted(atomics)),
                               " ".join("%s.%s" % pair for pair in expected) or "nothing",
                               " ".join("%s.%s" % pair for pair in operations) or "nothing"))
        covered.update((file, function, atomic) for atomic in atomics)

    total = listed_count = covered_count = 0
    for (file, function), operations in sorted(code.items()):
        by_atomic = {}
        for position, atomic, entry in operations:
            by_atomic.setdefault(atomic, []).append((position, entry))
        for atomic, entries in sorted(by_atomic.items()):
            total += len(entries)
            key = (file, function, atomic)
            written = [entry for _, entry in entries]
            if key in covered:
                covered_count += len(entries)
                if key in listed:
                    problems.append("verify/atomics:%d: %s %s %s is listed but a harness mirrors it: drop the line"
                                    % (listed[key][2], file, function, atomic))
                continue
            if key in listed:
                if listed[key][0] != written:
                    problems.append("verify/atomics:%d: %s %s %s lists %s, the code performs %s: check the reason "
                                    "still holds, then correct the line (or cover it by a harness)"
                                    % (listed[key][2], file, function, atomic, " ".join(listed[key][0]),
                                       " ".join(written)))
                listed_count += len(entries)
                continue
            lines = ", ".join(str(position[0]) for position, _ in entries)
            problems.append("%s %s %s (line %s): %s is neither mirrored by a harness (`// mirrors %s %s` above a "
                            "harness function) nor listed in verify/atomics with the reason none is needed"
                            % (file, function, atomic, lines, " ".join(written), file, function))
    for key, (_, _, number) in sorted(listed.items(), key=lambda item: item[1][2]):
        if (key[0], key[1]) not in code or key[2] not in [atomic for _, atomic, _ in code[(key[0], key[1])]]:
            problems.append("verify/atomics:%d: %s %s %s is not in the code any more: drop or correct the line"
                            % ((number,) + key))

    for problem in problems:
        print("harness tie: " + problem)
    if problems:
        print("harness tie: %d problem(s)" % len(problems))
        return 1
    print("harness tie: %d atomic operations, %d covered by %d harness functions, %d listed"
          % (total, covered_count, len(mirrors), listed_count))
    return 0


if __name__ == "__main__":
    sys.exit(main())
