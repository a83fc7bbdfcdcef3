#!/usr/bin/env python3
"""Which plain test sources of a subsystem may share a program and a unit.

    test_together.py --root SRC --per N SOURCE...

Prints one line per program: 'together|<source>|...' for a group compiled as
one translation unit (cmake/TestUnity.cmake), and 'alone|<source>|<reason>'
for a source that keeps a program of its own. Every case still runs in a
process of its own, but a merged program loads the file-scope objects of all
its sources: anything that sets the process up as it loads (variables, the
folder, hooks, GoogleTest's flags and environments) would then reach tests
that never asked for it. The check reads the source and every tests/ header it
includes; when unsure, it keeps the source alone, which costs only time.
"""
import argparse
import os
import re
import sys

# Calls that change the whole process when made at file scope.
PROCESS_CALLS = re.compile(
    r'\b(setenv|putenv|unsetenv|chdir|fchdir|signal|sigaction|atexit|at_quick_exit|'
    r'umask|setrlimit|prctl|AddGlobalTestEnvironment|GTEST_FLAG|GTEST_FLAG_SET|'
    r'InitGoogleTest|InitGoogleMock|__\w+_default_options|__\w+_default_suppressions)\b')
# Statements at file scope that are no object's initialiser.
DECLARATIVE = re.compile(
    r'^(using|typedef|template|namespace|static_assert|enum|struct|class|union|'
    r'extern|friend|#)\b')
CONSTANT = re.compile(r'\b(constexpr|constinit)\b')
SUITE = re.compile(
    r'\b(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|TYPED_TEST_SUITE|'
    r'TYPED_TEST_SUITE_P|REGISTER_TYPED_TEST_SUITE_P|FRIEND_TEST)\s*\(\s*(\w+)')
INSTANTIATE = re.compile(
    r'\b(?:INSTANTIATE_TEST_SUITE_P|INSTANTIATE_TYPED_TEST_SUITE_P)\s*\(\s*(\w*)\s*,\s*(\w+)')
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def strip(text):
    """The text without comments, string and character literals (kept as
    empty quotes), so that braces and names inside them do not count."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            i = n if j < 0 else j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            i = n if j < 0 else j + 2
            out.append(' ')
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(')' + m.group(1) + '"', i)
            i = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""')
        elif c in '"\'':
            if c == "'" and i > 0 and text[i - 1].isalnum():
                # a digit separator (1'000)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            i = j + 1
            out.append(c + c)
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def matching_brace(code, i):
    """The index of the brace that closes the one at i (the end if none does)."""
    depth, j, n = 0, i, len(code)
    while j < n:
        if code[j] == '{':
            depth += 1
        elif code[j] == '}':
            depth -= 1
            if depth == 0:
                break
        j += 1
    return j


def file_scope_statements(code):
    """Statements at file scope (inside namespaces, outside any function or
    class body), each with whatever braced initialiser it carries, as pairs
    (statement, body): body is the skipped body of a function or class whose
    head the statement is, or None."""
    stmts = []
    cur = []
    i = 0
    # Preprocessor lines are no part of a statement.
    lines = []
    for line in code.split('\n'):
        if line.lstrip().startswith('#'):
            lines.append(' ')
        else:
            lines.append(line)
    code = '\n'.join(lines)
    n = len(code)
    while i < n:
        c = code[i]
        if c == ';':
            stmts.append((''.join(cur).strip(), None))
            cur = []
            i += 1
        elif c == '}':
            # closes a namespace
            if ''.join(cur).strip():
                stmts.append((''.join(cur).strip(), None))
            cur = []
            i += 1
        elif c == '{':
            head = ' '.join(''.join(cur).split())
            if re.match(r'^(inline\s+)?namespace\b[\w:\s]*$', head) or re.match(r'^extern\s*""$', head):
                cur = []
                i += 1
                continue
            j = matching_brace(code, i)
            body = code[i:j + 1]
            if head.count('(') > head.count(')') or top_level_assign(head) or re.search(r'\w\s*$', head) and not re.search(r'\)\s*(const|noexcept|override|final|mutable|->.*)?\s*$', head) and not re.match(r'^(struct|class|union|enum)\b', head):
                # an initialiser: part of the statement
                cur.append(body)
            else:
                stmts.append((head, body))
                cur = []
                # A class body is followed by its objects or a ';'.
            i = j + 1
        else:
            cur.append(c)
            i += 1
    if ''.join(cur).strip():
        stmts.append((''.join(cur).strip(), None))
    return stmts


def top_level_assign(head):
    head = re.sub(r'operator\s*[^\s(]+', 'operator', head)
    depth = 0
    for k, c in enumerate(head):
        if c in '([<':
            depth += 1
        elif c in ')]>':
            depth -= 1
        elif c == '=' and depth <= 0:
            if head[k + 1:k + 2] == '=' or head[k - 1:k] in '!<>=':
                continue
            return True
    return False


def members(body):
    """A class body without its member functions' bodies."""
    out, depth = [], 0
    for c in body[1:-1]:
        if c == '{':
            depth += 1
        elif c == '}':
            depth -= 1
        elif depth == 0:
            out.append(c)
    return ''.join(out)


def constructed_types(stmts):
    """Classes of this file whose objects run code as they are made: a
    constructor of their own, or a member initialised by a call."""
    names = set()
    for head, body in stmts:
        if body is None:
            continue
        m = re.match(r'^(?:struct|class)\s+(\w+)', head)
        if not m:
            continue
        # A lambda kept in a member runs nothing until it is called; one
        # called where it is written does.
        kept = members(re.sub(r'\]\s*\([^()]*\)\s*(mutable\s*)?(->[^{;]*)?\{', ']{', body))
        if re.search(r'(^|[^~\w])' + m.group(1) + r'\s*\(', body[1:]) or re.search(
                r'=[^;]*([\w>]\s*\(|\]\s*(mutable\s*)?(->[^(;]*)?\()', kept):
            names.add(m.group(1))
    return names


def faults(code, wrapped):
    """Why this code's file scope may set the process up, if it may."""
    # A C function of a test is a hook the linker or a runtime finds by its
    # name (a sanitizer's options, a stand-in): it serves the whole program.
    if re.search(r'\bextern\s*""[^;{]*\{|\bextern\s*""[^;{]*\([^;{]*\)[^;{]*\{', code):
        return 'a C function of its own'
    # What a test puts in a named namespace (a stand-in, a printer found by
    # argument lookup) would move into the unit's namespace; its headers are
    # hoisted above it and keep theirs.
    if wrapped and re.search(r'\bnamespace\s+[A-Za-z_][\w:]*\s*\{', code):
        return 'a named namespace of its own'
    stmts = file_scope_statements(code)
    types = constructed_types(stmts)
    after_class = None
    for head, body in stmts:
        flat = ' '.join(head.split())
        # 'struct X {...} g_x;': the objects follow the class body.
        follows, after_class = after_class, None
        if not flat:
            continue
        if body is None and follows in types and re.match(r'^[\w\s,*&\[\]]+$', flat):
            return 'a file-scope object whose constructor runs: ' + follows + ' ' + flat[:40]
        if body is not None:
            m = re.match(r'^(?:struct|class)\s+(\w+)', flat)
            after_class = m.group(1) if m else None
            if re.match(r'^(int|auto)\s+main\s*\(', flat):
                return 'a main of its own'
            m = re.match(r'^(?:struct|class)\s+(\w+)[^(]*$', flat)
            if m and m.group(1) in types:
                continue
            if PROCESS_CALLS.search(flat):
                return 'sets the process up at file scope: ' + flat[:60]
            continue
        if PROCESS_CALLS.search(flat):
            return 'sets the process up at file scope: ' + flat[:60]
        # Objects after a class body: 'struct X {...} g_x;'
        if DECLARATIVE.match(flat) or CONSTANT.search(flat):
            continue
        if re.match(r'^[A-Z_][A-Z0-9_]*\s*\(', flat):
            # a macro at file scope (test registration, matchers)
            continue
        if top_level_assign(flat):
            init = flat[flat.index('=') + 1:] if '=' in flat else ''
            if re.search(r'[\w>\]]\s*\(|\[|^\s*\(', init):
                return 'a file-scope initialiser that runs code: ' + flat[:60]
            continue
        params = re.search(r'\w\s*\((.*)\)', flat)
        declaration = params and (not params.group(1).strip() or re.search(
            r'\bconst\b|[&*]\s*\w|\b(int|bool|void|size_t|uint\w*|char|float|double)\s+\w', params.group(1)))
        words = re.findall(r'\w+', flat.split('(')[0].split('{')[0])
        if not declaration and any(w in types for w in words):
            return 'a file-scope object whose constructor runs: ' + flat[:60]
        if re.search(r'\w\s+\w+\s*\{.*\(', flat):
            return 'a file-scope object made by a call: ' + flat[:60]
        m = re.search(r'\w\s+\w+\s*\((.*)\)$', flat)
        # (a declaration's parameters are types and names)
        if m and re.search(r'""|\b\d|\w\s*\(', m.group(1)) and not re.search(
                r'\bconst\b|[&*]\s*\w|\b(int|bool|void|size_t|uint\w*|char|float|double)\s+\w', m.group(1)):
            return 'a file-scope object made by a call: ' + flat[:60]
    return None


def includes(path, root, seen):
    """tests/ headers the file includes, followed down."""
    text = open(path, encoding='utf-8', errors='replace').read()
    tests = os.path.join(root, 'tests')
    for name in INCLUDE.findall(text):
        for base in (os.path.dirname(path), root):
            cand = os.path.normpath(os.path.join(base, name))
            if os.path.isfile(cand):
                if cand.startswith(tests + os.sep) and cand not in seen:
                    seen.add(cand)
                    includes(cand, root, seen)
                break
    return seen


def hoisting_fault(text):
    """The unit hoists every #include above all sources: a source whose
    includes depend on what comes before them cannot be hoisted."""
    seen_code = False
    for line in text.split('\n'):
        s = line.strip()
        if not s:
            continue
        if s.startswith('#'):
            if re.match(r'#\s*include\b', s):
                if seen_code:
                    return 'an include after code or a directive'
            elif re.match(r'#\s*pragma\s+once', s):
                pass
            else:
                seen_code = True
        else:
            seen_code = True
    return None


def macros_left(code):
    """Macros the source defines and does not take back."""
    defined = re.findall(r'^\s*#\s*define\s+(\w+)', code, re.M)
    undone = set(re.findall(r'^\s*#\s*undef\s+(\w+)', code, re.M))
    return {m for m in defined if m not in undone}


def suites(code):
    names = set(SUITE.findall(code))
    for _prefix, suite in INSTANTIATE.findall(code):
        names.add(suite)
    return names


def project_functions(root):
    """Names declared as functions by the program's own headers: a test that
    defines one at global scope stands in for the library's, which a
    namespace around it would undo."""
    names = set()
    for dirpath, dirs, files in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        if rel != '.' and (rel.split(os.sep)[0] == 'tests' or rel.startswith(('build', '.'))):
            dirs[:] = []
            continue
        for f in files:
            if f.endswith('.h'):
                text = strip(open(os.path.join(dirpath, f), encoding='utf-8', errors='replace').read())
                names.update(re.findall(r'(\w+)\s*\(', text))
    return names


def global_definitions(code):
    """Functions defined at global scope, outside every namespace."""
    names = set()
    namespace = re.compile(r'namespace\b[\w:\s]*\{')
    # Namespace blocks are skipped whole.
    out = []
    i, n = 0, len(code)
    while i < n:
        m = namespace.match(code, i)
        if m:
            i = matching_brace(code, m.end() - 1) + 1
            continue
        out.append(code[i])
        i += 1
    for head, body in file_scope_statements(''.join(out)):
        if body is None:
            continue
        h = ' '.join(head.split())
        if re.match(r'^(static|struct|class|union|enum|template|TEST|[A-Z_]+\s*\()', h):
            continue
        m = re.search(r'(\w+)\s*\([^()]*(\([^()]*\)[^()]*)*\)\s*(const|noexcept|override)?\s*$', h)
        if m and not h.startswith(m.group(1)):
            names.add(m.group(1))
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--root', required=True)
    ap.add_argument('--per', type=int, default=8)
    ap.add_argument('sources', nargs='*')
    args = ap.parse_args()
    root = os.path.abspath(args.root)
    project = None
    plain = []
    for src in args.sources:
        raw = open(src, encoding='utf-8', errors='replace').read()
        code = strip(raw)
        why = hoisting_fault(code)
        if not why:
            for f in [src] + sorted(includes(src, root, set())):
                f_code = code if f == src else strip(open(f, encoding='utf-8', errors='replace').read())
                why = faults(f_code, f == src)
                if why:
                    if f != src:
                        why += ' (in ' + os.path.relpath(f, root) + ')'
                    break
        if not why:
            if project is None:
                project = project_functions(root)
            clash = global_definitions(code) & project
            if clash:
                why = 'defines a function of the program at global scope: ' + ', '.join(sorted(clash))
        if why:
            print('alone|%s|%s' % (src, re.sub(r'[|;\[\]\\]', ' ', why)))
            continue
        plain.append((src, suites(code), macros_left(code)))

    # Sources whose suites meet another's keep programs apart; a source that
    # leaves macros behind goes last in its unit, one such to a unit.
    groups = []
    for entry in plain:
        src, names, macros = entry
        placed = False
        for g in groups:
            if len(g) >= args.per:
                continue
            if any(names & o[1] for o in g):
                continue
            if macros and any(o[2] for o in g):
                continue
            g.append(entry)
            placed = True
            break
        if not placed:
            groups.append([entry])
    for g in groups:
        g.sort(key=lambda o: bool(o[2]))
        print('together|' + '|'.join(o[0] for o in g))
    return 0


if __name__ == '__main__':
    sys.exit(main())
