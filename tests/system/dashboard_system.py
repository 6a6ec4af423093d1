#!/usr/bin/env python3
"""The dashboard in a real browser against what a user runs: Debian's headless
Chromium against `zuhost serve --http` with the real gorvy module, and against
`zuhost dashboard --mqtt` over a real mosquitto with two simulated robots.
Everything runs in a network namespace of its own that holds only its
loopback (and a dummy interface for the address other than loopback): the
page works without any network, gorvy's fixed 127.0.0.1:8080 meets nobody
else's.

  dashboard_system.py --zuhost PROGRAM --gorvy PROGRAM

The simulated robots follow docs/mqtt.md: retained status, description and
value messages published with mosquitto_pub, and a responder that takes
their cmd topics with mosquitto_sub (the response topic and correlation data
of MQTT 5) and answers as a bridge does, so that the real bridge can take
their place. Exits 77 (skipped) when the browser, its driver, selenium,
mosquitto or a network namespace is missing.
"""

import argparse
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dashboard_browser as page  # noqa: E402  (the page helpers and the browser)

from dashboard_browser import FRAME, SKIP, WAIT_S, PageTools, post, drive_batch  # noqa: E402

MOSQUITTO = '/usr/sbin/mosquitto'
MOSQUITTO_PUB = shutil.which('mosquitto_pub') or '/usr/bin/mosquitto_pub'
MOSQUITTO_SUB = shutil.which('mosquitto_sub') or '/usr/bin/mosquitto_sub'
MOTOR = 'gorvyMotorControl'
MOTOR_ID = 1256558628  # the id of the component's name, as the module gives it
REMOTE_ADDRESS = page.NETNS_ADDRESS

ARGS = None


def wait_for_line(log_path, prefix, process, timeout=WAIT_S):
    """The first line of a log file that holds `prefix`: the text after it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(log_path) as f:
            for line in f:
                if prefix in line:
                    return line.split(prefix, 1)[1].strip()
        if process.poll() is not None:
            break
        time.sleep(0.05)
    with open(log_path) as f:
        raise RuntimeError('no "%s" from %s: %s' % (prefix, process.args[0], f.read()[-2000:]))


class Program:
    """A child process with its standard error in a file."""

    def __init__(self, argv, env=None):
        self.log = tempfile.NamedTemporaryFile(mode='w+', prefix='dashboard-system-', delete=False)
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, env=env)

    def text(self):
        with open(self.log.name) as f:
            return f.read()

    def wait_for(self, prefix):
        return wait_for_line(self.log.name, prefix, self.process)

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=WAIT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if os.path.exists(self.log.name):
            os.unlink(self.log.name)
        return self.process.returncode


class Dashboard:
    """A zuhost that serves the dashboard: its URL, from its log."""

    def __init__(self, argv):
        self.program = Program(argv)
        self.url = 'http' + self.program.wait_for(': dashboard http').split()[0]

    def stop(self):
        code = self.program.stop()
        if code != 0:
            raise RuntimeError('zuhost exited with %s' % code)


class SystemCase(PageTools, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.profile = tempfile.mkdtemp(prefix='dashboard-chromium-')
        cls.browser = page.start_browser(cls.profile)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def tokenless_write_is_refused(self, argv, robot):
        """The same zuhost on an address other than loopback: a token is made,
        a write without it is refused."""
        data = tempfile.mkdtemp(prefix='dashboard-data-')
        try:
            env = {**os.environ, 'XDG_DATA_HOME': data}
            program = Program(argv + ['--http', REMOTE_ADDRESS + ':0'], env=env)
            try:
                url = 'http' + program.wait_for(': dashboard http').split()[0]
                self.assertTrue(url.startswith('http://%s:' % REMOTE_ADDRESS), url)
                status, reply = post(url + 'api/submit',
                                     {'robot': robot, 'request': drive_batch(0.5, 0.25)}, {})
                self.assertEqual((status, reply.get('status')), (401, 'unauthorized'))
                with open(os.path.join(data, 'zuhost', 'http-token')) as f:
                    token = f.read().strip()
                self.assertNotIn(token, program.text())
                status, reply = post(url + 'api/submit',
                                     {'robot': robot, 'request': {'op': 'ping'}},
                                     {'Authorization': 'Bearer ' + token,
                                      'Origin': 'http://attacker.example'})
                self.assertEqual((status, reply.get('status')), (403, 'forbidden'))
            finally:
                program.stop()
        finally:
            shutil.rmtree(data, ignore_errors=True)


class DaemonPage(SystemCase):
    """zuhost serve --http with the real gorvy."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='dashboard-daemon-')
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.serve_argv = [ARGS.zuhost, 'serve', '--control', os.path.join(self.dir, 'control.sock')]
        self.server = Dashboard(self.serve_argv + ['--http', '127.0.0.1:0'])
        self.addCleanup(self.server.stop)
        self.gorvy = self.start_gorvy()
        self.addCleanup(lambda: self.gorvy.stop(signal.SIGKILL))
        self.robot = os.uname().nodename
        self.open()
        self.wait_live()
        self.wait(lambda: self.row_states().get(self.robot) == 'online',
                  message='the module did not come online on the page')

    def start_gorvy(self):
        return Program([ARGS.gorvy], env={**os.environ, 'QT_QPA_PLATFORM': 'offscreen'})

    def test_send_shows_the_decoded_frame(self):
        result = self.send(self.robot, '0.5', '0.25')
        self.assertEqual(result.get_attribute('data-status'), 'ok', result.text)
        self.assertEqual(result.text, 'frame %s = A 0.5, B 0.25' % FRAME)
        self.wait(lambda: self.value_cell(self.robot, MOTOR + '/outControl').text
                  == FRAME + ' (motor frame: A 0.5, B 0.25)', message='outControl was not pushed')
        # The same A with another B: the module builds a frame only once both
        # inputs changed, and the drive sets both whatever is pending.
        result = self.send(self.robot, '0.5', '0.1')
        self.assertEqual(result.get_attribute('data-status'), 'ok', result.text)
        self.assertEqual(result.text, 'frame %s = A 0.5, B 0.1' % page.motor_frame(0.5, 0.1))
        # A second pair, computed from the frame's definition.
        result = self.send(self.robot, '-1', '0.1')
        self.assertEqual(result.text, 'frame %s = A -1, B 0.1' % page.motor_frame(-1.0, 0.1))
        self.assertEqual(self.console_errors(), [])

    def test_killed_module_turns_module_absent_without_reload(self):
        self.browser.execute_script('window.__sameDocument = true;')
        started = time.monotonic()
        self.gorvy.process.kill()
        self.wait(lambda: self.row_states().get(self.robot) == 'module-absent',
                  timeout=WAIT_S, message='the page did not show module-absent')
        elapsed = time.monotonic() - started
        print('module-absent on the page %.3f s after the kill' % elapsed, file=sys.stderr)
        self.assertTrue(self.browser.execute_script('return window.__sameDocument === true;'),
                        'the page was reloaded')
        result = self.send(self.robot, '0.5', '0.25')
        self.assertEqual(result.text, 'refused: module-absent (no module is connected)')
        # The module comes back: online again, and it drives.
        self.gorvy.stop(signal.SIGKILL)
        self.gorvy = self.start_gorvy()
        self.wait(lambda: self.row_states().get(self.robot) == 'online',
                  message='the module did not come back on the page')
        self.assertEqual(self.send(self.robot, '0.5', '0.25').text, 'frame %s = A 0.5, B 0.25' % FRAME)

    def test_refusal_of_the_module_is_shown(self):
        status, reply = post(self.server.url + 'api/submit',
                             {'robot': self.robot,
                              'request': {'op': 'write', 'component': MOTOR,
                                          'object': 'outControl', 'value': '7B 7D'}}, {})
        self.assertEqual((status, reply['status']), (200, 'not-writable'))
        status, reply = post(self.server.url + 'api/submit',
                             {'robot': self.robot,
                              'request': {'op': 'read', 'component': 'noSuchComponent',
                                          'object': 'x'}}, {})
        self.assertEqual(reply['status'], 'unknown-component')

    def test_write_without_token_on_another_address_is_refused(self):
        self.tokenless_write_is_refused(
            [ARGS.zuhost, 'serve', '--port', '8081', '--control',
             os.path.join(self.dir, 'remote.sock')], self.robot)


class Broker:
    """Debian's mosquitto on a free loopback port with a generated configuration."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix='dashboard-mosquitto-')
        config = os.path.join(self.dir, 'mosquitto.conf')
        for _ in range(5):
            self.port = free_port()
            with open(config, 'w') as f:
                f.write('listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n'
                        'log_dest stderr\n' % self.port)
            self.program = Program([MOSQUITTO, '-c', config])
            try:
                self.program.wait_for('mosquitto version')
                if wait_port(self.port, self.program.process):
                    return
            except RuntimeError:
                pass
            self.program.stop()
        raise RuntimeError('mosquitto did not start')

    def url(self):
        return 'mqtt://127.0.0.1:%d' % self.port

    def publish(self, topic, payload, retain=True, extra=()):
        argv = [MOSQUITTO_PUB, '-V', '5', '-h', '127.0.0.1', '-p', str(self.port), '-q', '1',
                '-t', topic, *extra]
        argv += ['-r'] if retain else []
        argv += ['-n'] if payload is None else ['-m', payload]
        subprocess.run(argv, check=True, timeout=WAIT_S)

    def stop(self):
        self.program.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_port(port, process):
    import socket
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline and process.poll() is None:
        try:
            socket.create_connection(('127.0.0.1', port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def iso_now():
    now = time.time()
    return time.strftime('%Y-%m-%dT%H:%M:%S', time.gmtime(now)) + '.%03dZ' % (int(now * 1000) % 1000)


def shortest(value):
    """A float32's shortest decimal text, as the host writes it."""
    for digits in range(1, 10):
        text = '%.*g' % (digits, value)
        if struct.pack('<f', float(text)) == struct.pack('<f', value):
            return text
    return repr(value)


class SimulatedRobot:
    """A robot as its bridge shows it on the broker: the retained topics, and
    the motor component's answers to commands."""

    def __init__(self, broker, robot, objects=()):
        self.broker, self.robot = broker, robot
        self.prefix = 'zu/v1/%s/' % robot
        self.state = None
        self.seq = 0
        self.a = self.b = None
        self.frame = ''
        self.pair = None  # the (a, b) of self.frame
        self.description = {'module': 'Gorvy', 'protocol': 1, 'components': [{
            'id': MOTOR_ID, 'name': MOTOR, 'instanceName': '', 'description': 'motors',
            'objects': [{'name': 'inControlA', 'flags': 5, 'typeCode': 4, 'size': 4},
                        {'name': 'inControlB', 'flags': 5, 'typeCode': 4, 'size': 4},
                        {'name': 'outControl', 'flags': 3, 'typeCode': 1, 'size': 0},
                        *objects]}]}

    def set_state(self, state):
        self.state = state
        module = 'Gorvy' if state == 'online' else None
        self.broker.publish(self.prefix + 'status', json.dumps(
            {'state': state, 'module': module, 'protocol': 1, 'since': iso_now()}))

    def start(self):
        self.set_state('online')
        self.broker.publish(self.prefix + 'description', json.dumps(self.description))
        self.publish_value('outControl', '', 'bytes')

    def value_form(self, name, value, kind):
        """A value as the bridge sends it (docs/api.md): type, value, text and
        a frame's two values."""
        form = {'type': kind, 'value': value, 'text': value}
        if kind == 'float':
            form['text'] = '%g' % value
        elif name == 'outControl' and value and self.pair:
            form['text'] = '%s (motor frame: A %g, B %g)' % (value, *self.pair)
            form['frame'] = {'a': self.pair[0], 'b': self.pair[1]}
        return form

    def publish_value(self, name, value, kind):
        self.seq += 1
        self.broker.publish(self.prefix + 'value/%s/%s' % (MOTOR, name), json.dumps(
            {**self.value_form(name, value, kind), 'seq': self.seq, 'ts': iso_now()}))

    def drive(self, op):
        """The host's drive as the bridge answers it: both inputs set, the
        frame read back in the value form of docs/api.md."""
        if op.get('component', MOTOR) not in (MOTOR, MOTOR_ID):
            return {'status': 'bad-request', 'reason': 'drive: no such component'}
        a, b = op.get('a'), op.get('b')
        if not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in (a, b)):
            return {'status': 'bad-request', 'reason': 'drive: a and b are numbers'}
        a, b = (struct.unpack('<f', struct.pack('<f', v))[0] for v in (a, b))
        self.publish_value('inControlA', a, 'float')
        self.publish_value('inControlB', b, 'float')
        self.a = self.b = None
        self.frame = page.motor_frame(a, b)
        self.pair = (a, b)
        self.publish_value('outControl', self.frame, 'bytes')
        return {'status': 'ok', 'type': 'bytes', 'value': self.frame,
                'text': '%s (motor frame: A %s, B %s)' % (self.frame, shortest(a), shortest(b)),
                'frame': {'a': float(shortest(a)), 'b': float(shortest(b))}}

    def run(self, op):
        """One operation: its result, as the bridge would answer it."""
        if op.get('op') == 'drive':
            return self.drive(op)
        if op.get('op') == 'ping':
            return {'status': 'ok'}
        if op.get('op') == 'describe':
            return {'status': 'ok', 'value': self.description}
        if op.get('component') not in (MOTOR, MOTOR_ID):
            return {'status': 'unknown-component'}
        name = op.get('object')
        if name not in ('inControlA', 'inControlB', 'outControl'):
            return {'status': 'unknown-object'}
        if op['op'] == 'read':
            if name != 'outControl':
                return {'status': 'not-readable'}
            return {'status': 'ok', **self.value_form('outControl', self.frame, 'bytes')}
        if name == 'outControl':
            return {'status': 'not-writable'}
        value = op.get('value')
        if not isinstance(value, (int, float)):
            return {'status': 'bad-request', 'reason': 'a float takes a number'}
        value = struct.unpack('<f', struct.pack('<f', value))[0]
        if name == 'inControlA':
            self.a = value
        else:
            self.b = value
        self.publish_value(name, value, 'float')
        if self.a is not None and self.b is not None:
            self.frame = page.motor_frame(self.a, self.b)
            self.pair = (self.a, self.b)
            self.a = self.b = None
            self.publish_value('outControl', self.frame, 'bytes')
        return {'status': 'ok'}

    def answer(self, payload):
        if self.state != 'online':
            return {'status': 'module-absent'}
        try:
            command = json.loads(payload)
        except ValueError:
            return {'status': 'bad-request', 'reason': 'not JSON'}
        if 'ops' not in command:
            return self.run(command)
        results = []
        for op in command['ops']:
            results.append(self.run(op))
            if results[-1]['status'] != 'ok':
                return {'status': results[-1]['status'], 'results': results}
        return {'status': 'ok', 'results': results}


class Responder:
    """Takes every simulated robot's cmd topic and answers on the response
    topic with the correlation data (MQTT 5), as a bridge does."""

    def __init__(self, broker, robots):
        self.broker = broker
        self.robots = {robot.robot: robot for robot in robots}
        self.commands = 0
        self.sub = subprocess.Popen(
            [MOSQUITTO_SUB, '-V', '5', '-h', '127.0.0.1', '-p', str(broker.port), '-q', '1',
             '-t', 'zu/v1/+/cmd', '-F', '%t\t%R\t%D\t%p'],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        self.subscribed()

    def subscribed(self):
        """Waits until the subscription stands: a ping to nobody comes back."""
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline and self.commands == 0:
            self.broker.publish('zu/v1/nobody/cmd', '{"op":"ping"}', retain=False)
            time.sleep(0.1)

    def serve(self):
        for line in self.sub.stdout:
            topic, response, correlation, payload = (line.rstrip('\n').split('\t', 3) + [''] * 4)[:4]
            self.commands += 1
            robot = self.robots.get(topic.split('/')[2])
            if not robot or not response:
                continue
            reply = robot.answer(payload)
            self.broker.publish(response, json.dumps(reply), retain=False,
                                extra=['-D', 'PUBLISH', 'correlation-data', correlation])

    def stop(self):
        self.sub.terminate()
        self.sub.wait()


class FleetPage(SystemCase):
    """zuhost dashboard --mqtt over a real mosquitto and two simulated robots."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.broker = Broker()
        hostile = [{'name': '<script>window.__xss=1</script>', 'flags': 1, 'typeCode': 6, 'size': 0}]
        cls.robots = [SimulatedRobot(cls.broker, 'robot-1'),
                      SimulatedRobot(cls.broker, 'robot-2', hostile)]
        for robot in cls.robots:
            robot.start()
        cls.robots[1].set_state('module-absent')
        cls.responder = Responder(cls.broker, cls.robots)
        cls.dashboard_argv = [ARGS.zuhost, 'dashboard', '--mqtt', cls.broker.url(),
                              '--reply-timeout', '2']
        cls.server = Dashboard(cls.dashboard_argv + ['--http', '127.0.0.1:0'])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.responder.stop()
        cls.broker.stop()
        super().tearDownClass()

    def setUp(self):
        self.console_errors()
        self.open()
        self.wait_live()
        self.wait(lambda: len(self.rows()) == 2, message='the two robots are not listed')

    def test_lists_both_robots_with_their_states(self):
        self.assertEqual(self.row_states(), {'robot-1': 'online', 'robot-2': 'module-absent'})
        objects = [c.text for c in self.card('robot-1').find_elements(page.By.CSS_SELECTOR, 'td.object')]
        self.assertEqual(objects, ['inControlA', 'inControlB', 'outControl'])

    def test_send_shows_the_decoded_frame(self):
        result = self.send('robot-1', '0.5', '0.25')
        self.assertEqual(result.get_attribute('data-status'), 'ok', result.text)
        self.assertEqual(result.text, 'frame %s = A 0.5, B 0.25' % FRAME)
        self.wait(lambda: self.value_cell('robot-1', MOTOR + '/outControl').text
                  == FRAME + ' (motor frame: A 0.5, B 0.25)', message='outControl was not pushed')
        self.assertEqual(self.send('robot-2', '0.5', '0.25').text, 'refused: module-absent')
        self.assertEqual(self.console_errors(), [])

    def test_state_change_on_the_broker_is_pushed_without_reload(self):
        self.browser.execute_script('window.__sameDocument = true;')
        started = time.monotonic()
        self.robots[1].set_state('connection-broken')
        try:
            self.wait(lambda: self.row_states().get('robot-2') == 'connection-broken',
                      timeout=WAIT_S)
            elapsed = time.monotonic() - started
            print('state on the page %.3f s after its publication' % elapsed, file=sys.stderr)
            self.robots[0].set_state('offline')
            self.wait(lambda: self.row_states().get('robot-1') == 'offline', timeout=WAIT_S)
        finally:
            self.robots[0].set_state('online')
            self.robots[1].set_state('module-absent')
        self.assertTrue(self.browser.execute_script('return window.__sameDocument === true;'))
        self.wait(lambda: self.row_states() == {'robot-1': 'online', 'robot-2': 'module-absent'})

    def test_robot_that_does_not_answer_times_out(self):
        # Online by its retained status, but nothing answers its commands.
        self.responder.robots.pop('robot-1')
        try:
            result = self.send('robot-1', '0.5', '0.25')
            self.assertEqual(result.get_attribute('data-status'), 'timeout')
            self.assertEqual(result.text, 'timed out')
        finally:
            self.responder.robots['robot-1'] = self.robots[0]

    def test_hostile_name_is_shown_as_text(self):
        objects = [c.text for c in self.card('robot-2').find_elements(page.By.CSS_SELECTOR, 'td.object')]
        self.assertIn('<script>window.__xss=1</script>', objects)
        self.assertIsNone(self.browser.execute_script('return window.__xss;'))

    def test_cleared_status_removes_the_robot(self):
        extra = SimulatedRobot(self.broker, 'robot-3')
        extra.start()
        self.wait(lambda: len(self.rows()) == 3, timeout=WAIT_S)
        self.broker.publish('zu/v1/robot-3/status', None)
        self.wait(lambda: len(self.rows()) == 2, timeout=WAIT_S)
        self.broker.publish('zu/v1/robot-3/description', None)
        self.broker.publish('zu/v1/robot-3/value/%s/outControl' % MOTOR, None)

    def test_forget_clears_a_retired_robot(self):
        extra = SimulatedRobot(self.broker, 'robot-3')
        extra.start()
        extra.set_state('connection-broken')
        self.wait(lambda: self.row_states().get('robot-3') == 'connection-broken', timeout=WAIT_S)

        def forget_button(robot):
            for row in self.rows():
                if row.find_element(page.By.CSS_SELECTOR, '.robot-name').text == robot:
                    return row.find_element(page.By.CSS_SELECTOR, 'button.forget')
            return None
        # Only a robot that is gone can be forgotten.
        self.assertFalse(forget_button('robot-1').is_displayed())
        self.assertFalse(forget_button('robot-2').is_displayed())
        self.assertTrue(forget_button('robot-3').is_displayed())
        forget_button('robot-3').click()
        # The row count only: a row that goes while it is read is stale.
        self.wait(lambda: len(self.rows()) == 2, timeout=WAIT_S,
                  message='the forgotten robot is still listed')
        self.assertEqual(set(self.row_states()), {'robot-1', 'robot-2'})
        # Nothing of it is left at the broker.
        kept = subprocess.run([MOSQUITTO_SUB, '-V', '5', '-h', '127.0.0.1', '-p', str(self.broker.port),
                               '-t', 'zu/v1/robot-3/#', '--retained-only', '-W', '2', '-v'],
                              capture_output=True, text=True, timeout=WAIT_S)
        self.assertEqual(kept.stdout, '')
        self.assertEqual(self.console_errors(), [])

    def test_write_without_token_on_another_address_is_refused(self):
        self.tokenless_write_is_refused(self.dashboard_argv, 'robot-1')


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--zuhost', required=True)
    parser.add_argument('--gorvy', required=True)
    parser.add_argument('--in-netns', action='store_true', help=argparse.SUPPRESS)
    ARGS, rest = parser.parse_known_args()
    page.ARGS = ARGS
    missing = [name for name, there in (('chromium', os.path.exists(page.CHROMIUM)),
                                        ('chromium-driver', os.path.exists(page.CHROMEDRIVER)),
                                        ('python3-selenium', page.webdriver is not None),
                                        ('mosquitto', os.path.exists(MOSQUITTO)),
                                        ('mosquitto-clients', os.path.exists(MOSQUITTO_PUB)))
               if not there]
    if missing:
        print('skipped: missing ' + ', '.join(missing))
        return SKIP
    if not ARGS.in_netns:
        return page.enter_namespace(os.path.abspath(__file__))
    # Nothing but loopback and the dummy interface: no route leads anywhere.
    routes = subprocess.run(['ip', 'route', 'show', 'default'], capture_output=True, text=True)
    assert routes.stdout.strip() == '', routes.stdout
    suite = unittest.TestSuite()
    for case in (DaemonPage, FleetPage):
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(case))
    if rest:
        suite = unittest.defaultTestLoader.loadTestsFromNames(rest, sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
