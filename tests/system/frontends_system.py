#!/usr/bin/env python3
"""One robot, three ways in: the same requests through MQTT (Debian's
mosquitto and mosquitto_rr as an independent controller), the dashboard's
HTTP API and `zuhost --json` over the control socket, against one
`zuhost serve --mqtt --http` daemon holding the real gorvy module, give the
same answers (statuses, types, values); a drive, or a stop, leaves exactly
its pair in the frame after any history, through each of them; a frame made
through the robot's own zuhost reaches the broker's retained value, and a
module restart refreshes the retained values.

  frontends_system.py --zuhost PROGRAM --gorvy PROGRAM

Runs in a network namespace of its own (the module's fixed 127.0.0.1:8080
meets nobody else's). Exits 77 (skipped) when mosquitto, its clients or a
network namespace is missing.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

SKIP = 77
WAIT_S = 20.0  # a bound only a fault reaches, also under the sanitizers
MOSQUITTO = '/usr/sbin/mosquitto'
MOSQUITTO_RR = shutil.which('mosquitto_rr') or '/usr/bin/mosquitto_rr'
MOSQUITTO_SUB = shutil.which('mosquitto_sub') or '/usr/bin/mosquitto_sub'
MOTOR = 'gorvyMotorControl'
MOTOR_ID = 1256558628  # the id of the component's name, as the module gives it
ROBOT = 'r1'
PREFIX = 'zu/v1/%s/' % ROBOT
# What every front-end must agree on.
COMPARED = ('status', 'type', 'value', 'frame')

ARGS = None


def f32(x):
    """x as the float the module stores."""
    return struct.unpack('<f', struct.pack('<f', x))[0]


def wait_until(predicate, message, timeout=WAIT_S):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(message)


class Program:
    """A child process with its standard error in a file."""

    def __init__(self, argv, env=None):
        self.log = tempfile.NamedTemporaryFile(mode='w+', prefix='frontends-', delete=False)
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, env=env)

    def text(self):
        with open(self.log.name) as f:
            return f.read()

    def wait_for(self, text):
        """The rest of the first log line holding `text`."""
        def found():
            for line in self.text().splitlines():
                if text in line:
                    return line.split(text, 1)[1].strip() or True
            if self.process.poll() is not None:
                raise AssertionError('%s ended: %s' % (self.process.args[0], self.text()[-2000:]))
            return None
        return wait_until(found, 'no "%s" from %s: %s'
                          % (text, self.process.args[0], self.text()[-2000:]))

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


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Robot:
    """mosquitto, the daemon with its three front-ends, and gorvy."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix='frontends-')
        self.port = free_port()
        config = os.path.join(self.dir, 'mosquitto.conf')
        with open(config, 'w') as f:
            f.write('listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n'
                    'set_tcp_nodelay true\nlog_dest stderr\n' % self.port)
        self.broker = Program([MOSQUITTO, '-c', config])
        self.broker.wait_for('mosquitto version')
        self.control = os.path.join(self.dir, 'control.sock')
        self.daemon = Program([ARGS.zuhost, 'serve', '--control', self.control,
                               '--http', '127.0.0.1:0',
                               '--mqtt', 'mqtt://127.0.0.1:%d' % self.port, '--robot', ROBOT])
        self.url = 'http' + self.daemon.wait_for(': dashboard http').split()[0]
        self.gorvy = None
        self.start_gorvy()

    def start_gorvy(self):
        self.gorvy = Program([ARGS.gorvy], env={**os.environ, 'QT_QPA_PLATFORM': 'offscreen'})
        wait_until(lambda: self.http({'op': 'ping'}).get('status') == 'ok',
                   'the module did not come in: ' + self.daemon.text()[-2000:])

    def stop(self):
        if self.gorvy:
            self.gorvy.stop(signal.SIGKILL)
        self.daemon.stop()
        self.broker.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    # --- the three front-ends, each given a request in the one dialect ---

    def mqtt(self, request):
        done = subprocess.run([MOSQUITTO_RR, '-V', '5', '-h', '127.0.0.1', '-p', str(self.port),
                               '-t', PREFIX + 'cmd', '-e', PREFIX + 'reply/frontends',
                               '-m', json.dumps(request), '-W', str(int(WAIT_S))],
                              capture_output=True, text=True, timeout=WAIT_S + 5)
        if done.returncode != 0:
            raise AssertionError('mosquitto_rr: %s %s' % (done.returncode, done.stderr))
        return json.loads(done.stdout.strip().splitlines()[-1])

    def http(self, request):
        data = json.dumps({'robot': ROBOT, 'request': request}).encode()
        post = urllib.request.Request(self.url + 'api/submit', data=data, method='POST',
                                      headers={'Content-Type': 'application/json'})
        try:
            with urllib.request.urlopen(post, timeout=WAIT_S) as response:
                return json.loads(response.read())
        except urllib.error.HTTPError as error:
            return json.loads(error.read() or b'{}')

    def zuhost(self, request):
        """The request as zuhost's words; its last JSON line."""
        op = request['op']
        if op == 'drive':
            words = ['drive', str(request['a']), str(request['b'])]
        elif op == 'read':
            words = ['read', str(request['component']), request['object']]
        else:
            value = request['value']
            words = ['write', str(request['component']), request['object'],
                     value if isinstance(value, str) else repr(value)]
        done = subprocess.run([ARGS.zuhost, '--control', self.control, '--json', '--'] + words,
                              capture_output=True, text=True, timeout=WAIT_S + 5)
        lines = [json.loads(line) for line in done.stdout.splitlines() if line.strip()]
        if not lines:
            raise AssertionError('zuhost %s printed nothing: %s' % (words, done.stderr))
        return lines[-1]

    def retained(self, topic):
        """The retained payload of a topic, None when it has none."""
        done = subprocess.run([MOSQUITTO_SUB, '-V', '5', '-h', '127.0.0.1', '-p', str(self.port),
                               '-t', topic, '--retained-only', '-C', '1', '-W', '1'],
                              capture_output=True, text=True, timeout=WAIT_S)
        out = done.stdout.strip()
        return json.loads(out) if out else None


def compared(reply):
    return {key: reply[key] for key in COMPARED if key in reply}


def frame_of(reply):
    """The frame's two values as floats of the module (JSON gives their
    shortest decimals)."""
    frame = reply.get('frame') or {}
    a, b = frame.get('a'), frame.get('b')
    return (None if a is None else f32(a)), (None if b is None else f32(b))


# (name, request in the dialect, status every front-end answers)
TABLE = [
    ('write a float given as a string', {'op': 'write', 'component': MOTOR,
                                         'object': 'inControlA', 'value': '0.5'}, 'ok'),
    ('write a float given as a number', {'op': 'write', 'component': MOTOR,
                                         'object': 'inControlB', 'value': 0.25}, 'ok'),
    ('write by id', {'op': 'write', 'component': str(MOTOR_ID),
                     'object': 'inControlB', 'value': '0.125'}, 'ok'),
    ('write what is not writable', {'op': 'write', 'component': MOTOR,
                                    'object': 'outControl', 'value': '7B 7D'}, 'not-writable'),
    ('write a value out of a float\'s range', {'op': 'write', 'component': MOTOR,
                                               'object': 'inControlA', 'value': '1e40'},
     'bad-request'),
    ('write a word that is no number', {'op': 'write', 'component': MOTOR,
                                        'object': 'inControlA', 'value': 'fast'}, 'bad-request'),
    ('write nan', {'op': 'write', 'component': MOTOR, 'object': 'inControlA',
                   'value': 'nan'}, 'bad-request'),
    ('read an unknown component', {'op': 'read', 'component': 'nosuch',
                                   'object': 'outControl'}, 'unknown-component'),
    ('read an unknown object', {'op': 'read', 'component': MOTOR, 'object': 'nosuch'},
     'unknown-object'),
    ('read what is not readable', {'op': 'read', 'component': MOTOR, 'object': 'inControlA'},
     'not-readable'),
    ('read the frame', {'op': 'read', 'component': MOTOR, 'object': 'outControl'}, 'ok'),
    ('read the frame by id', {'op': 'read', 'component': str(MOTOR_ID), 'object': 'outControl'},
     'ok'),
    ('drive', {'op': 'drive', 'a': 0.5, 'b': 0.1}, 'ok'),
    ('drive nan', {'op': 'drive', 'a': 'nan', 'b': 0}, 'bad-request'),
]

# Sends one after another from a fresh module; each must leave its own pair.
HISTORY = [(0.5, 0.25), (0.5, 0.1), (0.7, 0.7), (0.3, 0.4), (0, 0), (0, 0), (0.3, 0.4)]


class FrontEnds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.robot = Robot()

    @classmethod
    def tearDownClass(cls):
        cls.robot.stop()

    def front_ends(self):
        return (('mqtt', self.robot.mqtt), ('http', self.robot.http),
                ('zuhost', self.robot.zuhost))

    def test_the_same_request_gets_the_same_answer(self):
        for name, request, status in TABLE:
            answers = {}
            for front_end, send in self.front_ends():
                # The same state before each: the frame of one drive.
                self.assertEqual(self.robot.http({'op': 'drive', 'a': 0.5, 'b': 0.25})['status'],
                                 'ok')
                answers[front_end] = send(request)
            with self.subTest(name):
                for front_end, reply in answers.items():
                    self.assertEqual(reply.get('status'), status, '%s: %s' % (front_end, reply))
                    if status != 'ok':
                        self.assertTrue(reply.get('reason'), '%s: %s' % (front_end, reply))
                first = compared(answers['mqtt'])
                for front_end, reply in answers.items():
                    self.assertEqual(compared(reply), first, front_end)

    def test_a_batch_past_its_bound_is_refused_alike(self):
        read = {'op': 'read', 'component': MOTOR, 'object': 'outControl'}
        for ops, status in ((64, 'ok'), (65, 'bad-request')):
            request = {'ops': [read] * ops}
            for front_end, send in self.front_ends()[:2]:
                with self.subTest(front_end=front_end, ops=ops):
                    self.assertEqual(send(request).get('status'), status)

    def test_drive_leaves_exactly_the_pair_after_any_history(self):
        for front_end, send in self.front_ends():
            for a, b in HISTORY:
                with self.subTest(front_end=front_end, a=a, b=b):
                    reply = send({'op': 'drive', 'a': a, 'b': b})
                    self.assertEqual(reply.get('status'), 'ok', reply)
                    self.assertEqual(frame_of(reply), (f32(a), f32(b)))
                    read = self.robot.http({'op': 'read', 'component': MOTOR,
                                            'object': 'outControl'})
                    self.assertEqual(frame_of(read), (f32(a), f32(b)))
            # Only A written, then a stop: both wheels stop.
            send({'op': 'write', 'component': MOTOR, 'object': 'inControlA', 'value': 0.9})
            self.assertEqual(frame_of(send({'op': 'drive', 'a': 0, 'b': 0})), (0.0, 0.0))

    def test_a_local_frame_reaches_the_retained_value(self):
        topic = PREFIX + 'value/%s/outControl' % MOTOR
        self.assertEqual(self.robot.zuhost({'op': 'drive', 'a': 0.11, 'b': 0.22})['status'], 'ok')
        wait_until(lambda: frame_of(self.robot.retained(topic) or {}) == (f32(0.11), f32(0.22)),
                   'the retained frame is not the local one: %s' % self.robot.retained(topic))
        self.assertIsNone(self.robot.retained(PREFIX + 'value/%s/description' % MOTOR))

    def test_a_module_restart_refreshes_the_retained_values(self):
        topic = PREFIX + 'value/%s/outControl' % MOTOR
        self.assertEqual(self.robot.mqtt({'op': 'drive', 'a': 0.5, 'b': 0.25})['status'], 'ok')
        before = wait_until(lambda: self.robot.retained(topic), 'no retained frame')
        self.robot.gorvy.stop(signal.SIGKILL)
        self.robot.start_gorvy()
        # A fresh module holds no frame; what is retained says so, with a newer seq.
        after = wait_until(
            lambda: (lambda v: v if v and v.get('seq', 0) > before['seq'] else None)(
                self.robot.retained(topic)),
            'the retained frame was not read again after the restart')
        self.assertNotEqual(frame_of(after), frame_of(before))
        inputs = self.robot.retained(PREFIX + 'value/%s/inControlA' % MOTOR)
        self.assertTrue(inputs is None or inputs.get('value') is None, inputs)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--zuhost', required=True)
    parser.add_argument('--gorvy', required=True)
    ARGS, rest = parser.parse_known_args()
    missing = [name for name, path in (('mosquitto', MOSQUITTO),
                                       ('mosquitto-clients', MOSQUITTO_RR)) if not os.path.exists(path)]
    if missing:
        print('skipped: missing ' + ', '.join(missing))
        return SKIP
    if os.environ.get('GORVY_NETNS') != '1':
        print('skipped: not in a network namespace of its own (run through scripts/netns-run)')
        return SKIP
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(FrontEnds)
    if rest:
        suite = unittest.defaultTestLoader.loadTestsFromNames(rest, sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
