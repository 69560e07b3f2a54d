'use strict';
// The page's side of the relay, over a small stand-in for the document and the frame.

const test = require('node:test');
const assert = require('node:assert/strict');
const protocol = require('../../../web/analytics-protocol.js');
const { createRelay } = require('../../../web/analytics.js');

const RELAY = 'https://keln.test/windows/analytics/';
const WEBSITE = 'https://keln.test';

function fixture({ storage = new Map() } = {}) {
  const attributes = {};
  const frames = [];
  let listener = null;
  let clock = 1000;
  const document = {
    documentElement: { setAttribute: (name, value) => { attributes[name] = value; } },
    body: { appendChild: (frame) => frames.push(frame) },
    createElement: () => {
      const posted = [];
      const frame = {
        attributes: {}, posted, removed: false, loadHandlers: [],
        contentWindow: { postMessage: (message, origin) => posted.push({ message, origin }) },
        setAttribute(name, value) { this.attributes[name] = value; },
        addEventListener(type, handler) { if (type === 'load') this.loadHandlers.push(handler); },
        remove() { this.removed = true; },
        load() { this.loadHandlers.forEach((handler) => handler()); },
      };
      return frame;
    },
  };
  const window = { addEventListener: (type, handler) => { listener = handler; } };
  const store = { getItem: (key) => (storage.has(key) ? storage.get(key) : null), setItem: (key, value) => storage.set(key, value) };
  const relay = createRelay({ document, window, storage: store, now: () => clock, protocol, relayUrl: RELAY });
  return {
    relay, attributes, frames, storage,
    frame: () => frames[frames.length - 1],
    advance: (ms) => { clock += ms; },
    message: (data, { origin = WEBSITE, source } = {}) => listener({ data, origin, source: source === undefined ? frames[frames.length - 1].contentWindow : source }),
    events: (frame) => frame.posted.filter((item) => item.message.type === 'keln.analytics.event').map((item) => item.message.event),
  };
}

const stateWith = (events, { clientId = 'client-1', enabled = true, language = 'uk' } = {}) => ({
  version: '0.1.2', language, preferences: { analyticsEnabled: enabled }, analytics: { clientId, events },
});
const event = (sequence, name, params = {}) => ({ sequence, name, params });

test('without consent nothing is loaded, whatever the state carries', () => {
  const f = fixture();
  f.relay.sync(stateWith([event(1, 'app_open')], { enabled: false }), 'login');
  assert.equal(f.frames.length, 0);
  assert.equal(f.attributes['data-keln-analytics-phase'], 'disabled');
});

test('events wait for the relay page, then go out in order with the locale, validated', () => {
  const f = fixture();
  f.relay.sync(stateWith([event(1, 'app_open'), event(2, 'vpn_connect_started', { location_id: 'nl ams' }), event(3, 'no_such_event')]), 'connect');
  const frame = f.frame();
  assert.equal(f.attributes['data-keln-analytics-phase'], 'loading');
  assert.equal(frame.src, RELAY);
  assert.equal(frame.attributes.sandbox, 'allow-scripts allow-same-origin');
  assert.equal(frame.posted.length, 0);
  frame.load();
  assert.deepEqual(frame.posted[0], { message: { type: 'keln.analytics.init', clientId: 'client-1', version: '0.1.2', locale: 'uk' }, origin: WEBSITE });
  f.message({ type: 'keln.analytics.ready' });
  assert.equal(f.attributes['data-keln-analytics-phase'], 'ready');
  assert.deepEqual(f.events(frame), [
    { name: 'app_open', params: {} },
    { name: 'vpn_connect_started', params: {} },
    { name: 'screen_view', params: { screen_name: 'connect' } },
  ]);
  assert.ok(frame.posted.slice(1).every((item) => item.message.locale === 'uk' && item.origin === WEBSITE));
  assert.equal(f.storage.get('keln.analytics.last.client-1'), '3');
});

test('messages from another origin or another frame change nothing', () => {
  const f = fixture();
  f.relay.sync(stateWith([event(1, 'app_open')]), 'connect');
  f.message({ type: 'keln.analytics.ready' }, { origin: 'https://elsewhere.test' });
  f.message({ type: 'keln.analytics.ready' }, { source: { postMessage() {} } });
  assert.equal(f.attributes['data-keln-analytics-phase'], 'loading');
  assert.equal(f.events(f.frame()).length, 0);
  f.message({ type: 'keln.analytics.processed', name: 'app_open' });
  assert.equal(f.attributes['data-keln-analytics-last-event'], 'app_open');
  f.message({ type: 'keln.analytics.processed', name: 'made_up' });
  assert.equal(f.attributes['data-keln-analytics-last-event'], 'app_open');
});

test('the queue keeps the newest 64 while the relay page is not ready', () => {
  const f = fixture();
  f.relay.sync(stateWith([]), 'connect');  // the screen_view is the first queued
  for (let i = 0; i < 64; i += 1) f.relay.event('top_up_opened');
  assert.equal(f.relay.queued(), 64);
  f.message({ type: 'keln.analytics.ready' });
  const sent = f.events(f.frame());
  assert.equal(sent.length, 64);
  assert.ok(sent.every((item) => item.name === 'top_up_opened'), 'the oldest event (screen_view) was dropped');
});

test('relayed sequences are remembered per client across reloads; a new client starts afresh', () => {
  const storage = new Map([['keln.analytics.last.client-1', '2']]);
  const f = fixture({ storage });
  f.relay.sync(stateWith([event(1, 'app_open'), event(2, 'logout'), event(3, 'vpn_disconnected')]), 'connect');
  f.message({ type: 'keln.analytics.ready' });
  assert.deepEqual(f.events(f.frame()).map((item) => item.name), ['vpn_disconnected', 'screen_view']);

  const first = f.frame();
  f.relay.sync(stateWith([event(1, 'app_open')], { clientId: 'client-2' }), 'connect');
  assert.ok(first.removed);
  assert.notEqual(f.frame(), first);
  f.message({ type: 'keln.analytics.ready' });
  assert.deepEqual(f.events(f.frame()).map((item) => item.name), ['app_open', 'screen_view']);
});

test('screen_view only when the screen changes', () => {
  const f = fixture();
  f.relay.sync(stateWith([]), 'connect');
  f.message({ type: 'keln.analytics.ready' });
  f.relay.sync(stateWith([]), 'connect');
  f.relay.sync(stateWith([]), 'settings');
  f.relay.sync(stateWith([]), 'settings');
  assert.deepEqual(f.events(f.frame()).map((item) => item.params.screen_name), ['connect', 'settings']);
});

test('a frame that never became ready is replaced after a minute, and a stale load is ignored', () => {
  const f = fixture();
  f.relay.sync(stateWith([]), 'connect');
  const first = f.frame();
  f.advance(59000);
  f.relay.sync(stateWith([]), 'connect');
  assert.equal(f.frames.length, 1);
  f.advance(2000);
  f.relay.sync(stateWith([]), 'connect');
  assert.equal(f.frames.length, 2);
  assert.ok(first.removed);
  first.load();
  assert.equal(first.posted.length, 0, 'the replaced frame gets no init');
});

test('withdrawing consent removes the frame and forgets the queue', () => {
  const f = fixture();
  f.relay.sync(stateWith([event(1, 'app_open')]), 'connect');
  const frame = f.frame();
  f.relay.sync(stateWith([event(1, 'app_open')], { enabled: false }), 'connect');
  assert.ok(frame.removed);
  assert.equal(f.relay.queued(), 0);
  assert.equal(f.attributes['data-keln-analytics-phase'], 'disabled');
});
