'use strict';
// Shared set-up of the browser test files: one Chromium per file, one core per test.

const { before, after } = require('node:test');
const { launchBrowser } = require('./browser');
const { openApp } = require('./fixture');

function browserSuite() {
  const suite = { browser: null };
  before(async () => { suite.browser = await launchBrowser(); });
  after(async () => { if (suite.browser) await suite.browser.close(); });
  // Runs `body` with a fresh app and always tears it down.
  suite.withApp = async (options, body) => {
    const app = await openApp(suite.browser, options);
    try {
      await body(app);
    } finally {
      await app.close();
    }
  };
  return suite;
}

// Texts of the English catalogue as the page received them.
const catalog = (page, key, language = 'en') => page.evaluate(([k, l]) => window.KELN_I18N[l][k], [key, language]);

const visible = async (page, id) => !(await page.locator('#' + id).getAttribute('class') || '').split(/\s+/).includes('hidden');

module.exports = { browserSuite, catalog, visible };
