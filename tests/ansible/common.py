"""What the Ansible tests share: the collection, where Ansible is, and skipping.

A test that cannot run here (no ansible-core) prints why and ends with status 77, which
CTest reports as skipped.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
COLLECTION = os.path.join(SOURCE, "contrib", "ansible")
MODULE = os.path.join(COLLECTION, "plugins", "modules", "niblo_patch.py")
FQCN = "niblo.core.niblo_patch"


def skip(reason):
    print("skipped: " + reason)
    sys.exit(SKIPPED)


def ansible_tool(name):
    """The path of an Ansible command, or a skip when ansible-core is not installed."""
    path = shutil.which(name)
    if path is None:
        skip(f"{name} is not installed (the Debian package ansible-core, in the test set "
             "of scripts/install-deps.sh)")
    return path


def ansible_python():
    """The Python that Ansible runs with (the one its modules import ansible from): the
    interpreter named by ansible-playbook's first line, which need not be the python3
    first on the PATH."""
    with open(ansible_tool("ansible-playbook"), encoding="utf-8") as f:
        first = f.readline()
    words = first[2:].split() if first.startswith("#!") else []
    if words and os.path.basename(words[0]) == "env" and len(words) > 1:
        return shutil.which(words[1]) or words[1]
    return words[0] if words else sys.executable


def under_ansible_python():
    """Runs this script again under Ansible's Python where the one it runs under cannot
    import Ansible (CTest starts it with the Python CMake found)."""
    try:
        import ansible  # noqa: F401  pylint: disable=unused-import,import-outside-toplevel
        import yaml  # noqa: F401  pylint: disable=unused-import,import-outside-toplevel
    except ImportError:
        python = ansible_python()
        if os.path.realpath(python) == os.path.realpath(sys.executable):
            skip(f"{python} cannot import ansible and yaml")
        os.execv(python, [python] + sys.argv)


def scratch_dir():
    """A directory of the test's own under TMPDIR, so that two runs never meet."""
    return tempfile.mkdtemp(prefix="niblo-ansible-", dir=os.environ.get("TMPDIR"))


def collections_path(scratch, copy=False):
    """A collections path under which the tree's collection is niblo.core, as Ansible
    finds installed collections (ansible_collections/NAMESPACE/NAME): a link to the tree,
    or with `copy` a copy of it, for a user who may not read the tree."""
    root = os.path.join(scratch, "collections")
    os.makedirs(os.path.join(root, "ansible_collections", "niblo"))
    core = os.path.join(root, "ansible_collections", "niblo", "core")
    if copy:
        shutil.copytree(COLLECTION, core, ignore=shutil.ignore_patterns("__pycache__"))
    else:
        os.symlink(COLLECTION, core)
    return root


def ansible_env(scratch, copy=False):
    """The environment for Ansible's commands: the collection found (copied with `copy`),
    nothing read from the user's configuration or home, no colours, a UTF-8 locale
    (Ansible refuses any other) and the interpreter given, so that no discovery warning
    is printed."""
    config = os.path.join(scratch, "ansible.cfg")
    with open(config, "w", encoding="utf-8") as f:
        f.write("[defaults]\n")
    env = dict(os.environ)
    env.update(
        ANSIBLE_CONFIG=config,
        ANSIBLE_COLLECTIONS_PATH=collections_path(scratch, copy),
        ANSIBLE_HOME=os.path.join(scratch, "ansible-home"),
        ANSIBLE_LOCAL_TEMP=os.path.join(scratch, "ansible-local"),
        ANSIBLE_REMOTE_TEMP=os.path.join(scratch, "ansible-remote"),
        ANSIBLE_NOCOLOR="1",
        ANSIBLE_RETRY_FILES_ENABLED="0",
        ANSIBLE_PYTHON_INTERPRETER=ansible_python(),
        LC_ALL="C.UTF-8",
    )
    return env


def json_niblo(niblo, scratch):
    """None where NIBLO reports in JSON lines, else why not."""
    if not os.access(niblo, os.X_OK):
        return f"{niblo} is not built"
    run = subprocess.run([niblo, "--json", "-s" + os.path.join(scratch, "none"), "find:x",
                          "-m:text"], capture_output=True, timeout=60)
    try:
        first = json.loads(run.stdout.decode().splitlines()[0])
        if first.get("type") == "begin":
            return None
    except (ValueError, IndexError, AttributeError):
        pass
    return (f"{niblo} gives no report for --json (it printed {run.stdout[:120]!r}); the module "
            "reads its report in JSON lines")
