'use strict';
// Journeys against the development stand-in of the backend, the identity service and the
// website, with keln-core-dev and a scripted host.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { browserSuite, catalog, visible } = require('../support/suite');
const { eventually, untilText, buildDir } = require('../support/fixture');
const { DevService, buildPaths } = require('../support/dev_service');

const paths = buildPaths(buildDir());
const missing = [paths.devService, paths.devCore].filter((file) => !fs.existsSync(file));
const skip = missing.length ? 'not built: ' + missing.join(', ') : false;

const suite = browserSuite();
let service = null;
test.before(async () => {
  if (!skip) service = await DevService.start(paths.devService, paths.dataDir);
});
test.after(async () => {
  if (service) await service.stop();
});

const DEMO = { email: 'demo@keln.test', password: 'keln-demo-pass' };

// A fresh world and a core that talks to it.
async function withService(options, body) {
  await service.reset();
  await suite.withApp(Object.assign({ binary: paths.devCore }, options), body);
}

async function signIn(page, account = DEMO) {
  await eventually(() => visible(page, 'auth'));
  await page.fill('#email', account.email);
  await page.fill('#password', account.password);
  await page.click('#auth-submit');
  await eventually(() => visible(page, 'shell'));
  await untilText(page, '#location-count', '8');
  await eventually(async () => !(await page.isDisabled('#connect-button')));
}

test('register a new account, sign out, and sign in with another', { skip }, async () => {
  await withService({}, async ({ page, host, posted }) => {
    await eventually(() => visible(page, 'auth'));
    await page.click('#tab-register');
    await page.fill('#email', 'new.user@keln.test');
    await page.fill('#password', 'a-new-password');
    await page.check('#terms');
    await page.click('#auth-submit');
    await eventually(() => visible(page, 'shell'));
    assert.deepEqual(posted('register'), [{ email: 'new.user@keln.test', password: 'a-new-password' }]);
    assert.equal(await page.textContent('#profile-email'), 'new.user@keln.test');
    await eventually(async () => (await page.inputValue('#password')) === '');
    await untilText(page, '#global-notice', () => catalog(page, 'verificationSent'));
    const mails = await service.control('GET', '/mails');
    assert.ok(mails.some((mail) => mail.email === 'new.user@keln.test'));

    await page.click('#logout');
    await page.click('#confirm-yes');
    await eventually(() => visible(page, 'auth'));
    assert.equal(host.savedRecord().session.refreshToken, '');
    await page.click('#tab-login');
    await signIn(page);
    assert.equal(await page.textContent('#profile-email'), DEMO.email);
  });
});

test('a new account verifies its address through the website\'s mailbox, then connects', { skip }, async () => {
  await withService({}, async ({ page, context, host }) => {
    await eventually(() => visible(page, 'auth'));
    await page.click('#tab-register');
    await page.fill('#email', 'newcomer@keln.test');
    await page.fill('#password', 'a-new-password');
    await page.check('#terms');
    await page.click('#auth-submit');
    await untilText(page, '#location-count', '8');
    // The verification mail went out with the registration.
    await untilText(page, '#global-notice', () => catalog(page, 'verificationSent'));
    await eventually(async () => !(await page.isDisabled('#connect-button')));
    await page.click('#connect-button');
    await page.click('#confirm-yes');
    await untilText(page, '#global-error', () => catalog(page, 'verifyRequired'));
    assert.equal(host.requests('connect').length, 0);
    // One message for the one cause: the card does not add its general advice.
    assert.equal(await page.getAttribute('#status-chip', 'class'), 'status-chip error');
    assert.equal(await page.textContent('#connection-title'), await catalog(page, 'errorTitle'));
    assert.ok(!(await page.isVisible('#connection-description')));

    const mailbox = await context.newPage();
    await mailbox.goto('https://keln.test/mailbox/');
    const mail = mailbox.locator('.mail[data-email="newcomer@keln.test"][data-request-type="VERIFY_EMAIL"]');
    await mail.locator('.mail-link').click();
    await mailbox.waitForURL(/^https:\/\/auth\.keln\.test\/__\/auth\/action\?mode=verifyEmail&oobCode=/);
    assert.equal(await mailbox.textContent('h1'), 'Your email has been verified');
    await mailbox.goto('https://keln.test/mailbox/');
    await eventually(async () => (await mail.locator('.badge').count()) === 1);

    await eventually(async () => !(await page.isDisabled('#connect-button')));
    await page.click('#connect-button');
    await page.click('#confirm-yes');
    await eventually(async () => (await page.getAttribute('#status-chip', 'class')) === 'status-chip connected');
    assert.equal(host.requests('connect').length, 1);
  });
});

test('a session the service ended takes the user to sign-in, once no tunnel needs stopping; signing in goes on from there', { skip }, async () => {
  await withService({}, async ({ page, host, posted }) => {
    const endSession = async () => {
      // As a password reset elsewhere does: the service refuses the stored session's tokens.
      await service.control('POST', '/tokens/revoke', { email: DEMO.email });
      await page.click('#refresh');
    };
    await signIn(page);
    await endSession();
    await eventually(() => visible(page, 'auth'));
    await untilText(page, '#auth-error', () => catalog(page, 'sessionExpired'));
    // Said once, and the form is ready for the same account.
    assert.ok(!(await visible(page, 'auth-notice')));
    assert.equal(await page.inputValue('#email'), DEMO.email);
    // The state is as the core keeps it: signed in, the session stored for the next start.
    assert.ok(JSON.parse(host.blob).session.refreshToken);
    await page.fill('#password', DEMO.password);
    await page.click('#auth-submit');
    await eventually(() => visible(page, 'shell'));
    await untilText(page, '#location-count', '8');
    assert.ok(!(await visible(page, 'global-error')));

    // With the tunnel up, the shell stays, so that it can be stopped; then sign-in.
    await eventually(async () => !(await page.isDisabled('#connect-button')));
    await page.click('#connect-button');
    await page.click('#confirm-yes');
    await eventually(async () => (await page.getAttribute('#status-chip', 'class')) === 'status-chip connected');
    await endSession();
    await untilText(page, '#global-error', () => catalog(page, 'sessionExpired'));
    assert.ok(await visible(page, 'shell'));
    await page.click('#power-button');
    await eventually(() => visible(page, 'auth'));
    await untilText(page, '#auth-error', () => catalog(page, 'sessionExpired'));

    // Google from there: the ended session is signed out first, as the core asks.
    await eventually(async () => !(await page.isDisabled('#google-login')));
    await page.click('#google-login');
    await eventually(() => visible(page, 'google-wait'));
    assert.equal(posted('logout').length, 1);
    assert.equal(posted('google').length, 1);
    await page.click('#cancel-login');
    await eventually(async () => !(await visible(page, 'google-wait')));
    assert.ok(await visible(page, 'auth'));
  });
});

test('a wrong password shows the identity service\'s answer in the user\'s language', { skip }, async () => {
  await withService({}, async ({ page }) => {
    await eventually(() => visible(page, 'auth'));
    await page.fill('#email', DEMO.email);
    await page.fill('#password', 'not-the-password');
    await page.click('#auth-submit');
    await untilText(page, '#auth-error', () => catalog(page, 'invalidCredentials'));
    assert.ok(await visible(page, 'auth'));
  });
});

test('Google: the browser tab signs in while the app waits', { skip }, async () => {
  await withService({}, async ({ page, host, context }) => {
    await eventually(() => visible(page, 'auth'));
    const opened = new Promise((resolve) => { host.onOpen = resolve; });
    await page.click('#google-login');
    const address = await opened;
    assert.match(address, /^https:\/\/keln\.test\/account\/macos\/#/);
    await eventually(() => visible(page, 'google-wait'));
    const browserTab = await context.newPage();
    await browserTab.goto(address);
    await browserTab.click('button[data-email="alex.google@keln.test"]');
    await eventually(() => visible(page, 'shell'));
    assert.equal(await page.textContent('#profile-email'), 'alex.google@keln.test');
    await eventually(async () => !(await visible(page, 'google-wait')));
  });
});

test('Google: cancelling on the website page brings the app back to sign-in with the cancel text', { skip }, async () => {
  await withService({}, async ({ page, host, context }) => {
    await eventually(() => visible(page, 'auth'));
    const opened = new Promise((resolve) => { host.onOpen = resolve; });
    await page.click('#google-login');
    const address = await opened;
    await eventually(() => visible(page, 'google-wait'));
    const browserTab = await context.newPage();
    await browserTab.goto(address);
    await browserTab.click('#cancel');
    const canceled = await catalog(page, 'googleCanceled');
    await untilText(page, '#auth-error', canceled);
    assert.ok(!(await visible(page, 'google-wait')));
    assert.ok(!(await visible(page, 'shell')));
  });
});

test('locations: search, favourites (the whole list) and choosing one, also when saving fails', { skip }, async () => {
  await withService({}, async ({ page, host, posted }) => {
    await signIn(page);
    await page.click('#choose-server');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'server-search');
    assert.equal(await page.locator('.location-row').count(), 8);
    assert.ok((await page.getAttribute('.location-row >> nth=0', 'class')).includes('selected'));
    assert.equal(await page.locator('.location-row .recommended').count(), 2);

    await page.fill('#server-search', '  TOK ');
    assert.equal(await page.locator('.location-row').count(), 1);
    assert.equal(await page.textContent('.location-row strong'), 'Japan');
    const row = await page.$('.location-row');
    await page.fill('#server-search', 'tok');  // the same query: the list is not rebuilt
    assert.equal(await row.evaluate((element) => element.isConnected), true);
    await page.fill('#server-search', 'atlantis');
    assert.equal(await page.textContent('#location-list'), await catalog(page, 'emptySearch'));
    await page.fill('#server-search', '');

    await page.click('#filter-favorites');
    assert.equal(await page.textContent('#location-list'), await catalog(page, 'emptyFavorites'));
    await page.click('#filter-all');
    await page.click('.location-row[data-id="jp-tyo"] .favorite');
    await untilText(page, '.location-row[data-id="jp-tyo"] .favorite', '★');
    await page.click('.location-row[data-id="ua-lwo"] .favorite');
    await untilText(page, '.location-row[data-id="ua-lwo"] .favorite', '★');
    await page.click('.location-row[data-id="jp-tyo"] .favorite');
    await untilText(page, '.location-row[data-id="jp-tyo"] .favorite', '☆');
    assert.deepEqual(posted('settings').map((body) => body.favorites), [['jp-tyo'], ['jp-tyo', 'ua-lwo'], ['ua-lwo']]);
    await page.click('#filter-favorites');
    assert.deepEqual(await page.$$eval('.location-row', (rows) => rows.map((item) => item.dataset.id)), ['ua-lwo']);
    await page.click('#filter-all');

    await page.click('.location-row[data-id="de-lim"] .location-select');
    await eventually(() => visible(page, 'page-connect'));
    await untilText(page, '#selected-location', 'Limburg an der Lahn, Germany');
    assert.equal(await page.getAttribute('#selected-flag', 'class'), 'flag DE');
    assert.equal(host.savedRecord().preferences.location, 'de-lim');

    host.failures.save = 'The keychain is locked.';
    await page.click('[data-page="locations"]');
    await page.click('.location-row[data-id="ua-lwo"] .location-select');
    await eventually(() => visible(page, 'page-connect'));
    await eventually(async () => (await page.textContent('#global-error')) !== '');
    assert.equal(await page.textContent('#selected-location'), 'Limburg an der Lahn, Germany');
  });
});

test('connect asks first and reaches "connected"; disconnect does not ask', { skip }, async () => {
  await withService({}, async ({ page, host, posted }) => {
    await signIn(page);
    await page.click('#connect-button');
    assert.equal(await page.textContent('#confirm-title'), await catalog(page, 'confirmConnect'));
    await page.click('#confirm-cancel');
    assert.deepEqual(posted('connect'), []);

    await page.click('#power-button');
    await page.click('#confirm-yes');
    await eventually(() => host.requests('connect').length === 1);
    const params = host.requests('connect')[0].params;
    assert.equal(params.location, 'nl-ams');
    assert.match(params.config, /\[Interface\]/);
    assert.deepEqual(posted('connect'), [{}]);
    await eventually(async () => (await page.getAttribute('#status-chip', 'class')) === 'status-chip connected');
    assert.equal(await page.textContent('#map-location'), 'Amsterdam, NL');
    assert.equal(await page.textContent('#connect-button > :first-child'), await catalog(page, 'disconnect'));
    assert.equal(await page.locator('.map-pin.selected').textContent(), 'NL');
    await eventually(async () => /^\d+\.\d+\.\d+\.\d+$/.test(await page.textContent('#public-ip')));

    await page.click('#power-button');
    assert.ok(!(await page.locator('#confirm-dialog').evaluate((dialog) => dialog.open)));
    await eventually(() => host.requests('disconnect').length >= 1);
    await eventually(async () => (await page.getAttribute('#status-chip', 'class')) === 'status-chip disconnected');
    assert.equal(await page.textContent('#public-ip'), '—');
  });
});

test('a connect refused by the backend shows its text and the error state', { skip }, async () => {
  await withService({}, async ({ page, host }) => {
    await signIn(page);
    await service.control('POST', '/quota', { email: DEMO.email, remainingBytes: 0 });
    await page.click('#connect-button');
    await page.click('#confirm-yes');
    await eventually(async () => (await page.getAttribute('#status-chip', 'class')) === 'status-chip error');
    assert.equal(await page.textContent('#global-error'), await catalog(page, 'quotaEnded'));
    assert.equal(host.requests('connect').length, 0);
  });
});

test('data page: quota, wallet and packs; a pack opens the billing page', { skip }, async () => {
  await withService({}, async ({ page, posted }) => {
    await signIn(page);
    await page.click('[data-page="data"]');
    await eventually(async () => (await page.locator('#packs .pack').count()) === 3);
    // The seed account: 10 GiB plan with 2 GiB used, plus 5 GiB in the wallet.
    assert.equal(await page.textContent('#data-balance'), '13 GB');
    assert.equal(await page.textContent('#used-traffic'), '2 GB');
    assert.equal(await page.textContent('#wallet-traffic'), '5 GB');
    assert.equal(await page.textContent('#mini-balance'), '13 GB');
    assert.match(await page.textContent('#data-sync'), new RegExp('^' + (await catalog(page, 'updated')) + ' \\d\\d:\\d\\d'));
    assert.equal(await page.textContent('#packs .pack >> nth=0 >> .tag'), await catalog(page, 'dataPack'));
    assert.equal(await page.textContent('#packs .pack-top-up >> nth=0'), (await catalog(page, 'topUp')) + ' ↗');
    await page.click('#packs .pack-top-up >> nth=0');
    await eventually(() => posted('open').length === 1);
    assert.deepEqual(posted('open'), [{ url: 'https://keln.test/account/#billing' }]);
    const clicks = posted('product-event').filter((body) => body.event === 'ui_action');
    assert.ok(!clicks.some((body) => body.action === 'top_up'), JSON.stringify(clicks));
  });
});

test('update check: a newer release shows the notice and opens the installer', { skip }, async () => {
  await withService({}, async ({ page, host }) => {
    await signIn(page);
    const installer = 'https://keln.test/downloads/macos/Keln-9.1.0.dmg';
    await service.control('PUT', '/release', JSON.stringify({ version: '9.1.0', url: installer, sha256: 'a'.repeat(64) }));
    await page.click('[data-page="settings"]');
    await page.click('#check-update');
    const expected = (await catalog(page, 'updateAvailable')).replace('{version}', '9.1.0');
    await untilText(page, '#global-notice', expected);
    assert.deepEqual(host.requests('open').map((call) => call.params.url), [installer]);
    assert.equal(await page.textContent('#update-result'), '');
  });
});

test('product events from the page reach the service while allowed, and stop with consent off', { skip }, async () => {
  await withService({}, async ({ page, posted }) => {
    await signIn(page);
    await page.click('[data-page="settings"]');
    const uploaded = await eventually(async () => {
      const events = await service.events();
      const shown = events.some((item) => item.event === 'screen_view' && item.fields.screen === 'settings');
      const clicked = events.some((item) => item.event === 'ui_action' && item.fields.action === 'settings' && item.fields.screen === 'connect');
      return shown && clicked && events;
    });
    assert.ok(uploaded.every((item) => !JSON.stringify(item).includes(DEMO.password)));

    const box = page.locator('input[data-setting="productAnalyticsEnabled"]');
    await eventually(async () => !(await box.isDisabled()));
    await box.click();
    // The switch's own click is still reported (consent was on when it happened), and the page
    // has the new preference once the settings answer and its poll are in, which re-enables it.
    await eventually(() => posted('product-event').some((item) => item.event === 'ui_action' && item.action === 'settings' && item.screen === 'settings'));
    await eventually(async () => !(await box.isChecked()) && !(await box.isDisabled()));
    const before = posted('product-event').length;
    await page.click('[data-page="data"]');
    await page.click('[data-page="connect"]');
    await page.waitForResponse((response) => response.url().endsWith('/state'));
    await page.waitForResponse((response) => response.url().endsWith('/state'));
    assert.equal(posted('product-event').length, before);
  });
});

test('analytics relay: events pass through the website\'s relay page', { skip }, async () => {
  const blob = JSON.stringify({ deviceId: 'device-web-relay', analyticsId: 'relay-client-1',
    preferences: { analyticsEnabled: true, language: 'system', favorites: [] } });
  await withService({ host: { blob } }, async ({ page }) => {
    await eventually(async () => (await page.getAttribute('html', 'data-keln-analytics-phase')) === 'ready');
    const frame = page.locator('iframe[title="Keln analytics"]');
    assert.equal(await frame.getAttribute('src'), 'https://keln.test/windows/analytics/');
    assert.equal(await frame.getAttribute('sandbox'), 'allow-scripts allow-same-origin');
    await eventually(async () => (await page.getAttribute('html', 'data-keln-analytics-last-event')) !== null);
    const relayed = await eventually(async () => {
      const records = await service.control('GET', '/analytics');
      return records.some((item) => item.type === 'event' && item.name === 'app_open') && records;
    });
    assert.ok(relayed.some((item) => item.type === 'init' && item.clientId === 'relay-client-1'));
    assert.ok(relayed.some((item) => item.type === 'event' && item.name === 'screen_view' && item.params.screen_name === 'login'));
  });
});
