#!/usr/bin/python3
"""Runs the built service under a notify socket of its own and reports its processor use per
sample, its peak resident memory, and the system calls it makes while it waits between samples.

usage: measure_service.py AGENT [samples] [sample_ms] [program_data] [extra_processes]

program_data: a prepared ProgramData folder to run in ("" or absent: a new empty one).
extra_processes sleeping processes run beside the service while it is measured.
"""
import atexit, os, socket, subprocess, sys, tempfile, time

agent = sys.argv[1]
samples = int(sys.argv[2]) if len(sys.argv) > 2 else 20
sample_ms = int(sys.argv[3]) if len(sys.argv) > 3 else 30000
program_data = sys.argv[4] if len(sys.argv) > 4 and sys.argv[4] else None
extra = int(sys.argv[5]) if len(sys.argv) > 5 else 0
sleepers = [subprocess.Popen(["sleep", "infinity"]) for _ in range(extra)]


@atexit.register
def end_sleepers():
    for sleeper in sleepers:
        sleeper.kill()
        sleeper.wait()

ticks = os.sysconf("SC_CLK_TCK")

with tempfile.TemporaryDirectory() as tmp:
    notify_path = os.path.join(tmp, "notify.sock")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    data = program_data or tmp
    env = {"NOTIFY_SOCKET": notify_path, "ProgramData": data, "KVX_SAMPLE_MS": str(sample_ms), "PATH": "/usr/bin:/bin"}
    proc = subprocess.Popen([agent, "service"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    notify.settimeout(10)
    assert notify.recv(4096).startswith(b"READY=1"), "no READY"
    observe = os.path.join(data, "Kestovane", "logs", "observe.jsonl")

    def lines():
        try:
            with open(observe) as f:
                return sum(1 for _ in f)
        except FileNotFoundError:
            return 0

    def cpu_seconds():
        with open(f"/proc/{proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / ticks

    while lines() < 1:
        time.sleep(0.01)
    start_cpu, start = cpu_seconds(), time.monotonic()

    # A quiet interval between two samples, traced.
    trace = subprocess.Popen(["strace", "-c", "-f", "-p", str(proc.pid)], stderr=subprocess.PIPE, text=True)
    time.sleep(min(sample_ms / 1000 / 2, 10))
    trace.terminate()
    trace_report = trace.communicate()[1]

    while lines() < samples + 1:
        time.sleep(0.05)
    used, elapsed = cpu_seconds() - start_cpu, time.monotonic() - start
    with open(f"/proc/{proc.pid}/status") as f:
        hwm = next(l for l in f if l.startswith("VmHWM:")).split()[1]
    proc.terminate()
    proc.wait(10)

print(f"samples: {samples} at {sample_ms} ms beside {extra} extra processes")
print(f"processor: {used:.3f} s over {elapsed:.1f} s = {used / elapsed * 100:.4f} % of one core")
print(f"peak resident memory: {int(hwm) / 1024:.1f} MiB")
print("system calls during a quiet interval:")
print(trace_report)
