"""The board's page as a reader's browser shows it (see board_browser.sh)."""
import os
import subprocess
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as seen
from selenium.webdriver.support.ui import WebDriverWait

url, admin = os.environ['BOARD_URL'], os.environ['ADMIN']
failures = []


def check(what, ok, said=''):
    print(('ok   ' if ok else 'FAIL ') + what + ('' if ok else ': ' + str(said)))
    if not ok:
        failures.append(what)


def psql(sql):
    return subprocess.run(['psql', '-X', '-q', '-At', '-v', 'ON_ERROR_STOP=1', admin, '-c', sql],
                          check=True, capture_output=True, text=True).stdout.rstrip('\n')


options = webdriver.ChromeOptions()
options.binary_location = '/usr/bin/chromium'
for flag in ('--headless=new', '--no-sandbox', '--window-size=1400,1800',
             '--host-resolver-rules=MAP board.test 127.0.0.1',
             '--ignore-certificate-errors-spki-list=' + os.environ['BOARD_SPKI']):
    options.add_argument(flag)
options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
browser = webdriver.Chrome(options=options, service=Service('/usr/bin/chromedriver'))
wait = WebDriverWait(browser, 20)
try:
    browser.get(url + '/')
    login = wait.until(seen.visibility_of_element_located((By.ID, 'login')))

    def log_in(password):
        for name, value in (('user', 'alice'), ('password', password)):
            field = login.find_element(By.NAME, name)
            field.clear()
            field.send_keys(value)
        login.find_element(By.TAG_NAME, 'button').click()

    log_in('wrong')
    wait.until(lambda b: b.find_element(By.ID, 'login-said').text != '')
    check('a wrong password refused', browser.find_element(By.ID, 'login-said').text == 'the store refused the login',
          browser.find_element(By.ID, 'login-said').text)
    log_in("alice's secret")
    wait.until(lambda b: b.execute_script('return document.body.dataset.ready') == 'yes')
    check('logged in', browser.find_element(By.ID, 'who').text == 'alice')

    # The hostile texts: as the store holds them, as text, and nothing of them ran.
    rows = browser.find_elements(By.CSS_SELECTOR, '#list tbody tr')
    cells = [c.get_attribute('textContent') for c in rows[0].find_elements(By.TAG_NAME, 'td')]
    stored = psql("SELECT first_text || chr(10) || third_text || chr(10) || list_text FROM alerts "
                  "WHERE writer = '6262626262626262'").split('\n')
    check('the hostile texts shown as they are', [cells[4], cells[6], cells[7]] == stored, cells)
    check('no script of a text ran', browser.execute_script('return window.canary') is None,
          browser.execute_script('return window.canary'))
    check('no element made of a text', not browser.find_elements(By.CSS_SELECTOR, '#list img, #list script'))
    # (But the refusals it was meant to meet: the look before logging in, the wrong password.)
    said = [e for e in browser.get_log('browser') if e['level'] == 'SEVERE' and ' 401 ' not in e['message']]
    check('the page says nothing is wrong', not said, said)

    # The time zone: 09:00Z is 14:30 here.
    check('times in the browser\'s zone', cells[0] == '2027-01-02 14:30:00', cells[0])

    # Paging: 41 alerts, 50 a page: the button has nothing more to give.
    check('the first page', len(rows) == 41, len(rows))
    browser.find_element(By.ID, 'older').click()
    wait.until(lambda b: b.find_element(By.ID, 'older').get_attribute('disabled'))
    check('paging back adds nothing past the last', len(browser.find_elements(By.CSS_SELECTOR, '#list tbody tr')) == 41)

    # A new alert, committed now: shown without a reload.
    psql("INSERT INTO alerts (writer, seq, time, short_value, long_value, first_text, second_text, third_text, "
         "list_text, sender, line) VALUES ('6363636363636363', 1, now (), 1, 1, 'new one', 'P1', 'A1', 'tag', "
         "'10.0.0.9', 'new')")
    committed = time.monotonic()
    wait.until(lambda b: 'new one' in b.find_element(By.CSS_SELECTOR, '#list tbody tr').text)
    print(f'     the new alert shown {time.monotonic () - committed:.2f} s after its commit')

    # The filters.
    for name, value, rows_left in (('plant', 'P2', 1), ('host', '10.0.0.7', 40), ('q', 'EVIL', 1), ('area', 'A1', 41)):
        form = browser.find_element(By.ID, 'filters')
        for field in form.find_elements(By.TAG_NAME, 'input'):
            field.clear()
        form.find_element(By.NAME, name).send_keys(value)
        form.find_element(By.TAG_NAME, 'button').click()
        time.sleep(0.5)
        wait.until(lambda b: b.execute_script(
            "return document.querySelectorAll('#list tbody tr').length") == rows_left)
        check(f'the filter {name}={value}', True)

    # The figures of plant P1 from 13:30 to 15:30 here (08:00 to 10:00 UTC).
    form = browser.find_element(By.ID, 'range')
    wait.until(lambda b: len(form.find_elements(By.CSS_SELECTOR, 'option')) == 3)
    form.find_element(By.CSS_SELECTOR, 'option[value="P1"]').click()
    for name, value in (('since', '2027-01-02T13:30'), ('until', '2027-01-02T15:30')):
        browser.execute_script('arguments[0].value = arguments[1]', form.find_element(By.NAME, name), value)
    form.find_element(By.TAG_NAME, 'button').click()
    wait.until(lambda b: 'of 12' in b.find_element(By.ID, 'figures').text)
    figures = browser.find_element(By.ID, 'figures').text.split('\n')
    shown = dict(zip(figures[0::2], figures[1::2]))
    expected = {'Alerts': '40', 'Average per 10 min': '3.33', 'Peak per 10 min': '29', 'Periods in flood': '2 of 12',
                'Share in flood': '16.7 %'}
    check('the figures as worked out by hand', shown == expected, shown)
    check('one flood of 40', [r.text for r in browser.find_elements(By.CSS_SELECTOR, '#floods tbody tr')]
          == ['2027-01-02 13:30:00 2027-01-02 13:50:00 2 40 29'],
          [r.text for r in browser.find_elements(By.CSS_SELECTOR, '#floods tbody tr')])
    check('the chattering alarm', 'pump trip · tag' in browser.find_element(By.ID, 'chatter').text)
    check('a bar a period', len(browser.find_elements(By.CSS_SELECTOR, '#chart rect')) == 12)
    browser.save_screenshot(os.environ['SCREENSHOT'])
finally:
    browser.quit()
sys.exit(1 if failures else 0)
