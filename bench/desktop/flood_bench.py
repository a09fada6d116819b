#!/usr/bin/env python3
"""A flood of agent output against the desktop program, measured from outside.

Runs the shell's test program in its program mode (ostrel-desktop's own shell, pages and
commands, plus a control line on standard input that runs a script in the page) on a virtual
display of its own, with the tests' fake agent as the agent (OSTREL_AGENT_BIN) flooding its
standard error: every 1000th line 60 KB long, every 100th with bytes that are not UTF-8, the last
one stamped with the steady clock when it is written. The page is read and pressed with scripts
that wait in the page's queue as a person's click does.

  flood_bench.py BUILD_DIR [case ...]     cases: at-once paced (all when none)

Per case, two runs: one to the end of the flood (time from the last line written to the page
showing it, the web process's CPU the second after that, the program's memory before and a minute
after), and one where 停止接单 is pressed during the flood (time from the press to the agent's end).
"""

import collections
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

CASES = {
    'at-once': {'lines': 100_000, 'rate': 0},
    'paced': {'lines': 200_000, 'rate': 10_000},
}
SHOWN_LIMIT = float(os.environ.get('FLOOD_SHOWN_LIMIT', '240'))


def ticks_per_second():
    return os.sysconf('SC_CLK_TCK')


def cpu_seconds(pid):
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks_per_second()


def rss_mib(pid):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1]) / 1024
    return 0.0


def web_process_of(pid):
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index('(') + 1:stat.rindex(')')]
        parent = int(stat.rsplit(')', 1)[1].split()[1])
        if parent == pid and name.startswith('WebKitWebProces'):
            return int(entry)
    return None


class Ended(Exception):
    """The program ended during the run."""


class Desktop:
    """Xvfb, a session bus and the program, all stopped at the end."""

    def __init__(self, build, env_extra):
        self.dir = tempfile.TemporaryDirectory(prefix='flood-bench-')
        root = self.dir.name
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(write_fd), '-screen', '0', '1024x768x24', '-nolisten', 'tcp'],
                                     pass_fds=[write_fd], stderr=subprocess.DEVNULL)
        os.close(write_fd)
        display = os.read(read_fd, 64).decode().strip()
        os.close(read_fd)
        self.bus = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address=1'],
                                    stdout=subprocess.PIPE, text=True)
        bus_address = self.bus.stdout.readline().strip()
        for sub in ('home', 'data', 'config', 'run'):
            os.makedirs(os.path.join(root, sub), mode=0o700)
        env = dict(os.environ)
        env.update({
            'DISPLAY': ':' + display, 'DBUS_SESSION_BUS_ADDRESS': bus_address,
            'HOME': os.path.join(root, 'home'), 'XDG_DATA_HOME': os.path.join(root, 'data'),
            'XDG_CONFIG_HOME': os.path.join(root, 'config'), 'XDG_RUNTIME_DIR': os.path.join(root, 'run'),
            'OSTREL_AGENT_BIN': os.path.join(build, 'tests/fixtures/ostrel-fake-agent'),
            'FAKE_AGENT_RECORD': os.path.join(root, 'agent.json'),
        })
        env.update(env_extra)
        self.record = env['FAKE_AGENT_RECORD']
        self.app = subprocess.Popen([os.path.join(build, 'desktop/shell/ostrel-shell-test-app'), '--program'],
                                    stdin=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.env = env
        self.answers = {}
        self.answered = threading.Condition()
        self.looks = 0
        self.tail = collections.deque(maxlen=5)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.app.stderr:
            self.tail.append(line.rstrip('\n')[:200])
            if line.startswith('eval '):
                ident, _, value = line[5:].partition(': ')
                with self.answered:
                    self.answers[ident] = (time.monotonic(), value)
                    self.answered.notify_all()

    def send(self, line):
        try:
            self.app.stdin.write(line + '\n')
            self.app.stdin.flush()
        except BrokenPipeError:
            raise Ended(self.app.wait(), list(self.tail))

    def look(self, wait=2.0):
        """The page's process row, toggle and last log line, and when the answer came."""
        self.looks += 1
        ident = str(self.looks)
        self.send(f"eval {ident} ({{proc: document.getElementById('proc').textContent,"
                  f" toggle: document.getElementById('toggle').textContent,"
                  f" last: document.getElementById('log').textContent.split('\\n').at(-1)}})")
        with self.answered:
            self.answered.wait_for(lambda: ident in self.answers, wait)
            at, value = self.answers.pop(ident, (time.monotonic(), '{}'))
        try:
            return at, json.loads(value)
        except ValueError:
            return at, {}

    def look_until(self, holds, limit):
        give_up = time.monotonic() + limit
        while True:
            at, seen = self.look()
            if holds(seen) or time.monotonic() > give_up:
                return at, seen
            time.sleep(0.02)

    def press_toggle(self):
        self.send("eval press document.getElementById('toggle').click()")

    def agent_pid(self, limit=30):
        give_up = time.monotonic() + limit
        while not os.path.exists(self.record):
            if time.monotonic() > give_up:
                return None
            time.sleep(0.01)
        with open(self.record) as f:
            return json.load(f)['pid']

    def close(self):
        try:
            self.app.stdin.close()
        except BrokenPipeError:
            pass
        self.app.kill()
        self.app.wait()
        for p in (self.bus, self.xvfb):
            p.kill()
            p.wait()
        self.dir.cleanup()


def start_flood(desktop):
    desktop.look_until(lambda s: s.get('proc') == '未运行', 60)
    before = rss_mib(desktop.app.pid)
    desktop.press_toggle()
    return before, desktop.agent_pid()


def run_to_end(build, case):
    env = {'FAKE_AGENT_FLOOD': str(case['lines']), 'FAKE_AGENT_FLOOD_RATE': str(case['rate'])}
    desktop = Desktop(build, env)
    try:
        before, _ = start_flood(desktop)
        at, seen = desktop.look_until(lambda s: s.get('last', '').startswith('[fake-agent] flood end '), SHOWN_LIMIT)
        out = {'rss_before_mib': round(before, 1)}
        last = seen.get('last', '')
        if last.startswith('[fake-agent] flood end '):
            written_ns = int(last.rsplit(' ', 1)[1])
            out['shown_after_last_written_ms'] = round((at - written_ns / 1e9) * 1000, 1)
        else:
            out['shown_after_last_written_ms'] = None
            out['last_shown_after_limit'] = last[:60]
            at = time.monotonic()
        web = web_process_of(desktop.app.pid)
        time.sleep(max(0.0, at + 1 - time.monotonic()))
        if web:
            first = cpu_seconds(web)
            time.sleep(1)
            out['web_cpu_second_after_percent'] = round((cpu_seconds(web) - first) * 100, 1)
        time.sleep(max(0.0, at + 60 - time.monotonic()))
        out['rss_minute_after_mib'] = round(rss_mib(desktop.app.pid), 1)
        _, late = desktop.look(wait=30)
        out['answers_a_minute_after'] = bool(late)
        return out
    finally:
        desktop.close()


def stop_during(build, case):
    env = {'FAKE_AGENT_FLOOD': str(case['lines']), 'FAKE_AGENT_FLOOD_RATE': str(case['rate'])}
    desktop = Desktop(build, env)
    try:
        _, pid = start_flood(desktop)
        # A press counts as a stop once the page knows the agent runs (its poll, at most 3 s).
        _, seen = desktop.look_until(lambda s: s.get('proc') == '运行中（已上线）', SHOWN_LIMIT)
        still_flooding = not seen.get('last', '').startswith('[fake-agent] flood end ')
        pressed = time.monotonic()
        desktop.press_toggle()
        give_up = pressed + SHOWN_LIMIT
        while os.path.exists(f'/proc/{pid}') and time.monotonic() < give_up:
            time.sleep(0.001)
        ended = not os.path.exists(f'/proc/{pid}')
        return {'stop_to_agent_end_ms': round((time.monotonic() - pressed) * 1000, 1) if ended else None,
                'page_knew_it_runs': seen.get('proc') == '运行中（已上线）',
                'flood_still_arriving_at_press': still_flooding}
    finally:
        desktop.close()


def main():
    build = os.path.abspath(sys.argv[1])
    names = sys.argv[2:] or list(CASES)
    for name in names:
        case = CASES[name]
        runs = [r for r in (run_to_end, stop_during) if r.__name__ in os.environ.get('FLOOD_RUNS', 'run_to_end stop_during')]
        for run in runs:
            result = {'case': name, 'run': run.__name__, **case}
            try:
                result.update(run(build, case))
            except Ended as ended:
                result.update({'program_ended': ended.args[0], 'its_last_lines': ended.args[1]})
            print(json.dumps(result, ensure_ascii=False), flush=True)


if __name__ == '__main__':
    main()
