"""The install tree and the Debian package as users meet them: the package's
contents and dependencies, the manual pages, and the loader for a user who
cannot write into the install tree."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from conftest import SOURCE_DIR

PROGRAMS = {"echo_imager": "i:v:ht:m:g:o:bale", "tandem_recorder": "g:p:ho:c:l",
            "array_simulator": "ho:f:w:s:l:n:r:m:p:H:c:d:g:P:I:b:R:k:G:Sx:LT:F:D:M:A:"}
# The long options every page names, and the options its synopsis must show.
LONG_OPTIONS = {"echo_imager": ("version", "help", "live"), "tandem_recorder": ("version", "help", "bg"),
                "array_simulator": ("version", "help")}
SYNOPSIS_OPTIONS = {"echo_imager": "givotmbale", "tandem_recorder": "copgl", "array_simulator": ""}


@pytest.fixture(scope="module")
def deb(build_dir, tmp_path_factory):
    for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps", "file"):
        if shutil.which(tool) is None:
            # tools/install_dependencies.sh installs them: missing is a failure, not a skip.
            pytest.fail(f"{tool} is not installed (Debian: cmake, dpkg-dev, file)")
    folder = tmp_path_factory.mktemp("deb")
    subprocess.run(["cpack", "-G", "DEB", "-B", str(folder)], cwd=build_dir, check=True,
                   stdout=subprocess.DEVNULL)
    (package,) = folder.glob("*.deb")
    return package


def test_debian_package_holds_everything_and_declares_its_libraries(deb):
    files = set(re.findall(r" \./(\S+)$", subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True,
                                                       text=True, check=True).stdout, re.MULTILINE))
    expected = {f"usr/bin/{program}" for program in PROGRAMS} | {
        f"usr/share/man/man1/{program}.1" for program in PROGRAMS} | {
        "usr/share/doc/ultrasonic-hand-imaging/README.md",
        "usr/lib/python3/dist-packages/echo_dataset/__init__.py",
        "usr/share/ultrasonic_hand_imaging/workflow/Snakefile",
        "usr/share/ultrasonic_hand_imaging/workflow/profiles/slurm/config.yaml",
        "usr/share/ultrasonic_hand_imaging/config/grid_default.txt",
        "usr/share/ultrasonic_hand_imaging/python/pyproject.toml"}
    assert expected <= files, sorted(expected - files)
    depends = subprocess.run(["dpkg-deb", "-f", str(deb), "Depends"], capture_output=True, text=True,
                             check=True).stdout
    for package in ("python3", "python3-numpy", "python3-matplotlib", "libc6", "libstdc++6", "libopencv-core",
                    "libopencv-viz", "libx11-6"):
        assert re.search(rf"(^|, ){re.escape(package)}", depends), depends
    if shutil.which("apt-get"):
        # Every dependency resolves from this system's Debian archive.
        simulated = subprocess.run(["apt-get", "install", "-s", "-q", str(deb)], capture_output=True, text=True)
        assert simulated.returncode == 0, simulated.stdout + simulated.stderr
        assert "Inst ultrasonic-hand-imaging" in simulated.stdout


@pytest.mark.parametrize("program", sorted(PROGRAMS))
def test_manual_page_renders_cleanly_and_names_every_option(program):
    page = SOURCE_DIR / "man" / f"{program}.1"
    if shutil.which("groff") is None:
        pytest.fail("groff is not installed (Debian: groff-base, which tools/install_dependencies.sh installs)")
    result = subprocess.run(["groff", "-man", "-Tutf8", "-ww", str(page)], capture_output=True, text=True,
                            env=dict(os.environ, LC_ALL="C.UTF-8"))
    assert result.returncode == 0 and result.stderr == "", result.stderr
    text = re.sub(r".\x08", "", result.stdout)
    for option in PROGRAMS[program].replace(":", ""):
        assert re.search(rf"[-\u2010\u2212]{option}\b", text), f"-{option} is not in {page.name}"
    for option in LONG_OPTIONS[program]:
        assert re.search(rf"[-\u2010\u2212]{{2}}{option}\b", text), f"--{option} is not in {page.name}"
    synopsis = text.split("SYNOPSIS", 1)[1].split("DESCRIPTION", 1)[0]
    for option in SYNOPSIS_OPTIONS[program]:
        assert re.search(rf"[-\u2010\u2212]{option}\b", synopsis), f"-{option} is not in the synopsis of {page.name}"


@pytest.fixture(scope="module")
def shared_prefix(build_dir):
    """The build installed into a prefix that every user can read, as an
    administrator installs it on a cluster."""
    prefix = Path(tempfile.mkdtemp(prefix="uhi_prefix_"))
    try:
        prefix.chmod(0o755)
        subprocess.run(["cmake", "--install", str(build_dir), "--prefix", str(prefix)], check=True,
                       stdout=subprocess.DEVNULL)
        yield prefix
    finally:
        shutil.rmtree(prefix)


def as_nobody(command, **kwargs):
    return subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *command],
                          capture_output=True, text=True, **kwargs)


def test_a_user_imports_and_installs_the_loader_from_the_install_tree(shared_prefix):
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv to run as the user nobody")
    before = sorted(path for path in shared_prefix.rglob("*"))
    home = Path(tempfile.mkdtemp(prefix="uhi_user_"))
    try:
        home.chmod(0o777)
        env = dict(os.environ, HOME=str(home), PYTHONDONTWRITEBYTECODE="1", PIP_NO_CACHE_DIR="1")
        imported = as_nobody(["/usr/bin/python3", "-c", "import echo_dataset; print(echo_dataset.__file__)"],
                             env=dict(env, PYTHONPATH=str(shared_prefix / "lib" / "python3" / "dist-packages")),
                             cwd=home)
        assert imported.returncode == 0, imported.stderr
        assert imported.stdout.startswith(str(shared_prefix / "lib" / "python3" / "dist-packages"))

        venv = home / "venv"
        made = as_nobody(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], env=env, cwd=home)
        assert made.returncode == 0, made.stderr
        source = shared_prefix / "share" / "ultrasonic_hand_imaging" / "python"
        installed = as_nobody([str(venv / "bin" / "pip"), "install", "--quiet", "--no-index",
                               "--no-build-isolation", str(source)], env=env, cwd=home)
        assert installed.returncode == 0, installed.stdout + installed.stderr
        check = as_nobody([str(venv / "bin" / "python"), "-c",
                           "import echo_dataset, sys; print(echo_dataset.__file__.startswith(sys.prefix))"],
                          env=env, cwd=home)
        assert check.stdout.strip() == "True", check.stderr
    finally:
        shutil.rmtree(home)
    assert sorted(path for path in shared_prefix.rglob("*")) == before
