#!/usr/bin/env python3
"""What a user installs: the installation tree (cmake --install) and the Debian package
(cpack), each unpacked into a scratch folder, with the program run from there.

    package_test.py tree --cmake CMAKE --build BUILD_DIR --source SOURCE_DIR
    package_test.py deb --cpack CPACK --build BUILD_DIR --source SOURCE_DIR
    package_test.py zip --cpack CPACK --build BUILD_DIR --source SOURCE_DIR --wine WINE
"""
import argparse
import glob
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

SKIP = 77  # CTest reads it as a skipped test

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def run(command, **kw):
    return subprocess.run(command, capture_output=True, timeout=600, **kw)


def read(path, opener=open):
    with opener(path, "rb") as f:
        return f.read()


def check_program(program, work, wine=None):
    """The installed program answers --version and finds a value in a small file."""
    runner = [wine] if wine else []
    r = run(runner + [program, "--version"])
    if wine:
        r.stdout = r.stdout.replace(b"\r\n", b"\n")
    check(r.returncode == 0 and r.stdout == b"NIBLO v1.99 b\n",
          f"{program} --version: status {r.returncode}, output {r.stdout!r}")
    sample = os.path.join(work, "sample.txt")
    with open(sample, "wb") as f:
        f.write(b"xxABxab\n")
    r = run(runner + [program, "-s" + sample, "-m:text", "find:ab"])
    check(r.returncode == 0 and r.stdout == b"000002\n000005\n",
          f"{program} find:ab: status {r.returncode}, output {r.stdout!r}")


def check_tree(root, prefix, source, build, man_gzipped):
    """The program, the manual page and the completion where they belong under prefix."""
    top = os.path.join(root, prefix.lstrip("/"))
    program = os.path.join(top, "bin", "niblo")
    check(os.access(program, os.X_OK), f"{program} is missing or not executable")
    # The page as the build made it from man/niblo.1.in, with the version put in.
    page = read(os.path.join(build, "man", "niblo.1"))
    man = os.path.join(top, "share", "man", "man1", "niblo.1")
    if man_gzipped:
        man += ".gz"
        check(os.path.isfile(man), f"{man} is missing")
        if os.path.isfile(man):
            raw = read(man)
            # gzip -n: no file name (flag 0x08) and no time stamp in the header.
            check(raw[3] & 0x08 == 0 and raw[4:8] == b"\0\0\0\0",
                  f"{man} carries a name or a time stamp")
            check(gzip.decompress(raw) == page, f"{man} is not the manual page")
    else:
        check(os.path.isfile(man) and read(man) == page, f"{man} is not the manual page")
    schema = os.path.join(top, "share", "doc", "niblo", "report.schema.json")
    check(os.path.isfile(schema) and read(schema) == read(os.path.join(source, "src", "report",
                                                                       "report.schema.json")),
          f"{schema} is missing or not the schema of the reports")
    completion = os.path.join(top, "share", "bash-completion", "completions", "niblo")
    check(os.path.isfile(completion)
          and read(completion) == read(os.path.join(source, "completion", "niblo")),
          f"{completion} is missing or not the completion")
    return program


def test_tree(args, work):
    prefix = os.path.join(work, "prefix")
    r = run([args.cmake, "--install", args.build, "--prefix", prefix])
    if r.returncode != 0:
        failures.append(f"cmake --install failed:\n{r.stdout.decode()}{r.stderr.decode()}")
        return 0
    check_program(check_tree("/", prefix, args.source, args.build, man_gzipped=False), work)
    return 0


def test_deb(args, work):
    if shutil.which("dpkg-deb") is None or not args.cpack or not os.path.exists(args.cpack):
        print("SKIP: dpkg-deb (package dpkg) or cpack (package cmake) is not installed")
        return SKIP
    config = os.path.join(args.build, "CPackConfig.cmake")
    r = run([args.cpack, "-G", "DEB", "--config", config, "-B", os.path.join(work, "pkg")])
    debs = glob.glob(os.path.join(work, "pkg", "*.deb"))
    if r.returncode != 0 or len(debs) != 1:
        failures.append(f"cpack -G DEB made {debs}:\n{r.stdout.decode()}{r.stderr.decode()}")
        return 0
    deb = debs[0]

    fields = {}
    for name in ["Package", "Version", "Architecture", "Maintainer", "Section", "Priority",
                 "Depends", "Recommends", "Description"]:
        fields[name] = run(["dpkg-deb", "-f", deb, name]).stdout.decode().strip()
    check(fields["Package"] == "niblo", f"Package: {fields['Package']!r}")
    check(fields["Section"] == "utils", f"Section: {fields['Section']!r}")
    check(fields["Priority"] == "optional", f"Priority: {fields['Priority']!r}")
    check("<" in fields["Maintainer"] and fields["Maintainer"].endswith(">"),
          f"Maintainer: {fields['Maintainer']!r}")
    check("libc6" in fields["Depends"], f"Depends: {fields['Depends']!r}")
    # The completion it installs works only where bash-completion loads it.
    check(fields["Recommends"] == "bash-completion", f"Recommends: {fields['Recommends']!r}")
    check(fields["Description"].count("\n") >= 2, "Description has no long text")
    check(os.path.basename(deb) == f"niblo_{fields['Version']}_{fields['Architecture']}.deb",
          f"package file name {os.path.basename(deb)}")

    root = os.path.join(work, "root")
    r = run(["dpkg-deb", "-x", deb, root])
    check(r.returncode == 0, f"dpkg-deb -x: {r.stderr.decode()}")
    program = check_tree(root, "/usr", args.source, args.build, man_gzipped=True)
    check(os.path.isfile(os.path.join(root, "usr/share/doc/niblo/changelog.gz")),
          "no changelog in /usr/share/doc/niblo")
    check_program(program, work)
    return 0


def test_zip(args, work):
    """The Windows package: niblo.exe, the README and the reports' schema in one folder, the
    program running under wine."""
    if not args.cpack or not os.path.exists(args.cpack):
        print("SKIP: cpack (package cmake) is not installed")
        return SKIP
    config = os.path.join(args.build, "CPackConfig.cmake")
    r = run([args.cpack, "-G", "ZIP", "--config", config, "-B", os.path.join(work, "pkg")])
    zips = glob.glob(os.path.join(work, "pkg", "*.zip"))
    if r.returncode != 0 or len(zips) != 1:
        failures.append(f"cpack -G ZIP made {zips}:\n{r.stdout.decode()}{r.stderr.decode()}")
        return 0
    folder = os.path.basename(zips[0])[:-len(".zip")]
    with zipfile.ZipFile(zips[0]) as z:
        names = sorted(z.namelist())
        check(names == [f"{folder}/README.md", f"{folder}/niblo.exe",
                        f"{folder}/report.schema.json"], f"zip holds {names}")
        z.extractall(os.path.join(work, "unzipped"))
    readme = os.path.join(work, "unzipped", folder, "README.md")
    check(os.path.isfile(readme) and read(readme) == read(os.path.join(args.source, "README.md")),
          "the README in the zip is not the project's")
    program = os.path.join(work, "unzipped", folder, "niblo.exe")
    check(os.path.isfile(program) and read(program)[:2] == b"MZ", f"{program} is no program")
    if args.wine and os.path.isfile(program):
        check_program(program, work, wine=args.wine)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["tree", "deb", "zip"])
    ap.add_argument("--cmake")
    ap.add_argument("--cpack")
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--wine")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as work:
        status = {"tree": test_tree, "deb": test_deb, "zip": test_zip}[args.what](args, work)
    for failure in failures:
        print("FAIL " + failure)
    if failures:
        return 1
    if status == 0:
        print(f"installed {args.what}: everything in place")
    return status


if __name__ == "__main__":
    sys.exit(main())
