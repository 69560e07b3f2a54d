'use strict';
// What may pass to the website's analytics relay. The relay page loads this same file, so both
// sides drop exactly the same parameters.

(function (global) {
  const LOCALES = Object.freeze(['en', 'uk', 'es', 'ru', 'cs', 'de', 'id', 'zh']);
  const IDENTIFIER = /^[A-Za-z0-9_-]{1,64}$/;

  const identifier = (value) => typeof value === 'string' && IDENTIFIER.test(value);
  const boolean = (value) => typeof value === 'boolean';
  const oneOf = (...allowed) => (value) => typeof value === 'string' && allowed.includes(value);

  const SCHEMAS = Object.freeze({
    app_open: {},
    login: { method: oneOf('google', 'password') },
    sign_up: { method: oneOf('password') },
    logout: {},
    vpn_connect_started: { location_id: identifier },
    vpn_connected: { location_id: identifier },
    vpn_disconnected: {},
    vpn_connect_failed: { error_code: oneOf('connection_failed') },
    screen_view: { screen_name: oneOf('login', 'connect', 'locations', 'data', 'settings') },
    select_item: { content_type: oneOf('vpn_location', 'data_pack'), item_id: identifier },
    top_up_opened: {},
    setting_changed: {
      setting: oneOf('autoConnect', 'autoReconnect', 'startWithWindows', 'minimizeToTray', 'killSwitch'),
      enabled: boolean,
    },
    language_changed: { language_preference: oneOf('system', ...LOCALES) },
  });

  // The event with only its valid parameters, or undefined for a name without a schema.
  function event(name, input) {
    if (typeof name !== 'string' || !Object.prototype.hasOwnProperty.call(SCHEMAS, name)) return undefined;
    const given = input && typeof input === 'object' && !Array.isArray(input) ? input : {};
    const params = {};
    for (const [key, rule] of Object.entries(SCHEMAS[name])) {
      if (Object.prototype.hasOwnProperty.call(given, key) && rule(given[key])) params[key] = given[key];
    }
    return { name, params };
  }

  const isKnownEvent = (name) => typeof name === 'string' && Object.prototype.hasOwnProperty.call(SCHEMAS, name);

  const protocol = Object.freeze({ locales: LOCALES, schemas: SCHEMAS, event, isKnownEvent, isIdentifier: identifier });
  global.KELNAnalyticsProtocol = protocol;
  if (typeof module !== 'undefined' && module.exports) module.exports = protocol;
})(typeof window !== 'undefined' ? window : globalThis);
