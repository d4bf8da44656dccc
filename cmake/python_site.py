"""Prints the folder, relative to the install prefix given as the argument,
where the running interpreter's module path takes a pure-Python module
installed under that prefix.

- The interpreter's own prefix (/usr for Debian's python3): Debian packages'
  folder lib/python3/dist-packages on Debian, else its own purelib.
- On Debian, <its prefix>/local (/usr/local): Debian's posix_local scheme,
  lib/python3.X/dist-packages. That scheme adds "local" to the base it is
  given, so it is asked with the interpreter's prefix, not with /usr/local.
- Any other prefix: CPython's own layout for it, lib/python3.X/site-packages
  (what an interpreter installed there reads; others need PYTHONPATH).

Standard library only.
"""

import os
import sys
import sysconfig


def purelib(scheme, base):
    return sysconfig.get_path("purelib", scheme, vars={"base": base, "platbase": base})


def siteFolder(prefix):
    prefix = os.path.normpath(prefix)
    own = os.path.normpath(sys.base_prefix)
    debian = "deb_system" in sysconfig.get_scheme_names() and "posix_local" in sysconfig.get_scheme_names()
    if prefix == own:
        return purelib("deb_system", own) if debian else sysconfig.get_path("purelib")
    if debian and prefix == os.path.join(own, "local"):
        return purelib("posix_local", own)
    return purelib("posix_prefix", prefix)


def main():
    if len(sys.argv) != 2 or not os.path.isabs(sys.argv[1]):
        sys.exit("usage: python_site.py <absolute install prefix>")
    prefix = os.path.normpath(sys.argv[1])
    print(os.path.relpath(siteFolder(prefix), prefix))


if __name__ == "__main__":
    main()
