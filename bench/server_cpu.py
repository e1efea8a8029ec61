"""The CPU the sound server's processes have run, for the bench scripts' Python (on PYTHONPATH
from bench/)."""
import os


def server_cpu(pids):
    """CPU seconds of the threads of `pids` so far, to the nanosecond (schedstat's run time):
    the clock ticks of /proc/PID/stat are 10 ms, about what a server spends on a 5 s run."""
    total = 0
    for pid in pids:
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
            except FileNotFoundError:
                pass  # the thread ended meanwhile
    return total / 1e9
