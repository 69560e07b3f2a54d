'use strict';
// One running core with its scripted host and a page showing it, per test.

const { CoreHost } = require('./core_host');
const { buildPaths } = require('./dev_service');
const { PATIENCE } = require('./patience');

function buildDir() {
  const dir = process.env.KELN_BUILD_DIR;
  if (!dir) throw new Error('KELN_BUILD_DIR must name the CMake build directory');
  return dir;
}

// Starts `binary` with a scripted host and opens its page. Every action the page posts is kept
// in `actions` as {name, body}, product events included.
async function openApp(browser, { binary, host: hostOptions = {}, viewport = { width: 1180, height: 820 }, goto = true } = {}) {
  const host = new CoreHost(binary || buildPaths(buildDir()).loopbackCore, hostOptions);
  const url = await host.ready;
  const context = await browser.newContext({ viewport });
  context.setDefaultTimeout(PATIENCE);
  const page = await context.newPage();
  const actions = [];
  page.on('request', (request) => {
    const match = /\/action\/(.*)$/.exec(request.url());
    if (match && request.method() === 'POST') actions.push({ name: match[1], body: JSON.parse(request.postData() || 'null') });
  });
  const app = {
    host, page, url, context, actions,
    posted: (name) => actions.filter((action) => action.name === name).map((action) => action.body),
    async close() {
      await context.close();
      await host.stop();
    },
  };
  if (goto) {
    await page.goto(url);
  }
  return app;
}

// Waits until `check` returns a truthy value (polls the page's own pace, never a fixed sleep).
async function eventually(check, { timeout = PATIENCE, interval = 50 } = {}) {
  const until = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      if (Date.now() > until) throw error;
    }
    if (Date.now() > until) throw new Error('condition not met within ' + timeout + ' ms (last: ' + JSON.stringify(last) + ')');
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// Waits until the element's text is `expected` (a value, or a function giving it, asked again each
// time); a failure names the text it had last.
async function untilText(page, selector, expected) {
  let seen;
  let wanted;
  try {
    await eventually(async () => {
      wanted = typeof expected === 'function' ? await expected() : expected;
      seen = await page.textContent(selector);
      return seen === wanted;
    });
  } catch (error) {
    throw new Error(selector + ' never read ' + JSON.stringify(wanted) + '; it read ' + JSON.stringify(seen));
  }
}

module.exports = { openApp, eventually, untilText, buildDir, PATIENCE };
