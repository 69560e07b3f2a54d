'use strict';
// States the development service never produces, served to the page in place of the core's:
// backend texts with markup, odd country codes, an old refresh.

const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite, catalog, visible } = require('../support/suite');
const { eventually } = require('../support/fixture');

const suite = browserSuite();

function craftedState(overrides) {
  const now = Date.now();
  return Object.assign({
    platform: 'macos_wireguard', version: '0.1.2', language: 'en', authenticated: true, email: '<b>mark</b>@keln.test',
    preferences: { location: 'odd-1', favorites: [], killSwitch: false, language: 'system' },
    locations: [
      { id: 'odd-1', country: '<b>Boldland</b>', countryCode: 'n l', city: '<img src=x onerror="window.injected=1">', region: '', recommended: true },
      { id: 'odd-2', country: 'Threeland', countryCode: 'jpn', city: 'Triple', region: 'Asia', recommended: false },
      { id: 'odd-3', country: 'Lowland', countryCode: 'nl', city: 'Lower', region: 'Europe', recommended: false },
    ],
    quota: {}, billing: { packs: [{ id: 'p1', sizeLabel: '<i>10 GB</i>', priceLabel: '<script>window.injected=2</script>', dataBytes: 1 }] },
    session: { publicIp: '203.0.113.7', location: { id: 'elsewhere' } },
    tunnel: { installed: true, running: true, rx: 0, tx: 0, handshake: new Date(now).toISOString(), started: new Date(now - 1000).toISOString(), location: 'odd-1', killSwitch: false },
    status: 'connected', busy: false, operation: '', error: '<b>error</b>', notice: '<i>notice</i>',
    lastSync: new Date(now - 121000).toISOString(),
  }, overrides);
}

async function serveState(page, state) {
  await page.route('**/state', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(state) }));
}

test('backend texts stay text and odd country codes get no class', async () => {
  await suite.withApp({ goto: false }, async ({ page, url }) => {
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await serveState(page, craftedState({}));
    await page.goto(url);
    await eventually(() => visible(page, 'shell'));
    await page.click('[data-page="locations"]');
    await page.click('[data-page="data"]');
    assert.deepEqual(errors, []);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.equal(await page.locator('#shell img[src="x"], #shell b, #shell i, #shell script').count(), 0);
    assert.equal(await page.textContent('#global-error'), '<b>error</b>');
    assert.equal(await page.textContent('#global-notice'), '<i>notice</i>');
    assert.equal(await page.textContent('#profile-email'), '<b>mark</b>@keln.test');
    assert.equal(await page.textContent('#selected-location'), '<img src=x onerror="window.injected=1">, <b>Boldland</b>');
    assert.equal(await page.getAttribute('#selected-flag', 'class'), 'flag');
    assert.deepEqual(await page.$$eval('.location-row .flag', (flags) => flags.map((flag) => flag.className)), ['flag', 'flag', 'flag']);
    assert.equal(await page.textContent('.pack h3'), '<i>10 GB</i>');
    assert.equal(await page.textContent('.pack .price'), '<script>window.injected=2</script>');
    // The session's address belongs to another location than the tunnel's.
    assert.equal(await page.textContent('#public-ip'), '—');
    // A refresh 121 seconds ago: stale in the top bar, its time on the data page.
    assert.equal(await page.textContent('#sync-label'), await catalog(page, 'stale'));
    assert.match(await page.textContent('#data-sync'), new RegExp('^' + (await catalog(page, 'updated')) + ' \\d\\d:\\d\\d'));
  });
});

test('while the tunnel runs the select buttons stay disabled, even with the core idle', async () => {
  await suite.withApp({ goto: false }, async ({ page, url }) => {
    await serveState(page, craftedState({ session: { publicIp: '203.0.113.7', location: { id: 'odd-1' } } }));
    await page.goto(url);
    await eventually(() => visible(page, 'shell'));
    assert.equal(await page.textContent('#public-ip'), '203.0.113.7');
    assert.equal(await page.textContent('#map-location'), '<img src=x onerror="window.injected=1">, n l');
    const selects = await page.$$eval('.location-select', (buttons) => buttons.map((button) => button.disabled));
    assert.deepEqual(selects, [true, true, true]);
    assert.deepEqual(await page.$$eval('.favorite', (buttons) => buttons.map((button) => button.disabled)), [false, false, false]);
    assert.ok(await page.isDisabled('input[data-setting="killSwitch"]'));
    assert.ok(!(await page.isDisabled('#connect-button')));
  });
});

test('a hidden page keeps its two-second poll while its session clock stands still, and shown again the clock is current', async () => {
  await suite.withApp({ goto: false }, async ({ page, url }) => {
    // Counted where the page calls fetch, so a request in flight cannot blur what a timer did;
    // a poll is open until its answer has been read.
    await page.addInitScript(() => {
      const fetch = window.fetch.bind(window);
      window.statePolls = 0;
      window.pollsOpen = 0;
      window.fetch = (resource, options) => {
        if (String(resource) !== 'state') return fetch(resource, options);
        window.statePolls += 1;
        window.pollsOpen += 1;
        const closed = () => { window.pollsOpen -= 1; };
        return fetch(resource, options).then((response) => {
          const json = response.json.bind(response);
          response.json = () => json().finally(closed);
          return response;
        }, (error) => { closed(); throw error; });
      };
    });
    await page.clock.install();
    await serveState(page, craftedState({ error: '', notice: '' }));
    await page.goto(url);
    await eventually(() => visible(page, 'shell'));
    // From here the clock moves only when the test moves it: running by itself as well, it would
    // add polls to the ones counted below whenever a step took the machine over a second.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    const polls = () => page.evaluate(() => window.statePolls);
    const makeHidden = (hidden) => page.evaluate((value) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => value });
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (value ? 'hidden' : 'visible') });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
    await eventually(async () => {
      await page.clock.runFor(2000);
      return (await polls()) >= 3;
    });
    // A poll still open when the clock next moves would make the page skip the one then due.
    await eventually(() => page.evaluate(() => window.pollsOpen === 0));

    await makeHidden(true);
    const hiddenAt = await polls();
    const clockAt = await page.textContent('#session-time');
    // A minute hidden, two seconds at a time, each poll let finish before the next is due. The
    // served state stands still, so only the session clock could move the figures.
    for (let step = 1; step <= 30; step += 1) {
      await page.clock.runFor(2000);
      assert.ok(await eventually(() => page.evaluate((expected) => window.statePolls === expected && window.pollsOpen === 0,
        hiddenAt + step)), `poll ${step} while hidden`);
    }
    assert.equal(await page.textContent('#session-time'), clockAt, 'the session clock does not tick while hidden');

    await makeHidden(false);
    assert.notEqual(await page.textContent('#session-time'), clockAt, 'shown again, the clock is current at once');
  });
});

test('an idle screen runs no endless animation: signed out, or signed in and connected or not', async () => {
  const connected = craftedState({ error: '', notice: '', preferences: { location: 'nl-1', favorites: [] }, locations: [
    { id: 'nl-1', country: 'Netherlands', countryCode: 'NL', city: 'Amsterdam', region: 'Europe', recommended: true },
  ], tunnel: Object.assign(craftedState({}).tunnel, { location: 'nl-1' }) });
  const disconnected = Object.assign({}, connected, { status: 'disconnected',
    tunnel: Object.assign({}, connected.tunnel, { running: false }) });
  const screens = { 'signed out': craftedState({ authenticated: false, error: '', notice: '' }), connected, disconnected };
  const endless = {};
  for (const [name, state] of Object.entries(screens)) {
    await suite.withApp({ goto: false }, async ({ page, url }) => {
      await serveState(page, state);
      await page.goto(url);
      await eventually(() => visible(page, state.authenticated ? 'shell' : 'auth'));
      endless[name] = await page.evaluate(() => document.getAnimations()
        .filter((animation) => animation.playState === 'running' && animation.effect.getTiming().iterations === Infinity)
        .map((animation) => `${animation.animationName} on ${animation.effect.target.className}`));
    });
  }
  assert.deepEqual(endless, { 'signed out': [], connected: [], disconnected: [] });
});
