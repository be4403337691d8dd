"""Starting the extension with too little memory raises instead of ending the process.

A child interpreter loads the library first (so that mapping it is not what fails), then
runs the module's initialisation again and again, each time with the process's address
space capped at its current size and the C heap used up except for a budget that grows
from one attempt to the next. Every allocation beyond the budget fails, so the attempts
stop at one allocation after another: C++ ones (std::bad_alloc) and the interpreter's
own. Each attempt must end in MemoryError or ImportError, never in a signal, and an
attempt after a failed one must start from a clean slate: the first one that gets
enough memory gives a working module.
"""

import importlib.util
import json
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = [
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="uses RLIMIT_AS and /proc"),
    # A sanitizer's allocator reserves address space of its own and ends the process when
    # it runs out: the attempts would measure the sanitizer rather than the module.
    pytest.mark.skipif(
        "KORVA_SANITIZED" in os.environ or "san" in os.environ.get("LD_PRELOAD", ""),
        reason="under a sanitizer's allocator",
    ),
]

CHILD = textwrap.dedent(
    r"""
    import ctypes, importlib.util, json, resource, sys, threading

    path = sys.argv[1]
    spec = importlib.util.spec_from_file_location("korva._korva", path)
    library = ctypes.CDLL(path)  # mapped now: the attempts below measure the module's start
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    # A thread's first C++ exception makes the C++ runtime allocate its per-thread
    # exception state, and the dynamic loader ends the process when that allocation
    # fails. That is the runtime's start, not the module's: have it done beforehand.
    library.__cxa_get_globals()

    CAP = 1 << 16
    blocks = (ctypes.c_void_p * CAP)()
    sizes = (ctypes.c_size_t * CAP)()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)

    def vmsize():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * resource.getpagesize()

    def attempt(budget):
        # Address space capped where it is and the C heap used up; then `budget` bytes
        # of the heap given back and as many of address space allowed.
        n = 0
        cap = vmsize()
        resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
        try:
            size = 1 << 20
            while size >= 16 and n < CAP:
                block = libc.malloc(size)
                if block:
                    blocks[n], sizes[n] = block, size
                    n += 1
                else:
                    size //= 2
            freed = 0
            while n and freed < budget:
                n -= 1
                libc.free(blocks[n])
                freed += sizes[n]
            resource.setrlimit(resource.RLIMIT_AS, (cap + budget, hard))
            try:
                module = spec.loader.create_module(spec)
            except (MemoryError, ImportError) as error:
                return None, type(error).__name__
        finally:
            for i in range(n):
                libc.free(blocks[i])
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        return module, "ok"

    budget = 0
    while budget < 1 << 30:
        print(json.dumps({"budget": budget}), flush=True)  # the last line names a crash
        module, outcome = attempt(budget)
        print(json.dumps({"budget": budget, "outcome": outcome}), flush=True)
        if module is not None:
            print(json.dumps({"parse": module.parse("close")}), flush=True)
            break
        budget = budget + 512 if budget < 1 << 16 else budget * 2
    """
)


def test_module_start_without_memory_raises_and_can_be_retried():
    path = importlib.util.find_spec("korva._korva").origin
    proc = subprocess.run([sys.executable, "-c", CHILD, path], capture_output=True, text=True, timeout=600)
    lines = [json.loads(line) for line in proc.stdout.splitlines()]
    assert proc.returncode == 0, (proc.returncode, lines[-3:], proc.stderr[-2000:])
    outcomes = [line["outcome"] for line in lines if "outcome" in line]
    assert set(outcomes[:-1]) <= {"MemoryError", "ImportError"}
    assert outcomes[-1] == "ok"
    # The start did run short of memory, at many points, before it succeeded.
    assert len(outcomes) > 10, outcomes
    assert lines[-1] == {"parse": {"op": "Data", "name": "close"}}
