'use strict';
// The page at the window's default size (1180×820) and at 850×700, in every language, drawn from
// crafted states: what fits, what scrolls, what may be cut, and what must not move.

const test = require('node:test');
const assert = require('node:assert/strict');
const { browserSuite, visible } = require('../support/suite');
const { eventually } = require('../support/fixture');

const suite = browserSuite();
const LANGUAGES = ['en', 'uk', 'es', 'ru', 'cs', 'de', 'id', 'zh'];
const DEFAULT_SIZE = { width: 1180, height: 820 };
// The Linux window is 1180×820 with GTK's menu bar in it, which leaves the page 24 px less.
const LINUX_SIZE = { width: 1180, height: 796 };
const SMALL_SIZE = { width: 850, height: 700 };
const PAGES = ['connect', 'locations', 'data', 'settings'];
const GIB = 1024 ** 3;
const LONG_EMAIL = 'alexandra.konstantinopolskaya-wunderlich@keln-development-mail.test';

const PACKS = [
  { id: 'starter', sizeLabel: '5 GB', priceLabel: '$2.99' },
  { id: 'standard', sizeLabel: '20 GB', priceLabel: '$8.99' },
  { id: 'pro', sizeLabel: '100 GB', priceLabel: '$29.99' },
  { id: 'max', sizeLabel: '250 GB', priceLabel: '$59.99' },
  { id: 'ultra', sizeLabel: '500 GB', priceLabel: '$99.99' },
  { id: 'year', sizeLabel: '1 TB', priceLabel: '$149.99' },
];

// The fullest page there is: a running tunnel with wide figures, the longest state texts (the
// error ones), long place names and a long e-mail.
function fullState(language, overrides = {}) {
  const now = Date.now();
  return Object.assign({
    platform: 'macos_wireguard', version: '0.1.2', language, authenticated: true, email: LONG_EMAIL,
    preferences: { location: 'de-lim', favorites: ['jp-tyo'], killSwitch: true, autoReconnect: true, language },
    locations: [
      { id: 'nl-ams', country: 'Netherlands', countryCode: 'NL', city: 'Amsterdam', region: 'Europe', recommended: true },
      { id: 'de-lim', country: 'Germany', countryCode: 'DE', city: 'Limburg an der Lahn', region: 'Europe', recommended: true },
      { id: 'ua-lwo', country: 'Ukraine', countryCode: 'UA', city: 'Lviv', region: 'Europe', recommended: false },
      { id: 'us-nyc', country: 'United States', countryCode: 'US', city: 'New York', region: 'Americas', recommended: false },
    ],
    quota: { remainingBytes: 1023.9 * GIB, usedBytes: 1023.9 * GIB, balance: { walletAvailableBytes: 1023.9 * GIB } },
    billing: { packs: PACKS.slice(0, 3) },
    session: { publicIp: '198.18.200.200', location: { id: 'de-lim' } },
    tunnel: { installed: true, running: true, rx: 1023.9 * 1024 ** 2, tx: 1023.9 * 1024 ** 2, handshake: new Date(now).toISOString(),
      started: new Date(now - 100 * 3600000).toISOString(), location: 'de-lim', killSwitch: true },
    status: 'error', busy: false, operation: '', error: '', notice: '',
    lastSync: new Date(now - 30000).toISOString(),
  }, overrides);
}

// Serves whatever `current.state` holds at each poll.
async function serveStates(page) {
  const current = { state: null };
  await page.route('**/state', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(current.state) }));
  return current;
}

// Loads the page afresh showing `state`, with every font in place.
async function showState(app, current, state) {
  current.state = state;
  await app.page.goto(app.url);
  await eventually(async () => (await app.page.getAttribute('html', 'lang')) === state.language
    && visible(app.page, state.authenticated ? 'shell' : 'auth'));
  await app.page.evaluate(() => document.fonts.ready);
}

async function showPage(page, name) {
  await page.click(`[data-page="${name}"]`);
  await eventually(() => visible(page, 'page-' + name));
}

// Texts that stick out of their box (cut or spilling) without the whole text as the tooltip, and
// boxes that scroll sideways.
function layoutFaults() {
  const faults = [];
  const name = (element) => element.id || element.getAttribute('data-i18n') || element.className || element.tagName;
  for (const element of document.querySelectorAll('body *')) {
    if (!element.getClientRects().length || ['INPUT', 'SELECT', 'OPTION', 'IMG'].includes(element.tagName)) continue;
    const style = getComputedStyle(element);
    if (style.display === 'inline' || style.display === 'contents') continue;
    const ownText = Array.from(element.childNodes).some((node) => node.nodeType === Node.TEXT_NODE && node.textContent.trim());
    const scrolls = ['auto', 'scroll'].includes(style.overflowX);
    if (element.scrollWidth <= element.clientWidth + 1) continue;
    if (scrolls) faults.push('scrolls sideways: ' + name(element));
    else if (ownText && element.title !== element.textContent) faults.push('cut: ' + name(element) + ' "' + element.textContent + '"');
  }
  if (document.scrollingElement.scrollWidth > window.innerWidth) faults.push('the document scrolls sideways');
  return faults;
}

// The vertical offsets of the figures of cards that stand side by side, by pair.
function figureOffsets() {
  const top = (id) => Math.round(document.getElementById(id).getBoundingClientRect().top);
  return { session: [top('session-time'), top('session-traffic')], data: [top('used-traffic'), top('wallet-traffic')] };
}

// Long messages of the language, as the shell shows them above the page: none, a notice, and an
// error with a notice.
async function messageSets(page, language) {
  const text = (key) => page.evaluate(([k, l]) => window.KELN_I18N[l][k], [key, language]);
  const notice = (await text('updateAvailable')).replace('{version}', '10.20.30');
  return [{}, { notice }, { error: await text('partialRefresh'), notice }];
}

test('at the default size and the Linux window\'s the connection page fits without scrolling in every language, also under two messages, and every page ends above the status bar', async () => {
  await suite.withApp({ goto: false, viewport: DEFAULT_SIZE }, async (app) => {
    const current = await serveStates(app.page);
    for (const size of [DEFAULT_SIZE, LINUX_SIZE]) {
      await app.page.setViewportSize(size);
      for (const language of LANGUAGES) {
        await showState(app, current, fullState(language));
        for (const messages of await messageSets(app.page, language)) {
          current.state = fullState(language, messages);
          await eventually(async () => (await app.page.textContent('#global-notice')) === (messages.notice || ''));
          const overflow = await app.page.$eval('.pages', (pages) => pages.scrollHeight - pages.clientHeight);
          assert.equal(overflow, 0, `${language} ${size.height} ${Object.keys(messages)}: the connection page scrolls by ${overflow} px`);
        }
      }
    }
    for (const language of LANGUAGES) {
      await showState(app, current, fullState(language));
      for (const name of PAGES) {
        await showPage(app.page, name);
        const gap = await app.page.evaluate(() => {
          const pages = document.querySelector('.pages');
          pages.scrollTop = pages.scrollHeight;
          const shown = document.querySelector('.page:not(.hidden)');
          const last = shown.lastElementChild.getBoundingClientRect();
          return document.querySelector('.app-footer').getBoundingClientRect().top - last.bottom;
        });
        assert.ok(gap >= 0, `${language} ${name}: the end of the page sits ${-gap} px under the status bar`);
      }
    }
  });
});

for (const size of [DEFAULT_SIZE, SMALL_SIZE]) {
  test(`at ${size.width}×${size.height} in every language: nothing scrolls sideways, no text is cut without a tooltip, side-by-side figures sit level`, async () => {
    await suite.withApp({ goto: false, viewport: size }, async (app) => {
      const { page } = app;
      const current = await serveStates(page);
      for (const language of LANGUAGES) {
        await showState(app, current, fullState(language, { authenticated: false }));
        assert.deepEqual(await page.evaluate(layoutFaults), [], `${language} sign-in`);
        await page.click('#tab-register');
        assert.deepEqual(await page.evaluate(layoutFaults), [], `${language} registration`);

        await showState(app, current, fullState(language));
        for (const name of PAGES) {
          await showPage(page, name);
          assert.deepEqual(await page.evaluate(layoutFaults), [], `${language} ${name}`);
        }
        const figures = await page.evaluate(figureOffsets);
        assert.equal(figures.data[0], figures.data[1], `${language}: used and wallet figures`);
        await showPage(page, 'connect');
        const session = await page.evaluate(figureOffsets);
        assert.equal(session.session[0], session.session[1], `${language}: session time and traffic figures`);
        // A cut e-mail can still be read whole.
        assert.equal(await page.getAttribute('#profile-email', 'title'), LONG_EMAIL);
      }
    });
  });
}

test('packs fill their rows, as evenly as the count allows, for one to six packs', async () => {
  await suite.withApp({ goto: false, viewport: DEFAULT_SIZE }, async (app) => {
    const { page } = app;
    const current = await serveStates(page);
    for (const size of [DEFAULT_SIZE, SMALL_SIZE]) {
      await page.setViewportSize(size);
      for (let count = 1; count <= PACKS.length; count += 1) {
        await showState(app, current, fullState('en', { billing: { packs: PACKS.slice(0, count) } }));
        await showPage(page, 'data');
        const rows = await page.evaluate(() => {
          const holder = document.getElementById('packs').getBoundingClientRect();
          const byRow = new Map();
          for (const card of document.querySelectorAll('#packs .pack')) {
            const box = card.getBoundingClientRect();
            const row = byRow.get(Math.round(box.top)) || { count: 0, left: Infinity, right: -Infinity };
            byRow.set(Math.round(box.top), { count: row.count + 1, left: Math.min(row.left, box.left), right: Math.max(row.right, box.right) });
          }
          return Array.from(byRow.values()).map((row) => ({ count: row.count, leftGap: row.left - holder.left, rightGap: holder.right - row.right }));
        });
        const where = `${count} packs at ${size.width} px: ${JSON.stringify(rows)}`;
        assert.equal(rows.reduce((sum, row) => sum + row.count, 0), count, where);
        for (const row of rows) {
          assert.ok(Math.abs(row.leftGap) < 1 && Math.abs(row.rightGap) < 1, where);
        }
        const counts = rows.map((row) => row.count);
        assert.ok(Math.max(...counts) - Math.min(...counts) <= 1, where);
      }
    }
  });
});

test('a message moves nothing of the sign-in form, and a notice in the shell covers nothing of the page', async () => {
  await suite.withApp({ goto: false, viewport: DEFAULT_SIZE }, async (app) => {
    const { page } = app;
    const current = await serveStates(page);
    const formBoxes = () => page.evaluate(() => ['auth-title', 'tab-login', 'email', 'password', 'auth-submit']
      .map((id) => { const box = document.getElementById(id).getBoundingClientRect(); return [id, box.top, box.height]; }));
    for (const size of [DEFAULT_SIZE, LINUX_SIZE, SMALL_SIZE]) {
      await page.setViewportSize(size);
      for (const language of ['en', 'de']) {
        await showState(app, current, fullState(language, { authenticated: false }));
        const before = await formBoxes();
        // Submitted from the keyboard, so no hover effect moves the button.
        await page.fill('#email', 'demo@');
        await page.press('#email', 'Enter');
        await eventually(() => visible(page, 'auth-error'));
        assert.deepEqual(await formBoxes(), before, `${language} ${size.width}: a form error`);
        current.state = fullState(language, { authenticated: false, notice: 'Verification email sent. Check your inbox.' });
        await eventually(() => visible(page, 'auth-notice'));
        assert.deepEqual(await formBoxes(), before, `${language} ${size.width}: a notice`);
      }
    }

    await page.setViewportSize(DEFAULT_SIZE);
    await showState(app, current, fullState('de', { notice: 'Bestätigungs-E-Mail gesendet. Prüfen Sie Ihren Posteingang.' }));
    await showPage(page, 'settings');
    const boxes = await page.evaluate(() => {
      const pages = document.querySelector('.pages');
      pages.scrollTop = 120;
      return { notice: document.getElementById('global-notice').getBoundingClientRect().toJSON(), pages: pages.getBoundingClientRect().toJSON() };
    });
    assert.ok(boxes.notice.height > 0);
    assert.ok(boxes.notice.bottom <= boxes.pages.top, JSON.stringify(boxes));
  });
});
