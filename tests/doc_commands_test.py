"""The runner of the documentation's shell blocks (tools/doc_commands.py)."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

RUNNER = Path(__file__).resolve().parent.parent / "tools" / "doc_commands.py"
FENCE = "`" * 3


def page(*parts):
    """Markdown from parts; a part is prose or (language, body[, skip])."""
    lines = []
    for part in parts:
        if isinstance(part, str):
            lines += [part, ""]
            continue
        language, body, *skip = part
        if skip and skip[0]:
            lines.append("<!-- doc-test: skip -->")
        lines += [FENCE + language, *textwrap.dedent(body).strip("\n").split("\n"), FENCE, ""]
    return "\n".join(lines)


def run(tmp_path, markdown, *arguments, build=None, path=None):
    doc = tmp_path / "guide.md"
    doc.write_text(markdown)
    if build is None:
        build = tmp_path / "build"
        build.mkdir(exist_ok=True)
    scratch = tmp_path / "scratch"  # the runner's temporary folders
    scratch.mkdir(exist_ok=True)
    result = subprocess.run([sys.executable, str(RUNNER), "--build-dir", str(build), *arguments, "guide.md"],
                            cwd=tmp_path, capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, TMPDIR=str(scratch), PATH=path or os.environ["PATH"]))
    return result.returncode, result.stdout + result.stderr


def test_blocks_run_in_order_in_one_scratch_folder_with_the_build_and_source_named(tmp_path):
    build = tmp_path / "build"
    build.mkdir()
    tool = build / "made_by_build"
    tool.write_text("#!/bin/sh\necho from the build\n")
    tool.chmod(0o755)
    status, output = run(tmp_path, page(
        "Prose.",
        ("sh", "echo first > note.txt"),
        ("text", "expected output, never run: exit 1"),
        ("python", "raise SystemExit(1)"),
        ("bash", """
            test "$(cat note.txt)" = first
            test "$(made_by_build)" = "from the build"
            test "$BUILD_DIR" = "%s"
            test -f "$SOURCE_DIR/tools/doc_commands.py"
            test "$PWD" != "$SOURCE_DIR"
            case "$HOME" in "$SOURCE_DIR"*) exit 1;; esac
            """ % build.resolve())), build=build)
    assert status == 0, output
    assert output.count("ok      guide.md:") == 2, output
    assert "guide.md:3 " in output and "guide.md:15 " in output, output


@pytest.mark.parametrize("body, reason", [
    ("true\nfalse\necho never", "exit status 1"),
    ("exit 3", "exit status 3"),
    ("false | true", "exit status 1"),               # a pipe fails when any part of it fails
    ("missing_program_xyz --flag", "exit status 127"),
])
def test_a_failing_block_fails_the_run_with_its_line_text_and_output(tmp_path, body, reason):
    status, output = run(tmp_path, page(
        ("sh", "echo ran the first"),
        ("sh", "echo shown in the output\n" + body),
        ("sh", "touch later_block_ran")))
    assert status == 1, output
    assert f"FAILED  guide.md:5: {reason}" in output, output
    assert "shown in the output" in output and body.split("\n")[0] in output, output
    assert "the 1 later block(s) of guide.md were not run" in output, output
    assert not list(tmp_path.rglob("later_block_ran"))


def test_a_marked_block_is_skipped_and_named(tmp_path):
    status, output = run(tmp_path, page(("sh", "exit 1", True), ("bash", "echo fine")))
    assert status == 0, output
    assert "skipped guide.md:2 (marked skip)" in output, output


def test_the_first_block_alone_is_skipped_on_request(tmp_path):
    markdown = page(("sh", "exit 1"), ("sh", "echo second > made"), ("sh", "test -f made"))
    status, output = run(tmp_path, markdown, "--skip-first-block", "guide.md")
    assert status == 0, output
    assert "skipped guide.md:1 (the page's first block" in output and output.count("ok      guide.md:") == 2, output
    status, output = run(tmp_path, markdown)
    assert status == 1 and "FAILED  guide.md:1: exit status 1" in output, output


@pytest.mark.parametrize("markdown, message", [
    ("<!-- doc-test: skip -->\n\n" + FENCE + "sh\nexit 1\n" + FENCE + "\n", "must stand directly above"),
    ("<!-- doc-test: skip -->\n" + FENCE + "text\nout\n" + FENCE + "\n", "which is never run"),
    ("text\n<!-- doc-test: skip -->", "is not followed by a block"),
    (FENCE + "sh\necho open\n", "guide.md:1: the block opened here is not closed"),
])
def test_a_misplaced_marker_or_an_open_block_is_refused_before_anything_runs(tmp_path, markdown, message):
    status, output = run(tmp_path, markdown)
    assert status == 2, output
    assert message in output, output


def test_relative_links_must_lead_to_a_file_and_a_heading(tmp_path):
    (tmp_path / "other.md").write_text("# Other page\n\n## A section, with words\n\n```sh\n# not a heading\n```\n")
    (tmp_path / "figure.png").write_bytes(b"")
    good = page("# Guide", "[other](other.md), [its section](other.md#a-section-with-words), "
                "[here](#guide), ![figure](figure.png), [web](https://example.org/missing.md)",
                "`[in code](absent.md)`", ("text", "[in a block](absent.md)"))
    status, output = run(tmp_path, good)
    assert status == 0, output
    status, output = run(tmp_path, page("# Guide", "[gone](absent.md) and [no such](other.md#not-a-heading)",
                                        "[nor](#nowhere)"))
    assert status == 1, output
    assert "FAILED  guide.md:3: the link absent.md leads to no file" in output, output
    assert "FAILED  guide.md:3: the link other.md#not-a-heading: other.md has no heading for #not-a-heading" in output
    assert "FAILED  guide.md:5: the link #nowhere: guide.md has no heading for #nowhere" in output, output


@pytest.mark.parametrize("unshare_works", [True, False])
def test_a_namespace_block_runs_only_where_a_namespace_can_be_made(tmp_path, unshare_works):
    tools = tmp_path / "tools"
    tools.mkdir()
    # A stand-in for unshare: runs the command after its option, or fails as in a locked-down container.
    (tools / "unshare").write_text('#!/bin/sh\nshift\nexec "$@"\n' if unshare_works else
                                   "#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' >&2\nexit 1\n")
    (tools / "unshare").chmod(0o755)
    (tools / "ip").write_text("#!/bin/sh\nexit 0\n")
    (tools / "ip").chmod(0o755)
    status, output = run(tmp_path, page(("sh", "unshare -rn sh -c 'touch in_namespace'"), ("sh", "echo after")),
                         path=f"{tools}{os.pathsep}{os.environ['PATH']}")
    assert status == 0, output
    if unshare_works:
        assert output.count("ok      guide.md:") == 2, output
    else:
        assert ("skipped guide.md:1 ('unshare -rn' cannot make a private network namespace here: "
                "unshare: unshare failed: Operation not permitted)") in output, output
        assert "ok      guide.md:5" in output, output


def test_a_block_past_its_time_limit_is_ended_with_what_it_started(tmp_path):
    status, output = run(tmp_path, page(("sh", "sleep 30 &\necho started\nsleep 30")), "--timeout", "1")
    assert status == 1, output
    assert "ran out of its time limit of 1 s" in output and "started" in output, output


def test_a_missing_build_folder_is_refused(tmp_path):
    status, output = run(tmp_path, page(("sh", "true")), build=tmp_path / "absent")
    assert status == 2 and "not a folder" in output, output


def test_the_scratch_folder_is_removed_after_a_green_run_and_kept_after_a_failure(tmp_path):
    status, output = run(tmp_path, page(("sh", "touch made_here")))
    assert status == 0, output
    assert list((tmp_path / "scratch").iterdir()) == [], output
    status, output = run(tmp_path, page(("sh", "touch made_here; false")))
    kept = Path(output.split("scratch folder kept: ")[1].split("\n")[0])
    assert kept.parent == tmp_path / "scratch" and (kept / "work" / "made_here").exists(), output
