'use strict';
// The page's pure helpers, without a browser.

const test = require('node:test');
const assert = require('node:assert/strict');
const app = require('../../../web/app.js');

test('bytes: absent and unreadable values, the byte range and the units', () => {
  const cases = [
    [null, 1, 'en', '—'],
    [undefined, 1, 'en', '—'],
    ['twelve', 1, 'en', '—'],
    [Number.NaN, 1, 'en', '—'],
    [Infinity, 1, 'en', '—'],
    [true, 1, 'en', '—'],
    [0, 1, 'en', '0 B'],
    [-5, 1, 'en', '0 B'],
    [1023, 1, 'en', '1023 B'],
    [1023.6, 1, 'en', '1024 B'],
    [1024, 1, 'en', '1 KB'],
    [1536, 1, 'en', '1.5 KB'],
    [1024 * 1024, 1, 'en', '1 MB'],
    [10 * 1024 ** 3, 2, 'en', '10 GB'],
    [8.256 * 1024 ** 3, 2, 'en', '8.26 GB'],
    [3 * 1024 ** 4, 1, 'en', '3 TB'],
    [2048 * 1024 ** 4, 1, 'en', '2,048 TB'],   // TB is the last unit
    [1.5 * 1024 ** 3, 1, 'de', '1,5 GB'],
    [1.5 * 1024 ** 3, 1, 'uk', '1,5 GB'],
    ['2048', 1, 'en', '2 KB'],
  ];
  for (const [value, digits, language, expected] of cases) {
    assert.equal(app.formatBytes(value, digits, language), expected, `bytes(${String(value)}, ${digits}) in ${language}`);
  }
});

test('session time: hours are not wrapped and unreadable starts count as zero', () => {
  const now = Date.parse('2026-01-02T01:01:01Z');
  assert.equal(app.formatDuration(app.sessionSeconds('2026-01-01T00:00:00Z', now)), '25:01:01');
  assert.equal(app.formatDuration(app.sessionSeconds('2026-01-02T01:01:00.5Z', now)), '00:00:00');
  assert.equal(app.formatDuration(app.sessionSeconds('not a date', now)), '00:00:00');
  assert.equal(app.formatDuration(app.sessionSeconds('0001-01-01T00:00:00Z', now)), '00:00:00');
  assert.equal(app.formatDuration(app.sessionSeconds('2026-01-03T00:00:00Z', now)), '00:00:00');  // start in the future
  assert.equal(app.formatDuration(100 * 3600 + 59), '100:00:59');
});

test('country codes become classes only when they are two capital letters', () => {
  for (const code of ['NL', 'JP']) assert.ok(app.isCountryCode(code), code);
  for (const code of ['nl', 'NLD', '', ' N', 'N L', undefined, 12]) assert.ok(!app.isCountryCode(code), String(code));
});

test('e-mail addresses follow the browser\'s rule for e-mail fields', () => {
  for (const text of ['demo@keln.test', 'a.b+c@x', 'x@y.z']) assert.ok(app.isEmailAddress(text), text);
  for (const text of ['', 'demo', 'demo@', '@keln.test', 'de mo@keln.test', 'demo@keln..test', 'demo@-keln.test']) {
    assert.ok(!app.isEmailAddress(text), text);
  }
});

test('city and country names in the page language, with the backend\'s names as fallback', () => {
  assert.equal(app.cityName('uk', 'Lviv'), 'Львів');
  assert.equal(app.cityName('es', 'Limburg an der Lahn'), 'Limburg an der Lahn');
  assert.equal(app.cityName('en', 'Tokyo'), 'Tokyo');
  assert.equal(app.cityName('zh', 'Amsterdam'), '阿姆斯特丹');
  assert.equal(app.countryName('de', { countryCode: 'NL', country: 'Netherlands' }), 'Niederlande');
  assert.equal(app.countryName('en', { countryCode: 'nl-x', country: 'Backend name' }), 'Backend name');
  assert.equal(app.countryName('en', { countryCode: '', country: 'Backend name' }), 'Backend name');
});

test('favourites: removing keeps the order, adding goes to the end', () => {
  assert.deepEqual(app.toggledFavorites(['a', 'b', 'c'], 'b'), ['a', 'c']);
  assert.deepEqual(app.toggledFavorites(['a'], 'z'), ['a', 'z']);
  assert.deepEqual(app.toggledFavorites(undefined, 'z'), ['z']);
});

test('search matches backend and shown names, case-insensitively', () => {
  const lviv = { id: 'ua-lwo', country: 'Ukraine', countryCode: 'UA', city: 'Lviv' };
  for (const query of ['', 'ukr', 'lviv', 'ua', 'львів', 'україна']) assert.ok(app.locationMatches(lviv, query, 'uk'), query);
  assert.ok(!app.locationMatches(lviv, 'tokyo', 'uk'));
});

test('remaining quota falls back to the balance only when absent or null', () => {
  assert.equal(app.remainingBytes({ remainingBytes: 0, balance: { totalAvailableBytes: 9 } }), 0);
  assert.equal(app.remainingBytes({ remainingBytes: null, balance: { totalAvailableBytes: 9 } }), 9);
  assert.equal(app.remainingBytes({}), undefined);
});

test('the relay page is the frame source the core\'s policy allows', () => {
  const policy = "default-src 'none'; script-src 'self'; frame-src https://keln.test/windows/analytics/; base-uri 'none'";
  assert.equal(app.relayAddressFromPolicy(policy), 'https://keln.test/windows/analytics/');
  assert.equal(app.relayAddressFromPolicy("frame-src http://127.0.0.1:9/windows/analytics/"), '');
  assert.equal(app.relayAddressFromPolicy(null), '');
});
