#!/usr/bin/env bash
# Launcher start-up: from exec to the first answer of GET /zorurud/info and
# to the window mapped on the display, on a virtual X server started before
# any timing, each run with a fresh local application data folder (the
# first start of a new user, database created). The reference is the same
# executable printing its usage (exec and loading, nothing started).
#   bench/startup.sh <build dir> [runs]
set -euo pipefail
build="$1"
runs="${2:-7}"
exe="$build/src/mainapp/morvane-zorurud"
[ -x "$exe" ] || exe="$(find "$build" -name morvane-zorurud -type f -perm -u+x | head -n 1)"
[ -x "$exe" ] || { echo "startup: no morvane-zorurud in $build" >&2; exit 1; }
for tool in Xvfb xwininfo curl; do
  command -v "$tool" >/dev/null || { echo "startup: $tool is missing (scripts/install-deps.sh --bench)" >&2; exit 1; }
done

exec /usr/bin/python3 - "$exe" "$runs" <<'PY'
import os, signal, socket, statistics, subprocess, sys, tempfile, time, shutil

exe, runs = sys.argv[1], int(sys.argv[2])
PORTS = range(8080, 8091)
TITLE = "Morvane Zorurud"


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.05)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_ports_free(limit=300):
    """A launcher already on the ports would take each launch over: the
    machine is shared, so another's run is waited out."""
    deadline = time.monotonic() + limit
    while True:
        busy = [p for p in PORTS if port_open(p)]
        if not busy:
            return
        if time.monotonic() > deadline:
            sys.exit("startup: the launcher's ports stay in use: %s" % busy)
        time.sleep(0.2)


wait_ports_free()

# The virtual X server picks a free display and writes its number.
rfd, wfd = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                        pass_fds=[wfd], stderr=subprocess.DEVNULL)
os.close(wfd)
display = ":" + os.read(rfd, 16).decode().strip()
os.close(rfd)
env = dict(os.environ, DISPLAY=display)
env.pop("WAYLAND_DISPLAY", None)


def info_answered(port):
    """One GET /zorurud/info on a raw socket; true on a 200."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b"GET /zorurud/info HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port)
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            return data.startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def window_mapped():
    r = subprocess.run(["xwininfo", "-display", display, "-name", TITLE], capture_output=True, text=True)
    return r.returncode == 0 and "Map State: IsViewable" in r.stdout


def one_run():
    wait_ports_free()
    appdata = tempfile.mkdtemp(prefix="zorurud-startup-")
    # Its own single-instance lock: a copy another run left, or another
    # user's, must not take this launch over.
    runtime = os.path.join(appdata, "run")
    os.mkdir(runtime, 0o700)
    run_env = dict(env, LOCALAPPDATA=appdata, XDG_RUNTIME_DIR=runtime)
    t0 = time.monotonic()
    out = tempfile.TemporaryFile()
    proc = subprocess.Popen([exe], env=run_env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    info = window = None
    try:
        deadline = t0 + 60
        while (info is None or window is None) and time.monotonic() < deadline:
            if proc.poll() is not None:
                out.seek(0)
                raise SystemExit("startup: the launcher exited early (%d):\n%s"
                                 % (proc.returncode, out.read().decode("utf-8", "replace")))
            if info is None and any(info_answered(p) for p in PORTS if port_open(p)):
                info = time.monotonic() - t0
            if window is None and window_mapped():
                window = time.monotonic() - t0
            time.sleep(0.002)
        if info is None or window is None:
            raise SystemExit("startup: no answer or no window within a minute")
    finally:
        # The first terminate signal quits the window; the group goes after.
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
        shutil.rmtree(appdata, ignore_errors=True)
    return info, window


def usage_time():
    t0 = time.monotonic()
    subprocess.run([exe, "--help"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - t0


try:
    one_run()  # warms the page cache and the WebKit processes' files
    infos, windows, floors = [], [], []
    for _ in range(runs):
        floors.append(usage_time())
        i, w = one_run()
        infos.append(i)
        windows.append(w)
        print("run: info %.3f s, window %.3f s, usage %.3f s" % (i, w, floors[-1]), file=sys.stderr)
finally:
    xvfb.terminate()
    xvfb.wait()

floor = statistics.median(floors)
for work, figures, goal in (("start-up: exec to the first /zorurud/info answer", infos, 0.4),
                            ("start-up: exec to the window mapped", windows, 0.8)):
    m = statistics.median(figures)
    print("ROW\t%s\t%.3f s\tusage only %.3f s\t%.1fx\t<= %.1f s\t%s"
          % (work, m, floor, m / floor if floor > 0 else 0, goal, "yes" if m <= goal else "NO"), flush=True)
PY
