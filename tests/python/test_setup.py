"""The set-up's package step: run without root and without sudo, it names what is missing and the
command that installs it, and fails, instead of trying to install."""
import os
import shutil
import subprocess
import tempfile

from conftest import ROOT

SCRIPT = os.path.join(ROOT, "tools", "apt-install.sh")


def run_unprivileged(*packages):
    # A PATH with the tools the script uses and no sudo, in a directory anyone may read, with a copy
    # of the script (the checkout may be closed to others); as root, the script runs as nobody.
    with tempfile.TemporaryDirectory() as bin_dir:
        os.chmod(bin_dir, 0o755)
        for tool in ("dpkg-query", "grep", "id"):
            os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
        script = shutil.copy(SCRIPT, bin_dir)
        os.chmod(script, 0o755)
        prefix = [shutil.which("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
        return subprocess.run(prefix + ["/bin/bash", script, *packages], capture_output=True, text=True, timeout=60,
                              env={"PATH": bin_dir}, cwd="/")


def test_missing_packages_without_root_name_the_command_to_ask_for():
    result = run_unprivileged("bash", "varnu-no-such-package")
    assert result.returncode == 1
    assert "ask an administrator" in result.stderr
    assert "apt-get install --no-install-recommends varnu-no-such-package\n" in result.stderr
    assert "installing" not in result.stdout + result.stderr


def test_nothing_missing_needs_no_root():
    result = run_unprivileged("bash")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
