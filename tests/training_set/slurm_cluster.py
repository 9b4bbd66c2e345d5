"""A single-node Slurm cluster in a scratch folder: its own munge key and
socket, slurmctld and slurmd on unused ports, state and logs in the folder.
Runs without systemd or cgroups (process tracking by the process table), as
root."""

import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

NODE = "localhost"
CPUS = 4
MEMORY_MIB = 2048
START_TIMEOUT_S = 30


class ClusterUnavailable(Exception):
    """The daemons cannot start here; the text says why."""


def unused_ports(count):
    sockets = [socket.socket() for _ in range(count)]
    try:
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def log_tail(path, lines=15):
    try:
        return "\n".join(Path(path).read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return "(no log)"


class SlurmCluster:
    def __init__(self, folder, cpus=CPUS, memory_mib=MEMORY_MIB):
        self.folder = Path(folder)
        self.cpus, self.memory_mib = cpus, memory_mib
        self.processes = []
        self.conf = self.folder / "slurm.conf"
        self.env = dict(os.environ, SLURM_CONF=str(self.conf))

    def start(self):
        for program in ("munged", "slurmctld", "slurmd", "sbatch"):
            if shutil.which(program) is None and not Path("/usr/sbin", program).exists():
                raise ClusterUnavailable(f"{program} is not installed (Debian: munge, slurm-wlm)")
        if os.geteuid() != 0:
            raise ClusterUnavailable("slurmd without cgroups runs jobs as root only")
        munge_dir = self.folder / "munge"
        for sub in ("state", "spool", "log"):
            (self.folder / sub).mkdir(parents=True)
        munge_dir.mkdir(mode=0o700)
        key = munge_dir / "munge.key"
        key.write_bytes(os.urandom(1024))
        key.chmod(0o600)
        self.munge_socket = munge_dir / "socket"
        self._spawn("munged", [self._program("munged"), "--foreground", "--force",
                               f"--key-file={key}", f"--socket={self.munge_socket}",
                               f"--pid-file={munge_dir / 'munged.pid'}",
                               f"--log-file={munge_dir / 'munged.log'}",
                               f"--seed-file={munge_dir / 'munged.seed'}"],
                    munge_dir / "munged.log")
        self._wait_for(lambda: self.munge_socket.exists(), "munged", munge_dir / "munged.log")
        self._write_conf(*unused_ports(2))
        self._spawn("slurmctld", [self._program("slurmctld"), "-D", "-i"],
                    self.folder / "log" / "slurmctld.log")
        self._spawn("slurmd", [self._program("slurmd"), "-D", "-N", NODE],
                    self.folder / "log" / "slurmd.log")
        self._wait_for(self._node_idle, "the node", self.folder / "log" / "slurmd.log")

    def _program(self, name):
        return shutil.which(name) or str(Path("/usr/sbin", name))

    def _write_conf(self, controller_port, node_port):
        f = self.folder
        self.conf.write_text(f"""\
ClusterName=scratch
SlurmctldHost={NODE}(127.0.0.1)
SlurmctldPort={controller_port}
SlurmdPort={node_port}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket={self.munge_socket}
CredType=cred/munge
StateSaveLocation={f / 'state'}
SlurmdSpoolDir={f / 'spool'}
SlurmctldPidFile={f / 'slurmctld.pid'}
SlurmdPidFile={f / 'slurmd.pid'}
SlurmctldLogFile={f / 'log' / 'slurmctld.log'}
SlurmdLogFile={f / 'log' / 'slurmd.log'}
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
MpiDefault=none
ReturnToService=2
SlurmdParameters=config_overrides
MinJobAge=600
NodeName={NODE} NodeAddr=127.0.0.1 CPUs={self.cpus} RealMemory={self.memory_mib} State=UNKNOWN
PartitionName=scratch Nodes={NODE} Default=YES MaxTime=INFINITE State=UP
""")

    def _spawn(self, name, command, log):
        output = open(self.folder / f"{name}.out", "w")
        try:
            process = subprocess.Popen(command, env=self.env, stdout=output, stderr=subprocess.STDOUT)
        finally:
            output.close()
        self.processes.append((name, process, log))

    def _wait_for(self, ready, what, log):
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            for name, process, process_log in self.processes:
                if process.poll() is not None:
                    raise ClusterUnavailable(
                        f"{name} ended with status {process.returncode}:\n{log_tail(process_log)}\n"
                        f"{log_tail(self.folder / f'{name}.out')}")
            if ready():
                return
            time.sleep(0.2)
        raise ClusterUnavailable(f"{what} was not ready after {START_TIMEOUT_S} s:\n{log_tail(log)}")

    def _node_idle(self):
        result = self.run("sinfo", "-h", "-N", "-o", "%T", check=False)
        return result.returncode == 0 and result.stdout.strip() == "idle"

    def run(self, *command, check=True):
        return subprocess.run(command, env=self.env, capture_output=True, text=True, check=check)

    def job(self, job_id):
        """scontrol's fields of a job, as a dict."""
        fields = self.run("scontrol", "show", "job", "-o", str(job_id)).stdout.split()
        return dict(field.split("=", 1) for field in fields if "=" in field)

    def stop(self):
        for name, process, _ in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.processes = []
