'use strict';
// The shell of a signed-in account whose backend cannot be reached: everything the page draws
// from the tunnel, the preferences and the host, and the controls that need no backend.

const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite, catalog, visible } = require('../support/suite');
const { eventually, untilText } = require('../support/fixture');
const { tunnel, signedInBlob } = require('../support/core_host');

const suite = browserSuite();
const EMAIL = 'river.stone@keln.test';
const signedIn = (preferences, extra = {}) => ({ host: Object.assign({ blob: signedInBlob(EMAIL, preferences) }, extra) });

async function shellShown(page) {
  await eventually(() => visible(page, 'shell'));
}

test('profile, versions and the platform rules of a macOS client', async () => {
  await suite.withApp(signedIn({}), async ({ page }) => {
    await shellShown(page);
    assert.equal(await page.textContent('#profile-email'), EMAIL);
    assert.equal(await page.textContent('#profile-name'), 'river.stone');
    assert.equal(await page.textContent('#avatar'), 'R');
    assert.equal(await page.textContent('#settings-avatar'), 'R');
    assert.equal(await page.textContent('.app-version >> nth=0'), '0.1.2');
    assert.equal(await page.textContent('#location-count'), '—');
    assert.equal(await page.textContent('#selected-location'), '—');
    assert.equal(await page.getAttribute('#selected-flag', 'class'), 'flag');
    const analyticsRow = page.locator('input[data-setting="analyticsEnabled"]').locator('xpath=ancestor::label[1]');
    assert.match(await analyticsRow.getAttribute('class'), /\bhidden\b/);
    const productRow = page.locator('input[data-setting="productAnalyticsEnabled"]').locator('xpath=ancestor::label[1]');
    assert.doesNotMatch(await productRow.getAttribute('class'), /\bhidden\b/);
    assert.equal(await page.textContent('#mini-balance'), '— GB');
    assert.equal(await page.locator('#mini-balance small').textContent(), 'GB');
    assert.equal(await page.textContent('#sync-label'), await catalog(page, 'noSync'));
    // Without locations there is nothing to connect to.
    assert.ok(await page.isDisabled('#connect-button'));
    assert.ok(await page.isDisabled('#power-button'));
  });
});

// Each case starts its own core: the core keeps the first start time it sees for a run.
const STATUS_CASES = [
  { name: 'connected', status: () => tunnel.connected('nl-ams'), chip: 'connected', title: 'protected', live: 'connected', label: 'disconnect' },
  { name: 'connecting', status: () => tunnel.connecting('nl-ams'), chip: 'connecting', title: 'connectingTitle', live: 'connecting', label: 'disconnect' },
  { name: 'reconnecting', status: () => tunnel.reconnecting('nl-ams'), chip: 'reconnecting', title: 'reconnectingTitle', live: 'connecting', label: 'disconnect' },
  { name: 'disconnected', status: () => tunnel.disconnected(), chip: 'disconnected', title: 'ready', live: 'disconnected', label: 'connect' },
];

for (const item of STATUS_CASES) {
  test(`connection state "${item.name}" as the tunnel poll reports it`, async () => {
    await suite.withApp(signedIn({}, { status: item.status() }), async ({ page }) => {
      await shellShown(page);
      await eventually(async () => (await page.getAttribute('#status-chip', 'class')) === 'status-chip ' + item.chip);
      assert.equal(await page.textContent('#status-chip'), await catalog(page, item.chip));
      assert.equal(await page.textContent('#connection-title'), await catalog(page, item.title));
      assert.equal(await page.textContent('#map-live'), await catalog(page, item.live));
      assert.equal(await page.textContent('#connect-button > :first-child'), await catalog(page, item.label));
      assert.equal(await page.getAttribute('#power-button', 'aria-label'), await catalog(page, item.label));
      const pageClass = await page.getAttribute('#page-connect', 'class');
      assert.equal(/\bis-connected\b/.test(pageClass), item.chip === 'connected');
      assert.equal(/\bis-connecting\b/.test(pageClass), item.chip === 'connecting' || item.chip === 'reconnecting');
      assert.equal(await page.locator('#footer-status .mint-dot').count(), item.chip === 'connected' ? 1 : 0);
      assert.equal(await page.textContent('#footer-status'), await catalog(page, item.chip));
    });
  });
}

test('a failing status request shows the error state, its cause said once, in the banner', async () => {
  await suite.withApp(signedIn({}), async ({ page, host }) => {
    await shellShown(page);
    host.statusError = 'The tunnel service stopped answering.';
    await eventually(async () => (await page.getAttribute('#status-chip', 'class')) === 'status-chip error');
    assert.equal(await page.textContent('#connection-title'), await catalog(page, 'errorTitle'));
    // A text the core has no translation for reaches the user as the generic failure text.
    assert.equal(await page.textContent('#global-error'), await catalog(page, 'operationFailed'));
    // The card's general advice would say something else beside it.
    assert.equal(await page.textContent('#connection-description'), '');
    assert.ok(!(await page.isVisible('#connection-description')));
  });
});

// Seconds from "hh:mm:ss", or NaN.
function clockSeconds(text) {
  const match = /^(\d+):([0-5]\d):([0-5]\d)$/.exec(text || '');
  return match ? Number(match[1]) * 3600 + Number(match[2]) * 60 + Number(match[3]) : NaN;
}

test('session time over a day and the traffic of the running tunnel', async () => {
  const started = (25 * 3600 + 60 + 1) * 1000;
  const status = tunnel.connected('nl-ams', { startedAgoMs: started, rx: 1536, tx: 3 * 1024 * 1024 });
  const setAt = Date.now();
  await suite.withApp(signedIn({ autoReconnect: false }, { status }), async ({ page, host }) => {
    await shellShown(page);
    // The tunnel's age when the page was last drawn: from the start given, plus however long the
    // machine took to get here.
    await eventually(async () => {
      const shown = clockSeconds(await page.textContent('#session-time'));
      return shown >= started / 1000 && shown <= started / 1000 + Math.ceil((Date.now() - setAt) / 1000) + 1;
    });
    assert.equal(await page.textContent('#session-traffic'), '3 MB');
    assert.equal(await page.textContent('#traffic-direction'), '↓ 1.5 KB   ↑ 3 MB');
    // The tunnel's location is not listed (no backend), so no place is named and no address shown.
    assert.equal(await page.textContent('#public-ip'), '—');
    // While the tunnel runs the kill switch cannot change.
    assert.ok(await page.isDisabled('input[data-setting="killSwitch"]'));
    host.status = tunnel.disconnected();
    await untilText(page, '#session-traffic', '—');
    assert.equal(await page.textContent('#session-time'), '00:00:00');
    assert.equal(await page.textContent('#traffic-direction'), '↓ 0 B   ↑ 0 B');
    assert.ok(!(await page.isDisabled('input[data-setting="killSwitch"]')));
  });
});

test('every settings switch sends its own preference; the host switches what it owns', async () => {
  await suite.withApp(signedIn({}), async ({ page, host, posted }) => {
    await shellShown(page);
    await page.click('[data-page="settings"]');
    const switches = ['autoConnect', 'autoReconnect', 'killSwitch', 'startWithWindows', 'minimizeToTray', 'productAnalyticsEnabled'];
    for (const name of switches) {
      const box = page.locator(`input[data-setting^="${name.replace('Windows', '')}"]`);
      await eventually(async () => !(await box.isDisabled()));
      const before = await box.isChecked();
      await box.click();
      await eventually(() => posted('settings').some((body) => body[name] === !before));
      await eventually(() => JSON.parse(host.blob).preferences[name] === !before);
      // The next state confirms the box rather than the browser's own toggle.
      await page.waitForResponse((response) => response.url().endsWith('/state'));
      assert.equal(await box.isChecked(), !before, name);
    }
    assert.deepEqual(host.requests('startup').map((call) => call.params), [{ enabled: true }]);
    assert.deepEqual(host.requests('recovery').map((call) => call.params), [{ enabled: false }]);
    await page.selectOption('#language-select', 'cs');
    await eventually(async () => (await page.getAttribute('html', 'lang')) === 'cs');
    assert.equal(await page.textContent('#language'), 'CS');
  });
});

test('a failed host switch shows its failure and leaves the switch as it was', async () => {
  await suite.withApp(signedIn({}), async ({ page, host }) => {
    await shellShown(page);
    host.failures.startup = 'The login item could not be changed.';
    await page.click('[data-page="settings"]');
    const box = page.locator('input[data-setting^="startWith"]');
    await eventually(async () => !(await box.isDisabled()));
    await box.click();
    await untilText(page, '#global-error', () => catalog(page, 'operationFailed'));
    assert.equal(await box.isChecked(), false);
  });
});

test('logout and quit ask first, in a dialog that holds the window; Escape and cancel count as no', async () => {
  await suite.withApp(signedIn({}), async ({ page, host, posted }) => {
    await shellShown(page);
    await eventually(async () => !(await page.isDisabled('#logout')));
    await page.click('#logout');
    assert.ok(await page.locator('#confirm-dialog').evaluate((dialog) => dialog.open));
    assert.equal(await page.textContent('#confirm-title'), await catalog(page, 'confirmLogout'));
    // Modal: the page under it cannot be clicked, and the focus stays on its two buttons.
    assert.equal(await page.getAttribute('#confirm-dialog', 'aria-modal'), 'true');
    const covered = await page.evaluate(() => ['logout', 'refresh', 'power-button'].map((id) => {
      const box = document.getElementById(id).getBoundingClientRect();
      return document.getElementById('confirm-dialog').contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2));
    }));
    assert.deepEqual(covered, [true, true, true]);
    const focused = [];
    for (const keys of ['Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Tab']) {
      await page.keyboard.press(keys);
      focused.push(await page.evaluate(() => document.activeElement.id));
    }
    assert.deepEqual(focused, ['confirm-yes', 'confirm-cancel', 'confirm-yes', 'confirm-cancel', 'confirm-yes']);
    await page.keyboard.press('Escape');
    assert.ok(!(await page.locator('#confirm-dialog').evaluate((dialog) => dialog.open)));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'logout');

    await page.click('[data-page="settings"]');
    await page.click('#quit');
    assert.equal(await page.textContent('#confirm-copy'), await catalog(page, 'quitCopy'));
    await page.click('#confirm-cancel');
    assert.ok(!(await page.locator('#confirm-dialog').evaluate((dialog) => dialog.open)));
    assert.deepEqual([...posted('logout'), ...posted('quit')], []);

    await page.click('#logout');
    await page.click('#confirm-yes');
    await eventually(() => visible(page, 'auth'));
    assert.equal(posted('logout').length, 1);
    assert.equal(JSON.parse(host.blob).session.refreshToken, '');
  });
});

test('a link the system would not open says so, in the user\'s language, until the user acts again', async () => {
  await suite.withApp(signedIn({}, { languages: ['de-DE'] }), async ({ page, host, posted }) => {
    await shellShown(page);
    // Once the start-up refresh (which cannot reach a backend here) has had its say.
    await eventually(async () => !(await page.isDisabled('#refresh')));
    // The Linux host's words for it: the English catalogue's, which the core translates.
    host.failures.open = 'Could not open the browser.';
    await page.click('.topup-link');
    const expected = await catalog(page, 'browserError', 'de');
    await untilText(page, '#global-error', expected);
    assert.equal(posted('open').length, 1);
    // The state does not carry it, and the next polls leave it standing.
    for (let i = 0; i < 2; i++) await page.waitForResponse((response) => response.url().endsWith('/state'));
    assert.equal(await page.textContent('#global-error'), expected);
    assert.ok(await visible(page, 'global-error'));

    // The next action takes it away; what the state says (the unreachable backend) is back.
    delete host.failures.open;
    await page.click('.side-link');
    await eventually(() => posted('open').length === 2);
    await untilText(page, '#global-error', () => catalog(page, 'networkError', 'de'));
  });
});

test('quit on yes ends the application through the host', async () => {
  await suite.withApp(signedIn({}), async ({ page, host }) => {
    await shellShown(page);
    await page.click('[data-page="settings"]');
    await eventually(async () => !(await page.isDisabled('#quit')));
    await page.click('#quit');
    await page.click('#confirm-yes');
    await eventually(() => host.requests('quit').length === 1);
    assert.equal(host.requests('disconnect').length, 1);
  });
});

test('F5 refreshes instead of reloading; Control-F opens the search', async () => {
  await suite.withApp(signedIn({}), async ({ page, posted }) => {
    await shellShown(page);
    await eventually(async () => !(await page.isDisabled('#refresh')));
    await page.evaluate(() => { window.notReloaded = true; });
    await page.keyboard.press('F5');
    await eventually(() => posted('refresh').length === 1);
    assert.equal(await page.evaluate(() => window.notReloaded), true);
    await page.keyboard.press('Control+f');
    await eventually(() => visible(page, 'page-locations'));
    assert.ok(!(await visible(page, 'page-connect')));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'server-search');
    assert.equal(await page.textContent('#breadcrumb'), await catalog(page, 'locations'));
    assert.equal(await page.getAttribute('[data-page="locations"]', 'aria-current'), 'page');
    assert.equal(await page.textContent('#location-list'), await catalog(page, 'emptyLocations'));
  });
});

test('product events: screens and clicks while allowed, nothing with consent false', async () => {
  await suite.withApp(signedIn({}), async ({ page, posted }) => {
    await shellShown(page);
    await eventually(() => posted('product-event').some((body) => body.event === 'screen_view' && body.screen === 'connect'));
    await page.click('[data-page="data"]');
    await page.click('.side-link[data-link$="#help"]');
    await eventually(() => posted('product-event').some((body) => body.event === 'screen_view' && body.screen === 'data'));
    const clicks = posted('product-event').filter((body) => body.event === 'ui_action');
    assert.deepEqual(clicks.slice(0, 2), [{ event: 'ui_action', action: 'data', screen: 'connect' }, { event: 'ui_action', action: 'support', screen: 'data' }]);
    assert.equal(posted('open').length, 1);
    assert.equal(posted('open')[0].url, 'https://keln.net/account/#help');
  });
  await suite.withApp(signedIn({ productAnalyticsEnabled: false }), async ({ page, posted }) => {
    await shellShown(page);
    await page.click('[data-page="data"]');
    await page.click('[data-page="settings"]');
    await page.waitForResponse((response) => response.url().endsWith('/state'));
    await page.waitForResponse((response) => response.url().endsWith('/state'));
    assert.deepEqual(posted('product-event'), []);
  });
});
