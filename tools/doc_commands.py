#!/usr/bin/python3
"""Runs every ```sh and ```bash block of Markdown files, in order per file.

Each file's blocks run one after the other in a scratch folder of their own (the
files a block writes are there for the next), each with `bash -e -o pipefail`, the
build's programs first on PATH, the source tree in $SOURCE_DIR and the build in
$BUILD_DIR. A block directly below the line `<!-- doc-test: skip -->` is skipped,
and with --skip-first-block FILE that file's first shell block (the README's,
which installs, builds and runs this very suite).
A block that fails or runs out of time is printed with its output and file:line, and
the file's later blocks are not run. A relative link to a file that does not exist, or
to a heading a Markdown file does not have, fails the file too. A block that makes a
private network namespace (`unshare -rn` or `unshare -n`, for multicast off the real
interfaces) is skipped, with the reason, where this machine cannot make one. Exit status 0 when every block ran green, 1
otherwise, 2 for bad arguments or a file that cannot be read.

    doc_commands.py --build-dir build [--timeout 120] [--keep] [--skip-first-block FILE.md] FILE.md...
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

SKIP_MARKER = "<!-- doc-test: skip -->"
FENCE = re.compile(r"^(`{3,}|~{3,})\s*([^\s`]*)")
SHELLS = {"sh", "bash"}


@dataclass
class Block:
    line: int  # of the opening fence, counted from 1
    language: str
    text: str
    skip: bool


class MarkdownError(Exception):
    pass


def shell_blocks(path, text):
    """The file's fenced blocks in order, with the shell ones marked for running."""
    lines = text.split("\n")
    blocks = []
    pending_skip = None  # line of a skip marker waiting for its fence
    index = 0
    while index < len(lines):
        line = lines[index]
        if line.strip() == SKIP_MARKER:
            pending_skip = index + 1
            index += 1
            continue
        opening = FENCE.match(line)
        if not opening:
            if pending_skip is not None:
                raise MarkdownError(f"{path}:{pending_skip}: '{SKIP_MARKER}' must stand directly above "
                                    "the fence of a sh or bash block")
            index += 1
            continue
        fence, language = opening.group(1), opening.group(2).lower()
        body = []
        opened = index + 1
        index += 1
        while index < len(lines) and not (lines[index].startswith(fence[0] * len(fence))
                                          and lines[index].strip(fence[0] + " \t") == ""):
            body.append(lines[index])
            index += 1
        if index == len(lines):
            raise MarkdownError(f"{path}:{opened}: the block opened here is not closed")
        skip = pending_skip is not None
        if skip and language not in SHELLS:
            raise MarkdownError(f"{path}:{pending_skip}: '{SKIP_MARKER}' stands above a {language or 'plain'} "
                                "block, which is never run")
        pending_skip = None
        blocks.append(Block(opened, language, "\n".join(body) + "\n", skip))
        index += 1
    if pending_skip is not None:
        raise MarkdownError(f"{path}:{pending_skip}: '{SKIP_MARKER}' is not followed by a block")
    return [block for block in blocks if block.language in SHELLS]


LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
INLINE_CODE = re.compile(r"`[^`]*`")


def prose_lines(text):
    """(line number, line) of the lines outside fenced blocks."""
    fence = None
    for number, line in enumerate(text.split("\n"), 1):
        opening = FENCE.match(line)
        if fence is None and opening:
            fence = opening.group(1)
        elif fence is not None and line.startswith(fence) and line.strip(fence[0] + " \t") == "":
            fence = None
        elif fence is None:
            yield number, line


def heading_anchors(text):
    """The anchors of a page's headings, as GitHub and GitLab make them."""
    anchors = set()
    for _, line in prose_lines(text):
        heading = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if heading:
            anchors.add(re.sub(r"[^\w\- ]", "", heading.group(1).lower()).replace(" ", "-"))
    return anchors


def broken_links(path, text):
    """What is wrong with the page's relative links, one line each."""
    problems = []
    for number, line in prose_lines(text):
        for target in LINK.findall(INLINE_CODE.sub("", line)):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # https:, mailto:
            file_part, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            if not os.path.exists(linked):
                problems.append(f"{path}:{number}: the link {target} leads to no file")
            elif anchor and linked.endswith(".md"):
                with open(linked, encoding="utf-8", errors="replace") as file:
                    if anchor not in heading_anchors(file.read()):
                        problems.append(f"{path}:{number}: the link {target}: {linked} has no heading for #{anchor}")
    return problems


NAMESPACE_COMMAND = re.compile(r"\bunshare\s+(-rn|-nr|-n)\b")
_namespace_probes = {}


def namespace_missing(block):
    """Why the private network namespace the block makes cannot be made here, or None."""
    for option in sorted(set(NAMESPACE_COMMAND.findall(block.text))):
        if option not in _namespace_probes:
            try:
                probe = subprocess.run(["unshare", option, "sh", "-c", "ip link set lo up"], capture_output=True,
                                       text=True, timeout=30, check=False)
                reason = None if probe.returncode == 0 else (probe.stderr.strip() or f"exit status {probe.returncode}")
            except (OSError, subprocess.TimeoutExpired) as error:
                reason = str(error)
            _namespace_probes[option] = reason
        if _namespace_probes[option] is not None:
            return f"'unshare {option}' cannot make a private network namespace here: {_namespace_probes[option]}"
    return None


def run_block(block, work, script, environment, timeout):
    """Runs one block; returns (status or None on time-out, output, seconds)."""
    with open(script, "w") as file:
        file.write(block.text)
    started = time.monotonic()
    process = subprocess.Popen(["bash", "-e", "-o", "pipefail", script], cwd=work, env=environment,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    try:
        output, _ = process.communicate(timeout=timeout)
        status = process.returncode
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        status = None
    finally:
        # Whatever a block left running in the background goes with it.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return status, output.decode(errors="replace"), time.monotonic() - started


def run_file(path, blocks, build_dir, source_dir, timeout, keep, skip_first=False):
    scratch = tempfile.mkdtemp(prefix="doc-commands-")
    work = os.path.join(scratch, "work")
    home = os.path.join(scratch, "home")
    os.makedirs(work)
    os.makedirs(home)
    environment = dict(os.environ)
    environment.update({
        "PATH": build_dir + os.pathsep + environment.get("PATH", "/usr/bin:/bin"),
        "SOURCE_DIR": source_dir,
        "BUILD_DIR": build_dir,
        "HOME": home,  # nothing a block writes under ~ outlives the run
        "HAND_TRACKING_SOCKET": os.path.join(scratch, "hand_tracking.sock"),
        "PYTHONDONTWRITEBYTECODE": "1",  # no __pycache__ in the source tree
    })
    ok = True
    try:
        for number, block in enumerate(blocks, 1):
            where = f"{path}:{block.line}"
            if block.skip:
                print(f"skipped {where} (marked skip)")
                continue
            if skip_first and number == 1:
                print(f"skipped {where} (the page's first block, skipped by --skip-first-block)")
                continue
            missing = namespace_missing(block)
            if missing:
                print(f"skipped {where} ({missing})")
                continue
            status, output, seconds = run_block(block, work, os.path.join(scratch, f"block{number}.sh"),
                                                environment, timeout)
            if status == 0:
                print(f"ok      {where} ({seconds:.1f} s)")
                continue
            reason = f"ran out of its time limit of {timeout:g} s" if status is None else f"exit status {status}"
            print(f"FAILED  {where}: {reason} after {seconds:.1f} s, in {work}")
            print("---- block " + "-" * 60)
            print(block.text, end="")
            print("---- output " + "-" * 59)
            print(output, end="" if output.endswith("\n") or not output else "\n")
            print("-" * 72)
            later = len(blocks) - number
            if later:
                print(f"the {later} later block(s) of {path} were not run")
            ok = False
            break
    finally:
        if keep or not ok:
            print(f"scratch folder kept: {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    return ok


def main(argv):
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # a reader that goes away (| head) ends the run quietly
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("files", nargs="+", help="Markdown files")
    parser.add_argument("--build-dir", required=True, help="build folder whose programs go first on PATH")
    parser.add_argument("--source-dir", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="source tree, $SOURCE_DIR (default: the one holding this script)")
    parser.add_argument("--timeout", type=float, default=120, help="time limit per block in seconds (120)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folders")
    parser.add_argument("--skip-first-block", action="append", default=[], metavar="FILE",
                        help="skip the first shell block of FILE (the README's two commands); repeatable")
    arguments = parser.parse_args(argv)
    if not os.path.isdir(arguments.build_dir):
        print(f"doc_commands: {arguments.build_dir}: not a folder", file=sys.stderr)
        return 2
    build_dir = os.path.realpath(arguments.build_dir)
    source_dir = os.path.realpath(arguments.source_dir)
    parsed = []
    ok = True
    for path in arguments.files:
        try:
            with open(path, encoding="utf-8") as file:
                text = file.read()
            parsed.append((path, shell_blocks(path, text)))
        except (OSError, UnicodeDecodeError, MarkdownError) as error:
            print(f"doc_commands: {error}", file=sys.stderr)
            return 2
        for problem in broken_links(path, text):
            print(f"FAILED  {problem}")
            ok = False
    for path, blocks in parsed:
        skip_first = any(os.path.realpath(path) == os.path.realpath(name) for name in arguments.skip_first_block)
        ok = run_file(path, blocks, build_dir, source_dir, arguments.timeout, arguments.keep, skip_first) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
