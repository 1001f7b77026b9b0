#!/usr/bin/env python3
"""Checks that everything the configure step took from the system comes from
a Debian package that scripts/packages/ lists, that a listed package depends
on, or that every Debian 12 system has (priority required).

A machine that had a package from elsewhere passes the build and fails on a
fresh one; this check fails on any machine instead, naming the package.
Usage: check-packages.py [BUILD_DIR]   (default build/)
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PKG_CONFIG_WORDS = {"REQUIRED", "QUIET", "IMPORTED_TARGET", "GLOBAL",
                    "NO_CMAKE_PATH", "NO_CMAKE_ENVIRONMENT_PATH", ""}


def listed_packages():
    names = set()
    folder = os.path.join(ROOT, "scripts", "packages")
    for name in sorted(os.listdir(folder)):
        if name.endswith(".txt"):
            with open(os.path.join(folder, name)) as f:
                for line in f:
                    names.update(line.split("#", 1)[0].split())
    return names


def used_files(build):
    """The files the configure step recorded: CMake package files behind each
    <Name>_DIR, the .pc file of each pkg-config module asked for, and every
    program, library or file the cache names outside the two trees."""
    src, bld = ROOT + "/", os.path.realpath(build) + "/"
    files, modules = set(), set()
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"^([A-Za-z0-9_.+-]+):(PATH|FILEPATH|INTERNAL)=(.*)$", line.rstrip("\n"))
            if not m:
                continue
            name, kind, value = m.groups()
            if kind == "INTERNAL":
                if name.startswith("__pkg_config_arguments_"):
                    for word in value.split(";"):
                        if word not in PKG_CONFIG_WORDS:
                            modules.add(re.split(r"[<>=]", word)[0])
                continue
            if not value.startswith("/") or value.startswith((src, bld)):
                continue
            if kind == "PATH" and name.endswith("_DIR") and os.path.isdir(value):
                for entry in os.listdir(value):
                    if entry.endswith(("Config.cmake", "-config.cmake")):
                        files.add(os.path.join(value, entry))
            elif kind == "FILEPATH" and os.path.exists(value):
                files.add(value)
    for module in sorted(modules):
        pc = subprocess.run(["pkg-config", "--path", module], capture_output=True, text=True)
        if pc.returncode != 0:
            sys.exit(f"check-packages: pkg-config module {module} not found")
        files.add(pc.stdout.strip())
    cmake = subprocess.run(["sh", "-c", "command -v cmake"], capture_output=True, text=True)
    files.add(cmake.stdout.strip())
    return files


def variants(path):
    """dpkg knows some paths only under /usr or only without it (merged
    /usr), and alternatives links point elsewhere."""
    out = []
    for p in (path, os.path.realpath(path)):
        out += [p, p[4:] if p.startswith("/usr/") else "/usr" + p]
    return list(dict.fromkeys(out))


def owners(files):
    paths = sorted({v for f in files for v in variants(f)})
    run = subprocess.run(["dpkg-query", "-S", *paths], capture_output=True, text=True)
    owner_of = {}
    for line in run.stdout.splitlines():
        if line.startswith("diversion") or ": " not in line:
            continue
        pkgs, path = line.split(": ", 1)
        owner_of[path] = pkgs.split(",")[0].strip().split(":")[0]
    return {f: next((owner_of[v] for v in variants(f) if v in owner_of), None) for f in files}


def reachable(listed):
    """The listed packages, what they depend on as installed here, and every
    package of priority required."""
    run = subprocess.run(
        ["dpkg-query", "-W", "-f", "${Package}\t${Depends}, ${Pre-Depends}\t${Provides}\t${Priority}\t${db:Status-Status}\n"],
        capture_output=True, text=True, check=True)
    depends, providers, required = {}, {}, set()
    for line in run.stdout.splitlines():
        pkg, deps, provides, priority, status = line.split("\t")
        if status != "installed":
            continue
        depends[pkg] = [[re.split(r"[ (:]", alt.strip())[0] for alt in dep.split("|")]
                        for dep in deps.split(",") if dep.strip()]
        for prov in provides.split(","):
            if prov.strip():
                providers.setdefault(re.split(r"[ (:]", prov.strip())[0], []).append(pkg)
        if priority == "required":
            required.add(pkg)
    seen, todo = set(), list(listed)
    while todo:
        pkg = todo.pop()
        if pkg in seen:
            continue
        seen.add(pkg)
        for alternatives in depends.get(pkg, []):
            for name in alternatives:
                todo += [name] + providers.get(name, [])
    return seen | required


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        sys.exit(f"check-packages: {build} is not configured")
    listed = listed_packages()
    files = used_files(build)
    known = reachable(listed)
    by_package, unowned = {}, []
    for f, pkg in owners(files).items():
        if pkg is None:
            unowned.append(f)
        else:
            by_package.setdefault(pkg, []).append(f)
    failed = False
    for pkg, pkg_files in sorted(by_package.items()):
        if pkg not in known:
            print(f"check-packages: package {pkg} is missing from scripts/packages/ "
                  f"(it brings {', '.join(sorted(pkg_files))})", file=sys.stderr)
            failed = True
    for f in sorted(unowned):
        print(f"check-packages: {f} belongs to no Debian package", file=sys.stderr)
        failed = True
    if failed:
        sys.exit(1)
    print(f"check-packages: {len(files)} files the configure step used come from "
          f"{len(by_package)} packages that the lists bring")


if __name__ == "__main__":
    main()
