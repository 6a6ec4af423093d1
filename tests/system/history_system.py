#!/usr/bin/env python3
"""The fleet's history end to end in the real programs: `zuhost dashboard
--mqtt` over a real mosquitto with simulated robots and `zuhost serve --http`
with the real gorvy record into SQLite (and into a real PostgreSQL), are
stopped and started again on the same history, and headless Chromium shows
what they kept; `zuhost --mqtt URL history ROBOT` prints the same. Everything
runs in a network namespace of its own (gorvy's fixed 127.0.0.1:8080 meets
nobody else's).

  history_system.py --zuhost PROGRAM --gorvy PROGRAM

Reuses the broker, the simulated robots and the programs of
dashboard_system.py. Exits 77 (skipped) when the browser, its driver,
selenium, mosquitto or a network namespace is missing; the PostgreSQL case
is skipped alone when no server is installed.
"""

import argparse
import glob
import json
import os
import pwd
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dashboard_browser as page  # noqa: E402  (the page helpers and the browser)
import dashboard_system as system  # noqa: E402  (the broker, the robots, the programs)

from dashboard_browser import FRAME, SKIP, WAIT_S, By, HistoryTools, post, drive_batch  # noqa: E402
from dashboard_system import MOTOR, Broker, Dashboard, Program, Responder, SimulatedRobot  # noqa: E402

def batch_summary(a, b):
    """The audit list's summary of drive_batch(a, b), the page's own drive."""
    return 'write {0}.inControlA {1}; write {0}.inControlB {2}; read {0}.outControl'.format(MOTOR, a, b)


STATES = ['online', 'module-absent', 'online']
DAY_MS = 24 * 3600 * 1000
MINUTE_MS = 60 * 1000
TIMINGS = 20  # GET /api/history/timeline of a day, this many times (the median reported)
PG_USER = 'zuhost'
PG_DATABASE = 'fleet'

ARGS = None


def get_json(url):
    with urllib.request.urlopen(url, timeout=WAIT_S) as response:
        return json.loads(response.read())


def poll(condition, message, timeout=WAIT_S):
    """Waits for `condition()` to be true (bounded); its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(message)
        time.sleep(0.05)


def timeline_states(url, robot, window='hour'):
    body = get_json(url + 'api/history/timeline?robot=%s&window=%s' % (robot, window))
    return [entry['state'] for entry in body['entries']]


def audit(url, robot=None):
    return get_json(url + 'api/history/audit' + ('?robot=' + robot if robot else ''))['commands']


def zuhost_history(*args):
    return subprocess.run([ARGS.zuhost, *args], capture_output=True, text=True, timeout=WAIT_S * 3)


class PostgresServer:
    """Debian's PostgreSQL for the test: a fresh cluster (initdb) in a
    temporary folder, pg_ctl on a free loopback port, as the user postgres
    when run as root (as tests/support/postgresserver.h does)."""

    def __init__(self):
        bins = sorted(glob.glob('/usr/lib/postgresql/*/bin/initdb'))
        if not bins:
            raise unittest.SkipTest('no PostgreSQL server in /usr/lib/postgresql (Debian: postgresql)')
        self.bin = os.path.dirname(bins[-1])
        self.dir = tempfile.mkdtemp(prefix='history-postgres-')
        self.socket = os.path.join(self.dir, 'socket')
        os.mkdir(self.socket)
        if os.geteuid() == 0:
            owner = pwd.getpwnam('postgres')
            for path in (self.dir, self.socket):
                os.chown(path, owner.pw_uid, owner.pw_gid)
        self.run('initdb', '-D', self.data(), '-U', PG_USER, '-A', 'trust', '-E', 'UTF8',
                 '--locale=C', '--no-sync')
        for _ in range(5):
            self.port = system.free_port()
            started = self.run('pg_ctl', '-D', self.data(), '-l', os.path.join(self.dir, 'log'), '-w',
                               '-t', '60', '-o', "-p %d -k '%s' -c listen_addresses=127.0.0.1 -c fsync=off"
                               % (self.port, self.socket), 'start', check=False)
            if started.returncode == 0:
                break
        else:
            raise RuntimeError('pg_ctl start failed: ' + started.stdout)
        self.run('createdb', '-h', self.socket, '-p', str(self.port), '-U', PG_USER, PG_DATABASE)

    def data(self):
        return os.path.join(self.dir, 'data')

    def run(self, program, *args, check=True):
        argv = [os.path.join(self.bin, program), *args]
        if os.geteuid() == 0:
            argv = ['runuser', '-u', 'postgres', '--'] + argv
        done = subprocess.run(argv, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=120)
        if check and done.returncode != 0:
            raise RuntimeError('%s failed: %s' % (program, done.stdout))
        return done

    def url(self):
        return 'postgresql://%s@127.0.0.1:%d/%s' % (PG_USER, self.port, PG_DATABASE)

    def stop(self):
        self.run('pg_ctl', '-D', self.data(), '-m', 'immediate', '-w', 'stop', check=False)
        shutil.rmtree(self.dir, ignore_errors=True)


class HistoryCase(HistoryTools, system.SystemCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='history-system-')
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.server = None

    def start_server(self, argv):
        self.server = Dashboard(argv)
        return self.server

    def stop_server(self):
        server, self.server = self.server, None
        server.stop()

    def tearDown(self):
        if self.server:
            self.server.program.stop()

    def open_history(self, robot=''):
        """The page, its history shown for `robot` (every robot: '')."""
        self.console_errors()
        self.open()
        self.wait_live()
        self.wait(lambda: self.browser.find_element(By.ID, 'history-section').is_displayed(),
                  message='no history shown')
        if robot:
            self.wait(lambda: robot in [o.get_attribute('value') for o in self.browser.find_elements(
                By.CSS_SELECTOR, '#history-robot option')], message='%s is not offered' % robot)
            self.choose('history-robot', robot)
        self.wait(lambda: self.timelines_shown('hour') and self.audit_shown(robot),
                  message='the history was not shown')


class FleetHistory(HistoryCase):
    """zuhost dashboard --mqtt over a real mosquitto with two simulated robots."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.broker = Broker()
        cls.robots = [SimulatedRobot(cls.broker, 'robot-a'), SimulatedRobot(cls.broker, 'robot-b')]
        for robot in cls.robots:
            robot.start()
        cls.responder = Responder(cls.broker, cls.robots)

    @classmethod
    def tearDownClass(cls):
        cls.responder.stop()
        cls.broker.stop()
        super().tearDownClass()

    def dashboard(self, history):
        return self.start_server([ARGS.zuhost, 'dashboard', '--mqtt', self.broker.url(),
                                  '--http', '127.0.0.1:0', '--history', history])

    def record_a_past(self, history):
        """Robot A online, module-absent, online again, and a drive through
        POST /api/submit, each in the history before the dashboard stops."""
        robot = self.robots[0]
        robot.set_state('online')
        url = self.dashboard(history).url
        poll(lambda: timeline_states(url, 'robot-a') == ['online'], 'robot-a online was not recorded')
        robot.set_state('module-absent')
        poll(lambda: timeline_states(url, 'robot-a') == STATES[:2], 'module-absent was not recorded')
        robot.set_state('online')
        poll(lambda: timeline_states(url, 'robot-a') == STATES, 'online again was not recorded')
        status, reply = post(url + 'api/submit', {'robot': 'robot-a', 'request': drive_batch(0.5, 0.25)}, {})
        self.assertEqual((status, reply.get('status')), (200, 'ok'), reply)
        poll(lambda: audit(url, 'robot-a'), 'the drive was not recorded')
        self.stop_server()

    def check_the_page(self):
        """The page of the dashboard started again: A's bars and the drive."""
        self.open_history('robot-a')
        self.assertEqual([s[0] for s in self.timeline_states('robot-a')], STATES)
        rows = self.audit_rows()
        self.assertEqual(len(rows), 1, rows)
        when, robot, origin, summary, status, frame = rows[0]
        self.assertEqual((robot, summary, status, frame), ('robot-a', batch_summary(0.5, 0.25), 'ok', FRAME))
        self.assertEqual(origin, 'dashboard http 127.0.0.1')
        self.assertRegex(when, r'^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$')
        self.assertEqual(self.console_errors(), [])
        return origin

    def test_history_survives_a_restart(self):
        history = os.path.join(self.dir, 'fleet.sqlite')
        self.record_a_past(history)
        self.dashboard(history)
        origin = self.check_the_page()

        # zuhost --mqtt URL history prints the same, the dashboard still running.
        text = zuhost_history('--mqtt', self.broker.url(), 'history', 'robot-a', '--history', history)
        self.assertEqual(text.returncode, 0, text.stderr)
        lines = text.stdout.splitlines()
        self.assertEqual([line.split()[1] for line in lines], STATES + ['command'], text.stdout)
        self.assertIn('  ongoing  ', lines[2])
        self.assertIn('  %s  ' % origin, lines[3])
        self.assertTrue(lines[3].endswith('-> ok  frame ' + FRAME), lines[3])
        self.assertIn('"op":"write"', lines[3])
        as_json = zuhost_history('--mqtt', self.broker.url(), 'history', 'robot-a', '--history', history,
                                 '--json')
        self.assertEqual(as_json.returncode, 0, as_json.stderr)
        printed = [json.loads(line) for line in as_json.stdout.splitlines()]
        self.assertEqual(len(printed), 4, as_json.stdout)
        self.assertEqual([p.get('state') for p in printed[:3]], STATES)
        self.assertEqual([p.get('origin') for p in printed[3:]], [origin])
        self.assertEqual([p.get('status') for p in printed[3:]], ['ok'])
        self.assertEqual([p.get('frame') for p in printed[3:]], [FRAME])

        # A window that begins tomorrow holds nothing, and that is no error.
        tomorrow = time.strftime('%Y-%m-%dT%H:%M:%S', time.localtime(time.time() + 86400))
        later = zuhost_history('--mqtt', self.broker.url(), 'history', 'robot-a', '--history', history,
                               '--since', tomorrow)
        self.assertEqual((later.returncode, later.stdout), (0, ''), later.stderr)
        missing = zuhost_history('--mqtt', self.broker.url(), 'history', 'robot-a', '--history',
                                 os.path.join(self.dir, 'none.sqlite'))
        self.assertEqual((missing.returncode, missing.stdout), (2, ''))
        self.assertIn('no history at', missing.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, 'none.sqlite')))

    def test_history_survives_a_restart_in_postgresql(self):
        postgres = PostgresServer()
        self.addCleanup(postgres.stop)
        self.record_a_past(postgres.url())
        self.dashboard(postgres.url())
        self.check_the_page()

    def test_day_timeline_timing(self):
        """A day of robot A, a state change a minute, written into the
        store's schema: the page's "day" from the choice to drawn, and GET
        /api/history/timeline of the day (reported, not judged)."""
        history = os.path.join(self.dir, 'day.sqlite')
        url = self.dashboard(history).url
        poll(lambda: timeline_states(url, 'robot-a'), 'the history was not made')
        self.stop_server()
        now = int(time.time() * 1000)
        with sqlite3.connect(history) as db:
            db.execute('DELETE FROM status_changes')
            db.executemany('INSERT INTO status_changes (robot, state, time_ms) VALUES (?, ?, ?)',
                           [('robot-a', ('online', 'module-absent')[i % 2], now - DAY_MS + i * MINUTE_MS)
                            for i in range(DAY_MS // MINUTE_MS)])
            db.execute('INSERT OR REPLACE INTO robots (robot, first_ms, last_ms) VALUES (?, ?, ?)',
                       ('robot-a', now - DAY_MS, now))
        url = self.dashboard(history).url
        self.open_history('robot-a')
        start = self.browser.execute_script(
            'const start = performance.now();'
            "const s = document.getElementById('timeline-window'); s.value = 'day';"
            "s.dispatchEvent(new Event('change'));"
            'return start;')
        self.wait(lambda: self.timelines_shown('day'), timeout=WAIT_S * 3, message='the day was not drawn')
        timelines = self.browser.find_element(By.ID, 'timelines')
        drawn_ms = float(timelines.get_attribute('data-rendered-at')) - start
        # 1440 of the day, and the retained status's change again at the end.
        self.assertAlmostEqual(len(self.timeline_states('robot-a')), 1441, delta=2)
        times = []
        for _ in range(TIMINGS):
            done = subprocess.run(['curl', '-sS', '-o', '/dev/null', '-w', '%{http_code} %{time_total}',
                                   url + 'api/history/timeline?robot=robot-a&window=day'],
                                  capture_output=True, text=True, timeout=WAIT_S)
            code, seconds = done.stdout.split()
            self.assertEqual(code, '200', done.stderr)
            times.append(float(seconds) * 1000)
        print('\nhistory day of robot-a: drawn %.0f ms after choosing it; GET /api/history/timeline'
              ' median %.1f ms of %d (min %.1f, max %.1f)'
              % (drawn_ms, statistics.median(times), TIMINGS, min(times), max(times)), file=sys.stderr)


class DaemonHistory(HistoryCase):
    """zuhost serve --http with the real gorvy: every front-end's commands."""

    def daemon(self):
        return self.start_server([ARGS.zuhost, 'serve', '--control', self.control, '--http', '127.0.0.1:0',
                                  '--history', self.history])

    def test_every_front_end_is_recorded_and_kept(self):
        self.control = os.path.join(self.dir, 'control.sock')
        self.history = os.path.join(self.dir, 'robot.sqlite')
        robot = os.uname().nodename
        self.daemon()
        gorvy = Program([ARGS.gorvy], env={**os.environ, 'QT_QPA_PLATFORM': 'offscreen'})
        self.addCleanup(lambda: gorvy.stop(signal.SIGKILL))
        self.open_history()
        self.wait(lambda: self.row_states().get(robot) == 'online', message='the module did not come online')
        drive = subprocess.run([ARGS.zuhost, '--control', self.control, 'drive', '0.5', '0.25'],
                               capture_output=True, text=True, timeout=WAIT_S * 3)
        self.assertEqual(drive.returncode, 0, drive.stderr)
        self.assertEqual(self.send(robot, '0.5', '0.1').get_attribute('data-status'), 'ok')
        url = self.server.url
        poll(lambda: len(audit(url)) == 2, 'the two commands were not recorded')
        self.stop_server()
        self.daemon()
        self.open_history()
        rows = self.audit_rows()
        self.assertEqual([r[1] for r in rows], [robot, robot], rows)
        # Newest first: the page's batch, then zuhost drive on the control socket.
        self.assertEqual(rows[0][2:], ['dashboard http 127.0.0.1', MOTOR + ': drive A 0.5, B 0.1', 'ok',
                                       page.motor_frame(0.5, 0.1)])
        self.assertRegex(rows[1][2], r'^control client \d+ \(uid \d+, pid \d+,'
                                     r' \S*zuhost --control \S+ drive 0\.5 0\.25\)$')
        # zuhost drive names no component: the motor's, by default.
        self.assertEqual(rows[1][3:], ['drive A 0.5, B 0.25', 'ok', FRAME])
        self.assertEqual(self.console_errors(), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--zuhost', required=True)
    parser.add_argument('--gorvy', required=True)
    parser.add_argument('--in-netns', action='store_true', help=argparse.SUPPRESS)
    ARGS, rest = parser.parse_known_args()
    page.ARGS = system.ARGS = ARGS
    missing = [name for name, there in (('chromium', os.path.exists(page.CHROMIUM)),
                                        ('chromium-driver', os.path.exists(page.CHROMEDRIVER)),
                                        ('python3-selenium', page.webdriver is not None),
                                        ('mosquitto', os.path.exists(system.MOSQUITTO)),
                                        ('mosquitto-clients', os.path.exists(system.MOSQUITTO_PUB)),
                                        ('curl', shutil.which('curl') is not None))
               if not there]
    if missing:
        print('skipped: missing ' + ', '.join(missing))
        return SKIP
    if not ARGS.in_netns:
        return page.enter_namespace(os.path.abspath(__file__))
    suite = unittest.TestSuite()
    for case in (FleetHistory, DaemonHistory):
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(case))
    if rest:
        suite = unittest.defaultTestLoader.loadTestsFromNames(rest, sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
