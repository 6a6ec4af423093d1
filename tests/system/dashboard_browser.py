#!/usr/bin/env python3
"""The dashboard's page in a real browser: Debian's headless Chromium, driven
through chromium-driver by python3-selenium, against dashboard-test-server
(the dashboard server over in-memory robots).

  dashboard_browser.py --server PROGRAM             the page on loopback
  dashboard_browser.py --server PROGRAM --netns     on an address of a network
                        namespace of its own (a dummy interface), with a token
  dashboard_browser.py --server PROGRAM --screenshot FILE.png

Exits 77 (skipped) when the browser, its driver or selenium is missing, or
when no network namespace can be made (not root).
"""

import argparse
import http.server
import re
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

SKIP = 77
CHROMIUM = shutil.which('chromium') or '/usr/bin/chromium'
CHROMEDRIVER = shutil.which('chromedriver') or '/usr/bin/chromedriver'
NETNS_ADDRESS = '192.0.2.1'  # on an interface inside the test's own namespace
NETNS_DEVICE = 'dash0'
FRAME = '7B 00 00 00 3F 00 00 80 3E 03 7D'
WAIT_S = 10.0

try:
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

ARGS = None


class TestServer:
    """dashboard-test-server as a child process: its URL, and its commands."""

    def __init__(self, *args, env=None):
        self.log = tempfile.TemporaryFile(mode='w+')
        self.process = subprocess.Popen([ARGS.server, *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.log, text=True,
                                        env=env)
        line = self.process.stdout.readline()
        if not line.startswith('dashboard '):
            self.process.wait(timeout=WAIT_S)
            raise RuntimeError('the test server did not start: ' + self.stderr())
        self.url = line.split()[1]

    def command(self, line):
        self.process.stdin.write(line + '\n')
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def writes(self):
        return int(self.command('counts').split()[3])

    def stderr(self):
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        """Ends the server by the end of its input; raises if it did not exit cleanly."""
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=WAIT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        if self.process.returncode != 0:
            raise RuntimeError('the test server exited with %d: %s'
                               % (self.process.returncode, self.stderr()[-2000:]))


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ('--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                 '--disable-background-networking', '--disable-component-update',
                 '--disable-sync', '--user-data-dir=' + profile, '--window-size=1400,1100'):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')  # Chromium's sandbox refuses to run as root
    return webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)


def post(url, body, headers):
    """POSTs JSON; returns (HTTP status, reply object)."""
    data = json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method='POST',
                                     headers={'Content-Type': 'application/json', **headers})
    try:
        with urllib.request.urlopen(request, timeout=WAIT_S) as response:
            return response.status, json.loads(response.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read() or b'{}')


def drive_batch(a, b):
    target = 'gorvyMotorControl'
    return {'ops': [{'op': 'write', 'component': target, 'object': 'inControlA', 'value': a},
                    {'op': 'write', 'component': target, 'object': 'inControlB', 'value': b},
                    {'op': 'read', 'component': target, 'object': 'outControl'}]}


def motor_frame(a, b):
    """The motor command frame of (a, b) as upper-case hex: written here from
    the frame's definition, not taken from the project's encoder."""
    payload = struct.pack('<ff', a, b)
    frame = [0x7B]
    for byte in payload + bytes([-sum(payload) & 0xFF]):
        frame += [0x5C, byte ^ 0x20] if byte in (0x5C, 0x7B, 0x7D) else [byte]
    frame.append(0x7D)
    return ' '.join('%02X' % byte for byte in frame)


class PageTools:
    """What a test does with the page: needs `browser` and `server`."""

    server = None
    browser = None

    def open(self, suffix=''):
        self.browser.get('about:blank')  # a full load, even where only the fragment differs
        self.browser.get(self.server.url + suffix)

    def wait(self, condition, timeout=WAIT_S, message=''):
        return WebDriverWait(self.browser, timeout, poll_frequency=0.05).until(
            lambda driver: condition(), message)

    def rows(self):
        return self.browser.find_elements(By.CSS_SELECTOR, '#robots tbody tr')

    def row_states(self):
        return {row.find_element(By.CSS_SELECTOR, '.robot-name').text:
                row.find_element(By.CSS_SELECTOR, '.state').text for row in self.rows()}

    def card(self, robot):
        for card in self.browser.find_elements(By.CSS_SELECTOR, '#details section.robot'):
            if card.get_attribute('data-robot') == robot:
                return card
        return None

    def wait_live(self):
        self.wait(lambda: self.browser.find_element(By.ID, 'link').get_attribute('data-state') == 'live',
                  message='the live channel did not open')

    def send(self, robot, a, b):
        card = self.card(robot)
        for name, value in (('a', a), ('b', b)):
            field = card.find_element(By.CSS_SELECTOR, 'input[data-drive="%s"]' % name)
            field.clear()
            field.send_keys(value)
        result = card.find_element(By.CSS_SELECTOR, '.motor-result')
        card.find_element(By.CSS_SELECTOR, 'button.send').click()
        self.wait(lambda: result.get_attribute('data-status') not in (None, '', 'pending'),
                  message='the request stayed pending')
        return result

    def console_errors(self):
        """What the browser logged as errors since the last call: a script
        error, a file that did not load, a breach of the page's policy."""
        return [e['message'] for e in self.browser.get_log('browser') if e['level'] == 'SEVERE']

    def value_cell(self, robot, key):
        for cell in self.card(robot).find_elements(By.CSS_SELECTOR, 'td.value'):
            if cell.get_attribute('data-key') == key:
                return cell
        return None

    def field(self, robot, name):
        return self.card(robot).find_element(By.CSS_SELECTOR, 'input[data-drive="%s"]' % name)

    def request_rows(self):
        """The request list's rows: (text of each cell, the server's entry id or None)."""
        return self.browser.execute_script(
            "return [...document.querySelectorAll('#requests tbody tr')].map((r) =>"
            " [[...r.children].map((c) => c.textContent), r.dataset.entry || null]);")

    def request_statuses(self):
        """The request list's statuses, newest first, read at once (a page's own row
        gives way to the server's entry of it at any moment)."""
        return [cells[3] for cells, _ in self.request_rows()]

    def server_entry(self, request_text):
        """The newest row of the server's list whose request reads `request_text`, or None."""
        for cells, entry in self.request_rows():
            if entry is not None and cells[2] == request_text:
                return cells
        return None

    def series_labels(self):
        return [l.text for l in self.browser.find_elements(By.CSS_SELECTOR, '#plot-series label')]

    def record_drawing(self):
        """From here on, every text drawn on a canvas (the plot's axes) is kept in window.__drawn."""
        self.browser.execute_script(
            'window.__drawn = [];'
            'if (!window.__recording) {'
            '  window.__recording = true;'
            '  const fill = CanvasRenderingContext2D.prototype.fillText;'
            '  CanvasRenderingContext2D.prototype.fillText = function (text, ...rest) {'
            '    window.__drawn.push(String(text));'
            '    return fill.call(this, text, ...rest);'
            '  };'
            '}')

    def drawn(self):
        return self.browser.execute_script('return window.__drawn;')

class PageCase(PageTools, unittest.TestCase):
    """One test server and one browser for the class; a fresh page per test."""

    server_args = ()

    @classmethod
    def setUpClass(cls):
        cls.profile = tempfile.mkdtemp(prefix='dashboard-chromium-')
        cls.server = TestServer(*cls.server_args)
        cls.browser = start_browser(cls.profile)

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.quit()
        if cls.server:
            cls.server.stop()
        shutil.rmtree(cls.profile, ignore_errors=True)


class LoopbackPage(PageCase):
    """The dashboard on 127.0.0.1, no login."""

    server_args = ('--robots', '2', '--hostile', '--submit-timeout-ms', '1500')

    def setUp(self):
        self.console_errors()  # those of an earlier test
        self.open()
        self.wait_live()
        self.wait(lambda: len(self.rows()) == 2, message='the two robots are not listed')

    def test_lists_robots_with_states_and_objects(self):
        self.assertEqual(self.row_states(), {'robot-1': 'online', 'robot-2': 'online'})
        since = self.rows()[0].find_element(By.CSS_SELECTOR, '.since').text
        self.assertRegex(since, r'\d\d:\d\d:\d\d \(\d+ s ago\)')
        objects = [c.text for c in self.card('robot-2').find_elements(By.CSS_SELECTOR, 'td.object')]
        self.assertEqual(objects, ['inControlA', 'inControlB', 'outControl'])
        access = [c.text for c in self.card('robot-2').find_elements(By.CSS_SELECTOR, 'td.access')]
        self.assertEqual(access, ['writable (flags 0x05)', 'writable (flags 0x05)',
                                  'readable (flags 0x03)'])
        types = [c.text for c in self.card('robot-2').find_elements(By.CSS_SELECTOR, 'td.type')]
        self.assertEqual(types, ['float', 'float', 'bytes'])

    def test_send_shows_the_decoded_frame(self):
        result = self.send('robot-1', '0.5', '0.25')
        self.assertEqual(result.get_attribute('data-status'), 'ok', result.text)
        self.assertEqual(result.text, 'frame %s = A 0.5, B 0.25' % FRAME)
        # The live values follow, pushed: the frame decoded as zuhost prints it.
        self.wait(lambda: self.value_cell('robot-1', 'gorvyMotorControl/outControl').text
                  == FRAME + ' (motor frame: A 0.5, B 0.25)', message='outControl was not pushed')
        self.assertEqual(self.value_cell('robot-1', 'gorvyMotorControl/inControlA').text, '0.5')
        self.assertEqual(self.request_statuses()[0], 'ok')
        # Another pair: the frame is computed, not a fixed answer. The same A
        # again with another B is driven too (the module pairs its inputs
        # only once both changed), and the frame shown is the reply's own.
        self.assertEqual(motor_frame(0.5, 0.25), FRAME)
        for a, b in (('0.5', '0.1'), ('-1', '0.1'), ('0.98046875', '-0.75')):  # the last needs stuffing
            result = self.send('robot-1', a, b)
            self.assertEqual(result.text, 'frame %s = A %s, B %s'
                             % (motor_frame(float(a), float(b)), a, b))
        self.assertEqual(self.console_errors(), [])

    def test_state_change_is_pushed_without_reload(self):
        self.browser.execute_script('window.__sameDocument = true;')
        self.assertEqual(self.server.command('state robot-2 module-absent'), 'ok')
        try:
            self.wait(lambda: self.row_states().get('robot-2') == 'module-absent',
                      timeout=WAIT_S)
        finally:
            self.server.command('state robot-2 online')
        self.assertTrue(self.browser.execute_script('return window.__sameDocument === true;'),
                        'the page was reloaded')
        self.wait(lambda: self.row_states().get('robot-2') == 'online', timeout=WAIT_S)
        # Pushed, not fetched: the page asked the API for nothing.
        fetched = self.browser.execute_script(
            "return performance.getEntriesByType('resource').map((e) => e.name)"
            ".filter((n) => n.includes('/api/') && !n.includes('/api/live'));")
        self.assertEqual(fetched, [])

    def test_refusals_and_timeouts_show_their_status(self):
        self.server.command('state robot-2 module-absent')
        try:
            self.wait(lambda: self.row_states().get('robot-2') == 'module-absent')
            result = self.send('robot-2', '0.5', '0.25')
            self.assertEqual(result.get_attribute('data-status'), 'refused')
            self.assertEqual(result.text, 'refused: module-absent (no module is connected)')
            self.server.command('state robot-2 connection-broken')
            self.wait(lambda: self.row_states().get('robot-2') == 'connection-broken')
            result = self.send('robot-2', '0.5', '0.25')
            self.assertEqual(result.get_attribute('data-status'), 'timeout')
            self.assertEqual(result.text, 'timed out')
        finally:
            self.server.command('state robot-2 online')
        expected = ['timed out', 'refused: module-absent (no module is connected)']
        self.wait(lambda: self.request_statuses()[:2] == expected,
                  message='the list shows %s' % self.request_statuses()[:2])
        self.assertEqual(self.request_statuses()[:2], expected)

    def test_refusal_shows_the_reason_of_the_api(self):
        result = self.send('robot-1', '1e40', '0')
        self.assertEqual(result.get_attribute('data-status'), 'refused')
        expected = 'refused: bad-request (drive: a: 1e+40 is out of the range of a float)'
        self.assertEqual(result.text, expected)
        # The server's list names the request as it was sent, with the same reason.
        text = 'gorvyMotorControl: drive A 1e+40, B 0'
        self.wait(lambda: self.server_entry(text) is not None, message='no entry of the refusal')
        self.assertEqual(self.server_entry(text)[3], expected)

    def test_stop_drives_both_motors_to_zero(self):
        self.send('robot-1', '0.5', '0.25')
        card = self.card('robot-1')
        result = card.find_element(By.CSS_SELECTOR, '.motor-result')
        stop = card.find_element(By.CSS_SELECTOR, 'button.stop')
        self.assertEqual(stop.text, 'Stop')
        stop.click()
        self.wait(lambda: result.text.startswith('frame ' + motor_frame(0, 0)),
                  message='Stop did not drive 0, 0')
        self.assertEqual(result.get_attribute('data-status'), 'ok')
        self.assertEqual(result.text, 'frame %s = A 0, B 0' % motor_frame(0, 0))
        self.assertEqual([self.field('robot-1', n).get_attribute('value') for n in 'ab'], ['0', '0'])
        self.wait(lambda: self.server_entry('gorvyMotorControl: drive A 0, B 0') is not None,
                  message='the stop is not in the request list')
        self.assertEqual(self.console_errors(), [])

    def test_inputs_follow_the_known_values_unless_typed_in(self):
        inputs = 'float robot-1 gorvyMotorControl inControl%s %s'
        self.assertEqual(self.server.command(inputs % ('A', '0.75')), 'ok')
        self.wait(lambda: self.field('robot-1', 'a').get_attribute('value') == '0.75',
                  message='A does not show the value pushed')
        # What the user types in B stays while values come in.
        self.field('robot-1', 'b').clear()
        self.field('robot-1', 'b').send_keys('0.3')
        self.assertEqual(self.server.command(inputs % ('B', '0.875')), 'ok')
        self.assertEqual(self.server.command(inputs % ('A', '0.125')), 'ok')
        self.wait(lambda: self.value_cell('robot-1', 'gorvyMotorControl/inControlB').text == '0.875',
                  message='B was not pushed')
        self.wait(lambda: self.field('robot-1', 'a').get_attribute('value') == '0.125',
                  message='A does not follow')
        self.assertEqual(self.field('robot-1', 'b').get_attribute('value'), '0.3')
        # A page opened later starts from the last values known.
        self.open()
        self.wait_live()
        self.wait(lambda: self.card('robot-1') is not None
                  and self.field('robot-1', 'b').get_attribute('value') == '0.875',
                  message='a new page does not start from the known values')
        self.assertEqual(self.field('robot-1', 'a').get_attribute('value'), '0.125')
        # Emptied to type anew, a field is not refilled by a value that comes
        # before the first key (a refill would be typed after).
        self.field('robot-1', 'a').clear()
        self.assertEqual(self.server.command(inputs % ('A', '0.625')), 'ok')
        self.wait(lambda: self.value_cell('robot-1', 'gorvyMotorControl/inControlA').text == '0.625',
                  message='A was not pushed')
        self.assertEqual(self.field('robot-1', 'a').get_attribute('value'), '')

    def test_hostile_names_and_texts_are_shown_as_text(self):
        card = self.card('robot-1')
        components = [c.text for c in card.find_elements(By.CSS_SELECTOR, '.component-name')]
        self.assertIn('hostile<script>window.__xss=1</script>', components)
        objects = [c.text for c in card.find_elements(By.CSS_SELECTOR, 'td.object')]
        self.assertIn('<script>window.__xss=2</script>', objects)
        self.assertIn('<img src=x onerror="window.__xss=3">', objects)
        values = [c.text for c in card.find_elements(By.CSS_SELECTOR, 'td.value')]
        self.assertIn('"<b>bold</b>"', values)
        self.assertIn('"<img src=y onerror=\\"window.__xss=4\\">"', values)
        markup = self.browser.execute_script(
            "return document.querySelectorAll('#details img, #details script, #details b').length;")
        self.assertEqual(markup, 0)
        self.assertIsNone(self.browser.execute_script('return window.__xss;'))
        self.assertEqual(self.console_errors(), [])

    def test_page_of_another_origin_cannot_write(self):
        """A site open in the same browser posts to the dashboard: refused, nothing written."""
        target = self.server.url + 'api/submit'
        body = json.dumps({'robot': 'robot-1', 'request': drive_batch(0.75, 0.75)})
        foreign = ForeignSite(body, target)
        try:
            before = self.server.writes()
            self.browser.get(foreign.url)
            self.wait(lambda: self.browser.execute_script('return window.__done === true;'),
                      message='the foreign page did not finish')
            self.assertEqual(self.server.writes(), before)
            self.assertIn('request from another origin', self.server.stderr())
        finally:
            foreign.stop()

    def test_plot_follows_a_restarted_robot(self):
        """A robot's daemon restarts and its values count from 1 again: the
        plot takes the new points, not only those past the old count."""
        series = 'robot-2 gorvyMotorControl/inControlA'

        def points():
            for label in self.browser.find_elements(By.CSS_SELECTOR, '#plot-series label'):
                if label.get_attribute('data-series') == series:
                    return int(label.get_attribute('data-points'))
            return 0

        def send_values(count, message):
            before = points()
            for i in range(count):
                self.assertEqual(self.server.command(
                    'float robot-2 gorvyMotorControl inControlA %d.5' % i), 'ok')
            self.wait(lambda: points() >= before + count, message=message % (before + count))

        send_values(8, 'before the restart: fewer points than %d')
        self.assertEqual(self.server.command('restart robot-2'), 'ok')
        send_values(8, 'after the restart: fewer points than %d')
        self.assertEqual(self.console_errors(), [])

    def test_no_history_shown_without_one(self):
        self.assertFalse(self.browser.find_element(By.ID, 'history-section').is_displayed())
        self.assertFalse(self.browser.find_element(By.ID, 'plot-window').is_displayed())
        self.assertEqual(self.browser.find_element(By.ID, 'plot-live').text, 'last 5 minutes')

    def test_plot_draws_the_decoded_frame(self):
        self.send('robot-1', '0.5', '0.25')
        self.wait(lambda: self.browser.execute_script(
            "return document.querySelector('#plot canvas') !== null;"), message='no plot')
        labels = [l.text for l in self.browser.find_elements(By.CSS_SELECTOR, '#plot-series label')]
        self.assertIn('robot-1 gorvyMotorControl/outControl (A)', labels)
        self.assertIn('robot-1 gorvyMotorControl/inControlA', labels)
        self.assertEqual(self.console_errors(), [])


class FreshPage(PageCase):
    """A server of its own, so that its robots start with no value plotted."""

    server_args = ('--robots', '2')

    def setUp(self):
        self.console_errors()
        self.open()
        self.wait_live()
        self.wait(lambda: len(self.rows()) == 2, message='the two robots are not listed')

    def test_choice_offers_the_described_values_at_once(self):
        """Runs first (by name): no drive has run yet, so no frame has come."""
        self.wait(lambda: 'robot-2 gorvyMotorControl/outControl (B)' in self.series_labels(),
                  message='the frame is not offered before it comes')
        labels = self.series_labels()
        for robot in ('robot-1', 'robot-2'):
            for name in ('inControlA', 'inControlB', 'outControl (A)', 'outControl (B)'):
                self.assertIn('%s gorvyMotorControl/%s' % (robot, name), labels)
        chosen = self.browser.execute_script(
            "return [...document.querySelectorAll('#plot-series label')]"
            ".filter((l) => l.querySelector('input').checked).map((l) => l.dataset.series);")
        self.assertEqual(sorted(chosen), ['robot-%d gorvyMotorControl/outControl %s' % (r, ab)
                                          for r in (1, 2) for ab in 'AB'])
        self.assertEqual(self.console_errors(), [])

    def test_lone_point_gets_a_window_and_24_hour_time(self):
        series = 'robot-1 gorvyMotorControl/outControl A'
        self.record_drawing()
        self.send('robot-1', '0.5', '0.25')

        def points():
            for label in self.browser.find_elements(By.CSS_SELECTOR, '#plot-series label'):
                if label.get_attribute('data-series') == series:
                    return int(label.get_attribute('data-points'))
            return 0

        self.wait(lambda: points() == 1, message='the frame was not plotted')
        clock = re.compile(r'^\d\d:\d\d(:\d\d)?$')
        self.wait(lambda: any(clock.match(t.strip()) for t in self.drawn()),
                  message='no 24-hour time on the axis: %s' % self.drawn())
        drawn = [t.strip() for t in self.drawn()]
        self.assertFalse([t for t in drawn if re.search(r'\d[ap]m\b', t, re.I)], drawn)
        self.assertFalse([t for t in drawn if re.match(r'^(19|20)\d\d$', t)], drawn)  # years
        span = float(self.browser.find_element(By.ID, 'plot').get_attribute('data-span'))
        self.assertAlmostEqual(span, 60, delta=1)
        # The legend's time, under the cursor, is 24-hour too.
        over = self.browser.find_element(By.CSS_SELECTOR, '#plot .u-over')
        ActionChains(self.browser).move_to_element(over).perform()
        legend = self.browser.find_element(By.CSS_SELECTOR, '#plot .u-legend .u-series .u-value')
        self.wait(lambda: legend.text not in ('', '—', '--'), message='no time in the legend')
        self.assertRegex(legend.text, r'^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$')
        self.assertEqual(self.console_errors(), [])

    def test_two_pages_share_the_request_list(self):
        """Two operators: a command one sends is in the other's list too."""
        first = self.browser.current_window_handle
        self.browser.switch_to.new_window('window')
        second = self.browser.current_window_handle
        try:
            self.open()
            self.wait_live()
            self.wait(lambda: len(self.rows()) == 2)
            self.browser.switch_to.window(first)
            self.send('robot-2', '0.5', '0.25')
            text = 'gorvyMotorControl: drive A 0.5, B 0.25'
            self.wait(lambda: self.server_entry(text) is not None, message='not in the own list')
            # The page's own row gives way to the server's entry.
            self.wait(lambda: all(entry is not None for _, entry in self.request_rows()),
                      message="the page's own row stayed beside the server's")
            self.browser.switch_to.window(second)
            self.wait(lambda: self.server_entry(text) is not None,
                      message="not in the other page's list")
            cells = self.server_entry(text)
            self.assertEqual(cells[1:], ['robot-2', text, 'ok', '127.0.0.1'])
            self.assertRegex(cells[0], r'^\d\d:\d\d:\d\d$')
        finally:
            self.browser.switch_to.window(second)
            self.browser.close()
            self.browser.switch_to.window(first)


class HistoryTools:
    """What the history tests read of the page."""

    def choose(self, select_id, value):
        self.browser.execute_script(
            'const s = document.getElementById(arguments[0]); s.value = arguments[1];'
            "s.dispatchEvent(new Event('change'));", select_id, value)

    def timeline_states(self, robot):
        """The states of the robot's bar, in order, with their widths in percent."""
        return self.browser.execute_script(
            "const bar = [...document.querySelectorAll('#timelines .timeline-bar')]"
            "  .find((b) => b.dataset.robot === arguments[0]);"
            "return bar ? [...bar.children].map((s) => [s.dataset.state, parseFloat(s.style.width),"
            "  s.title, s.className, getComputedStyle(s).backgroundColor]) : null;", robot)

    def timelines_shown(self, window):
        return self.browser.find_element(By.ID, 'timelines').get_attribute('data-window') == window

    def audit_rows(self):
        return self.browser.execute_script(
            "return [...document.querySelectorAll('#audit tbody tr')].map((r) =>"
            " [...r.children].map((c) => c.textContent));")

    def audit_shown(self, robot):
        table = self.browser.find_element(By.ID, 'audit')
        return table.get_attribute('data-state') == 'done' and table.get_attribute('data-robot') == robot

    def past_points(self, series):
        for label in self.browser.find_elements(By.CSS_SELECTOR, '#plot-series label'):
            if label.get_attribute('data-series') == series:
                return int(label.get_attribute('data-past') or 0)
        return None

    def check_series(self, series):
        self.browser.execute_script(
            "const l = [...document.querySelectorAll('#plot-series label')]"
            "  .find((x) => x.dataset.series === arguments[0]);"
            "const box = l.querySelector('input'); if (!box.checked) box.click();", series)


class HistoryPage(HistoryTools, PageCase):
    """A server with a recorded past in memory (dashboard-test-server --history-fake)."""

    server_args = ('--robots', '2', '--history-fake')

    def setUp(self):
        self.console_errors()
        self.open()
        self.wait_live()
        self.wait(lambda: len(self.rows()) == 2, message='the two robots are not listed')
        self.wait(lambda: self.browser.find_element(By.ID, 'history-section').is_displayed(),
                  message='no history shown')

    def test_timeline_shows_the_recorded_states(self):
        self.wait(lambda: self.timelines_shown('hour'), message='no timeline of the last hour')
        one = self.timeline_states('robot-1')
        self.assertEqual([s[0] for s in one], ['online', 'module-absent', 'online'])
        self.assertEqual([s[0] for s in self.timeline_states('robot-2')],
                         ['offline', 'online', 'connection-broken'])
        # As wide as they lasted: absent from 40 to 25 minutes ago, of an hour
        # (the others' widths move with the time since the server started).
        self.assertAlmostEqual(one[1][1], 25, delta=0.1)
        self.assertAlmostEqual(sum(s[1] for s in one), 100, delta=0.1)
        self.assertRegex(one[0][2], r'^online: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d – '
                                    r'\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(since \d{4}-')
        self.assertRegex(one[2][2], r'^online: .* – now$')
        # Coloured as the status badges.
        self.assertIn('state-module-absent', one[1][3])
        badge = self.browser.execute_script(
            "return getComputedStyle(document.querySelector('#robots tbody tr .state'))"
            '.backgroundColor;')
        self.assertEqual(self.row_states()['robot-1'], 'online')
        self.assertEqual(one[0][4], badge)
        self.assertNotEqual(one[0][4], one[1][4])
        # A day: the same states, the absence now a sliver.
        self.choose('timeline-window', 'day')
        self.wait(lambda: self.timelines_shown('day'), message='no timeline of the last day')
        one = self.timeline_states('robot-1')
        self.assertEqual([s[0] for s in one], ['online', 'module-absent', 'online'])
        self.assertAlmostEqual(one[1][1], 15 / 1440 * 100, delta=0.05)
        self.assertEqual(self.console_errors(), [])

    def test_audit_lists_the_commands_and_the_robot_filter_narrows_them(self):
        self.wait(lambda: self.audit_shown(''), message='no audit list')
        rows = self.audit_rows()
        drive = 'gorvyMotorControl: drive A 0.5, B 0.25'
        hostile = 'mqtt <img src=x onerror="window.__xss=9">'
        self.assertEqual([r[1:] for r in rows], [
            ['robot-2', hostile, 'ping', 'timeout', ''],
            ['robot-2', 'dashboard http 127.0.0.1', 'read gorvyMotorControl.outControl', 'ok', ''],
            ['robot-1', 'mqtt ops@desk', drive, 'ok', FRAME],
            ['robot-1', 'mqtt ops@desk', drive, 'module-absent', ''],
        ])
        for row in rows:
            self.assertRegex(row[0], r'^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$')
        self.assertEqual(self.browser.execute_script(
            "return document.querySelectorAll('#history-section img').length;"), 0)
        self.assertIsNone(self.browser.execute_script('return window.__xss;'))
        # One robot: its commands, and its timeline alone.
        self.wait(lambda: 'robot-1' in [o.get_attribute('value') for o in self.browser.find_elements(
            By.CSS_SELECTOR, '#history-robot option')], message='robot-1 is not offered')
        self.choose('history-robot', 'robot-1')
        self.wait(lambda: self.audit_shown('robot-1'), message='the filter did not apply')
        self.assertEqual([r[1] for r in self.audit_rows()], ['robot-1', 'robot-1'])
        self.wait(lambda: self.timelines_shown('hour'), message='no timeline of robot-1')
        robots = self.browser.execute_script(
            "return [...document.querySelectorAll('#timelines .timeline')].map((t) => t.dataset.robot);")
        self.assertEqual(robots, ['robot-1'])
        self.choose('history-robot', '')
        self.wait(lambda: self.audit_shown(''), message='every robot again')
        self.assertEqual(len(self.audit_rows()), 4)
        self.assertEqual(self.console_errors(), [])

    def test_plot_of_an_hour_shows_points_from_the_history(self):
        frame = 'robot-1 gorvyMotorControl/outControl A'
        value = 'robot-1 gorvyMotorControl/inControlA'
        self.wait(lambda: self.past_points(value) is not None, message='inControlA not offered')
        plot = self.browser.find_element(By.ID, 'plot')
        self.choose('plot-window', 'hour')
        self.wait(lambda: plot.get_attribute('data-drawn-window') == 'hour',
                  message='the plot was not drawn with the hour')
        # A frame a minute of the two hours before the server started: 60 of
        # the hour, fewer as the hour moves past the server's start.
        self.assertTrue(50 <= self.past_points(frame) <= 61, self.past_points(frame))
        self.assertAlmostEqual(float(plot.get_attribute('data-span')), 3600, delta=2)
        # A value chosen later is asked for too: one each 10 s.
        self.check_series(value)
        self.wait(lambda: (self.past_points(value) or 0) > 0, message='inControlA has no past')
        self.assertTrue(300 <= self.past_points(value) <= 361, self.past_points(value))
        # Back to the live five minutes: the history's points go.
        self.choose('plot-window', 'live')
        self.wait(lambda: self.past_points(frame) == 0, message='the past stayed')
        self.wait(lambda: plot.get_attribute('data-drawn-window') == 'live')
        self.assertNotAlmostEqual(float(plot.get_attribute('data-span')), 3600, delta=2)
        self.assertEqual(self.console_errors(), [])


class HistoryErrorPage(HistoryTools, PageCase):
    """A history that cannot answer: the page says why, and goes on live."""

    server_args = ('--robots', '1', '--history-fake', '--history-error',
                   'the database is unreachable')

    def test_history_error_is_shown(self):
        self.console_errors()
        self.open()
        self.wait_live()
        self.wait(lambda: self.browser.find_element(By.ID, 'audit').get_attribute('data-state')
                  == 'failed', message='the audit list did not fail')
        expected = 'unavailable (the database is unreachable)'
        self.assertEqual(self.browser.find_element(By.ID, 'audit-note').text, 'history: ' + expected)
        self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, '#timelines .timeline-problem'))
        self.assertEqual(self.browser.find_element(By.CSS_SELECTOR, '#timelines .timeline-problem').text,
                         expected)
        self.assertEqual(self.row_states(), {'robot-1': 'online'})
        # The browser logs the 503s themselves; nothing else.
        self.assertFalse([e for e in self.console_errors() if '503' not in e])


class HistoryDayTiming(HistoryTools, PageCase):
    """A day of one robot, a state change a minute and a value a second:
    how long from choosing "day" until the timeline and the plot are drawn
    (reported, not judged: the time depends on the machine)."""

    server_args = ('--robots', '1', '--history-fake', '--history-day')

    def test_day_is_drawn(self):
        self.open()
        self.wait_live()
        series = 'robot-1 gorvyMotorControl/inControlB'
        self.wait(lambda: self.past_points(series) is not None, message='inControlB not offered')
        self.check_series(series)
        self.wait(lambda: self.timelines_shown('hour'), message='no timeline of the last hour')
        start = self.browser.execute_script(
            'const start = performance.now();'
            "for (const id of ['timeline-window', 'plot-window']) {"
            "  const s = document.getElementById(id); s.value = 'day';"
            "  s.dispatchEvent(new Event('change'));"
            '}'
            'return start;')
        plot = self.browser.find_element(By.ID, 'plot')
        self.wait(lambda: self.timelines_shown('day')
                  and plot.get_attribute('data-drawn-window') == 'day',
                  timeout=WAIT_S * 3, message='the day was not drawn')
        timeline_ms = float(self.browser.find_element(By.ID, 'timelines')
                            .get_attribute('data-rendered-at')) - start
        plot_ms = float(plot.get_attribute('data-drawn-at')) - start
        self.assertAlmostEqual(len(self.timeline_states('robot-1')), 1440, delta=1)
        self.assertEqual(self.past_points(series), 2000)
        print('\nhistory day drawn %.0f ms after choosing it (timeline %.0f ms, plot %.0f ms)'
              % (max(timeline_ms, plot_ms), timeline_ms, plot_ms), file=sys.stderr)


class ForeignSite:
    """A page of another origin (another loopback port) that tries to write
    through the visitor's browser: a simple cross-site POST, and one that
    needs the dashboard's consent (CORS preflight)."""

    def __init__(self, body, target):
        page = ('<!doctype html><script>\n'
                'const body = %s, target = %s;\n'
                'Promise.allSettled([\n'
                "  fetch(target, {method: 'POST', mode: 'no-cors', body,\n"
                "                 headers: {'Content-Type': 'text/plain'}}),\n"
                "  fetch(target, {method: 'POST', body, headers: {'Content-Type': 'application/json'}}),\n"
                ']).then(() => { window.__done = true; });\n'
                '</script>' % (json.dumps(body), json.dumps(target))).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header('Content-Type', 'text/html')
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        # Threads: the browser may open a connection it never sends on.
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = 'http://127.0.0.1:%d/' % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class RemotePage(PageCase):
    """The dashboard on an address other than loopback: a token file, or none
    and one generated; every request and the live channel need the token."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix='dashboard-token-')
        cls.token_file = os.path.join(cls.home, 'token')
        cls.token = 'test-token-' + os.urandom(12).hex()
        with open(os.open(cls.token_file, os.O_WRONLY | os.O_CREAT, 0o600), 'w') as f:
            f.write(cls.token + '\n')
        cls.server_args = ('--http', NETNS_ADDRESS + ':0', '--http-token-file', cls.token_file)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.home, ignore_errors=True)

    def setUp(self):
        self.open()
        self.browser.execute_script('sessionStorage.clear();')  # no token from an earlier test

    def auth(self):
        return {'Authorization': 'Bearer ' + self.token}

    def test_listens_on_the_address(self):
        self.assertTrue(self.server.url.startswith('http://%s:' % NETNS_ADDRESS), self.server.url)

    def test_page_without_token_asks_for_it(self):
        self.open()
        login = self.browser.find_element(By.ID, 'login')
        self.wait(lambda: login.is_displayed(), message='no token prompt')
        self.assertEqual(self.rows(), [])
        self.browser.find_element(By.ID, 'login-token').send_keys(self.token)
        login.find_element(By.TAG_NAME, 'button').click()
        self.wait_live()
        self.wait(lambda: len(self.rows()) == 2)

    def test_page_with_token_drives_the_motors(self):
        self.open('#token=' + self.token)
        self.wait_live()
        self.assertNotIn('token', self.browser.current_url)
        self.wait(lambda: len(self.rows()) == 2)
        result = self.send('robot-1', '0.5', '0.25')
        self.assertEqual(result.text, 'frame %s = A 0.5, B 0.25' % FRAME)

    def test_write_without_token_is_refused(self):
        before = self.server.writes()
        status, reply = post(self.server.url + 'api/submit',
                             {'robot': 'robot-1', 'request': drive_batch(0.5, 0.25)}, {})
        self.assertEqual((status, reply.get('status')), (401, 'unauthorized'))
        status, reply = post(self.server.url + 'api/submit',
                             {'robot': 'robot-1', 'request': drive_batch(0.5, 0.25)},
                             {'Authorization': 'Bearer wrong-' + self.token})
        self.assertEqual((status, reply.get('status')), (401, 'unauthorized'))
        # The same from the dashboard's own page, without the token.
        self.open()
        status = self.browser.execute_async_script('''
            const done = arguments[arguments.length - 1];
            fetch('/api/submit', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                  body: arguments[0]}).then((r) => done(r.status), (e) => done(String(e)));
        ''', json.dumps({'robot': 'robot-1', 'request': drive_batch(0.5, 0.25)}))
        self.assertEqual(status, 401)
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(self.server.url + 'api/snapshot', timeout=WAIT_S)
        self.assertEqual(refused.exception.code, 401)
        self.assertEqual(self.server.writes(), before)
        self.assertNotIn(self.token, self.server.stderr())

    def test_write_with_foreign_origin_is_refused(self):
        before = self.server.writes()
        body = {'robot': 'robot-1', 'request': drive_batch(0.5, 0.25)}
        status, reply = post(self.server.url + 'api/submit', body,
                             {**self.auth(), 'Origin': 'http://attacker.example'})
        self.assertEqual((status, reply.get('status')), (403, 'forbidden'))
        self.assertEqual(self.server.writes(), before)
        own = self.server.url.rstrip('/')
        status, reply = post(self.server.url + 'api/submit', body, {**self.auth(), 'Origin': own})
        self.assertEqual((status, reply.get('status')), (200, 'ok'))
        self.assertEqual(reply['results'][2]['value'], FRAME)
        self.assertEqual(self.server.writes(), before + 2)

    def test_live_channel_without_token_is_closed(self):
        self.open()
        code = self.browser.execute_async_script('''
            const done = arguments[arguments.length - 1];
            const ws = new WebSocket('ws://' + location.host + '/api/live');
            ws.onopen = () => ws.send(JSON.stringify({type: 'hello', token: null}));
            ws.onmessage = () => done('got a message');
            ws.onclose = (e) => done(e.code);
        ''')
        self.assertEqual(code, 4401)

    def test_token_is_generated_when_none_is_given(self):
        data = tempfile.mkdtemp(prefix='dashboard-data-')
        try:
            server = TestServer('--http', NETNS_ADDRESS + ':0',
                                env={**os.environ, 'XDG_DATA_HOME': data})
            try:
                path = os.path.join(data, 'dashboard-test-server', 'http-token')
                mode = stat.S_IMODE(os.stat(path).st_mode)
                self.assertEqual(mode, 0o600)
                with open(path) as f:
                    token = f.read().strip()
                self.assertGreaterEqual(len(token), 40)
                self.assertIn('dashboard token generated in ' + path, server.stderr())
                self.assertNotIn(token, server.stderr())
                status, _ = post(server.url + 'api/submit',
                                 {'robot': 'robot-1', 'request': drive_batch(0.5, 0.25)}, {})
                self.assertEqual(status, 401)
                status, reply = post(server.url + 'api/submit',
                                     {'robot': 'robot-1', 'request': drive_batch(0.5, 0.25)},
                                     {'Authorization': 'Bearer ' + token})
                self.assertEqual((status, reply['status']), (200, 'ok'))
            finally:
                server.stop()
        finally:
            shutil.rmtree(data, ignore_errors=True)


def take_screenshot(path):
    """The page over two robots after a few drive commands, for docs/."""
    profile = tempfile.mkdtemp(prefix='dashboard-chromium-')
    server = TestServer('--robots', '2')
    browser = start_browser(profile)
    try:
        case = PageTools()
        case.server, case.browser = server, browser
        case.open()
        case.wait_live()
        case.wait(lambda: len(case.rows()) == 2)
        for a, b in (('0.2', '0.2'), ('0.5', '0.25'), ('0.8', '-0.3'), ('0.5', '0.25')):
            case.send('robot-1', a, b)
            time.sleep(1.0)  # spreads the points over the plot's time axis
        server.command('state robot-2 module-absent')
        case.wait(lambda: case.row_states().get('robot-2') == 'module-absent')
        case.send('robot-2', '0.5', '0.25')
        height = browser.execute_script('return document.documentElement.scrollHeight;')
        browser.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', {
            'width': 1400, 'height': height, 'deviceScaleFactor': 1, 'mobile': False})
        time.sleep(0.5)  # the plot redraws at the new size
        browser.save_screenshot(path)
    finally:
        browser.quit()
        server.stop()
        shutil.rmtree(profile, ignore_errors=True)


def enter_namespace(script=__file__):
    """Runs `script` (this one by default) again in a network namespace of its own, where
    NETNS_ADDRESS is on an interface of its own (a dummy interface, or a veth
    pair with both ends inside where the kernel has no dummy driver): no real
    network is ever reached."""
    address = ('ip addr add {addr}/24 dev {dev} && ip link set {dev} up'
               .format(addr=NETNS_ADDRESS, dev=NETNS_DEVICE))
    setups = ['ip link set lo up && ip link add {dev} type dummy && {address}',
              'ip link set lo up && ip link add {dev} type veth peer name {dev}p && '
              'ip link set {dev}p up && {address}']
    failures = []
    for setup in (s.format(dev=NETNS_DEVICE, address=address) for s in setups):
        probe = subprocess.run(['unshare', '-n', '--', 'sh', '-c', setup],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if probe.returncode == 0:
            argv = [a for a in sys.argv[1:] if a != '--netns']
            return subprocess.call(['unshare', '-n', '--', 'sh', '-c', setup + ' && exec "$0" "$@"',
                                    sys.executable, os.path.abspath(script), '--in-netns', *argv])
        failures.append(probe.stderr.strip())
    print('skipped: no network namespace with an interface of its own: ' + '; '.join(failures))
    return SKIP


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--server', required=True, help='the dashboard-test-server program')
    parser.add_argument('--netns', action='store_true',
                        help='test the dashboard on an address other than loopback')
    parser.add_argument('--in-netns', action='store_true', help=argparse.SUPPRESS)
    parser.add_argument('--screenshot', metavar='FILE', help='save a screenshot of the page')
    ARGS, rest = parser.parse_known_args()
    missing = [name for name, there in (('chromium', os.path.exists(CHROMIUM)),
                                        ('chromium-driver', os.path.exists(CHROMEDRIVER)),
                                        ('python3-selenium', webdriver is not None)) if not there]
    if missing:
        print('skipped: missing ' + ', '.join(missing))
        return SKIP
    if ARGS.netns:
        return enter_namespace()
    if ARGS.screenshot:
        take_screenshot(ARGS.screenshot)
        return 0
    cases = [RemotePage] if ARGS.in_netns else [LoopbackPage, FreshPage, HistoryPage,
                                                 HistoryErrorPage, HistoryDayTiming]
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(case)
                               for case in cases)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
