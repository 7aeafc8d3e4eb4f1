#!/usr/bin/env bash
# Structure figures of one checkout of the tree, one JSON object a line on
# stdout (progress on stderr), so that two checkouts can be compared by
# running this on each, on the same machine, one after the other:
#
#   checkout         which tree, commit, jobs and the load when it started
#   json_includers   compilation units whose dependencies include
#                    nlohmann/json.hpp, per kind of target (library, program,
#                    test, bench: the tree is a Release tree with tests and
#                    benchmarks on, so every unit counts once)
#   release_build    CPU (user+sys of every compiler and linker run) and wall
#                    time of a full cold Release build of that tree, ccache off
#   json_build_share after a build: the compile steps' times (.ninja_log) of
#                    the units that include json.hpp against those of all
#                    units, and the CPU time of one unit that includes only
#                    json.hpp (the header's own cost) times its units
#   loc              lines of the .h/.cc sources (git's files, so no build
#                    trees), total and without tests, physical and code lines
#   long_code        functions over 150 lines and files over 800 lines, for
#                    the product, the tests and the benchmarks/fuzz targets
#                    apart (scripts/long-code.sh, which also lists them)
#   duplicates       the pairs `duplicates` finds over the tree: its own split
#                    (identical, same shape, boilerplate) and a rough split of
#                    the listed rows into field lists and logic by their text
#   bench / bench_median
#                    server_bench's GET /v1/status figures and data_cmd_bench's
#                    command medians, RUNS runs each with the load beside them
#
# Usage: scripts/structure-figures.sh [--keep] <checkout> <outdir>
#   <outdir> gets the build tree (<outdir>/release, deleted at the end unless
#   --keep) and the logs (configure.log, build.log, duplicates.txt, bench-*.txt).
# Environment:
#   JOBS   parallel build jobs (default 4)
#   RUNS   runs of each benchmark (default 3)
#   PARTS  which figures, any of "json build loc size dup bench" (default all).
#          Without "build" (and no fully built tree kept in <outdir>),
#          json_includers comes from running the preprocessor over every unit
#          of a configured tree (no compile, under a minute), and "bench"
#          builds only the two benchmarks and what they run (with ccache).
# Typical: JOBS=4 scripts/structure-figures.sh ../before build/fig-before > before.jsonl
#          PARTS="json loc size dup" scripts/structure-figures.sh . build/fig > cheap.jsonl
set -euo pipefail
for tool in cmake ninja python3 jq duplicates; do
  command -v "$tool" >/dev/null || { echo "structure-figures: $tool is not on PATH" >&2; exit 1; }
done

keep=0
if [[ ${1:-} == --keep ]]; then keep=1; shift; fi
src=$(cd "${1:?usage: structure-figures.sh [--keep] <checkout> <outdir>}" && pwd)
mkdir -p "${2:?usage: structure-figures.sh [--keep] <checkout> <outdir>}"
out=$(cd "$2" && pwd)
JOBS=${JOBS:-4}
RUNS=${RUNS:-3}
PARTS=${PARTS:-json build loc size dup bench}
tree=$out/release

has() { [[ " $PARTS " == *" $1 "* ]]; }
say() { echo "structure-figures: $*" >&2; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

cleanup() {
  if ((keep == 0)) && [[ -d $tree ]]; then rm -rf "$tree"; fi
}
trap cleanup EXIT

commit=$(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo unknown)
dirty=$(git -C "$src" status --porcelain 2>/dev/null | grep -vc '^??' || true)
printf '{"figure":"checkout","path":"%s","commit":"%s","modified_files":%s,"jobs":%s,"date":"%s","nproc":%s,"load":"%s"}\n' \
  "$src" "$commit" "${dirty:-0}" "$JOBS" "$(date -u +%FT%TZ)" "$(nproc)" "$(load)"

configure() {
  [[ -f $tree/build.ninja ]] && return 0
  say "configuring $tree"
  cmake -S "$src" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=ON -DKIVO_BENCH=ON \
    >"$out/configure.log" 2>&1 || { say "configure failed, see $out/configure.log"; exit 1; }
}

# A full cold build: the tree is configured afresh and nothing comes from
# ccache, so the CPU time is that of every compile and link. RUSAGE_CHILDREN
# covers the compilers because ninja waits for each of them.
if has build; then
  rm -rf "$tree"
  export CCACHE_DISABLE=1
  configure
  say "building $tree with -j$JOBS (this takes a while)"
  python3 - "$tree" "$JOBS" "$out/build.log" "$(load)" <<'EOF'
import json, resource, subprocess, sys, time
tree, jobs, log, load0 = sys.argv[1:5]
t0 = time.monotonic()
with open(log, "w") as f:
    rc = subprocess.run(["ninja", "-C", tree, "-j", jobs], stdout=f, stderr=subprocess.STDOUT).returncode
wall = time.monotonic() - t0
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
load1 = open("/proc/loadavg").read().split()[:3]
print(json.dumps({"figure": "release_build", "ok": rc == 0, "jobs": int(jobs),
                  "cpu_s": round(ru.ru_utime + ru.ru_stime, 1), "user_s": round(ru.ru_utime, 1),
                  "sys_s": round(ru.ru_stime, 1), "wall_s": round(wall, 1),
                  "load_before": load0, "load_after": " ".join(load1)}), flush=True)
EOF
  unset CCACHE_DISABLE
  if grep -q '^ninja: build stopped' "$out/build.log"; then say "the build failed, see $out/build.log"; fi
fi

# Which units include json.hpp: after a build, from the dependency lists
# ninja keeps (`ninja -t deps`); without one, by asking the compiler for each
# unit's dependencies (-M) with the unit's own flags from compile_commands.json.
if has json; then
  configure
  say "counting json.hpp units"
  python3 - "$tree" "$JOBS" <<'EOF'
import collections, concurrent.futures, json, os, re, shlex, subprocess, sys
tree, jobs = sys.argv[1], int(sys.argv[2])
HEADER = "nlohmann/json.hpp"
cmds = json.load(open(os.path.join(tree, "compile_commands.json")))

def kind(target):
    if "test" in target: return "test"
    if "bench" in target: return "bench"
    if target.startswith("kivo_"): return "library"
    return "program"

def target_of(obj):
    m = re.search(r"CMakeFiles/([^/]+)\.dir/", obj)
    return m.group(1) if m else "?"

# ninja's own record of each object's dependencies, complete once every
# unit has been compiled in this tree.
units = {}  # object -> includes json.hpp
txt = subprocess.run(["ninja", "-C", tree, "-t", "deps"], capture_output=True, text=True).stdout
cur = None
for line in txt.splitlines():
    if line and not line[0].isspace():
        cur = line.split(":")[0]
        if cur.endswith(".o") and "(VALID)" in line:
            units[cur] = False
        else:
            cur = None
    elif cur and line.strip().endswith(HEADER):
        units[cur] = True
built = len(units) >= len(cmds)
mode = "ninja_deps"

def strip_output(args):
    # A unit's command without its output, dependency-file and -c arguments.
    if os.path.basename(args[0]) == "ccache": args = args[1:]
    keep, skip = [], False
    for a in args:
        if skip: skip = False; continue
        if a in ("-o", "-MT", "-MF", "-MQ"): skip = True; continue
        if a in ("-c", "-MD", "-MMD"): continue
        keep.append(a)
    return keep

def unit_obj(e):
    if "output" in e: return e["output"]
    args = shlex.split(e["command"])
    return args[args.index("-o") + 1] if "-o" in args else "?"

if not built:
    mode, units = "preprocessor", {}
    def deps(e):
        r = subprocess.run(strip_output(shlex.split(e["command"])) + ["-M"], cwd=e["directory"],
                           capture_output=True, text=True)
        return unit_obj(e), r.returncode == 0 and HEADER in r.stdout
    with concurrent.futures.ThreadPoolExecutor(jobs) as ex:
        for obj, inc in ex.map(deps, cmds):
            units[obj] = inc

by = collections.defaultdict(lambda: [0, 0])
for obj, inc in units.items():
    k = kind(target_of(obj))
    by[k][0] += 1
    by[k][1] += inc
total = len(units)
inc = sum(units.values())
print(json.dumps({"figure": "json_includers", "source": mode, "units": total, "with_json_hpp": inc,
                  "by_kind": {k: {"units": v[0], "with_json_hpp": v[1]} for k, v in sorted(by.items())}}), flush=True)

# Each compile step's duration in .ninja_log is about the CPU time of that
# one compiler run (one thread), so the share of the json.hpp units in the
# sum of all compile steps is their share of the compile CPU time.
log = os.path.join(tree, ".ninja_log")
if built and os.path.exists(log):
    last = {}
    for line in open(log):
        if line.startswith("#"): continue
        p = line.rstrip("\n").split("\t")
        if len(p) >= 4: last[p[3]] = (int(p[1]) - int(p[0])) / 1000.0
    all_s = sum(last.get(o, 0) for o in units)
    json_s = sum(last.get(o, 0) for o, i in units.items() if i)
    steps = sum(last.values())
    # What the header itself costs: one unit that only includes it,
    # compiled with a json.hpp unit's own flags (median CPU time of three),
    # times the units that include it.
    alone = None
    first = next((e for e in cmds if units.get(unit_obj(e))), None)
    if first:
        import resource, tempfile
        with tempfile.TemporaryDirectory() as tmp:
            cc = os.path.join(tmp, "json_alone.cc")
            open(cc, "w").write("#include <nlohmann/json.hpp>\n")
            args = [a for a in shlex.split(first["command"]) if a != first["file"]]
            args = strip_output(args) + ["-c", cc, "-o", os.path.join(tmp, "json_alone.o")]
            times = []
            for _ in range(3):
                r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
                subprocess.run(args, cwd=first["directory"], capture_output=True)
                r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
                times.append(r1.ru_utime + r1.ru_stime - r0.ru_utime - r0.ru_stime)
            alone = sorted(times)[1]
    print(json.dumps({"figure": "json_build_share", "compile_steps_s": round(all_s, 1),
                      "json_units_steps_s": round(json_s, 1), "all_steps_s": round(steps, 1),
                      "json_share_of_compile": round(json_s / all_s, 3) if all_s else None,
                      "json_hpp_alone_cpu_s": round(alone, 2) if alone else None,
                      "json_hpp_alone_times_units_s": round(alone * inc, 1) if alone else None}), flush=True)
EOF
fi

# Lines of the C++ sources. A file is a test file when its name or one of
# its folders has "test" in it (tests, test helpers, test servers, test data).
if has loc; then
  say "counting lines"
  (cd "$src" && { git ls-files -co --exclude-standard -- '*.h' '*.cc' 2>/dev/null ||
    find . \( -path './build*' -prune \) -o \( -name '*.h' -o -name '*.cc' \) -print; }) |
  python3 -c '
import json, os, sys
src = sys.argv[1]
t = {"files": 0, "lines": 0, "code": 0}
nt = dict(t)
for p in sys.stdin.read().split("\n"):
    p = p.strip()
    if not p or p.startswith("build") or not os.path.isfile(os.path.join(src, p)): continue
    lines = open(os.path.join(src, p), errors="replace").read().split("\n")
    if lines and lines[-1] == "": lines.pop()
    code = sum(1 for l in lines if l.strip() and not l.strip().startswith("//"))
    test = "test" in p.lower()
    for d in ([t] if test else [t, nt]):
        d["files"] += 1; d["lines"] += len(lines); d["code"] += code
print(json.dumps({"figure": "loc", "total": t, "non_test": nt,
                  "note": "code = lines that are neither blank nor a // comment"}), flush=True)
' "$src"
fi

# Long functions and files: this tree's counter run over the checkout, so
# two checkouts are measured by the same rules.
if has size; then
  say "counting long functions and files"
  "$(dirname "${BASH_SOURCE[0]}")/long-code.sh" --json "$src" || say "long-code.sh failed"
fi

# Pairs of repeated lines over the tree. The tool's summary line gives the
# pairs, those alike only by shape and those marked boilerplate; its rows
# (at most 200) are split further by what the first side's lines are: a run
# of member declarations, member assignments, initializer entries or
# key/field lines is a field list, anything else is logic.
if has dup; then
  say "running duplicates"
  (cd "$src" && duplicates --repo . --most 200 --seconds 300) >"$out/duplicates.txt" 2>&1 || true
  python3 - "$src" "$out/duplicates.txt" <<'EOF'
import json, re, sys
src, path = sys.argv[1], sys.argv[2]
text = open(path).read().splitlines()
head = text[0] if text else ""
res = {"figure": "duplicates", "summary": head}
m = re.match(r"(\d+) pairs? of places \((\d+) files read\)", head)
if m:
    res["pairs"], res["files_read"] = int(m.group(1)), int(m.group(2))
    s = re.search(r"\((\d+) by shape alone, (\d+) of those marked boilerplate\)", head)
    shape, boiler = (int(s.group(1)), int(s.group(2))) if s else (0, 0)
    res.update({"identical": res["pairs"] - shape, "shape": shape, "shape_boilerplate": boiler})
elif head.startswith("no duplicates"):
    res["pairs"] = 0
FIELD = [
    re.compile(r"^[\w:<>,\s\*&]+\s[\*&]?\w+(\s*=\s*[^;]*|\{[^;]*\})?;$"),    # member declaration
    re.compile(r"^\w+((\.|->)\w+)*(\[\"[^\"]*\"\])?\s*=\s*[^=].*;$"),        # member / key assignment
    re.compile(r"^\{\s*\"[^\"]*\"\s*,.*\}\s*,?$"),                           # {"key", ...},
    re.compile(r"^\.?\w*\(?\"[^\"]+\"\s*,\s*[\w\.\->\(\)]+\)?[,;]?\)?;?$"),  # Field("key", x.key)
    re.compile(r"^\w+(\.|->)\w+\s*,?$"),                                     # x.field,
]
CONTROL = re.compile(r"^(return|if|for|while|switch|case|else|do|auto\s+\w+\s*=\s*\w+\()\b")
def field_run(f, a, b):
    try:
        lines = open(f"{src}/{f}", errors="replace").read().split("\n")[a - 1:b]
    except OSError:
        return None
    ls = [l.strip() for l in lines if l.strip() and not l.strip().startswith("//") and l.strip() not in "{}();,"]
    if not ls: return None
    fieldish = sum(1 for l in ls if not CONTROL.match(l) and any(p.match(l) for p in FIELD))
    return fieldish / len(ls) >= 0.6
rows, fields, logic, tests = 0, 0, 0, 0
for l in text[1:]:
    m = re.match(r"D\d+ (\S+):(\d+)-(\d+) ~ (\S+):(\d+)-(\d+)", l)
    if not m: continue
    rows += 1
    tests += "test" in m.group(1).lower() and "test" in m.group(4).lower()
    r = field_run(m.group(1), int(m.group(2)), int(m.group(3)))
    if r is None: continue
    if r: fields += 1
    else: logic += 1
res.update({"rows_read": rows, "rows_field_lists": fields, "rows_logic": logic, "rows_both_sides_test": tests})
if rows and "pairs" in res:
    res["pairs_logic_estimate"] = round(res["pairs"] * logic / max(fields + logic, 1))
res["notes"] = [l for l in text if l.startswith(("left out:", "incomplete:"))]
print(json.dumps(res), flush=True)
EOF
fi

# The API benchmarks: GET /v1/status over the local socket (server_bench)
# and the everyday commands as whole processes (data_cmd_bench). Each prints
# its own floor beside its figure; the medians are over RUNS runs.
if has bench; then
  configure
  if ! has build; then
    export CCACHE_BASEDIR=$src CCACHE_NOHASHDIR=1
    say "building the benchmarks"
    for t in server_bench data_cmd_bench; do
      ninja -C "$tree" -j "$JOBS" "$t" >>"$out/build-bench.log" 2>&1 || say "$t did not build, see $out/build-bench.log"
    done
  fi
  server=$(find "$tree" -type f -executable -name server_bench | head -1)
  data=$(find "$tree" -type f -executable -name data_cmd_bench | head -1)
  : >"$out/bench-runs.jsonl"
  for i in $(seq 1 "$RUNS"); do
    for b in "$server" "$data"; do
      if [[ -z $b ]]; then
        ((i == 1)) && echo '{"figure":"bench","missing":"server_bench or data_cmd_bench was not built"}'
        continue
      fi
      say "run $i of $(basename "$b")"
      l=$(load)
      "$b" >"$out/bench-$(basename "$b")-$i.txt" 2>&1 || say "$(basename "$b") run $i failed"
      grep '^{' "$out/bench-$(basename "$b")-$i.txt" |
        jq -c --arg b "$(basename "$b")" --argjson i "$i" --arg l "$l" \
          '{figure:"bench", program:$b, run:$i, load:$l} + .' | tee -a "$out/bench-runs.jsonl"
    done
  done
  jq -sc '
    def median: sort | if length == 0 then null elif length % 2 == 1 then .[length/2|floor]
                       else (.[length/2-1] + .[length/2]) / 2 end;
    group_by(.program + "/" + (.bench // .name)) | map(
      . as $g | {figure:"bench_median", program:$g[0].program, name:($g[0].bench // $g[0].name), runs:length,
        loads:[$g[].load]} +
      ([$g[0] | keys[] | select(. as $k | ["figure","program","run","load","bench","name"] | index($k) | not)]
       | map(. as $k | {($k): ([$g[][$k] | select(type == "number")] | median)}) | add // {})
    ) | .[]' "$out/bench-runs.jsonl"
fi
say "done"
