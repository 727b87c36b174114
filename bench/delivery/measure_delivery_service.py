#!/usr/bin/python3
"""Runs the test-settings service enrolled against the local fake backend, with telemetry granted,
and reports its processor use and peak resident memory over a measured span, and how many batches
it delivered meanwhile. Runs itself in a private mount namespace (root), with fresh /run and
/var/lib, so the machine's own state stays untouched.

usage: measure_delivery_service.py BUILD_DIR [seconds] [sample_ms] [upload_ms] [unenrolled]

unenrolled: "1" runs the same service without an identity (no delivery), for comparison.
"""
import json, os, socket, subprocess, sys, tempfile, time

if os.environ.get("KVX_MEASURE_NAMESPACE") != "1":
    os.environ["KVX_MEASURE_NAMESPACE"] = "1"
    os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable] + sys.argv)

build = os.path.abspath(sys.argv[1])
seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 600
sample_ms = int(sys.argv[3]) if len(sys.argv) > 3 else 30000
upload_ms = int(sys.argv[4]) if len(sys.argv) > 4 else 60000
unenrolled = len(sys.argv) > 5 and sys.argv[5] == "1"
source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
agent = os.path.join(build, "tests", "agent", "kvx-agent-test")
helper = os.path.join(build, "consent-helper", "kvx-consent-helper")
for folder in ("/run", "/var/lib"):
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", folder], check=True)
ticks = os.sysconf("SC_CLK_TCK")


def route(status, body):
    answer = {"status": status, "headers": [["Content-Type", "application/json"]], "body_hex": body.encode().hex()}
    return {"generation": 0, "answers": [answer]}


with tempfile.TemporaryDirectory() as tmp:
    backend_dir = os.path.join(tmp, "backend")
    os.makedirs(backend_dir)
    consent = '{"granted":true,"revision":1,"policy_version":"2.1"}'
    with open(os.path.join(backend_dir, "routes.json"), "w") as f:
        json.dump({
            "/v1/enrollment/complete": route(200, json.dumps({
                "certificate_pem": "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
                "device_id": "dev-1", "organization_id": "org-7"})),
            "/v1/devices/consent": route(200, consent),
            "/v1/telemetry/batches": route(201, '{"accepted":true}'),
        }, f)
    fixtures = os.path.join(source, "tests", "fixtures", "tls")
    backend = subprocess.Popen(["python3", os.path.join(source, "tests", "support", "fake_backend.py"),
                                os.path.join(fixtures, "server.crt"), os.path.join(fixtures, "server.key"),
                                backend_dir])
    while not os.path.exists(os.path.join(backend_dir, "port")):
        time.sleep(0.05)
    url = "https://127.0.0.1:" + open(os.path.join(backend_dir, "port")).read()
    data = os.path.join(tmp, "ProgramData")
    os.makedirs(data)
    env = {"ProgramData": data, "KVX_CORVEL_URL": url, "PATH": "/usr/bin:/bin"}
    if not unenrolled:
        subprocess.run([agent, "enroll"], input=b"ABCD-EFGH-IJKL-MNOP\n", env=env, check=True,
                       stdout=subprocess.DEVNULL)

    notify_path = os.path.join(tmp, "notify.sock")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    service_env = dict(env, NOTIFY_SOCKET=notify_path, KVX_SAMPLE_MS=str(sample_ms), KVX_UPLOAD_MS=str(upload_ms))
    proc = subprocess.Popen([agent, "service"], env=service_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    notify.settimeout(10)
    assert notify.recv(4096).startswith(b"READY=1"), "no READY"
    time.sleep(1)
    if not unenrolled:
        subprocess.run([helper, "allow", "2.1"], env={"PATH": "/usr/bin:/bin"}, check=True,
                       stdout=subprocess.DEVNULL)

    def cpu_seconds():
        with open(f"/proc/{proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / ticks

    def posts():
        count = 0
        for name in os.listdir(os.path.join(backend_dir, "requests")):
            with open(os.path.join(backend_dir, "requests", name), "rb") as f:
                count += f.read(64).startswith(b"POST /v1/telemetry/batches ")
        return count

    time.sleep(2)
    start_cpu, start, start_posts = cpu_seconds(), time.monotonic(), posts()
    time.sleep(seconds)
    used, elapsed = cpu_seconds() - start_cpu, time.monotonic() - start
    with open(f"/proc/{proc.pid}/status") as f:
        hwm = next(l for l in f if l.startswith("VmHWM:")).split()[1]
    delivered = posts() - start_posts
    proc.terminate()
    proc.wait(10)
    backend.kill()
    try:
        with open(os.path.join(data, "Kestovane", "logs", "uplink.log")) as f:
            last_line = f.read().splitlines()[-1]
    except (FileNotFoundError, IndexError):
        last_line = "(none)"

print(f"span: {elapsed:.1f} s, samples every {sample_ms} ms, delivery every {upload_ms} ms")
print(f"processor: {used:.3f} s = {used / elapsed * 100:.4f} % of one core")
print(f"peak resident memory: {int(hwm) / 1024:.1f} MiB")
print(f"batches delivered in the span: {delivered}; last uplink.log line: {last_line}")
