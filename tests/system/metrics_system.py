#!/usr/bin/env python3
"""Debian's Prometheus scraping both of zuhost's dashboards as a user runs
them: `zuhost serve --mqtt --http` holding the real gorvy module (robot
alpha's bridge, and its own dashboard) and `zuhost dashboard --mqtt --http`
over a real mosquitto with that bridge and a simulated robot (beta), both
targets of one job scraped every second, the alert rule of docs/metrics.md
evaluated every second. Once on loopback without a token, once on an address
of the namespace's own interface with a token, given to Prometheus by
credentials_file (and a second job without it, refused). What Prometheus'
query API answers is checked: the robots' states and module connections, a
drive submitted to each dashboard counted with its round trip, a module
killed and back, the bridge killed (connection-broken on the fleet's
dashboard, the alert pending), the broker stopped and back; and the daemon
alone (`zuhost serve --http`, no broker), its robot named by the host name.

  metrics_system.py --zuhost PROGRAM --gorvy PROGRAM [--robots N]

With --robots N (and nothing else) it prints instead how long a scrape of a
fleet dashboard with N simulated robots takes: the median of 20 curl runs'
time_total and the scrape_duration_seconds Prometheus records.

Everything runs in a network namespace of its own (gorvy's fixed
127.0.0.1:8080 meets nobody else's). Exits 77 (skipped) when Prometheus,
mosquitto, its clients or a network namespace is missing.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dashboard_browser as netns  # noqa: E402  (the namespace with an interface of its own)
import dashboard_system as system  # noqa: E402  (processes, the broker, simulated robots)

from dashboard_system import Broker, Program, SimulatedRobot, free_port  # noqa: E402

SKIP = 77
PROMETHEUS = '/usr/bin/prometheus'
CURL = shutil.which('curl') or '/usr/bin/curl'
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
REMOTE_ADDRESS = netns.NETNS_ADDRESS
# Bounds only a fault reaches: Prometheus starting, a change reaching it
# through a scrape every second (also under the sanitizers).
START_S = 60.0
SEEN_S = 60.0
POLL_S = 0.1  # between two questions to Prometheus' API
BIND_ATTEMPTS = 5
TOKEN = 'metrics-system-token-0123456789abcdef'
JOB = 'zuhost'
JOB_WITHOUT_TOKEN = 'zuhost-without-token'
BRIDGED = 'alpha'  # the robot of the real bridge and gorvy
SIMULATED = 'beta'
DRIVE = {'op': 'drive', 'a': 0.5, 'b': 0.25}
CURL_RUNS = 20

ARGS = None


def documented_rules():
    """The alert rules of docs/metrics.md: its yaml block that starts with
    "groups:"."""
    with open(os.path.join(SOURCE_DIR, 'docs', 'metrics.md')) as f:
        text = f.read()
    opening = '```yaml\ngroups:'
    start = text.find(opening)
    end = text.find('```', start + len(opening))
    if start < 0 or end < 0:
        raise AssertionError('no alert rules in docs/metrics.md')
    return text[start + len('```yaml\n'):end]


def host_port(url):
    """'127.0.0.1:PORT' of a dashboard's URL."""
    return urllib.parse.urlsplit(url).netloc


class Prometheus:
    """Debian's Prometheus on a free loopback port with a generated
    configuration: `jobs` are (name, targets, credentials file or None), the
    storage in a temporary folder."""

    def __init__(self, jobs):
        self.dir = tempfile.mkdtemp(prefix='metrics-prometheus-')
        rules = os.path.join(self.dir, 'rules.yml')
        with open(rules, 'w') as f:
            f.write(documented_rules())
        config = os.path.join(self.dir, 'prometheus.yml')
        with open(config, 'w') as f:
            f.write('global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n'
                    '  evaluation_interval: 1s\nrule_files:\n  - %s\nscrape_configs:\n' % rules)
            for name, targets, credentials in jobs:
                f.write('  - job_name: %s\n    metrics_path: /metrics\n' % name)
                if credentials:
                    f.write('    authorization:\n      credentials_file: %s\n' % credentials)
                f.write('    static_configs:\n      - targets: %s\n' % json.dumps(targets))
        for _ in range(BIND_ATTEMPTS):
            self.port = free_port()  # free now; another process may take it first, retried
            self.program = Program([PROMETHEUS, '--config.file=' + config,
                                    '--storage.tsdb.path=' + os.path.join(self.dir, 'data'),
                                    '--web.listen-address=127.0.0.1:%d' % self.port,
                                    '--log.level=warn'])
            if self.ready():
                return
            log = self.program.text()
            self.program.stop()
            if 'address already in use' not in log:
                self.remove()
                raise AssertionError('Prometheus did not start: ' + log[-2000:])
        self.remove()
        raise AssertionError('no free port for Prometheus')

    def ready(self):
        """Until its API answers, or the process ends."""
        deadline = time.monotonic() + START_S
        while time.monotonic() < deadline and self.program.process.poll() is None:
            try:
                url = 'http://127.0.0.1:%d/-/ready' % self.port
                with urllib.request.urlopen(url, timeout=START_S) as response:
                    if response.status == 200:
                        return True
            except (urllib.error.URLError, OSError):
                pass
            time.sleep(POLL_S)
        return False

    def query(self, expression):
        """The result of an instant query: a list of {metric, value}."""
        url = 'http://127.0.0.1:%d/api/v1/query?%s' % (
            self.port, urllib.parse.urlencode({'query': expression}))
        with urllib.request.urlopen(url, timeout=SEEN_S) as response:
            answer = json.loads(response.read())
        if answer.get('status') != 'success':
            raise AssertionError('%s: %s' % (expression, answer))
        return answer['data']['result']

    def wait(self, expression, message=''):
        """Until the query's result holds a series (the expression filters,
        as `... == 1` does): that result."""
        deadline = time.monotonic() + SEEN_S
        result = []
        while time.monotonic() < deadline:
            result = self.query(expression)
            if result:
                return result
            time.sleep(POLL_S)
        raise AssertionError('Prometheus never answered %s %s (last: %s)'
                             % (expression, message, result))

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def stop(self):
        self.program.stop()
        self.remove()


def series(family, instance, **labels):
    """A family's selector on one target."""
    matchers = ['instance="%s"' % instance, 'job="%s"' % JOB]
    matchers += ['%s="%s"' % item for item in sorted(labels.items())]
    return '%s{%s}' % (family, ','.join(matchers))


class ScrapedDashboards:
    """The robot's daemon and the fleet's dashboard, scraped by Prometheus;
    `address` is where both serve, `token` None on loopback; without
    `bridged` the daemon alone, no broker (its robot named by the host
    name). The steps run in the order of their names, each from where the
    one before left."""

    address = '127.0.0.1'
    token = None
    bridged = True

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix='metrics-system-')
        cls.processes = []
        cls.zuhosts = []
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        http = ['--http', cls.address + ':0']
        env = {**os.environ, 'XDG_DATA_HOME': cls.dir}  # a token made is made here
        if cls.token:
            cls.token_file = os.path.join(cls.dir, 'token')
            with open(os.open(cls.token_file, os.O_WRONLY | os.O_CREAT, 0o600), 'w') as f:
                f.write(cls.token + '\n')
            http += ['--http-token-file', cls.token_file]
        bridge = []
        cls.robot = os.uname().nodename  # as the daemon names its robot without --robot
        if cls.bridged:
            cls.broker = Broker()
            cls.robot = BRIDGED
            bridge = ['--mqtt', cls.broker.url(), '--robot', BRIDGED]
        cls.daemon = cls.zuhost(
            ['serve', '--control', os.path.join(cls.dir, 'control.sock')] + bridge + http, env)
        cls.daemon_url = 'http' + cls.daemon.wait_for(': dashboard http').split()[0]
        cls.urls = [cls.daemon_url]
        cls.gorvy = cls.start_gorvy()
        cls.f = None
        if cls.bridged:
            SimulatedRobot(cls.broker, SIMULATED).start()
            cls.fleet = cls.zuhost(['dashboard', '--mqtt', cls.broker.url()] + http, env)
            cls.urls.append('http' + cls.fleet.wait_for(': dashboard http').split()[0])
            cls.f = host_port(cls.urls[1])
        for url in cls.urls:
            assert host_port(url).startswith(cls.address + ':'), url
        cls.d = host_port(cls.daemon_url)
        cls.targets = [host_port(url) for url in cls.urls]
        jobs = [(JOB, cls.targets, cls.token_file if cls.token else None)]
        if cls.token:
            jobs.append((JOB_WITHOUT_TOKEN, cls.targets, None))
        cls.prometheus = Prometheus(jobs)
        cls.processes.append((cls.prometheus, signal.SIGTERM))

    @classmethod
    def started(cls, program, sig=signal.SIGTERM):
        """`program`, stopped with `sig` when the steps are over."""
        cls.processes.append((program, sig))
        return program

    @classmethod
    def zuhost(cls, argv, env):
        """zuhost running `argv`; one still running at the end must end
        with 0 (under the sanitizers: without their findings)."""
        program = cls.started(Program([ARGS.zuhost] + argv, env=env))
        cls.zuhosts.append(program)
        return program

    @classmethod
    def start_gorvy(cls):
        offscreen = {**os.environ, 'QT_QPA_PLATFORM': 'offscreen'}
        return cls.started(Program([ARGS.gorvy], env=offscreen), signal.SIGKILL)

    @classmethod
    def tearDownClass(cls):
        ended = []
        for program, sig in reversed(cls.processes):
            if isinstance(program, Prometheus):
                program.stop()
                continue
            checked = program in cls.zuhosts and program.process.poll() is None
            log = program.text() if checked else ''
            code = program.stop(sig)
            if checked and code != 0:
                ended.append('%s ended with %s: %s' % (program.process.args, code, log[-2000:]))
        if hasattr(cls, 'broker'):
            cls.broker.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)
        if ended:
            raise AssertionError('\n'.join(ended))

    def wait(self, expression):
        return self.prometheus.wait(expression)

    def submit(self, url, robot, request):
        headers = {'Authorization': 'Bearer ' + self.token} if self.token else {}
        return system.post(url + 'api/submit', {'robot': robot, 'request': request}, headers)

    def test_1_robots_online(self):
        d, f, robot = self.d, self.f, self.robot
        for instance in self.targets:
            self.wait(series('up', instance) + ' == 1')
            self.wait(series('zuhost_robot_state', instance, robot=robot, state='online')
                      + ' == 1')
            self.wait(series('zuhost_robot_module_connected', instance, robot=robot) + ' == 1')
            self.wait(series('zuhost_pages_open', instance) + ' == 0')
        # The other states of a robot are there, at 0.
        states = self.wait(series('zuhost_robot_state', d, robot=robot) + ' == 0')
        self.assertEqual(sorted(s['metric']['state'] for s in states),
                         ['connection-broken', 'module-absent', 'offline'])
        # The broker's connection is the fleet's dashboard's only, bridge or not.
        self.assertEqual(self.prometheus.query(series('zuhost_broker_connected', d)), [])
        if f:
            self.wait(series('zuhost_robot_state', f, robot=SIMULATED, state='online') + ' == 1')
            self.wait(series('zuhost_robot_module_connected', f, robot=SIMULATED) + ' == 1')
            self.wait(series('zuhost_broker_connected', f) + ' == 1')

    def test_2_drives_counted(self):
        for url in self.urls:
            status, reply = self.submit(url, self.robot, DRIVE)
            self.assertEqual((status, reply.get('status')), (200, 'ok'), reply)
        for instance in self.targets:
            self.wait(series('zuhost_commands_total', instance, robot=self.robot, op='drive',
                             status='ok') + ' >= 1')
            self.wait(series('zuhost_command_duration_seconds_count', instance, robot=self.robot)
                      + ' >= 1')
            # Its round trip in a bucket of at most the largest bound.
            self.wait('histogram_quantile(1, %s) <= 10' % series(
                'zuhost_command_duration_seconds_bucket', instance, robot=self.robot))

    def test_3_module_killed_and_back(self):
        robot = self.robot
        self.gorvy.stop(signal.SIGKILL)
        for instance in self.targets:
            self.wait(series('zuhost_robot_module_connected', instance, robot=robot) + ' == 0')
            self.wait(series('zuhost_robot_state', instance, robot=robot, state='module-absent')
                      + ' == 1')
            self.wait(series('zuhost_robot_state', instance, robot=robot, state='online')
                      + ' == 0')
        type(self).gorvy = self.start_gorvy()
        for instance in self.targets:
            self.wait(series('zuhost_robot_state', instance, robot=robot, state='online')
                      + ' == 1')
            self.wait(series('zuhost_robot_reconnects_total', instance, robot=robot) + ' == 1')
        if self.f:
            self.wait(series('zuhost_robot_reconnects_total', self.f, robot=SIMULATED) + ' == 0')

    def test_4_bridge_killed(self):
        f = self.f
        self.daemon.process.kill()  # no orderly disconnect: the broker publishes its will
        self.wait(series('zuhost_robot_state', f, robot=BRIDGED, state='connection-broken')
                  + ' == 1')
        self.wait(series('zuhost_robot_module_connected', f, robot=BRIDGED) + ' == 0')
        self.wait(series('up', self.d) + ' == 0')
        # The other robot is not touched.
        self.assertTrue(self.prometheus.query(
            series('zuhost_robot_state', f, robot=SIMULATED, state='online') + ' == 1'))

    def test_5_alert_for_the_broken_connection(self):
        # The documented rule holds at once (pending), and fires after its
        # minute, which the test does not wait for.
        alert = self.wait('ALERTS{alertname="ZuhostRobotOffline",robot="%s",'
                          'alertstate=~"pending|firing"} == 1' % BRIDGED)
        self.assertEqual(alert[0]['metric']['state'], 'connection-broken')
        self.assertEqual(alert[0]['metric']['instance'], self.f)
        # Asked after: none for the robot online.
        self.assertEqual(self.prometheus.query('ALERTS{robot="%s"}' % SIMULATED), [])

    def test_6_broker_stopped(self):
        self.wait(series('zuhost_broker_connected', self.f) + ' == 1')
        self.broker.stop()
        self.wait(series('zuhost_broker_connected', self.f) + ' == 0')
        self.wait(series('up', self.f) + ' == 1')

    def test_7_broker_back(self):
        # On the same port (the namespace's own: nobody else takes it).
        config = os.path.join(self.dir, 'mosquitto.conf')
        with open(config, 'w') as f:
            f.write('listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n'
                    'log_dest stderr\n' % self.broker.port)
        self.started(Program([system.MOSQUITTO, '-c', config])).wait_for('mosquitto version')
        self.wait(series('zuhost_broker_connected', self.f) + ' == 1')


class LoopbackDashboards(ScrapedDashboards, unittest.TestCase):
    """Both dashboards on loopback without a token."""


class PlainDaemon(ScrapedDashboards, unittest.TestCase):
    """zuhost serve --http alone, on loopback without a token: its robot's
    steps only (the loader takes no step that is not callable)."""

    bridged = False
    test_4_bridge_killed = None
    test_5_alert_for_the_broken_connection = None
    test_6_broker_stopped = None
    test_7_broker_back = None


class RemoteDashboards(ScrapedDashboards, unittest.TestCase):
    """Both dashboards on the namespace's own interface with a token, which
    Prometheus reads from credentials_file; a job without it is refused."""

    address = REMOTE_ADDRESS
    token = TOKEN

    def test_0_scrape_without_token_refused(self):
        for instance in self.targets:
            self.wait('up{job="%s",instance="%s"} == 0' % (JOB_WITHOUT_TOKEN, instance))
            self.wait(series('zuhost_refusals_total', instance, reason='unauthorized') + ' >= 1')
            self.wait(series('up', instance) + ' == 1')


def scrape_time(robots):
    """A fleet dashboard with `robots` simulated robots (their retained
    statuses), scraped by Prometheus and by curl: prints the figures."""
    broker = Broker()
    dashboard = prometheus = None
    try:
        for index in range(robots):
            SimulatedRobot(broker, 'robot-%03d' % index).set_state('online')
        dashboard = Program([ARGS.zuhost, 'dashboard', '--mqtt', broker.url(),
                             '--http', '127.0.0.1:0'])
        url = 'http' + dashboard.wait_for(': dashboard http').split()[0] + 'metrics'
        target = host_port(url)
        prometheus = Prometheus([(JOB, [target], None)])
        prometheus.wait('count(%s == 1) == %d'
                        % (series('zuhost_robot_state', target, state='online'), robots))
        size = len(urllib.request.urlopen(url, timeout=SEEN_S).read())
        times = []
        for _ in range(CURL_RUNS):
            done = subprocess.run([CURL, '-s', '-o', '/dev/null', '-w', '%{time_total}', url],
                                  capture_output=True, text=True, check=True, timeout=SEEN_S)
            times.append(float(done.stdout))
        # The statuses were retained before the dashboard started: every
        # scrape of the last half minute holds all the robots.
        durations = series('scrape_duration_seconds', target)
        prometheus.wait('count_over_time(%s[30s]) >= %d' % (durations, CURL_RUNS))
        recorded = {}
        for name in ('quantile_over_time(0.5, %s[30s])', 'max_over_time(%s[30s])',
                     'count_over_time(%s[30s])'):
            answer = prometheus.query(name % durations)
            recorded[name.split('(')[0]] = float(answer[0]['value'][1])
        print('/metrics of a fleet dashboard with %d robots: %d bytes' % (robots, size))
        print('curl time_total, median of %d: %.1f ms (min %.1f, max %.1f)'
              % (CURL_RUNS, statistics.median(times) * 1e3, min(times) * 1e3, max(times) * 1e3))
        print('Prometheus scrape_duration_seconds over %d scrapes: median %.1f ms, max %.1f ms'
              % (recorded['count_over_time'], recorded['quantile_over_time'] * 1e3,
                 recorded['max_over_time'] * 1e3))
        return 0
    finally:
        for program in (prometheus, dashboard):
            if program:
                program.stop()
        broker.stop()


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--zuhost', required=True)
    parser.add_argument('--gorvy', required=True)
    parser.add_argument('--robots', type=int, help='print the scrape time of N robots instead')
    parser.add_argument('--in-netns', action='store_true', help=argparse.SUPPRESS)
    ARGS, rest = parser.parse_known_args()
    system.ARGS = ARGS
    missing = [name for name, path in (('prometheus', PROMETHEUS),
                                       ('mosquitto', system.MOSQUITTO),
                                       ('mosquitto-clients', system.MOSQUITTO_PUB),
                                       ('curl', CURL)) if not os.path.exists(path)]
    if missing:
        print('skipped: missing ' + ', '.join(missing))
        return SKIP
    if not ARGS.in_netns:
        return netns.enter_namespace(os.path.abspath(__file__))
    if ARGS.robots:
        return scrape_time(ARGS.robots)
    suite = unittest.TestSuite()
    for case in (PlainDaemon, LoopbackDashboards, RemoteDashboards):
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(case))
    if rest:
        suite = unittest.defaultTestLoader.loadTestsFromNames(rest, sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
