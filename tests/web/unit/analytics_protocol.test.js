'use strict';
// The validation shared with the website's relay page.

const test = require('node:test');
const assert = require('node:assert/strict');
const protocol = require('../../../web/analytics-protocol.js');

test('only parameters that pass their rule are passed on', () => {
  const cases = [
    ['vpn_connect_started', { location_id: 'nl-ams' }, { location_id: 'nl-ams' }],
    ['vpn_connect_started', { location_id: 'nl ams' }, {}],
    ['vpn_connect_started', { location_id: 'x'.repeat(64) }, { location_id: 'x'.repeat(64) }],
    ['vpn_connect_started', { location_id: 'x'.repeat(65) }, {}],
    ['vpn_connect_started', { location_id: '' }, {}],
    ['setting_changed', { setting: 'killSwitch', enabled: true }, { setting: 'killSwitch', enabled: true }],
    ['setting_changed', { setting: 'killSwitch', enabled: 'true' }, { setting: 'killSwitch' }],
    ['setting_changed', { setting: 'language', enabled: false }, { enabled: false }],
    ['login', { method: 'google', email: 'demo@keln.test' }, { method: 'google' }],
    ['sign_up', { method: 'google' }, {}],
    ['screen_view', { screen_name: 'settings' }, { screen_name: 'settings' }],
    ['screen_view', { screen_name: 'profile' }, {}],
    ['select_item', { content_type: 'data_pack', item_id: 'pack_10gb' }, { content_type: 'data_pack', item_id: 'pack_10gb' }],
    ['language_changed', { language_preference: 'zh' }, { language_preference: 'zh' }],
    ['language_changed', { language_preference: 'zh-CN' }, {}],
    ['vpn_connect_failed', { error_code: 'connection_failed' }, { error_code: 'connection_failed' }],
    ['app_open', 'not an object', {}],
    ['app_open', ['location_id'], {}],
    ['logout', null, {}],
  ];
  for (const [name, input, params] of cases) {
    assert.deepEqual(protocol.event(name, input), { name, params }, `${name} ${JSON.stringify(input)}`);
  }
});

test('names without a schema give nothing', () => {
  for (const name of ['page_view', '', 'constructor', '__proto__', 'toString', undefined]) {
    assert.equal(protocol.event(name, {}), undefined, String(name));
  }
});

test('the eight locales', () => {
  assert.deepEqual([...protocol.locales], ['en', 'uk', 'es', 'ru', 'cs', 'de', 'id', 'zh']);
});
